/* Breakpoint files: the breakpoints of each file name as the user gave
   it, the binding of those files to registered module files, and which
   breakpoint files the code of a file meets.

   With synonyms allowed, the code of a file meets a breakpoint file when
   the two are the same file (samefile, the frame's name first), or when
   the frame's name finds, in the registry, the module file that the
   breakpoint file is bound to.  Breakpoint files are indexed by name and
   by the identity keys that samefile compares (file_identity_key), so
   that working out the breakpoint files of a code file costs a few
   lookups, however many files there are; registered module files are
   indexed the same way, so that binding a new breakpoint file or a new
   module file costs a few lookups, however many modules there are.  A
   breakpoint file is bound as a whole, every record of it with it.
   Without synonyms the code of a file meets the breakpoint files named as
   the frame's file, or as the module file that its name finds.

   What the code of one file meets is worked out once and kept in its
   name's tCOPath until file identity changes (a new generation of the
   index gSelf.files): a breakpoint set or cleared, a module file
   registered, a reset, a code object recorded under another name, or,
   when an answer rested on a file that was missing, the time after which
   a missing file is looked up again.  The line event reads the answer
   for its code object from the line cache, one slot per code object: the
   line numbers (modulo 64) on which the breakpoints its file meets lie. */
#include "tracer.h"

#include <stdlib.h>
#include <string.h>

#ifdef STEPCORE_WINDOWS
#include "winlayer.h"
#endif

/* Kinds of index key: samefile's two identity keys, and the name. */
enum { KEY_SOURCE = 0, KEY_COMPILED = 1, KEY_NAME = 2 };

/* A registered module file: the value of its loaded_modules entries. */
typedef struct tModuleFile {
    char *filename;                     /* owned: the name it was registered under */
    bool keyed;                         /* indexed by its keys */
    bool missing;                       /* keyed, and its file was missing */
    char *keys[2];                      /* owned or NULL: source, compiled key */
    struct tModuleFile *next[2];        /* next module under the same key */
    struct tModuleFile *next_unkeyed;
    struct tBpFile *bound;              /* files bound to it, via next_bound */
} tModuleFile;

/* The breakpoints of one file name. */
typedef struct tBpFile {
    char *user_filename;                /* owned */
    tModuleFile *module;                /* borrowed: the bound module file, or NULL */
    CUt_HashTable lines;                /* line -> its records there, newest first, via next_in_file */
    uint64_t line_mask;                 /* bit line % 64 of each line of lines */
    int records;
    bool keyed;                         /* indexed by its keys (with synonyms) */
    bool missing;                       /* keyed, and its file was missing */
    char *keys[3];                      /* owned or NULL: source, compiled, name key */
    struct tBpFile *next[3];            /* next file under the same key */
    struct tBpFile *next_bound;         /* next file bound to the same module */
} tBpFile;

/* Files a query found, without repeats. */
typedef struct tFileList {
    tBpFile **items;                    /* owned array */
    int count;
    int capacity;
} tFileList;



/* A missing file is looked up again after this many seconds (fileops
   trusts a failed look-up for less). */
#define RECHECK_SECONDS 3

/* The index is empty; its generation starts at 1, above the 0 of an
   answer never worked out. */
void __tracer_init_bp_files(void)
{
    tBpFileIndex *files = &gSelf.files;
    CU_InitHashTable(&files->files, CU_STRING_KEYS);
    CU_InitHashTable(&files->ids, 4);
    for (CUt_HashTable &table : files->file_keys)
        CU_InitHashTable(&table, CU_STRING_KEYS);
    for (CUt_HashTable &table : files->module_keys)
        CU_InitHashTable(&table, CU_STRING_KEYS);
    files->unkeyed = NULL;
    files->missing = 0;
    files->recheck_at = 0;
    files->generation = 1;
}

/* Free the tables of an index whose files and modules are cleared. */
void __tracer_delete_bp_files(void)
{
    tBpFileIndex *files = &gSelf.files;
    CU_DeleteHashTable(&files->files);
    CU_DeleteHashTable(&files->ids);
    for (CUt_HashTable &table : files->file_keys)
        CU_DeleteHashTable(&table);
    for (CUt_HashTable &table : files->module_keys)
        CU_DeleteHashTable(&table);
}

void __tracer_files_changed(void)
{
    gSelf.files.generation++;
    for (tLineSlot &slot : gSelf.line_cache)
        slot.lines = ~(uint64_t) 0;
}

void __tracer_clear_line_cache(void)
{
    for (tLineSlot &slot : gSelf.line_cache) {
        PyObject *code = slot.code;
        slot.code = NULL;
        slot.lines = ~(uint64_t) 0;
        Py_XDECREF(code);
    }
}

/* Answers given now rest on a missing file: they expire when it may be
   looked up again. */
static void __files_recheck_later(void)
{
    if (gSelf.files.recheck_at == 0)
        gSelf.files.recheck_at = gFileOpsClock(NULL) + RECHECK_SECONDS;
}

static void __free_keys(char **keys, int count)
{
    for (int k = 0; k < count; k++) {
        free(keys[k]);
        keys[k] = NULL;
    }
}

/* The name as samefile's name test sees it: itself, or on Windows in
   lower case.  A heap string or NULL. */
static char *__name_key(const char *name)
{
    char *key = strdup(name);
#ifdef STEPCORE_WINDOWS
    if (key != NULL)
        _strlwr(key);
#endif
    return key;
}

/* name's identity keys into keys[0..1]; false when its file is missing. */
static bool __identity(const char *name, char **keys)
{
    keys[KEY_SOURCE] = file_identity_key(gSelf.file_ops_data, name, 0);
    keys[KEY_COMPILED] = file_identity_key(gSelf.file_ops_data, name, 1);
    return keys[KEY_SOURCE] != NULL || keys[KEY_COMPILED] != NULL;
}

/* Are two names with these keys the same file?  Both compiled keys decide
   when both are present, else the sources. */
static bool __same_keys(char *const *ours, char *const *theirs)
{
    if (ours[KEY_COMPILED] != NULL && theirs[KEY_COMPILED] != NULL)
        return strcmp(ours[KEY_COMPILED], theirs[KEY_COMPILED]) == 0;
    return ours[KEY_SOURCE] != NULL && theirs[KEY_SOURCE] != NULL
           && strcmp(ours[KEY_SOURCE], theirs[KEY_SOURCE]) == 0;
}

/* The name keys of the names that samefile's name test may pass with
   name, in either order: itself, its compiled names, and the source of a
   compiled name.  Heap strings or NULL. */
static void __name_candidates(const char *name, char **out)
{
    size_t length = strlen(name);
    char *work = (char *) malloc(length + 2);
    for (int k = 0; k < 4; k++)
        out[k] = NULL;
    if (work == NULL)
        return;
    memcpy(work, name, length + 1);
    out[0] = __name_key(work);
    work[length] = 'c';
    work[length + 1] = '\0';
    out[1] = __name_key(work);
    work[length] = 'o';
    out[2] = __name_key(work);
    if (length > 0) {
        work[length - 1] = '\0';
        out[3] = __name_key(work);
    }
    free(work);
}

static bool __list_add(tFileList *list, tBpFile *file)
{
    for (int i = 0; i < list->count; i++)
        if (list->items[i] == file)
            return true;
    if (list->count == list->capacity) {
        int capacity = list->capacity ? list->capacity * 2 : 4;
        tBpFile **grown = (tBpFile **) realloc(list->items, sizeof(tBpFile *) * (size_t) capacity);
        if (grown == NULL)
            return false;
        list->items = grown;
        list->capacity = capacity;
    }
    list->items[list->count++] = file;
    return true;
}

/* The index of breakpoint files. */

static void __file_key(tBpFile *file)
{
    if (file->keyed)
        return;
    file->keyed = true;
    file->keys[KEY_NAME] = __name_key(file->user_filename);
    file->missing = !__identity(file->user_filename, file->keys);
    if (file->missing) {
        gSelf.files.missing++;
        __files_recheck_later();
    }
    for (int k = 0; k < 3; k++) {
        file->next[k] = NULL;
        if (file->keys[k] == NULL)
            continue;
        int isNew;
        CUt_HashEntry *entry = CU_CreateHashEntry(&gSelf.files.file_keys[k], file->keys[k], &isNew);
        if (entry == NULL) {
            /* Not under this key: a query misses the file there. */
            free(file->keys[k]);
            file->keys[k] = NULL;
            continue;
        }
        file->next[k] = (tBpFile *) entry->clientData;
        entry->clientData = file;
    }
}

static void __file_unkey(tBpFile *file)
{
    if (!file->keyed)
        return;
    for (int k = 0; k < 3; k++) {
        CUt_HashEntry *entry = file->keys[k] != NULL ? CU_FindHashEntry(&gSelf.files.file_keys[k], file->keys[k]) : NULL;
        if (entry == NULL)
            continue;
        for (tBpFile **link = (tBpFile **) &entry->clientData; *link != NULL; link = &(*link)->next[k]) {
            if (*link == file) {
                *link = file->next[k];
                break;
            }
        }
        if (entry->clientData == NULL)
            CU_DeleteHashEntry(entry);
    }
    if (file->missing)
        gSelf.files.missing--;
    __free_keys(file->keys, 3);
    file->keyed = false;
    file->missing = false;
}

/* Breakpoint files that are the same file as name: samefile(name, user
   file) when frameFirst, else samefile(user file, name).  nameKeys are
   name's identity keys. */
static bool __files_same_as(const char *name, char *const *nameKeys, bool frameFirst, tFileList *out)
{
    bool ok = true;
    char *candidates[4];
    __name_candidates(name, candidates);
    for (char *key : candidates) {
        CUt_HashEntry *entry = key != NULL ? CU_FindHashEntry(&gSelf.files.file_keys[KEY_NAME], key) : NULL;
        for (tBpFile *file = entry != NULL ? (tBpFile *) entry->clientData : NULL; file != NULL;
             file = file->next[KEY_NAME]) {
            bool same = frameFirst ? file_names_match(name, file->user_filename)
                                   : file_names_match(file->user_filename, name);
            if (same)
                ok &= __list_add(out, file);
        }
    }
    __free_keys(candidates, 4);
    for (int k = KEY_SOURCE; k <= KEY_COMPILED; k++) {
        CUt_HashEntry *entry = nameKeys[k] != NULL ? CU_FindHashEntry(&gSelf.files.file_keys[k], nameKeys[k]) : NULL;
        for (tBpFile *file = entry != NULL ? (tBpFile *) entry->clientData : NULL; file != NULL;
             file = file->next[k]) {
            if (__same_keys(nameKeys, file->keys))
                ok &= __list_add(out, file);
        }
    }
    return ok;
}

/* The registry of module files: the index by key and the loaded_modules
   entries. */

static void __module_key(tModuleFile *module)
{
    if (module->keyed)
        return;
    module->keyed = true;
    module->missing = !__identity(module->filename, module->keys);
    if (module->missing) {
        gSelf.files.missing++;
        __files_recheck_later();
    }
    for (int k = KEY_SOURCE; k <= KEY_COMPILED; k++) {
        module->next[k] = NULL;
        if (module->keys[k] == NULL)
            continue;
        int isNew;
        CUt_HashEntry *entry = CU_CreateHashEntry(&gSelf.files.module_keys[k], module->keys[k], &isNew);
        if (entry == NULL) {
            free(module->keys[k]);
            module->keys[k] = NULL;
            continue;
        }
        /* At the end: the first registered of one file is found first. */
        tModuleFile **link = (tModuleFile **) &entry->clientData;
        while (*link != NULL)
            link = &(*link)->next[k];
        *link = module;
    }
}

static void __module_unkey(tModuleFile *module)
{
    if (!module->keyed)
        return;
    for (int k = KEY_SOURCE; k <= KEY_COMPILED; k++) {
        CUt_HashEntry *entry = module->keys[k] != NULL ? CU_FindHashEntry(&gSelf.files.module_keys[k], module->keys[k])
                                                       : NULL;
        if (entry == NULL)
            continue;
        for (tModuleFile **link = (tModuleFile **) &entry->clientData; *link != NULL; link = &(*link)->next[k]) {
            if (*link == module) {
                *link = module->next[k];
                break;
            }
        }
        if (entry->clientData == NULL)
            CU_DeleteHashEntry(entry);
    }
    if (module->missing)
        gSelf.files.missing--;
    __free_keys(module->keys, 2);
    module->keyed = false;
    module->missing = false;
}

/* Key the modules registered since the last query by identity. */
static void __modules_keyed(void)
{
    while (gSelf.files.unkeyed != NULL) {
        tModuleFile *module = gSelf.files.unkeyed;
        gSelf.files.unkeyed = module->next_unkeyed;
        module->next_unkeyed = NULL;
        __module_key(module);
    }
}

/* The module of a loaded_modules entry whose key is the module's own
   registered name, or NULL (a synonym's entry). */
static tModuleFile *__registered(CUt_HashEntry *entry)
{
    tModuleFile *module = entry != NULL ? (tModuleFile *) entry->clientData : NULL;
    return module != NULL && strcmp(CU_HashKey(entry), module->filename) == 0 ? module : NULL;
}

/* The registered module file that the registry finds for name: the module
   of name's own entry (a registered name or a synonym) when there is one,
   else the first that samefile(name, module file) passes, by name or by
   identity.  NULL when none is. */
static tModuleFile *__module_of(const char *name)
{
    CUt_HashEntry *entry = CU_FindHashEntry(&gSelf.loaded_modules, name);
    if (entry != NULL)
        return (tModuleFile *) entry->clientData;
    tModuleFile *found = NULL;
    char *candidates[4];
    __name_candidates(name, candidates);
    for (char *key : candidates) {
        tModuleFile *module = key != NULL ? __registered(CU_FindHashEntry(&gSelf.loaded_modules, key)) : NULL;
        if (found == NULL && module != NULL && file_names_match(name, module->filename))
            found = module;
    }
    __free_keys(candidates, 4);
    if (found != NULL)
        return found;
    __modules_keyed();
    char *keys[2];
    __identity(name, keys);
    for (int k = KEY_SOURCE; k <= KEY_COMPILED && found == NULL; k++) {
        entry = keys[k] != NULL ? CU_FindHashEntry(&gSelf.files.module_keys[k], keys[k]) : NULL;
        for (tModuleFile *module = entry != NULL ? (tModuleFile *) entry->clientData : NULL;
             module != NULL && found == NULL; module = module->next[k])
            if (__same_keys(keys, module->keys))
                found = module;
    }
    __free_keys(keys, 2);
    return found;
}

char *__tracer_find_module(const char *user_filename)
{
    CUt_HashEntry *entry = CU_FindHashEntry(&gSelf.loaded_modules, user_filename);
    if (entry != NULL)
        return entry->clientData != NULL ? ((tModuleFile *) entry->clientData)->filename : NULL;
    tModuleFile *module = __module_of(user_filename);
    if (module == NULL)
        return NULL;
    /* Remember the synonym. */
    int isNew;
    entry = CU_CreateHashEntry(&gSelf.loaded_modules, user_filename, &isNew);
    if (entry != NULL)
        entry->clientData = module;
    return module->filename;
}

static void __file_bind(tBpFile *file, tModuleFile *module)
{
    file->module = module;
    file->next_bound = module->bound;
    module->bound = file;
    /* The user's name finds the module at once from now on. */
    int isNew;
    CUt_HashEntry *entry = CU_CreateHashEntry(&gSelf.loaded_modules, file->user_filename, &isNew);
    if (entry != NULL && isNew)
        entry->clientData = module;
}

static void __file_unbind(tBpFile *file)
{
    tModuleFile *module = file->module;
    if (module == NULL)
        return;
    for (tBpFile **link = &module->bound; *link != NULL; link = &(*link)->next_bound) {
        if (*link == file) {
            *link = file->next_bound;
            break;
        }
    }
    file->module = NULL;
    file->next_bound = NULL;
}

/* Bind the unbound breakpoint files that are module's file
   (samefile(user file, module file)).  True when one was bound. */
static bool __module_binds_files(tModuleFile *module)
{
    if (!gSelf.allow_synonyms || gSelf.files.file_keys[KEY_NAME].numEntries == 0)
        return false;
    __module_key(module);
    tFileList same = {NULL, 0, 0};
    __files_same_as(module->filename, module->keys, false, &same);
    bool bound = false;
    for (int i = 0; i < same.count; i++) {
        if (same.items[i]->module == NULL) {
            __file_bind(same.items[i], module);
            bound = true;
        }
    }
    free(same.items);
    return bound;
}

void __tracer_resolve_bp_filenames(const char *module_filename)
{
    size_t length = strlen(module_filename);
    /* The scratch buffer holds 31999 characters; longer names are refused. */
    if (length >= STEPCORE_MAX_PATH)
        return;
    char *name = gSelf.resolve_bp_tmpfile;
    memcpy(name, module_filename, length + 1);
    if (length >= 4 && strcmp(name + length - 4, ".pyc") == 0)
        name[length - 1] = '\0';
#ifdef STEPCORE_WINDOWS
    _strlwr(name);
#endif
    int isNew;
    CUt_HashEntry *entry = CU_CreateHashEntry(&gSelf.loaded_modules, name, &isNew);
    if (entry == NULL || !isNew)
        return;
    tModuleFile *module = (tModuleFile *) calloc(1, sizeof(tModuleFile));
    if (module == NULL || (module->filename = strdup(name)) == NULL) {
        free(module);
        CU_DeleteHashEntry(entry);
        return;
    }
    entry->clientData = module;
    module->next_unkeyed = gSelf.files.unkeyed;
    gSelf.files.unkeyed = module;
    if (gSelf.files.files.numEntries == 0)
        return;
    /* The name now finds a module of its own, and files may bind to it. */
    __module_binds_files(module);
    __tracer_files_changed();
}

void __tracer_clear_loaded_modules(void)
{
    /* Synonyms' entries share the registered modules: those are freed
       after the walk. */
    tModuleFile *registered = NULL;
    CUt_HashSearch search;
    for (CUt_HashEntry *entry = CU_FirstHashEntry(&gSelf.loaded_modules, &search); entry != NULL;
         entry = CU_NextHashEntry(&search)) {
        tModuleFile *module = __registered(entry);
        if (module == NULL)
            continue;
        while (module->bound != NULL)
            __file_unbind(module->bound);
        __module_unkey(module);
        module->next_unkeyed = registered;
        registered = module;
    }
    while (registered != NULL) {
        tModuleFile *module = registered;
        registered = module->next_unkeyed;
        free(module->filename);
        free(module);
    }
    gSelf.files.unkeyed = NULL;
    CU_DeleteHashTable(&gSelf.loaded_modules);
    CU_InitHashTable(&gSelf.loaded_modules, CU_STRING_KEYS);
    __tracer_files_changed();
}

/* Breakpoint records and their files. */

tBp *__tracer_find_bp(int lineno, int id)
{
    CUt_HashEntry *entry = CU_FindIntEntry(&gSelf.files.ids, id);
    tBp *bp = entry != NULL ? (tBp *) entry->clientData : NULL;
    return bp != NULL && bp->lineno == lineno ? bp : NULL;
}

static void __file_release(tBpFile *file)
{
    __file_unkey(file);
    __file_unbind(file);
    CU_DeleteHashTable(&file->lines);
    free(file->user_filename);
    free(file);
}

static void __file_free(tBpFile *file)
{
    CUt_HashEntry *entry = CU_FindHashEntry(&gSelf.files.files, file->user_filename);
    if (entry != NULL)
        CU_DeleteHashEntry(entry);
    __file_release(file);
}

/* The file of user_filename, made, keyed and bound when new.  NULL when
   memory runs out. */
static tBpFile *__file_of(const char *user_filename)
{
    int isNew;
    CUt_HashEntry *entry = CU_CreateHashEntry(&gSelf.files.files, user_filename, &isNew);
    if (entry == NULL)
        return NULL;
    if (!isNew)
        return (tBpFile *) entry->clientData;
    tBpFile *file = (tBpFile *) calloc(1, sizeof(tBpFile));
    if (file == NULL || (file->user_filename = strdup(user_filename)) == NULL) {
        free(file);
        CU_DeleteHashEntry(entry);
        return NULL;
    }
    CU_InitHashTable(&file->lines, 4);
    entry->clientData = file;
    if (gSelf.allow_synonyms) {
        __file_key(file);
        tModuleFile *module = __module_of(user_filename);
        if (module != NULL)
            __file_bind(file, module);
    }
    return file;
}

boolean __tracer_add_bp_internal(tBp *bp)
{
    tBpFile *file = __file_of(bp->user_filename);
    int isNew;
    CUt_HashEntry *line = file != NULL ? CU_CreateHashEntry(&file->lines, &bp->lineno, &isNew) : NULL;
    CUt_HashEntry *id = line != NULL ? CU_CreateHashEntry(&gSelf.files.ids, &bp->id, &isNew) : NULL;
    if (id == NULL) {
        if (line != NULL && line->clientData == NULL)
            CU_DeleteHashEntry(line);
        if (file != NULL && file->records == 0)
            __file_free(file);
        PyErr_SetString(PyExc_MemoryError, "Out of memory");
        return 0;
    }
    id->clientData = bp;
    bp->file = file;
    bp->next_in_file = (tBp *) line->clientData;
    line->clientData = bp;
    file->records++;
    file->line_mask |= (uint64_t) 1 << (bp->lineno & 63);
    __tracer_files_changed();
    return 1;
}

void __tracer_remove_bp_from_file(tBp *bp)
{
    tBpFile *file = bp->file;
    if (file == NULL)
        return;
    bp->file = NULL;
    CUt_HashEntry *id = CU_FindIntEntry(&gSelf.files.ids, bp->id);
    if (id != NULL && id->clientData == bp)
        CU_DeleteHashEntry(id);
    CUt_HashEntry *line = CU_FindIntEntry(&file->lines, bp->lineno);
    if (line != NULL) {
        for (tBp **link = (tBp **) &line->clientData; *link != NULL; link = &(*link)->next_in_file) {
            if (*link == bp) {
                *link = bp->next_in_file;
                break;
            }
        }
        if (line->clientData == NULL) {
            CU_DeleteHashEntry(line);
            uint64_t mask = 0;
            CUt_HashSearch search;
            for (CUt_HashEntry *entry = CU_FirstHashEntry(&file->lines, &search); entry != NULL;
                 entry = CU_NextHashEntry(&search)) {
                int lineno;
                memcpy(&lineno, CU_HashKey(entry), sizeof lineno);
                mask |= (uint64_t) 1 << (lineno & 63);
            }
            file->line_mask = mask;
        }
    }
    bp->next_in_file = NULL;
    if (--file->records == 0)
        __file_free(file);
    __tracer_files_changed();
}

void __tracer_clear_bp_files(void)
{
    CUt_HashSearch search;
    for (CUt_HashEntry *entry = CU_FirstHashEntry(&gSelf.files.files, &search); entry != NULL;
         entry = CU_NextHashEntry(&search))
        __file_release((tBpFile *) entry->clientData);
    CU_DeleteHashTable(&gSelf.files.files);
    CU_InitHashTable(&gSelf.files.files, CU_STRING_KEYS);
    CU_DeleteHashTable(&gSelf.files.ids);
    CU_InitHashTable(&gSelf.files.ids, 4);
    __tracer_clear_line_cache();
    __tracer_files_changed();
}

/* What the code of a file meets. */

/* With synonyms: the files bound to the module file of name (module,
   or NULL), and the files that are the same file as name.  False when
   memory ran out. */
static bool __files_met_by_identity(const char *name, tModuleFile *module, tFileList *files)
{
    bool ok = true;
    if (module != NULL)
        for (tBpFile *file = module->bound; file != NULL; file = file->next_bound)
            ok &= __list_add(files, file);
    char *keys[2];
    if (!__identity(name, keys))
        __files_recheck_later();
    ok &= __files_same_as(name, keys, true, files);
    __free_keys(keys, 2);
    return ok;
}

/* Without synonyms, by exact name: the file named name itself, and the
   one named as the module file that name finds.  False when memory ran
   out. */
static bool __files_met_by_name(const char *name, tModuleFile *module, tFileList *files)
{
    bool ok = true;
    if (module == NULL)
        module = __module_of(name);
    const char *names[] = {name, module != NULL ? module->filename : NULL};
    for (const char *each : names) {
        CUt_HashEntry *named = each != NULL ? CU_FindHashEntry(&gSelf.files.files, each) : NULL;
        if (named != NULL)
            ok &= __list_add(files, (tBpFile *) named->clientData);
    }
    return ok;
}

/* Work out the breakpoint files path meets and the line numbers of their
   breakpoints, kept in path until the next generation.  Nothing here
   runs Python code. */
static void __path_work_out(tCOPath *path)
{
    path->match_count = 0;
    path->match_lines = 0;
    path->match_generation = gSelf.files.generation;
    if (gSelf.files.files.numEntries == 0)
        return;
    tFileList files = {NULL, 0, 0};
    CUt_HashEntry *entry = CU_FindHashEntry(&gSelf.loaded_modules, path->name);
    tModuleFile *module = entry != NULL ? (tModuleFile *) entry->clientData : NULL;
    bool ok = gSelf.allow_synonyms ? __files_met_by_identity(path->name, module, &files)
                                   : __files_met_by_name(path->name, module, &files);
    if (gSelf.files.missing > 0)
        __files_recheck_later();
    free(path->match_files);
    path->match_files = files.items;
    path->match_count = files.count;
    for (int i = 0; i < files.count; i++)
        path->match_lines |= files.items[i]->line_mask;
    if (!ok) {
        /* Out of memory: nothing is kept, the next event works it out again. */
        path->match_lines = ~(uint64_t) 0;
        path->match_generation = 0;
    }
}

void __tracer_path_refresh(tCOPath *path)
{
    if (path->match_generation != gSelf.files.generation)
        __path_work_out(path);
}

bool __tracer_path_meets(const tCOPath *path, const struct tBpFile *file)
{
    for (int i = 0; i < path->match_count; i++)
        if (path->match_files[i] == file)
            return true;
    return false;
}

int __tracer_path_ids(const tCOPath *path, int lineno, int below, int *ids, int max)
{
    int count = 0;
    for (int k = 0; k < path->match_count; k++) {
        CUt_HashEntry *line = CU_FindIntEntry(&path->match_files[k]->lines, lineno);
        /* Each file's records come highest id first. */
        for (tBp *bp = line != NULL ? (tBp *) line->clientData : NULL; bp != NULL; bp = bp->next_in_file) {
            if (bp->id >= below)
                continue;
            if (count == max && bp->id <= ids[max - 1])
                break;
            int i = count < max ? count++ : max - 1;
            while (i > 0 && ids[i - 1] < bp->id) {
                ids[i] = ids[i - 1];
                i--;
            }
            ids[i] = bp->id;
        }
    }
    return count;
}

bool __tracer_line_meets_files(PyFrameObject *frame)
{
    PyObject *code = frame->f_code->co_code;
    tCOPath *path = LookupCodePath(&gSelf.co_pathname_table, code);
    if (path == NULL)
        return true;            /* code the table does not know: no answer to keep */
    __tracer_path_refresh(path);
    tLineSlot *slot = __tracer_line_slot(code);
    if (slot->code != code) {
        PyObject *old = slot->code;
        Py_INCREF(code);
        slot->code = code;
        Py_XDECREF(old);        /* a string: freeing it runs no Python code */
    }
    slot->lines = path->match_lines;
    return (path->match_lines >> (frame->f_lineno & 63)) & 1;
}

void __tracer_files_recheck(time_t now)
{
    if (gSelf.files.recheck_at == 0 || now < gSelf.files.recheck_at)
        return;
    gSelf.files.recheck_at = 0;
    __tracer_files_changed();
    if (gSelf.files.missing == 0)
        return;
    /* Breakpoint files that were missing are looked up again; one found
       now may be a registered module's file. */
    tFileList again = {NULL, 0, 0};
    CUt_HashSearch search;
    for (CUt_HashEntry *entry = CU_FirstHashEntry(&gSelf.files.files, &search); entry != NULL;
         entry = CU_NextHashEntry(&search)) {
        tBpFile *file = (tBpFile *) entry->clientData;
        if (file->missing)
            __list_add(&again, file);
    }
    for (int i = 0; i < again.count; i++) {
        tBpFile *file = again.items[i];
        __file_unkey(file);
        __file_key(file);
        if (!file->missing && file->module == NULL) {
            tModuleFile *module = __module_of(file->user_filename);
            if (module != NULL)
                __file_bind(file, module);
        }
    }
    free(again.items);
    /* Module files too; one found now may bind breakpoint files. */
    int count = 0;
    for (CUt_HashEntry *entry = CU_FirstHashEntry(&gSelf.loaded_modules, &search); entry != NULL;
         entry = CU_NextHashEntry(&search))
        count += __registered(entry) != NULL && __registered(entry)->missing;
    tModuleFile **modules = count > 0 ? (tModuleFile **) malloc(sizeof(tModuleFile *) * (size_t) count) : NULL;
    count = 0;
    for (CUt_HashEntry *entry = CU_FirstHashEntry(&gSelf.loaded_modules, &search); entry != NULL && modules;
         entry = CU_NextHashEntry(&search)) {
        tModuleFile *module = __registered(entry);
        if (module != NULL && module->missing)
            modules[count++] = module;
    }
    for (int i = 0; i < count; i++) {
        __module_unkey(modules[i]);
        __module_key(modules[i]);
        if (!modules[i]->missing)
            __module_binds_files(modules[i]);
    }
    free(modules);
}

time_t __tracer_files_recheck_at(void)
{
    return gSelf.files.recheck_at;
}
