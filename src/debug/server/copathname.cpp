/* The code-object path table.  It holds a reference to each code object's
   bytecode string rather than to the code object, so it never keeps code
   alive: a key string whose only reference is the table's belongs to a
   freed code object, and the periodic sweep drops its entry.  Keeping the
   string also keeps its address from being reused by a new code object
   while the entry exists. */
#include "copathname.h"

#include <stdlib.h>
#include <string.h>

/* The most keys one scan notes. */
#define COLLECT_BATCH 100
/* Dictionary depth below which classic classes are walked. */
#define MAX_WALK_DEPTH 9

unsigned long gCOPathnameChanges = 0;

void InitCOPathnameTable(tCOPathnameTable *table)
{
    CU_InitHashTable(&table->filename_for_co, CU_POINTER_KEYS);
    table->collect_count = 0;
}

/* Release what an entry owns: its key string and its name. */
static void __release_entry_values(CUt_HashEntry *entry)
{
    gCOPathnameChanges++;
    PyObject *key;
    memcpy(&key, CU_HashKey(entry), sizeof key);
    free(entry->clientData);
    entry->clientData = NULL;
    Py_DECREF(key);
}

int RegisterCOPathname(tCOPathnameTable *table, PyObject *co, const char *pathname, int force)
{
    CollectGarbage(table);
    if (co == NULL)
        return -1;
    PyObject *code = ((PyCodeObject *) co)->co_code;     /* borrowed */
    int isNew;
    CUt_HashEntry *entry = CU_CreateHashEntry(&table->filename_for_co, &code, &isNew);
    if (entry == NULL)
        return -1;
    if (!isNew) {
        if (!force)
            return 0;
        __release_entry_values(entry);
    }
    Py_INCREF(code);
    entry->clientData = strdup(pathname);

    PyObject *consts = ((PyCodeObject *) co)->co_consts;  /* borrowed */
    if (consts != NULL && PyTuple_Check(consts)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); i++) {
            PyObject *item = PyTuple_GET_ITEM(consts, i);
            if (Py_TYPE(item) == &PyCode_Type && RegisterCOPathname(table, item, pathname, force) != 0)
                return -1;
        }
    }
    return 0;
}

const char *LookupCOPathname(tCOPathnameTable *table, PyObject *co)
{
    return FastLookupCOPathname(table, co);
}

/* Keys are noted during a scan and deleted between scans: releasing a key
   may free objects, and no walk may be in progress when an entry goes. */
void CollectGarbage(tCOPathnameTable *table)
{
    if (++table->collect_count < COLLECT_INTERVAL)
        return;
    table->collect_count = 0;
    PyObject *noted[COLLECT_BATCH];
    int count;
    do {
        count = 0;
        CUt_HashSearch search;
        for (CUt_HashEntry *entry = CU_FirstHashEntry(&table->filename_for_co, &search);
             entry != NULL && count < COLLECT_BATCH; entry = CU_NextHashEntry(&search)) {
            PyObject *key;
            memcpy(&key, CU_HashKey(entry), sizeof key);
            if (Py_REFCNT(key) == 1)
                noted[count++] = key;
        }
        for (int i = 0; i < count; i++) {
            CUt_HashEntry *entry = CU_FindHashEntry(&table->filename_for_co, &noted[i]);
            if (entry == NULL)
                continue;
            __release_entry_values(entry);
            CU_DeleteHashEntry(entry);
        }
    } while (count == COLLECT_BATCH);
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
    for (CUt_HashEntry *entry = CU_FirstHashEntry(&table->filename_for_co, &search); entry != NULL;
         entry = CU_NextHashEntry(&search)) {
        PyObject *key;
        memcpy(&key, CU_HashKey(entry), sizeof key);
        free(entry->clientData);
        Py_DECREF(key);
    }
    CU_DeleteHashTable(&table->filename_for_co);
    InitCOPathnameTable(table);
}
