/* The code-object path table.  It holds a reference to each code object's
   bytecode string rather than to the code object, so it never keeps code
   alive: a key string whose only reference is the table's belongs to a
   freed code object, and the sweep drops its entry.  Keeping the string
   also keeps its address from being reused by a new code object while
   the entry exists.  The sweep goes round the buckets a few at a time,
   so no call pays for a pass over a big table.  The entries of one file
   share one record of its name. */
#include "copathname.h"

#include <stdlib.h>
#include <string.h>

/* Dictionary depth below which classic classes are walked. */
#define MAX_WALK_DEPTH 9

void InitCOPathnameTable(tCOPathnameTable *table)
{
    CU_InitHashTable(&table->filename_for_co, CU_POINTER_KEYS);
    CU_InitHashTable(&table->names, CU_STRING_KEYS);
    CU_InitHashTable(&table->frame_paths, CU_POINTER_KEYS);
    table->last_name = NULL;
    table->sweep_bucket = 0;
    table->sweep_frame_bucket = 0;
}

static void __free_path(tCOPath *path)
{
    free(path->name);
    free(path->match_files);
    free(path);
}

tCOPath *InternCOPath(tCOPathnameTable *table, const char *name)
{
    tCOPath *last = table->last_name;
    if (last != NULL && strcmp(last->name, name) == 0)
        return last;
    int isNew;
    CUt_HashEntry *entry = CU_CreateHashEntry(&table->names, name, &isNew);
    if (entry == NULL)
        return NULL;
    if (isNew) {
        tCOPath *path = (tCOPath *) calloc(1, sizeof(tCOPath));
        if (path == NULL || (path->name = strdup(name)) == NULL) {
            free(path);
            CU_DeleteHashEntry(entry);
            return NULL;
        }
        entry->clientData = path;
    }
    return table->last_name = (tCOPath *) entry->clientData;
}

/* An entry no longer recorded under path: the record goes with its last
   entry. */
static void __release_path(tCOPathnameTable *table, tCOPath *path)
{
    if (path == NULL || --path->entries > 0)
        return;
    CUt_HashEntry *entry = CU_FindHashEntry(&table->names, path->name);
    if (entry != NULL)
        CU_DeleteHashEntry(entry);
    if (table->last_name == path)
        table->last_name = NULL;
    __free_path(path);
}

/* Record co and its nested code objects under path; *renamed is set
   when an entry takes it in place of another name.  0, or -1 on
   failure. */
static int __register_code(tCOPathnameTable *table, PyObject *co, tCOPath *path, int force, bool *renamed)
{
    PyObject *code = ((PyCodeObject *) co)->co_code;     /* borrowed */
    int isNew;
    CUt_HashEntry *entry = CU_CreateHashEntry(&table->filename_for_co, &code, &isNew);
    if (entry == NULL)
        return -1;
    if (!isNew) {
        tCOPath *old = (tCOPath *) entry->clientData;
        if (!force || old == path)
            return 0;
        *renamed = true;
        entry->clientData = path;
        path->entries++;
        __release_path(table, old);
    } else {
        Py_INCREF(code);
        entry->clientData = path;
        path->entries++;
        CollectGarbage(table);
    }

    PyObject *consts = ((PyCodeObject *) co)->co_consts;  /* borrowed */
    if (consts != NULL && PyTuple_Check(consts)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); i++) {
            PyObject *item = PyTuple_GET_ITEM(consts, i);
            if (Py_TYPE(item) == &PyCode_Type && __register_code(table, item, path, force, renamed) != 0)
                return -1;
        }
    }
    return 0;
}

int RegisterCOPathname(tCOPathnameTable *table, PyObject *co, const char *pathname, int force)
{
    if (co == NULL)
        return -1;
    tCOPath *path = InternCOPath(table, pathname);
    if (path == NULL)
        return -1;
    /* Held while nested registrations sweep. */
    path->entries++;
    bool renamed = false;
    int status = __register_code(table, co, path, force, &renamed);
    __release_path(table, path);
    return status == 0 && renamed ? 1 : status;
}

const char *LookupCOPathname(tCOPathnameTable *table, PyObject *co)
{
    return FastLookupCOPathname(table, co);
}

static void __sweep(tCOPathnameTable *table, CUt_HashTable *codes, unsigned int *cursor);

int RegisterCOFramePath(tCOPathnameTable *table, PyObject *co, const char *pathname)
{
    if (co == NULL)
        return -1;
    tCOPath *path = InternCOPath(table, pathname);
    if (path == NULL)
        return -1;
    PyObject *code = ((PyCodeObject *) co)->co_code;     /* borrowed */
    int isNew;
    CUt_HashEntry *entry = CU_CreateHashEntry(&table->frame_paths, &code, &isNew);
    if (entry == NULL)
        return -1;
    if (!isNew)
        return 0;
    Py_INCREF(code);
    entry->clientData = path;
    path->entries++;
    __sweep(table, &table->frame_paths, &table->sweep_frame_bucket);
    return 0;
}

/* Entries are unlinked while the buckets are walked and their keys
   released afterwards: releasing a key may free objects, and no walk may
   be in progress then. */
void CollectGarbage(tCOPathnameTable *table)
{
    __sweep(table, &table->filename_for_co, &table->sweep_bucket);
}

static void __sweep(tCOPathnameTable *table, CUt_HashTable *codes, unsigned int *cursor)
{
    enum { MAX_DEAD = SWEEP_BUCKETS * 8 };
    PyObject *dead[MAX_DEAD];
    int count = 0;
    for (int step = 0; step < SWEEP_BUCKETS && count < MAX_DEAD; step++) {
        unsigned int index = (*cursor)++ & (codes->numBuckets - 1);
        CUt_HashEntry *entry = codes->buckets[index];
        while (entry != NULL && count < MAX_DEAD) {
            CUt_HashEntry *next = entry->nextPtr;
            PyObject *key;
            memcpy(&key, CU_HashKey(entry), sizeof key);
            if (Py_REFCNT(key) == 1) {
                __release_path(table, (tCOPath *) entry->clientData);
                CU_DeleteHashEntry(entry);
                dead[count++] = key;
            }
            entry = next;
        }
    }
    for (int i = 0; i < count; i++)
        Py_DECREF(dead[i]);
}

int RegisterMatchingCodeValues(tCOPathnameTable *table, const char *pathname, PyObject *globals, int force)
{
    if (globals == NULL || !PyDict_Check(globals))
        return 0;
    tRegisterMatching record = {table, pathname, globals, force};
    return RegisterMatchingDictValues(&record, globals, 0);
}

int RegisterMatchingDictValues(tRegisterMatching *ctx, PyObject *obj, int depth)
{
    if (depth > MAX_WALK_DEPTH)
        return 0;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(obj, &pos, &key, &value)) {
        PyObject *candidate = NULL;      /* borrowed */
        if (Py_TYPE(value) == &PyFunction_Type) {
            candidate = value;
        } else if (Py_TYPE(value) == &PyMethod_Type) {
            PyObject *func = PyMethod_GET_FUNCTION(value);
            if (func != NULL && Py_TYPE(func) == &PyFunction_Type)
                candidate = func;
        } else if (Py_TYPE(value) == &PyClass_Type) {
            RegisterMatchingDictValues(ctx, ((PyClassObject *) value)->cl_dict, depth + 1);
            continue;
        }
        if (candidate == NULL || depth + 1 > MAX_WALK_DEPTH)
            continue;
        PyFunctionObject *func = (PyFunctionObject *) candidate;
        if (func->func_code != NULL && Py_TYPE(func->func_code) == &PyCode_Type
            && func->func_globals == ctx->globals)
            RegisterCOPathname(ctx->table, func->func_code, ctx->pathname, ctx->force);
    }
    return 0;
}

void ClearCOPathnameTable(tCOPathnameTable *table)
{
    CUt_HashSearch search;
    CUt_HashTable *codeTables[] = {&table->filename_for_co, &table->frame_paths};
    for (CUt_HashTable *codes : codeTables) {
        for (CUt_HashEntry *entry = CU_FirstHashEntry(codes, &search); entry != NULL;
             entry = CU_NextHashEntry(&search)) {
            PyObject *key;
            memcpy(&key, CU_HashKey(entry), sizeof key);
            Py_DECREF(key);
        }
        CU_DeleteHashTable(codes);
    }
    for (CUt_HashEntry *entry = CU_FirstHashEntry(&table->names, &search); entry != NULL;
         entry = CU_NextHashEntry(&search))
        __free_path((tCOPath *) entry->clientData);
    CU_DeleteHashTable(&table->names);
    InitCOPathnameTable(table);
}
