/* Chained hash tables with string or fixed-length byte keys.  A table is
   embedded in its owner; each entry holds its own copy of the key, and the
   value word belongs to the caller. */
#ifndef STEPCOREHASH_H
#define STEPCOREHASH_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Key type of a table whose keys are NUL-terminated strings. */
#define CU_STRING_KEYS 0
/* Key type of a table keyed by an object pointer (passed by address). */
#define CU_POINTER_KEYS ((unsigned) sizeof(void *))

struct CUt_HashTable;

typedef struct CUt_HashEntry {
    struct CUt_HashEntry *nextPtr;      /* next entry of the same chain */
    struct CUt_HashTable *tablePtr;     /* table holding the entry */
    struct CUt_HashEntry **bucketPtr;   /* slot heading the entry's chain */
    void *clientData;                   /* caller's value; NULL when made */
    union {                             /* key, stored in place; runs on */
        char bytes[4];                  /* past the end of the record */
        char string[4];
    } key;
} CUt_HashEntry;

typedef struct CUt_HashTable {
    CUt_HashEntry **buckets;
    CUt_HashEntry *staticBuckets[4];
    unsigned int numBuckets;
    unsigned int numEntries;
    unsigned int rebuildSize;
    int downShift;
    int mask;
    unsigned int keyType;
    CUt_HashEntry *(*findProc)(const struct CUt_HashTable *table, const void *key);
    CUt_HashEntry *(*createProc)(struct CUt_HashTable *table, const void *key, int *newPtr);
} CUt_HashTable;

typedef struct CUt_HashSearch {
    CUt_HashTable *tablePtr;
    unsigned int nextIndex;
    CUt_HashEntry *nextEntryPtr;
} CUt_HashSearch;

/* Make an empty table of 4 buckets.  keyType 0: string keys; N > 0: keys
   of exactly N bytes, passed as the address of the bytes. */
void CU_InitHashTable(CUt_HashTable *table, unsigned int keyType);

/* Return the entry for key, or NULL. */
static inline CUt_HashEntry *CU_FindHashEntry(const CUt_HashTable *table, const void *key)
{
    return table->findProc(table, key);
}

/* Return the entry for key, making it when absent (*newPtr 1) or finding
   it (*newPtr 0).  NULL when an entry can't be allocated.  The key is
   copied; the caller's buffer is not kept. */
static inline CUt_HashEntry *CU_CreateHashEntry(CUt_HashTable *table, const void *key, int *newPtr)
{
    return table->createProc(table, key, newPtr);
}

/* The key as stored in the entry. */
static inline char *CU_HashKey(CUt_HashEntry *entry)
{
    return (char *) entry + offsetof(CUt_HashEntry, key);
}

void CU_DeleteHashEntry(CUt_HashEntry *entry);
void CU_DeallocHashEntry(CUt_HashEntry *entry);
void CU_DeleteHashTable(CUt_HashTable *table);
void CU_DeallocHashTable(CUt_HashTable *table);
CUt_HashEntry *CU_FirstHashEntry(CUt_HashTable *table, CUt_HashSearch *search);
CUt_HashEntry *CU_NextHashEntry(CUt_HashSearch *search);
/* Report of chain lengths, a heap string the caller frees, or NULL. */
char *CU_HashStats(CUt_HashTable *table);

#ifdef __cplusplus
}
#endif

#endif
