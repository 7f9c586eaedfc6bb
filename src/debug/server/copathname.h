/* The code-object path table: the absolute source file of every code
   object the tracer has met, keyed by the code object's bytecode string. */
#ifndef STEPCORE_COPATHNAME_H
#define STEPCORE_COPATHNAME_H

#include "pycompat.h"
#include "stepcoremodule.h"
#include "stepcorehash.h"
#include "stepcoreexport.h"

#ifdef __cplusplus
extern "C" {
#endif

struct tBpFile;

/* One file name, shared by every entry recorded under it.  Beside the
   name, the breakpoint decision keeps what it worked out about the file:
   which breakpoint files are this file, and the line numbers (modulo 64)
   that carry their breakpoints. */
typedef struct tCOPath {
    char *name;                         /* owned */
    unsigned long entries;              /* entries recorded under the name */
    unsigned long match_generation;     /* the fields below hold in it; 0: never worked out */
    uint64_t match_lines;
    int match_count;
    struct tBpFile **match_files;       /* owned array of borrowed files, or NULL */
} tCOPath;

typedef struct tCOPathnameTable {
    /* key: address of a code object's co_code string, of which the table
       owns one reference; value: the tCOPath of its file name */
    CUt_HashTable filename_for_co;
    /* file name -> its tCOPath, owned here: freed when its last entry
       goes */
    CUt_HashTable names;
    tCOPath *last_name;                 /* the name the last registration used */
    /* Code objects of no file of their own (a pseudo name such as
       "<string>"), which the table above leaves out: key as above; value:
       the tCOPath of the name their first traced frame gave them (its
       globals' __file__, or the pseudo name made absolute).  What the
       breakpoint decision keeps about that file hangs there. */
    CUt_HashTable frame_paths;
    /* the buckets the next sweep steps start at */
    unsigned int sweep_bucket;
    unsigned int sweep_frame_bucket;
} tCOPathnameTable;

/* Argument of a module dictionary walk. */
typedef struct tRegisterMatching {
    tCOPathnameTable *table;
    const char *pathname;
    PyObject *globals;          /* borrowed: only functions with these globals */
    int force;
} tRegisterMatching;

/* Buckets one step of the sweep looks at.  A step runs for every new
   entry; the table grows when it holds one entry per bucket, so more
   than one bucket per new entry keeps it from growing with dead ones. */
#define SWEEP_BUCKETS 4

STEPCORE_EXPORT void InitCOPathnameTable(tCOPathnameTable *table);
/* Record co and every code object nested in its constants under pathname
   (copied).  An existing entry keeps its name unless force is set.  0 on
   success, 1 when an entry recorded before took the new name (code that
   may now meet other breakpoints), -1 on failure. */
STEPCORE_EXPORT int RegisterCOPathname(tCOPathnameTable *table, PyObject *co, const char *pathname, int force);
/* One step of the sweep that drops the entries whose code object has
   been freed: SWEEP_BUCKETS buckets on from where the last step stopped.
   It runs for every new entry and costs the same however big the table
   is; a lookup never sweeps. */
STEPCORE_EXPORT void CollectGarbage(tCOPathnameTable *table);

/* The name recorded for co, owned by the table, or NULL. */
STEPCORE_EXPORT const char *LookupCOPathname(tCOPathnameTable *table, PyObject *co);

/* The file name record of co, or NULL: one pointer probe, inline. */
static inline tCOPath *LookupCOPath(tCOPathnameTable *table, PyObject *co)
{
    if (co == NULL)
        return NULL;
    CUt_HashEntry *entry = CU_FindPointerEntry(&table->filename_for_co, ((PyCodeObject *) co)->co_code);
    return entry != NULL ? (tCOPath *) entry->clientData : NULL;
}

/* LookupCOPathname for the trace path, where it runs on every call. */
static inline const char *FastLookupCOPathname(tCOPathnameTable *table, PyObject *co)
{
    tCOPath *path = LookupCOPath(table, co);
    return path != NULL ? path->name : NULL;
}

/* Record co alone under the name its frame gave it, in frame_paths.
   0 on success, -1 on failure. */
int RegisterCOFramePath(tCOPathnameTable *table, PyObject *co, const char *pathname);

/* The record of the code whose bytecode string is code: the one of its
   file, or, for code of no file of its own, the one its first frame gave
   it; NULL when the code is unknown.  Two pointer probes at most, inline:
   call and line events ask. */
static inline tCOPath *LookupCodePath(tCOPathnameTable *table, PyObject *code)
{
    CUt_HashEntry *entry = CU_FindPointerEntry(&table->filename_for_co, code);
    if (entry == NULL)
        entry = CU_FindPointerEntry(&table->frame_paths, code);
    return entry != NULL ? (tCOPath *) entry->clientData : NULL;
}

/* The frame_paths record of co, or NULL. */
static inline tCOPath *LookupCOFramePath(tCOPathnameTable *table, PyObject *co)
{
    if (co == NULL)
        return NULL;
    CUt_HashEntry *entry = CU_FindPointerEntry(&table->frame_paths, ((PyCodeObject *) co)->co_code);
    return entry != NULL ? (tCOPath *) entry->clientData : NULL;
}

/* The record of the file name, made (with no entries) when there is
   none; NULL when memory runs out.  A record made here lives as long as
   the table or until entries are recorded under it and go again. */
tCOPath *InternCOPath(tCOPathnameTable *table, const char *name);
/* Record every function reachable from the module dictionary globals
   whose globals are that dictionary.  Always 0. */
STEPCORE_EXPORT int RegisterMatchingCodeValues(tCOPathnameTable *table, const char *pathname, PyObject *globals, int force);
STEPCORE_EXPORT int RegisterMatchingDictValues(tRegisterMatching *ctx, PyObject *obj, int depth);
STEPCORE_EXPORT void ClearCOPathnameTable(tCOPathnameTable *table);

#ifdef __cplusplus
}
#endif

#endif
