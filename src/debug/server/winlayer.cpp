/* The Windows services of the Windows build, provided from POSIX means on
   a host that is not Windows.  It serves the Windows algorithms and
   nothing else: names are resolved the way the find-file calls resolve
   them (each component ignoring letter case, reported in its stored case
   with a generated 8.3 alias), paths are read as drive C: over the host
   file system, and threads are POSIX threads. */
#ifndef _WIN32

#include "winlayer.h"

#include <ctype.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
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

/* Components of a Windows path after its drive or share, "." and ".."
   resolved, ".." stopping at the root. */
static std::vector<std::string> NormalComponents(const std::string &rest)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('\\', start);
        if (end == std::string::npos)
            end = rest.size();
        std::string part = rest.substr(start, end - start);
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

char *_fullpath(char *buffer, const char *path, size_t size)
{
    std::string name(path);
    std::replace(name.begin(), name.end(), '/', '\\');
    std::string head, rest;
    if (name.compare(0, 2, "\\\\") == 0) {
        head = "\\\\";
        rest = name.substr(2);
    } else if (name.size() >= 2 && name[1] == ':') {
        head = name.substr(0, 2);
        rest = name.substr(2);
        if (rest.empty() || rest[0] != '\\') {
            std::string cwd = HostCwdAsWindows();
            rest = toupper((unsigned char) head[0]) == 'C' ? cwd.substr(2) + "\\" + rest : "\\" + rest;
        }
    } else if (!name.empty() && name[0] == '\\') {
        head = "C:";
        rest = name;
    } else {
        std::string cwd = HostCwdAsWindows();
        head = cwd.substr(0, 2);
        rest = cwd.substr(2) + "\\" + name;
    }
    std::string result = head;
    std::vector<std::string> parts = NormalComponents(rest);
    if (head != "\\\\")
        result += "\\";
    for (size_t i = 0; i < parts.size(); i++)
        result += (i > 0 ? "\\" : "") + parts[i];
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

/* ---- short names ---- */

static bool Valid83Char(char c)
{
    return isalnum((unsigned char) c) || strchr("!#$%&'()-@^_`{}~", c) != NULL || (unsigned char) c >= 0x80;
}

/* A name that already is an 8.3 name, ignoring letter case. */
static bool IsValid83(const std::string &name)
{
    size_t dot = name.rfind('.');
    std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || (dot != std::string::npos && ext.empty()))
        return false;
    for (char c : base + ext)
        if (!Valid83Char(c))
            return false;
    return true;
}

static std::string Clean83(const std::string &text)
{
    std::string out;
    for (char c : text)
        if (Valid83Char(c))
            out += (char) toupper((unsigned char) c);
    return out;
}

static void SplitExtension(const std::string &name, std::string *base, std::string *ext)
{
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        *base = name;
        ext->clear();
    } else {
        *base = name.substr(0, dot);
        *ext = name.substr(dot + 1);
    }
}

static std::vector<std::string> DirectoryNames(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.empty() ? "/" : dir.c_str());
    if (d == NULL)
        return names;
    while (struct dirent *entry = readdir(d)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

/* The 8.3 alias of name in dir, NAME~N.EXT with N counting, in name
   order, the siblings that share its first six letters and extension;
   empty when name is an 8.3 name already. */
static std::string ShortAlias(const std::string &dir, const std::string &name)
{
    if (IsValid83(name))
        return "";
    std::string base, ext;
    SplitExtension(name, &base, &ext);
    std::string key = Clean83(base).substr(0, 6), keyExt = Clean83(ext).substr(0, 3);
    if (key.empty())
        key = "_";
    int n = 0;
    for (const std::string &sibling : DirectoryNames(dir)) {
        if (IsValid83(sibling))
            continue;
        std::string sBase, sExt;
        SplitExtension(sibling, &sBase, &sExt);
        std::string sKey = Clean83(sBase).substr(0, 6);
        if (sKey.empty())
            sKey = "_";
        if (sKey == key && Clean83(sExt).substr(0, 3) == keyExt)
            n++;
        if (sibling == name)
            break;
    }
    std::string tilde = "~" + std::to_string(n);
    std::string alias = key.substr(0, 8 - tilde.size()) + tilde;
    return keyExt.empty() ? alias : alias + "." + keyExt;
}

/* ---- resolving Windows paths on the host ---- */

struct tResolved {
    std::vector<std::string> dirs;     /* host directory of each component */
    std::vector<std::string> stored;   /* each component as stored */
};

/* Resolve a drive-C path component by component, ignoring letter case.
   False when a component does not exist. */
static bool ResolveWindowsPath(const char *path, tResolved *out)
{
    std::string name(path);
    if (name.compare(0, 4, "\\\\?\\") == 0)
        name = name.substr(4);
    std::replace(name.begin(), name.end(), '/', '\\');
    if (name.size() < 3 || toupper((unsigned char) name[0]) != 'C' || name[1] != ':' || name[2] != '\\')
        return false;
    std::string rest = name.substr(3);
    if (!rest.empty() && rest[rest.size() - 1] == '\\')
        rest.erase(rest.size() - 1);
    std::string dir;                     /* host path so far; "" is the root */
    size_t start = 0;
    while (start <= rest.size() && !rest.empty()) {
        size_t end = rest.find('\\', start);
        if (end == std::string::npos)
            end = rest.size();
        std::string part = rest.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        std::string found;
        struct stat st;
        if (lstat((dir + "/" + part).c_str(), &st) == 0) {
            found = part;
        } else {
            for (const std::string &candidate : DirectoryNames(dir))
                if (strcasecmp(candidate.c_str(), part.c_str()) == 0) {
                    found = candidate;
                    break;
                }
        }
        if (found.empty())
            return false;
        out->dirs.push_back(dir);
        out->stored.push_back(found);
        dir += "/" + found;
        start = end + 1;
    }
    return !out->stored.empty();
}

struct tFindHandle {
    int unused;
};

HANDLE FindFirstFileA(LPCSTR path, WIN32_FIND_DATAA *data)
{
    tResolved resolved;
    if (!ResolveWindowsPath(path, &resolved)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const std::string &name = resolved.stored.back();
    std::string alias = ShortAlias(resolved.dirs.back(), name);
    memset(data, 0, sizeof *data);
    snprintf(data->cFileName, sizeof data->cFileName, "%s", name.c_str());
    snprintf(data->cAlternateFileName, sizeof data->cAlternateFileName, "%s", alias.c_str());
    return new tFindHandle();
}

HANDLE FindFirstFileW(LPCWSTR path, WIN32_FIND_DATAW *data)
{
    if (path[0] == '\\' && path[1] == '\\' && path[2] == '?' && path[3] == '\\')
        gWinLayerLongFinds++;
    std::vector<char> narrow(wcslen(path) * 4 + 1);
    WideCharToMultiByte(GetACP(), 0, path, -1, narrow.data(), (int) narrow.size(), NULL, NULL);
    WIN32_FIND_DATAA found;
    HANDLE handle = FindFirstFileA(narrow.data(), &found);
    if (handle == INVALID_HANDLE_VALUE)
        return handle;
    memset(data, 0, sizeof *data);
    MultiByteToWideChar(GetACP(), 0, found.cFileName, -1, data->cFileName, MAX_PATH);
    MultiByteToWideChar(GetACP(), 0, found.cAlternateFileName, -1, data->cAlternateFileName, 14);
    return handle;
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
    std::string result;
    tResolved resolved;
    std::string name(longPath);
    std::replace(name.begin(), name.end(), '/', '\\');
    if (name.size() <= 3 && name.size() >= 2 && toupper((unsigned char) name[0]) == 'C' && name[1] == ':') {
        result = name.substr(0, 2) + "\\";
    } else if (ResolveWindowsPath(longPath, &resolved)) {
        result = name.substr(0, 2);
        for (size_t i = 0; i < resolved.stored.size(); i++) {
            std::string alias = ShortAlias(resolved.dirs[i], resolved.stored[i]);
            result += "\\" + (alias.empty() ? resolved.stored[i] : alias);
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
        unsigned long c = NextCodePoint(&p, end);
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

/* ---- threads ---- */

struct tLayerThread {
    pthread_mutex_t lock;
    pthread_cond_t ended;
    int done;
    int refs;                   /* the running thread and the handle */
    unsigned (*start)(void *);
    void *arg;
};

static void ReleaseThread(tLayerThread *thread)
{
    pthread_mutex_lock(&thread->lock);
    int refs = --thread->refs;
    pthread_mutex_unlock(&thread->lock);
    if (refs == 0) {
        pthread_mutex_destroy(&thread->lock);
        pthread_cond_destroy(&thread->ended);
        delete thread;
    }
}

static void *LayerThreadMain(void *arg)
{
    tLayerThread *thread = (tLayerThread *) arg;
    thread->start(thread->arg);
    pthread_mutex_lock(&thread->lock);
    thread->done = 1;
    pthread_cond_broadcast(&thread->ended);
    pthread_mutex_unlock(&thread->lock);
    ReleaseThread(thread);
    return NULL;
}

uintptr_t _beginthreadex(void *, unsigned, unsigned (*start)(void *), void *arg, unsigned, unsigned *threadId)
{
    tLayerThread *thread = new tLayerThread();
    pthread_mutex_init(&thread->lock, NULL);
    pthread_cond_init(&thread->ended, NULL);
    thread->refs = 2;
    thread->start = start;
    thread->arg = arg;
    pthread_t id;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int failed = pthread_create(&id, &attr, LayerThreadMain, thread);
    pthread_attr_destroy(&attr);
    if (failed) {
        thread->refs = 1;
        ReleaseThread(thread);
        return 0;
    }
    if (threadId != NULL)
        *threadId = 0;
    return (uintptr_t) thread;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    tLayerThread *thread = (tLayerThread *) handle;
    if (thread == NULL)
        return WAIT_FAILED;
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += (long) (milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&thread->lock);
    int status = 0;
    while (!thread->done && status != ETIMEDOUT)
        status = pthread_cond_timedwait(&thread->ended, &thread->lock, &deadline);
    DWORD result = thread->done ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    pthread_mutex_unlock(&thread->lock);
    return result;
}

BOOL CloseHandle(HANDLE handle)
{
    if (handle == NULL)
        return FALSE;
    ReleaseThread((tLayerThread *) handle);
    return TRUE;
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
