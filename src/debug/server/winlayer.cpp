/* The Windows services of the Windows build, provided from POSIX means on
   a host that is not Windows.  It serves the Windows algorithms and
   nothing else: names are resolved the way the find-file calls resolve
   them (each component ignoring letter case, reported in its stored case
   with its 8.3 short name), paths are read as drive C: over the host
   file system, and a file's handle is its descriptor. */
#ifndef _WIN32

#include "winlayer.h"

#include <ctype.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

int gWinLayerShortPathUnsupported = 0;
const char *gWinLayerUserName = NULL;
unsigned long gWinLayerLongFinds = 0;

static __thread DWORD gLastError = 0;

void SetLastError(DWORD error)
{
    gLastError = error;
}

DWORD GetLastError(void)
{
    return gLastError;
}

/* ---- paths ---- */

void WinLayerHostToWindows(const char *host, char *out, size_t size)
{
    std::string result = "C:";
    for (const char *p = host; *p; p++)
        result += *p == '/' ? '\\' : *p;
    if (result.size() == 2)
        result += '\\';
    snprintf(out, size, "%s", result.c_str());
}

static std::string HostCwdAsWindows()
{
    char *cwd = getcwd(NULL, 0);
    std::vector<char> out(cwd != NULL ? strlen(cwd) + 8 : 8);
    WinLayerHostToWindows(cwd != NULL ? cwd : "/", out.data(), out.size());
    free(cwd);
    return out.data();
}

/* A component as Windows reads it: trailing dots and spaces are not part
   of the name ("file.py. " is "file.py"); "." and ".." stay. */
static std::string WindowsComponent(const std::string &part)
{
    if (part == "." || part == "..")
        return part;
    size_t end = part.size();
    while (end > 0 && (part[end - 1] == '.' || part[end - 1] == ' '))
        end--;
    return part.substr(0, end);
}

/* Components of a Windows path after its drive or share, "." and ".."
   resolved, ".." stopping at the root; a component that is empty once
   its trailing dots and spaces are gone is dropped. */
static std::vector<std::string> NormalComponents(const std::string &rest)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('\\', start);
        if (end == std::string::npos)
            end = rest.size();
        std::string part = WindowsComponent(rest.substr(start, end - start));
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    return parts;
}

/* The full form of a Windows name: its drive ("C:") or "\\" for a network
   name, and its normalised components. */
static void FullComponents(const char *path, std::string *head, std::vector<std::string> *parts)
{
    std::string name(path);
    std::replace(name.begin(), name.end(), '/', '\\');
    std::string rest;
    if (name.compare(0, 2, "\\\\") == 0) {
        *head = "\\\\";
        rest = name.substr(2);
    } else if (name.size() >= 2 && name[1] == ':') {
        *head = name.substr(0, 2);
        rest = name.substr(2);
        if (rest.empty() || rest[0] != '\\') {
            std::string cwd = HostCwdAsWindows();
            rest = toupper((unsigned char) (*head)[0]) == 'C' ? cwd.substr(2) + "\\" + rest : "\\" + rest;
        }
    } else if (!name.empty() && name[0] == '\\') {
        *head = "C:";
        rest = name;
    } else {
        std::string cwd = HostCwdAsWindows();
        *head = cwd.substr(0, 2);
        rest = cwd.substr(2) + "\\" + name;
    }
    *parts = NormalComponents(rest);
}

static bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

/* A full name that normalising leaves as it is but for its separators
   (and the drive C: before a name from the root): a drive and a
   separator, or a single separator, then components none of which is
   empty, "." or "..", or ends in a dot or a space. */
static bool IsPlainFullName(const char *path)
{
    const char *start;
    if (isalpha((unsigned char) path[0]) && path[1] == ':' && IsSeparator(path[2]))
        start = path + 3;
    else if (IsSeparator(path[0]) && !IsSeparator(path[1]))
        start = path + 1;
    else
        return false;
    for (const char *p = start;; p++) {
        if (!IsSeparator(*p) && *p != '\0')
            continue;
        size_t length = (size_t) (p - start);
        if (length == 0 || p[-1] == '.' || p[-1] == ' ')
            return false;       /* also "." and ".." */
        if (*p == '\0')
            return true;
        start = p + 1;
    }
}

char *_fullpath(char *buffer, const char *path, size_t size)
{
    std::string result;
    if (IsPlainFullName(path)) {
        result = IsSeparator(path[0]) ? std::string("C:") + path : std::string(path);
        std::replace(result.begin(), result.end(), '/', '\\');
    } else {
        std::string head;
        std::vector<std::string> parts;
        FullComponents(path, &head, &parts);
        result = head;
        if (head != "\\\\")
            result += "\\";
        for (size_t i = 0; i < parts.size(); i++)
            result += (i > 0 ? "\\" : "") + parts[i];
    }
    if (buffer == NULL)
        return strdup(result.c_str());
    if (result.size() + 1 > size)
        return NULL;
    memcpy(buffer, result.c_str(), result.size() + 1);
    return buffer;
}

int _strcmpi(const char *a, const char *b)
{
    return strcasecmp(a, b);
}

char *_strlwr(char *string)
{
    for (char *p = string; *p; p++)
        *p = (char) tolower((unsigned char) *p);
    return string;
}

LPSTR lstrcatA(LPSTR to, LPCSTR from)
{
    return strcat(to, from);
}

int lstrlenW(LPCWSTR string)
{
    return (int) wcslen(string);
}

/* ---- directories: listings and short names ----

   A directory is listed only when a name in it has to be matched ignoring
   letter case, or when a short name is asked for.  The listing is kept
   with the directory's change time and read again once that changes.

   Short names are given as Windows gives them, once per file: a long name
   gets STEM~N.EXT (STEM and EXT its first six and three valid letters, in
   upper case), the lowest N free among its siblings' short names, and
   keeps it while it exists, whatever siblings appear later.  The names
   that share a stem and extension are numbered together when the first of
   them is asked for, those present then in name order, later ones as they
   are met.  A name that has gone is dropped when the directory is next
   listed, and its short name becomes free. */

static bool Valid83Char(char c)
{
    return isalnum((unsigned char) c) || strchr("!#$%&'()-@^_`{}~", c) != NULL || (unsigned char) c >= 0x80;
}

/* A name that already is an 8.3 name, ignoring letter case. */
static bool IsValid83(const char *name)
{
    const char *dot = strrchr(name, '.');
    size_t base = dot != NULL ? (size_t) (dot - name) : strlen(name);
    size_t ext = dot != NULL ? strlen(dot + 1) : 0;
    if (base == 0 || base > 8 || ext > 3 || (dot != NULL && ext == 0))
        return false;
    for (const char *p = name; *p; p++)
        if (p != dot && !Valid83Char(*p))
            return false;
    return true;
}

/* Up to max valid letters of [from, to), in upper case, at out; their count. */
static size_t Clean83(const char *from, const char *to, size_t max, char *out)
{
    size_t used = 0;
    for (const char *p = from; p < to && used < max; p++)
        if (Valid83Char(*p))
            out[used++] = (char) toupper((unsigned char) *p);
    return used;
}

/* The group a long name is numbered in: its stem ("_" when it has no
   valid letter), a dot and its extension, in a buffer of 11 bytes. */
struct tGroupKey {
    char text[11];
};

static tGroupKey GroupKey(const char *name)
{
    tGroupKey key;
    memset(&key, 0, sizeof key);
    const char *dot = strrchr(name, '.');
    if (dot == name)
        dot = NULL;
    const char *end = name + strlen(name);
    size_t used = Clean83(name, dot != NULL ? dot : end, 6, key.text);
    if (used == 0)
        key.text[used++] = '_';
    key.text[used++] = '.';
    if (dot != NULL)
        Clean83(dot + 1, end, 3, key.text + used);
    return key;
}

static bool operator<(const tGroupKey &a, const tGroupKey &b)
{
    return memcmp(a.text, b.text, sizeof a.text) < 0;
}

static bool operator==(const tGroupKey &a, const tGroupKey &b)
{
    return memcmp(a.text, b.text, sizeof a.text) == 0;
}

struct tShortName {
    std::string alias;      /* upper case */
    tGroupKey group;
    int number;
};

struct tGroupMember {
    tGroupKey group;
    size_t index;           /* in the sorted listing */
};

static bool operator<(const tGroupMember &a, const tGroupMember &b)
{
    return a.group < b.group || (a.group == b.group && a.index < b.index);
}

struct tDirectory {
    bool listed;
    dev_t dev;                              /* the directory listed */
    ino_t ino;
    struct timespec mtime, ctime;           /* its change times then */
    bool racy;                              /* changed too close to the listing to trust them */
    std::vector<std::string> names;         /* the listing, sorted */
    std::vector<tGroupMember> members;      /* its long names by group, then name */
    std::unordered_set<std::string> real83; /* its 8.3 names, upper case */
    std::unordered_set<std::string> numbered;                  /* groups numbered since the listing */
    std::unordered_map<std::string, tShortName> shortNames;    /* long name -> its short name */
    std::unordered_map<std::string, std::string> holders;      /* short name -> long name */
    std::unordered_map<std::string, int> nextFree;             /* group -> lowest number maybe free */
};

/* Host directory path ("" for the root) -> its record.  The layer's state
   is shared by all threads under gDirectoriesLock. */
static std::unordered_map<std::string, tDirectory> gDirectories;
/* Windows components, joined by '\', of a directory met before -> its
   host path; checked by every look-up below it and dropped on a miss. */
static std::unordered_map<std::string, std::string> gHostDirs;
static pthread_mutex_t gDirectoriesLock = PTHREAD_MUTEX_INITIALIZER;
static const size_t kMaxHostDirs = 4096;
static const int64_t kRacyNanoseconds = 50000000;

/* Free the short names of names gone from the listing. */
static void DropGoneNames(tDirectory *dir)
{
    for (auto it = dir->shortNames.begin(); it != dir->shortNames.end();) {
        if (std::binary_search(dir->names.begin(), dir->names.end(), it->first)) {
            ++it;
            continue;
        }
        int &next = dir->nextFree[std::string(it->second.group.text, sizeof it->second.group.text)];
        next = std::min(next, it->second.number);
        dir->holders.erase(it->second.alias);
        it = dir->shortNames.erase(it);
    }
}

/* Bring the listing of dir up to date: read it again when the directory
   changed since.  False when it cannot be read. */
static bool RefreshListing(const std::string &hostDir, tDirectory *dir)
{
    const char *path = hostDir.empty() ? "/" : hostDir.c_str();
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    if (dir->listed && !dir->racy && dir->dev == st.st_dev && dir->ino == st.st_ino
        && dir->mtime.tv_sec == st.st_mtim.tv_sec && dir->mtime.tv_nsec == st.st_mtim.tv_nsec
        && dir->ctime.tv_sec == st.st_ctim.tv_sec && dir->ctime.tv_nsec == st.st_ctim.tv_nsec)
        return true;
    if (dir->listed && (dir->dev != st.st_dev || dir->ino != st.st_ino)) {
        dir->shortNames.clear();     /* another directory under the same name */
        dir->holders.clear();
        dir->nextFree.clear();
    }
    /* The file system stamps changes with a coarse clock: a change made
       in the same tick as the listing would leave the time as it is. */
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t sinceChange = ((int64_t) now.tv_sec - st.st_mtim.tv_sec) * 1000000000 + now.tv_nsec - st.st_mtim.tv_nsec;
    DIR *d = opendir(path);
    if (d == NULL)
        return false;
    dir->names.clear();
    dir->real83.clear();
    while (struct dirent *entry = readdir(d)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            dir->names.push_back(entry->d_name);
    }
    closedir(d);
    std::sort(dir->names.begin(), dir->names.end());
    dir->members.clear();
    for (size_t i = 0; i < dir->names.size(); i++) {
        const char *name = dir->names[i].c_str();
        if (!IsValid83(name)) {
            dir->members.push_back(tGroupMember{GroupKey(name), i});
            continue;
        }
        std::string upper = dir->names[i];
        for (char &c : upper)
            c = (char) toupper((unsigned char) c);
        dir->real83.insert(upper);
    }
    std::sort(dir->members.begin(), dir->members.end());
    dir->numbered.clear();
    dir->listed = true;
    dir->racy = sinceChange < kRacyNanoseconds;
    dir->dev = st.st_dev;
    dir->ino = st.st_ino;
    dir->mtime = st.st_mtim;
    dir->ctime = st.st_ctim;
    DropGoneNames(dir);
    return true;
}

static void GiveShortName(tDirectory *dir, const std::string &name, const tGroupKey &group)
{
    const char *dot = strchr(group.text, '.');
    std::string stem(group.text, (size_t) (dot - group.text));
    std::string ext(dot + 1);
    int &next = dir->nextFree[std::string(group.text, sizeof group.text)];
    if (next < 1)
        next = 1;
    for (int n = next;; n++) {
        std::string tilde = "~" + std::to_string(n);
        std::string alias = stem.substr(0, 8 - std::min<size_t>(tilde.size(), 7)) + tilde;
        if (!ext.empty())
            alias += "." + ext;
        if (dir->holders.count(alias) || dir->real83.count(alias))
            continue;
        dir->holders[alias] = name;
        dir->shortNames[name] = tShortName{alias, group, n};
        if (n == next)
            next = n + 1;
        return;
    }
}

/* The 8.3 short name of name in hostDir; empty when name is an 8.3 name
   already. */
static std::string ShortNameOf(const std::string &hostDir, const std::string &name)
{
    if (IsValid83(name.c_str()))
        return "";
    pthread_mutex_lock(&gDirectoriesLock);
    tDirectory &dir = gDirectories[hostDir];
    auto found = dir.shortNames.find(name);
    if (found == dir.shortNames.end()) {
        tGroupKey group = GroupKey(name.c_str());
        std::string groupName(group.text, sizeof group.text);
        if (RefreshListing(hostDir, &dir) && dir.numbered.insert(groupName).second) {
            auto first = std::lower_bound(dir.members.begin(), dir.members.end(), tGroupMember{group, 0});
            for (auto it = first; it != dir.members.end() && it->group == group; ++it)
                if (!dir.shortNames.count(dir.names[it->index]))
                    GiveShortName(&dir, dir.names[it->index], group);
        }
        found = dir.shortNames.find(name);
        if (found == dir.shortNames.end()) {
            GiveShortName(&dir, name, group);     /* created since the listing */
            found = dir.shortNames.find(name);
        }
    }
    std::string alias = found->second.alias;
    pthread_mutex_unlock(&gDirectoriesLock);
    return alias;
}

/* The stored spelling of a name in hostDir that equals part ignoring
   letter case; false when there is none. */
static bool FindIgnoringCase(const std::string &hostDir, const std::string &part, std::string *stored)
{
    pthread_mutex_lock(&gDirectoriesLock);
    tDirectory &dir = gDirectories[hostDir];
    bool found = false;
    if (RefreshListing(hostDir, &dir)) {
        for (const std::string &name : dir.names)
            if (strcasecmp(name.c_str(), part.c_str()) == 0) {
                *stored = name;
                found = true;
                break;
            }
    }
    pthread_mutex_unlock(&gDirectoriesLock);
    return found;
}

/* ---- resolving Windows names on the host ---- */

/* The components after "C:\" of a Windows name on drive C:, joined by
   '\'.  A "\\?\" name is taken literally; any other is made full and
   normalised first, as the Windows calls do.  False when the name is not
   on drive C:. */
static bool DriveRest(const char *path, std::string *rest)
{
    bool literal = strncmp(path, "\\\\?\\", 4) == 0;
    if (!literal && IsPlainFullName(path) && IsSeparator(path[0])) {
        rest->assign(path + 1);
        std::replace(rest->begin(), rest->end(), '/', '\\');
        return true;
    }
    if (literal || IsPlainFullName(path)) {
        const char *name = literal ? path + 4 : path;
        if (toupper((unsigned char) name[0]) != 'C' || name[1] != ':' || (name[2] != '\\' && !(name[2] == '/' && !literal)))
            return false;
        rest->assign(name + 3);
        if (!literal) {
            std::replace(rest->begin(), rest->end(), '/', '\\');
            return true;
        }
        if (!rest->empty() && rest->back() == '\\')
            rest->pop_back();
        for (size_t start = 0; !rest->empty() && start <= rest->size();) {
            size_t end = rest->find('\\', start);
            if (end == std::string::npos)
                end = rest->size();
            size_t length = end - start;
            if (length == 0 || (length == 1 && (*rest)[start] == '.')
                || (length == 2 && (*rest)[start] == '.' && (*rest)[start + 1] == '.'))
                return false;
            start = end + 1;
        }
        return true;
    }
    std::string head;
    std::vector<std::string> parts;
    FullComponents(path, &head, &parts);
    rest->clear();
    for (size_t i = 0; i < parts.size(); i++)
        *rest += (i > 0 ? "\\" : "") + parts[i];
    return head.size() == 2 && toupper((unsigned char) head[0]) == 'C';
}

/* Find part in the host directory hostDir ("" for the root): its stored
   spelling and status.  The exact spelling is tried first. */
static bool FindEntry(const std::string &hostDir, const std::string &part, std::string *stored, struct stat *st)
{
    if (lstat((hostDir + "/" + part).c_str(), st) == 0) {
        *stored = part;
        return true;
    }
    if (errno != ENOENT)
        return false;
    return FindIgnoringCase(hostDir, part, stored) && lstat((hostDir + "/" + *stored).c_str(), st) == 0;
}

/* The host directory of the components of rest up to offset end (a '\'
   or the end of rest; 0 for none, the root), from what was resolved
   before where possible. */
static bool ResolveDirectory(const std::string &rest, size_t end, std::string *host)
{
    if (end == 0) {
        host->clear();
        return true;
    }
    std::string key = rest.substr(0, end);
    pthread_mutex_lock(&gDirectoriesLock);
    auto known = gHostDirs.find(key);
    bool cached = known != gHostDirs.end();
    if (cached)
        *host = known->second;
    pthread_mutex_unlock(&gDirectoriesLock);
    if (cached)
        return true;
    size_t slash = rest.rfind('\\', end - 1);
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string parent, stored;
    struct stat st;
    if (!ResolveDirectory(rest, start == 0 ? 0 : slash, &parent)
        || !FindEntry(parent, rest.substr(start, end - start), &stored, &st))
        return false;
    *host = parent + "/" + stored;
    pthread_mutex_lock(&gDirectoriesLock);
    if (gHostDirs.size() >= kMaxHostDirs)
        gHostDirs.clear();
    gHostDirs[key] = *host;
    pthread_mutex_unlock(&gDirectoriesLock);
    return true;
}

/* Resolve the components of a drive-C name, each ignoring letter case:
   the host path of what they name and its status.  False when something
   on the way does not exist. */
static bool ResolveHostPath(const std::string &rest, std::string *host, struct stat *st)
{
    if (rest.empty())
        return false;
    size_t slash = rest.rfind('\\');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string last = rest.substr(start);
    for (int attempt = 0; attempt < 2; attempt++) {
        std::string parent, stored;
        if (ResolveDirectory(rest, start == 0 ? 0 : slash, &parent) && FindEntry(parent, last, &stored, st)) {
            *host = parent + "/" + stored;
            return true;
        }
        /* A directory met before may have gone or been renamed: forget
           this name's directories and resolve them once more. */
        pthread_mutex_lock(&gDirectoriesLock);
        for (size_t end = rest.find('\\'); end != std::string::npos; end = rest.find('\\', end + 1))
            gHostDirs.erase(rest.substr(0, end));
        pthread_mutex_unlock(&gDirectoriesLock);
    }
    return false;
}

/* A Windows file time: 100-nanosecond steps since 1601. */
static FILETIME FileTime(const struct timespec &when)
{
    uint64_t ticks = (uint64_t) when.tv_sec * 10000000u + (uint64_t) when.tv_nsec / 100u + 116444736000000000ull;
    FILETIME result = {(DWORD) ticks, (DWORD) (ticks >> 32)};
    return result;
}

template <typename tFindData> static void FillFindData(const struct stat &st, tFindData *data)
{
    memset(data, 0, sizeof *data);
    data->dwFileAttributes = S_ISDIR(st.st_mode)   ? FILE_ATTRIBUTE_DIRECTORY
                             : S_ISLNK(st.st_mode) ? FILE_ATTRIBUTE_REPARSE_POINT
                                                   : FILE_ATTRIBUTE_NORMAL;
    data->ftCreationTime = FileTime(st.st_ctim);
    data->ftLastAccessTime = FileTime(st.st_atim);
    data->ftLastWriteTime = FileTime(st.st_mtim);
    data->nFileSizeHigh = (DWORD) ((uint64_t) st.st_size >> 32);
    data->nFileSizeLow = (DWORD) st.st_size;
}

struct tFindHandle {
    int unused;
};

/* Find the file path names: its stored name and short name. */
static bool FindFile(const char *path, std::string *name, std::string *alias, struct stat *st)
{
    std::string rest, host;
    if (!DriveRest(path, &rest) || !ResolveHostPath(rest, &host, st)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    size_t slash = host.rfind('/');
    *name = host.substr(slash + 1);
    *alias = ShortNameOf(host.substr(0, slash), *name);
    return true;
}

HANDLE FindFirstFileA(LPCSTR path, WIN32_FIND_DATAA *data)
{
    std::string name, alias;
    struct stat st;
    if (!FindFile(path, &name, &alias, &st))
        return INVALID_HANDLE_VALUE;
    FillFindData(st, data);
    snprintf(data->cFileName, sizeof data->cFileName, "%s", name.c_str());
    snprintf(data->cAlternateFileName, sizeof data->cAlternateFileName, "%s", alias.c_str());
    return new tFindHandle();
}

HANDLE FindFirstFileW(LPCWSTR path, WIN32_FIND_DATAW *data)
{
    if (path[0] == '\\' && path[1] == '\\' && path[2] == '?' && path[3] == '\\')
        gWinLayerLongFinds++;
    std::vector<char> narrow(wcslen(path) * 3 + 1);
    if (WideCharToMultiByte(GetACP(), 0, path, -1, narrow.data(), (int) narrow.size(), NULL, NULL) <= 0)
        return INVALID_HANDLE_VALUE;
    std::string name, alias;
    struct stat st;
    if (!FindFile(narrow.data(), &name, &alias, &st))
        return INVALID_HANDLE_VALUE;
    FillFindData(st, data);
    if (MultiByteToWideChar(GetACP(), 0, name.c_str(), -1, data->cFileName, MAX_PATH) <= 0
        || MultiByteToWideChar(GetACP(), 0, alias.c_str(), -1, data->cAlternateFileName, 14) <= 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return new tFindHandle();
}

BOOL FindClose(HANDLE find)
{
    delete (tFindHandle *) find;
    return TRUE;
}

DWORD GetShortPathNameA(LPCSTR longPath, LPSTR shortPath, DWORD size)
{
    if (gWinLayerShortPathUnsupported) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    std::string rest, host, result = "C:";
    struct stat st;
    if (!DriveRest(longPath, &rest)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (rest.empty()) {
        result += "\\";
    } else if (ResolveHostPath(rest, &host, &st)) {
        size_t start = 1;
        while (start <= host.size()) {
            size_t end = host.find('/', start);
            if (end == std::string::npos)
                end = host.size();
            std::string name = host.substr(start, end - start);
            std::string alias = ShortNameOf(host.substr(0, start - 1), name);
            result += "\\" + (alias.empty() ? name : alias);
            start = end + 1;
        }
    } else {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (result.size() + 1 > size)
        return (DWORD) result.size() + 1;
    memcpy(shortPath, result.c_str(), result.size() + 1);
    return (DWORD) result.size();
}

/* An NT-family system (Windows XP).  As on Windows, the record size must
   be that of OSVERSIONINFOA (148) or of its extended form (156). */
BOOL GetVersionExA(OSVERSIONINFOA *info)
{
    if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) && info->dwOSVersionInfoSize != 156) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    info->dwMajorVersion = 5;
    info->dwMinorVersion = 1;
    info->dwBuildNumber = 2600;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    info->szCSDVersion[0] = '\0';
    return TRUE;
}

/* ---- code pages: the ANSI code page is UTF-8, wide strings UTF-16 ---- */

UINT GetACP(void)
{
    return 65001;
}

/* The next code point of UTF-8 text in [*p, end); an invalid or cut
   sequence yields U+FFFD for its first byte. */
static unsigned long NextCodePoint(const unsigned char **p, const unsigned char *end)
{
    const unsigned char *s = *p;
    unsigned long c = *s;
    int more = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : c < 0x80 ? 0 : -1;
    if (more < 0 || end - s <= more) {
        *p = s + 1;
        return more == 0 ? c : 0xFFFD;
    }
    if (more > 0)
        c &= 0x3F >> more;
    for (int i = 1; i <= more; i++) {
        if ((s[i] & 0xC0) != 0x80) {
            *p = s + 1;
            return 0xFFFD;
        }
        c = (c << 6) | (s[i] & 0x3F);
    }
    static const unsigned long kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (c < kLeast[more] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        *p = s + 1;
        return 0xFFFD;
    }
    *p = s + more + 1;
    return c;
}

int MultiByteToWideChar(UINT, DWORD, LPCSTR in, int inLength, LPWSTR out, int outSize)
{
    size_t length = inLength < 0 ? strlen(in) + 1 : (size_t) inLength;
    const unsigned char *p = (const unsigned char *) in, *end = p + length;
    int count = 0;
    while (p < end) {
        unsigned long c = *p < 0x80 ? *p++ : NextCodePoint(&p, end);
        if (c < 0x80 && outSize > 0 && count < outSize) {
            out[count++] = (WCHAR) c;
            continue;
        }
        WCHAR units[2];
        int n = 1;
        if (c >= 0x10000) {
            units[0] = (WCHAR) (0xD800 + ((c - 0x10000) >> 10));
            units[1] = (WCHAR) (0xDC00 + ((c - 0x10000) & 0x3FF));
            n = 2;
        } else {
            units[0] = (WCHAR) c;
        }
        if (outSize > 0) {
            if (count + n > outSize) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            memcpy(out + count, units, sizeof(WCHAR) * (size_t) n);
        }
        count += n;
    }
    return count;
}

int WideCharToMultiByte(UINT, DWORD, LPCWSTR in, int inLength, LPSTR out, int outSize, LPCSTR, BOOL *)
{
    size_t length = inLength < 0 ? wcslen(in) + 1 : (size_t) inLength;
    int count = 0;
    for (size_t i = 0; i < length; i++) {
        unsigned long c = in[i];
        if (c < 0x80 && outSize > 0 && count < outSize) {
            out[count++] = (char) c;
            continue;
        }
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;     /* a lone surrogate */
        }
        char bytes[4];
        int n;
        if (c < 0x80) {
            bytes[0] = (char) c;
            n = 1;
        } else if (c < 0x800) {
            bytes[0] = (char) (0xC0 | (c >> 6));
            bytes[1] = (char) (0x80 | (c & 0x3F));
            n = 2;
        } else if (c < 0x10000) {
            bytes[0] = (char) (0xE0 | (c >> 12));
            bytes[1] = (char) (0x80 | ((c >> 6) & 0x3F));
            bytes[2] = (char) (0x80 | (c & 0x3F));
            n = 3;
        } else {
            bytes[0] = (char) (0xF0 | (c >> 18));
            bytes[1] = (char) (0x80 | ((c >> 12) & 0x3F));
            bytes[2] = (char) (0x80 | ((c >> 6) & 0x3F));
            bytes[3] = (char) (0x80 | (c & 0x3F));
            n = 4;
        }
        if (outSize > 0) {
            if (count + n > outSize) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            memcpy(out + count, bytes, (size_t) n);
        }
        count += n;
    }
    return count;
}

/* ---- modules ---- */

static int gKernel32Handle;

HMODULE GetModuleHandleA(LPCSTR name)
{
    if (name != NULL && (strcasecmp(name, "kernel32") == 0 || strcasecmp(name, "kernel32.dll") == 0))
        return &gKernel32Handle;
    SetLastError(126);
    return NULL;
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR address, HMODULE *module)
{
    Dl_info info;
    *module = NULL;
    if (!(flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) || dladdr((const void *) address, &info) == 0
        || info.dli_fname == NULL) {
        SetLastError(126);
        return FALSE;
    }
    *module = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    /* The main program is not found again by its path: NULL names it. */
    if (*module == NULL)
        *module = dlopen(NULL, RTLD_LAZY);
    return *module != NULL;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name)
{
    if (module == &gKernel32Handle)
        return strcmp(name, "GetModuleHandleExW") == 0 ? (FARPROC) GetModuleHandleExW : NULL;
    return (FARPROC) dlsym(module, name);
}

BOOL FreeLibrary(HMODULE module)
{
    return module == &gKernel32Handle || dlclose(module) == 0;
}

/* ---- waiting on files ---- */

/* The handle of a C runtime descriptor names the descriptor itself: an
   odd value, which no heap handle of the layer has.  Like the handles
   _get_osfhandle gives on Windows it belongs to the descriptor and is
   never closed. */
static bool IsDescriptorHandle(HANDLE handle)
{
    return ((uintptr_t) handle & 1) != 0 && handle != INVALID_HANDLE_VALUE;
}

intptr_t _get_osfhandle(int fd)
{
    if (fd < 0 || fcntl(fd, F_GETFD) == -1) {
        errno = EBADF;
        return (intptr_t) INVALID_HANDLE_VALUE;
    }
    return ((intptr_t) fd << 1) | 1;
}

int _fileno(FILE *fp)
{
    return fileno(fp);
}

/* A file handle is signalled while a read from it would not block: input
   is there, or the end of the file. */
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    if (!IsDescriptorHandle(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    struct pollfd watched = {(int) ((uintptr_t) handle >> 1), POLLIN, 0};
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    int64_t end = (int64_t) deadline.tv_sec * 1000 + deadline.tv_nsec / 1000000 + milliseconds;
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t left = end - ((int64_t) now.tv_sec * 1000 + now.tv_nsec / 1000000);
        int ready = poll(&watched, 1, left > 0 ? (int) left : 0);
        if (ready > 0 && (watched.revents & POLLNVAL)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        if (ready > 0)
            return WAIT_OBJECT_0;
        if (ready == 0)
            return WAIT_TIMEOUT;
        if (errno != EINTR) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
    }
}

/* ---- sockets and streams ---- */

int WinsockSelect(int nfds, fd_set *readSet, fd_set *writeSet, fd_set *errorSet, struct timeval *timeout)
{
    bool any = false;
    for (int fd = 0; fd < nfds && !any; fd++)
        any = (readSet && FD_ISSET(fd, readSet)) || (writeSet && FD_ISSET(fd, writeSet))
              || (errorSet && FD_ISSET(fd, errorSet));
    if (!any)
        return SOCKET_ERROR;
    return select(nfds, readSet, writeSet, errorSet, timeout);
}

int StdioUnreadCount(FILE *fp)
{
    return (int) (fp->_IO_read_end - fp->_IO_read_ptr);
}

/* ---- user environment ---- */

BOOL GetUserNameW(LPWSTR buffer, DWORD *size)
{
    const char *name = gWinLayerUserName;
    if (name == NULL) {
        struct passwd *entry = getpwuid(geteuid());
        name = entry != NULL ? entry->pw_name : NULL;
    }
    if (name == NULL) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    int needed = MultiByteToWideChar(GetACP(), 0, name, -1, NULL, 0);
    if ((DWORD) needed > *size) {
        *size = (DWORD) needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    MultiByteToWideChar(GetACP(), 0, name, -1, buffer, (int) *size);
    *size = (DWORD) needed;
    return TRUE;
}

HRESULT SHGetFolderPathW(HWND, int folder, HANDLE, DWORD, LPWSTR path)
{
    if (folder != CSIDL_APPDATA)
        return E_FAIL;
    std::string dir;
    const char *config = getenv("XDG_CONFIG_HOME");
    if (config != NULL && config[0] == '/') {
        dir = config;
    } else {
        const char *home = getenv("HOME");
        struct passwd *entry = home == NULL ? getpwuid(geteuid()) : NULL;
        if (home == NULL && entry != NULL)
            home = entry->pw_dir;
        if (home == NULL)
            return E_FAIL;
        dir = std::string(home) + "/.config";
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return E_FAIL;
    std::vector<char> windows(dir.size() + 8);
    WinLayerHostToWindows(dir.c_str(), windows.data(), windows.size());
    if (MultiByteToWideChar(GetACP(), 0, windows.data(), -1, NULL, 0) > MAX_PATH)
        return E_FAIL;
    MultiByteToWideChar(GetACP(), 0, windows.data(), -1, path, MAX_PATH);
    return 0;
}

#endif /* !_WIN32 */
