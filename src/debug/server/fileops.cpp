/* File identity: absolute names and same-file tests.

   The POSIX build joins relative names to the current directory and
   normalises them textually; two names are the same file when their status
   records show one device and inode.  Results are cached per name until
   the record is destroyed (every reset): a file found is examined once, a
   missing one again only after its not-found entry expires. */
#include "fileops.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

time_t (*gFileOpsClock)(time_t *) = time;

/* Seconds a failed look-up is trusted before the name is tried again. */
#define NOT_FOUND_SECONDS 2

tFileOpsData *create_file_ops_data(void)
{
    tFileOpsData *data = (tFileOpsData *) malloc(sizeof(tFileOpsData));
    if (data == NULL)
        return NULL;
    CU_InitHashTable(&data->absname_cache, CU_STRING_KEYS);
    CU_InitHashTable(&data->not_found_table, CU_STRING_KEYS);
    CU_InitHashTable(&data->stat_cache, CU_STRING_KEYS);
    return data;
}

void destroy_file_ops_data(tFileOpsData *data)
{
    if (data == NULL)
        return;
    CU_DeallocHashTable(&data->absname_cache);
    CU_DeallocHashTable(&data->stat_cache);
    CU_DeleteHashTable(&data->not_found_table);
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

/* True while name has a not-found entry younger than window seconds; an
   older entry is deleted. */
static bool __recently_not_found(tFileOpsData *data, const char *name, long window)
{
    CUt_HashEntry *entry = CU_FindHashEntry(&data->not_found_table, name);
    if (entry == NULL)
        return false;
    time_t failed = (time_t) (intptr_t) entry->clientData;
    if (__seconds_apart(gFileOpsClock(NULL), failed) <= window)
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

#ifndef STEPCORE_WINDOWS_FILEOPS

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
    if (__recently_not_found(data, name, NOT_FOUND_SECONDS))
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
    if (userCompiled != NULL && modCompiled != NULL) {
        /* When both compiled files exist they alone decide. */
        userStatus = __lookup_status(data, userCompiled);
        modStatus = userStatus != NULL ? __lookup_status(data, modCompiled) : NULL;
    }
    if (userStatus == NULL || modStatus == NULL) {
        userStatus = __lookup_status(data, user_file);
        modStatus = userStatus != NULL ? __lookup_status(data, mod_file) : NULL;
    }
    if (userStatus != NULL && modStatus != NULL)
        same = userStatus->st_dev == modStatus->st_dev && userStatus->st_ino == modStatus->st_ino;
    free(userCompiled);
    free(modCompiled);
    return same;
}

#endif /* !STEPCORE_WINDOWS_FILEOPS */
