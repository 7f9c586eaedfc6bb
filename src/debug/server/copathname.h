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

/* Counts entries replaced or removed, in every table: a name pointer
   looked up earlier stays valid while the count is unchanged. */
extern unsigned long gCOPathnameChanges;

typedef struct tCOPathnameTable {
    /* key: address of a code object's co_code string, of which the table
       owns one reference; value: heap copy of the absolute file name */
    CUt_HashTable filename_for_co;
    /* the bucket the next sweep step starts at */
    unsigned int sweep_bucket;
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
   success, -1 on failure. */
STEPCORE_EXPORT int RegisterCOPathname(tCOPathnameTable *table, PyObject *co, const char *pathname, int force);
/* One step of the sweep that drops the entries whose code object has
   been freed: SWEEP_BUCKETS buckets on from where the last step stopped.
   It runs for every new entry and costs the same however big the table
   is; a lookup never sweeps. */
STEPCORE_EXPORT void CollectGarbage(tCOPathnameTable *table);

/* The name recorded for co, owned by the table, or NULL. */
STEPCORE_EXPORT const char *LookupCOPathname(tCOPathnameTable *table, PyObject *co);

/* LookupCOPathname for the trace path, where it runs on every call: one
   pointer probe, inline. */
static inline const char *FastLookupCOPathname(tCOPathnameTable *table, PyObject *co)
{
    if (co == NULL)
        return NULL;
    CUt_HashEntry *entry = CU_FindPointerEntry(&table->filename_for_co, ((PyCodeObject *) co)->co_code);
    return entry != NULL ? (const char *) entry->clientData : NULL;
}
/* Record every function reachable from the module dictionary globals
   whose globals are that dictionary.  Always 0. */
STEPCORE_EXPORT int RegisterMatchingCodeValues(tCOPathnameTable *table, const char *pathname, PyObject *globals, int force);
STEPCORE_EXPORT int RegisterMatchingDictValues(tRegisterMatching *ctx, PyObject *obj, int depth);
STEPCORE_EXPORT void ClearCOPathnameTable(tCOPathnameTable *table);

#ifdef __cplusplus
}
#endif

#endif
