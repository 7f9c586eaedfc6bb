/* File identity: absolute names and same-file tests over per-tracer caches. */
#ifndef STEPCORE_FILEOPS_H
#define STEPCORE_FILEOPS_H

#include <time.h>

#include "stepcoremodule.h"
#include "stepcorehash.h"
#include "stepcoreexport.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tFileOpsData {
    /* name as passed to get_absname -> heap string, its absolute name */
    CUt_HashTable absname_cache;
    /* name whose look-up failed -> time of the failure, in the value word */
    CUt_HashTable not_found_table;
    /* name whose look-up succeeded -> heap copy of its file status
       (POSIX) or heap string, its short path name (Windows) */
    CUt_HashTable stat_cache;
#ifdef STEPCORE_WINDOWS
    /* absolute directory name, '\' separated -> heap string, its long
       form: the directories met while expanding names, each looked up once */
    CUt_HashTable long_dirs;
#endif
} tFileOpsData;

/* NULL when the record can't be allocated. */
STEPCORE_EXPORT tFileOpsData *create_file_ops_data(void);
STEPCORE_EXPORT void destroy_file_ops_data(tFileOpsData *data);

/* Absolute name of relative, owned by data's cache and valid until
   destroy_file_ops_data; NULL when none can be made. */
STEPCORE_EXPORT char *get_absname(tFileOpsData *data, const char *relative);

/* 1 when both names denote the same file, else 0.  user_file is the name
   being looked up, mod_file the stored one. */
STEPCORE_EXPORT int samefile(tFileOpsData *data, const char *user_file, const char *mod_file);

/* What samefile compares, for an index of files by identity: the key of
   one name, a heap string the caller frees, or NULL when its look-up
   fails.  samefile(data, a, b) is 1 exactly when file_names_match(a, b),
   or when both compiled keys are present and equal, or, when not both
   are present, both source keys are present and equal.  The POSIX build
   keys a name by the device and inode of its file (the source key) and
   of its compiled file, the name with "c" appended (the compiled key);
   the Windows build by the short name in lower case, its compiled suffix
   folded (the source key), and has no compiled key.  The look-ups go
   through, and fill, the caches samefile uses. */
char *file_identity_key(tFileOpsData *data, const char *name, int compiled);

/* samefile's test of the names alone: mod_file is user_file, or (POSIX)
   user_file's compiled name, or (Windows) user_file in other letter
   case. */
int file_names_match(const char *user_file, const char *mod_file);

/* The clock the not-found window is measured with; tests may replace it. */
extern time_t (*gFileOpsClock)(time_t *);

#ifdef __cplusplus
}
#endif

#endif
