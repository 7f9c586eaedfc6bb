/* File identity: absolute names and same-file tests.

   The POSIX build joins relative names to the current directory and
   normalises them textually; two names are the same file when their status
   records show one device and inode.  The Windows build lets the runtime
   make names absolute, expands each component to its stored long name and
   letter case, and compares short (8.3) path names ignoring case.  Results
   are cached per name until the record is destroyed (every reset): a file
   found is examined once, a missing one again only after its not-found
   entry expires. */
#include "fileops.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef STEPCORE_WINDOWS
#include "winlayer.h"
#endif

time_t (*gFileOpsClock)(time_t *) = time;

/* A failed look-up is trusted while it is less than this many seconds
   old; then the name is tried again. */
#define NOT_FOUND_SECONDS 3

#ifdef STEPCORE_WINDOWS
static void __settle_nt_flag(void);
#endif

tFileOpsData *create_file_ops_data(void)
{
    tFileOpsData *data = (tFileOpsData *) malloc(sizeof(tFileOpsData));
    if (data == NULL)
        return NULL;
    CU_InitHashTable(&data->absname_cache, CU_STRING_KEYS);
    CU_InitHashTable(&data->not_found_table, CU_STRING_KEYS);
    CU_InitHashTable(&data->stat_cache, CU_STRING_KEYS);
#ifdef STEPCORE_WINDOWS
    CU_InitHashTable(&data->long_dirs, CU_STRING_KEYS);
    __settle_nt_flag();
#endif
    return data;
}

void destroy_file_ops_data(tFileOpsData *data)
{
    if (data == NULL)
        return;
    CU_DeallocHashTable(&data->absname_cache);
    CU_DeallocHashTable(&data->stat_cache);
    CU_DeleteHashTable(&data->not_found_table);
#ifdef STEPCORE_WINDOWS
    CU_DeallocHashTable(&data->long_dirs);
#endif
    free(data);
}

/* Record result (a heap string, or NULL) as the absolute name of relative,
   replacing an earlier value.  Returns the cached string; NULL, with result
   freed, when the cache can't hold it. */
static char *__cache_absname(tFileOpsData *data, const char *relative, char *result)
{
    if (result == NULL)
        return NULL;
    int isNew;
    CUt_HashEntry *entry = CU_CreateHashEntry(&data->absname_cache, relative, &isNew);
    if (entry == NULL) {
        free(result);
        return NULL;
    }
    if (!isNew && entry->clientData != NULL)
        free(entry->clientData);
    entry->clientData = result;
    return result;
}

/* Look up relative in the cache of absolute names. */
static char *__cached_absname(tFileOpsData *data, const char *relative)
{
    CUt_HashEntry *entry = CU_FindHashEntry(&data->absname_cache, relative);
    return entry != NULL ? (char *) entry->clientData : NULL;
}

/* Seconds between two clock readings, as a positive number. */
static long __seconds_apart(time_t a, time_t b)
{
    return a > b ? (long) (a - b) : (long) (b - a);
}

/* True while name has a not-found entry younger than NOT_FOUND_SECONDS; an
   older entry is deleted. */
static bool __recently_not_found(tFileOpsData *data, const char *name)
{
    CUt_HashEntry *entry = CU_FindHashEntry(&data->not_found_table, name);
    if (entry == NULL)
        return false;
    time_t failed = (time_t) (intptr_t) entry->clientData;
    if (__seconds_apart(gFileOpsClock(NULL), failed) < NOT_FOUND_SECONDS)
        return true;
    CU_DeleteHashEntry(entry);
    return false;
}

static void __note_not_found(tFileOpsData *data, const char *name)
{
    int isNew;
    CUt_HashEntry *entry = CU_CreateHashEntry(&data->not_found_table, name, &isNew);
    if (entry != NULL)
        entry->clientData = (void *) (intptr_t) gFileOpsClock(NULL);
}

#ifndef STEPCORE_WINDOWS

/* Split str at every delim: a NULL-terminated array of heap strings.
   Consecutive delimiters give empty parts, a trailing one a final empty
   part.  NULL when memory runs out. */
static char **__split_string(const char *str, char delim)
{
    size_t capacity = 10, count = 0;
    char **parts = (char **) malloc((capacity + 1) * sizeof(char *));
    if (parts == NULL)
        return NULL;
    const char *start = str;
    for (const char *p = str;; p++) {
        if (*p != delim && *p != '\0')
            continue;
        if (count == capacity) {
            capacity += 10;
            char **grown = (char **) realloc(parts, (capacity + 1) * sizeof(char *));
            if (grown == NULL)
                goto fail;
            parts = grown;
        }
        parts[count] = strndup(start, (size_t) (p - start));
        if (parts[count] == NULL)
            goto fail;
        count++;
        if (*p == '\0')
            break;
        start = p + 1;
    }
    parts[count] = NULL;
    return parts;
fail:
    for (size_t i = 0; i < count; i++)
        free(parts[i]);
    free(parts);
    return NULL;
}

static void __free_parts(char **parts)
{
    for (char **p = parts; *p != NULL; p++)
        free(*p);
    free(parts);
}

/* Join the current directory and relative, then drop ".", empty parts and
   each ".." with the part before it.  ".." never climbs above the root. */
static char *__normalised_absname(const char *relative)
{
    char *cwd = getcwd(NULL, 0);                     /* owned */
    const char *dir = cwd != NULL ? cwd : "";
    size_t dirLen = strlen(dir);
    bool slash = dirLen > 0 && dir[dirLen - 1] != '/';
    size_t joinedLen = dirLen + (slash ? 1 : 0) + strlen(relative);
    char *joined = (char *) malloc(joinedLen + 1);   /* owned */
    char **parts = NULL;                             /* owned */
    char *result = NULL;
    if (joined == NULL)
        goto done;
    strcpy(joined, dir);
    if (slash)
        strcat(joined, "/");
    strcat(joined, relative);

    parts = __split_string(joined, '/');
    if (parts == NULL)
        goto done;
    {
        size_t i = 0;
        while (parts[i] != NULL) {
            char *part = parts[i];
            bool drop = strcmp(part, ".") == 0 || (i > 0 && part[0] == '\0');
            bool up = !drop && strcmp(part, "..") == 0;
            if (!drop && !up) {
                i++;
                continue;
            }
            /* Remove part i, and with "..", the part before it unless that
               is the empty part that stands for the root. */
            size_t from = i;
            if (up && i > 0 && !(i == 1 && parts[0][0] == '\0'))
                from = i - 1;
            for (size_t k = from; k <= i; k++)
                free(parts[k]);
            size_t removed = i - from + 1;
            for (size_t k = from; (parts[k] = parts[k + removed]) != NULL; k++)
                ;
            i = from;
        }
        size_t length = 1;
        for (size_t k = 0; parts[k] != NULL; k++)
            length += strlen(parts[k]) + 1;
        result = (char *) malloc(length + 1);
        if (result == NULL)
            goto done;
        result[0] = '\0';
        for (size_t k = 0; parts[k] != NULL; k++) {
            if (k > 0)
                strcat(result, "/");
            strcat(result, parts[k]);
        }
        /* Only the root was left: its empty part joins to "". */
        if (result[0] == '\0' && joined[0] == '/')
            strcpy(result, "/");
    }
done:
    if (parts != NULL)
        __free_parts(parts);
    free(joined);
    free(cwd);
    return result;
}

char *get_absname(tFileOpsData *data, const char *relative)
{
    char *cached = __cached_absname(data, relative);
    if (cached != NULL)
        return cached;
    char *result = relative[0] == '/' ? strdup(relative) : __normalised_absname(relative);
    return __cache_absname(data, relative, result);
}

/* File status of name through the caches; NULL when it counts as missing. */
static const struct stat *__lookup_status(tFileOpsData *data, const char *name)
{
    CUt_HashEntry *entry = CU_FindHashEntry(&data->stat_cache, name);
    if (entry != NULL)
        return (const struct stat *) entry->clientData;
    if (__recently_not_found(data, name))
        return NULL;
    struct stat *status = (struct stat *) malloc(sizeof(struct stat));
    if (status == NULL)
        return NULL;
    if (stat(name, status) != 0) {
        free(status);
        __note_not_found(data, name);
        return NULL;
    }
    int isNew;
    entry = CU_CreateHashEntry(&data->stat_cache, name, &isNew);
    if (entry == NULL) {
        free(status);
        return NULL;
    }
    entry->clientData = status;
    return status;
}

/* mod_file is user_file itself or, for a source name, its compiled form. */
static bool __names_match(const char *user_file, const char *mod_file)
{
    size_t userLen = strlen(user_file);
    if (strncmp(user_file, mod_file, userLen) != 0)
        return false;
    const char *rest = mod_file + userLen;
    if (rest[0] == '\0')
        return true;
    return userLen >= 3 && strcmp(user_file + userLen - 3, ".py") == 0
           && (rest[0] == 'c' || rest[0] == 'o') && rest[1] == '\0';
}

static char *__with_suffix(const char *name, char suffix)
{
    size_t length = strlen(name);
    char *result = (char *) malloc(length + 2);
    if (result != NULL) {
        memcpy(result, name, length);
        result[length] = suffix;
        result[length + 1] = '\0';
    }
    return result;
}

int samefile(tFileOpsData *data, const char *user_file, const char *mod_file)
{
    if (__names_match(user_file, mod_file))
        return 1;
    int same = 0;
    char *userCompiled = __with_suffix(user_file, 'c');   /* owned */
    char *modCompiled = __with_suffix(mod_file, 'c');     /* owned */
    const struct stat *userStatus = NULL;
    const struct stat *modStatus = NULL;
    /* Both names are looked up (and cached) each time, also when the
       first is missing.  When both compiled files exist they alone
       decide. */
    if (userCompiled != NULL && modCompiled != NULL) {
        userStatus = __lookup_status(data, userCompiled);
        modStatus = __lookup_status(data, modCompiled);
    }
    if (userStatus == NULL || modStatus == NULL) {
        userStatus = __lookup_status(data, user_file);
        modStatus = __lookup_status(data, mod_file);
    }
    if (userStatus != NULL && modStatus != NULL)
        same = userStatus->st_dev == modStatus->st_dev && userStatus->st_ino == modStatus->st_ino;
    free(userCompiled);
    free(modCompiled);
    return same;
}

static char *__status_key(const struct stat *status)
{
    char key[64];
    snprintf(key, sizeof key, "%llx:%llx", (unsigned long long) status->st_dev,
             (unsigned long long) status->st_ino);
    return strdup(key);
}

char *file_identity_key(tFileOpsData *data, const char *name, int compiled)
{
    if (!compiled) {
        const struct stat *status = __lookup_status(data, name);
        return status != NULL ? __status_key(status) : NULL;
    }
    char *compiledName = __with_suffix(name, 'c');     /* owned */
    const struct stat *status = compiledName != NULL ? __lookup_status(data, compiledName) : NULL;
    char *key = status != NULL ? __status_key(status) : NULL;
    free(compiledName);
    return key;
}

int file_names_match(const char *user_file, const char *mod_file)
{
    return __names_match(user_file, mod_file);
}

#endif /* !STEPCORE_WINDOWS */

#ifdef STEPCORE_WINDOWS

/* -1 until the first record is created, then whether the system is of the
   NT family (which has the wide find-file call and "\\?\" names). */
static int gIsNT = -1;
/* Conversion buffers, shared process-wide under the interpreter lock. */
static WCHAR gWidePath[STEPCORE_MAX_PATH];
static char gNarrowName[STEPCORE_MAX_PATH];

static void __settle_nt_flag(void)
{
    if (gIsNT != -1)
        return;
    static_assert(sizeof(OSVERSIONINFOA) == 148, "the version record is 148 bytes");
    OSVERSIONINFOA info;
    memset(&info, 0, sizeof info);
    info.dwOSVersionInfoSize = 148;
    gIsNT = GetVersionExA(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

/* Find path (a prefix of an absolute name) and copy the name the system
   reports for its last component: the stored name, or for the short form
   its 8.3 alias (the stored name when it has none).  False when not found
   or when the name does not fit in size. */
static bool __find_component(const char *path, bool shortForm, char *name, size_t size)
{
    const char *found;
    if (gIsNT) {
        static const char kLongPrefix[] = "\\\\?\\";
        size_t length = strlen(path);
        if (length + sizeof kLongPrefix >= STEPCORE_MAX_PATH)
            return false;
        int prefix = MultiByteToWideChar(GetACP(), 0, kLongPrefix, -1, gWidePath, STEPCORE_MAX_PATH);
        if (prefix <= 0
            || MultiByteToWideChar(GetACP(), 0, path, -1, gWidePath + prefix - 1, STEPCORE_MAX_PATH - prefix + 1) <= 0)
            return false;
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW(gWidePath, &data);
        if (find == INVALID_HANDLE_VALUE)
            return false;
        FindClose(find);
        const WCHAR *wide = shortForm && data.cAlternateFileName[0] ? data.cAlternateFileName : data.cFileName;
        if (WideCharToMultiByte(GetACP(), 0, wide, -1, gNarrowName, STEPCORE_MAX_PATH, NULL, NULL) <= 0)
            return false;
        found = gNarrowName;
    } else {
        static WIN32_FIND_DATAA data;
        HANDLE find = FindFirstFileA(path, &data);
        if (find == INVALID_HANDLE_VALUE)
            return false;
        FindClose(find);
        found = shortForm && data.cAlternateFileName[0] ? data.cAlternateFileName : data.cFileName;
    }
    if (strlen(found) >= size)
        return false;
    strcpy(name, found);
    return true;
}

/* The longest directory of work (a '\' separated absolute name, its
   components from start on) whose long form data has kept: copied into
   out, it gives the offset in work of the first component left to
   expand, else start. */
static size_t __known_long_dir(tFileOpsData *data, char *work, size_t start, char *out)
{
    for (char *end = strrchr(work + start, '\\'); end != NULL && end > work + start;) {
        *end = '\0';
        CUt_HashEntry *entry = CU_FindHashEntry(&data->long_dirs, work);
        *end = '\\';
        if (entry != NULL) {
            strcpy(out, (const char *) entry->clientData);
            return (size_t) (end - work) + 1;
        }
        do
            end--;
        while (end > work + start && *end != '\\');
    }
    return start;
}

/* Keep the long form of the directory work names. */
static void __keep_long_dir(tFileOpsData *data, const char *work, const char *longForm)
{
    int isNew;
    char *copy = strdup(longForm);
    CUt_HashEntry *entry = copy != NULL ? CU_CreateHashEntry(&data->long_dirs, work, &isNew) : NULL;
    if (entry == NULL) {
        free(copy);
        return;
    }
    free(entry->clientData);
    entry->clientData = copy;
}

/* Expand the absolute name path into out (STEPCORE_MAX_PATH bytes), each
   component in the form the system stores (long) or its 8.3 alias
   (short).  A name without a drive (a network name) fails at its first,
   empty component.  The long form of each directory on the way is kept
   in data until it is destroyed (the next reset), as absolute names are,
   so a directory is looked up once however many names it holds. */
static bool __expand_components(tFileOpsData *data, const char *path, char *out, bool shortForm)
{
    static char work[STEPCORE_MAX_PATH];
    static char component[STEPCORE_MAX_PATH];
    out[0] = '\0';
    size_t length = strlen(path);
    if (length >= STEPCORE_MAX_PATH)
        return false;
    memcpy(work, path, length + 1);
    for (char *p = work; *p; p++)
        if (*p == '/')
            *p = '\\';
    while (length > 0 && work[length - 1] == '\\')
        work[--length] = '\0';

    size_t start = 0;
    if (length >= 2 && work[1] == ':') {
        memcpy(out, work, 2);
        out[2] = '\0';
        if (work[2] != '\\') {
            strcat(out, "\\");
            return true;
        }
        start = 3;
    }
    if (!shortForm)
        start = __known_long_dir(data, work, start, out);
    size_t used = strlen(out);
    for (;;) {
        char *end = strchr(work + start, '\\');
        size_t stop = end != NULL ? (size_t) (end - work) : length;
        char saved = work[stop];
        work[stop] = '\0';
        bool found = stop > start && __find_component(work, shortForm, component, sizeof component);
        if (found && end != NULL && !shortForm && used + strlen(component) + 1 < STEPCORE_MAX_PATH) {
            out[used] = '\\';
            strcpy(out + used + 1, component);
            __keep_long_dir(data, work, out);
        }
        work[stop] = saved;
        if (!found)
            return false;
        size_t add = strlen(component) + 1;
        if (used + add >= STEPCORE_MAX_PATH)
            return false;
        out[used++] = '\\';
        memcpy(out + used, component, add);
        used += add - 1;
        if (end == NULL)
            return true;
        start = stop + 1;
    }
}

char *get_absname(tFileOpsData *data, const char *relative)
{
    static char expanded[STEPCORE_MAX_PATH];
    char *cached = __cached_absname(data, relative);
    if (cached != NULL)
        return cached;
    char *full = _fullpath(NULL, relative, 0);     /* owned */
    if (full == NULL)
        return NULL;
    char *result = strdup(__expand_components(data, full, expanded, false) ? expanded : full);
    free(full);
    return __cache_absname(data, relative, result);
}

/* The short path of an absolute name into out (STEPCORE_MAX_PATH bytes). */
static bool __short_path(tFileOpsData *data, const char *absolute, char *out)
{
    DWORD length = GetShortPathNameA(absolute, out, STEPCORE_MAX_PATH);
    if (length >= 1 && length <= STEPCORE_MAX_PATH - 1)
        return true;
    if (length == 0 && GetLastError() == ERROR_NOT_SUPPORTED)
        return __expand_components(data, absolute, out, true);
    return false;
}

/* The short name of name into out (STEPCORE_MAX_PATH bytes), through the
   caches.  False when it counts as missing. */
static bool __lookup_short_name(tFileOpsData *data, const char *name, char *out)
{
    CUt_HashEntry *entry = CU_FindHashEntry(&data->stat_cache, name);
    if (entry != NULL) {
        strcpy(out, (const char *) entry->clientData);
        return true;
    }
    if (__recently_not_found(data, name))
        return false;
    char *absolute = _fullpath(NULL, name, 0);     /* owned */
    if (absolute == NULL) {
        __note_not_found(data, name);
        return false;
    }
    /* A spelling refused for its absolute name's recent failure is
       recorded alone: the absolute name keeps the time it failed at. */
    if (__recently_not_found(data, absolute)) {
        __note_not_found(data, name);
        free(absolute);
        return false;
    }
    if (!__short_path(data, absolute, out)) {
        __note_not_found(data, name);
        __note_not_found(data, absolute);
        free(absolute);
        return false;
    }
    free(absolute);
    int isNew;
    char *copy = strdup(out);
    entry = copy != NULL ? CU_CreateHashEntry(&data->stat_cache, name, &isNew) : NULL;
    if (entry == NULL) {
        free(copy);
        return true;
    }
    free(entry->clientData);
    entry->clientData = copy;
    return true;
}

/* Read a short name ending in ".pyc" (any case) as its source's name. */
static void __fold_compiled(char *name)
{
    size_t length = strlen(name);
    if (length > 4 && _strcmpi(name + length - 4, ".pyc") == 0)
        name[length - 1] = '\0';
}

int samefile(tFileOpsData *data, const char *user_file, const char *mod_file)
{
    static char userShort[STEPCORE_MAX_PATH];
    static char modShort[STEPCORE_MAX_PATH];
    if (_strcmpi(user_file, mod_file) == 0)
        return 1;
    if (!__lookup_short_name(data, user_file, userShort) || !__lookup_short_name(data, mod_file, modShort))
        return 0;
    __fold_compiled(userShort);
    __fold_compiled(modShort);
    return strlen(userShort) == strlen(modShort) && _strcmpi(userShort, modShort) == 0;
}

char *file_identity_key(tFileOpsData *data, const char *name, int compiled)
{
    static char shortName[STEPCORE_MAX_PATH];
    if (compiled || !__lookup_short_name(data, name, shortName))
        return NULL;
    __fold_compiled(shortName);
    return strdup(_strlwr(shortName));
}

int file_names_match(const char *user_file, const char *mod_file)
{
    return _strcmpi(user_file, mod_file) == 0;
}

#endif /* STEPCORE_WINDOWS */
