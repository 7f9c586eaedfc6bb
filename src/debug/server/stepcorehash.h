/* Chained hash tables with string or fixed-length byte keys.  A table is
   embedded in its owner; each entry holds its own copy of the key, and the
   value word belongs to the caller. */
#ifndef STEPCOREHASH_H
#define STEPCOREHASH_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include "stepcoreexport.h"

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
STEPCORE_EXPORT void CU_InitHashTable(CUt_HashTable *table, unsigned int keyType);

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

/* Bucket of an array key.  Keys of pointer size on a 64-bit host are
   hashed as one word (Fibonacci hashing: the top bits of a product);
   other keys by the sum of their bytes, each taken as signed. */
static inline unsigned int CU_ArrayHashIndex(const CUt_HashTable *table, const void *key)
{
    if (sizeof(void *) > 4 && table->keyType == sizeof(void *)) {
        uint64_t word;
        memcpy(&word, key, sizeof word);
        int bits = 30 - table->downShift;
        return (unsigned int) ((word * UINT64_C(0x9E3779B97F4A7C15)) >> (64 - bits))
               & (unsigned int) table->mask;
    }
    const signed char *bytes = (const signed char *) key;
    int32_t sum = 0;
    for (unsigned int i = 0; i < table->keyType; i++)
        sum += bytes[i];
    int32_t product = (int32_t) ((uint32_t) sum * 1103515245u);
    return (unsigned int) ((product >> table->downShift) & table->mask);
}

/* Fast finds for the tracer's hot path, same results as CU_FindHashEntry:
   an int key in a table of key type 4, a pointer in a table of pointer
   keys (CU_POINTER_KEYS) only.  An empty table costs one test. */
static inline CUt_HashEntry *CU_FindIntEntry(const CUt_HashTable *table, int key)
{
    if (table->numEntries == 0)
        return NULL;
    const unsigned char *bytes = (const unsigned char *) &key;
    int32_t sum = (signed char) bytes[0] + (signed char) bytes[1] + (signed char) bytes[2]
                  + (signed char) bytes[3];
    int32_t product = (int32_t) ((uint32_t) sum * 1103515245u);
    CUt_HashEntry *entry = table->buckets[(product >> table->downShift) & table->mask];
    for (; entry != NULL; entry = entry->nextPtr) {
        int stored;
        memcpy(&stored, CU_HashKey(entry), sizeof stored);
        if (stored == key)
            return entry;
    }
    return NULL;
}

static inline CUt_HashEntry *CU_FindPointerEntry(const CUt_HashTable *table, const void *key)
{
    if (table->numEntries == 0)
        return NULL;
    unsigned int index;
    if (sizeof(void *) > 4) {
        /* CU_ArrayHashIndex of a table of pointer keys, without the copy. */
        int bits = 30 - table->downShift;
        index = (unsigned int) (((uint64_t) (uintptr_t) key * UINT64_C(0x9E3779B97F4A7C15)) >> (64 - bits))
                & (unsigned int) table->mask;
    } else {
        index = CU_ArrayHashIndex(table, &key);
    }
    CUt_HashEntry *entry = table->buckets[index];
    for (; entry != NULL; entry = entry->nextPtr) {
        const void *stored;
        memcpy(&stored, CU_HashKey(entry), sizeof stored);
        if (stored == key)
            return entry;
    }
    return NULL;
}

STEPCORE_EXPORT void CU_DeleteHashEntry(CUt_HashEntry *entry);
STEPCORE_EXPORT void CU_DeallocHashEntry(CUt_HashEntry *entry);
STEPCORE_EXPORT void CU_DeleteHashTable(CUt_HashTable *table);
STEPCORE_EXPORT void CU_DeallocHashTable(CUt_HashTable *table);
STEPCORE_EXPORT CUt_HashEntry *CU_FirstHashEntry(CUt_HashTable *table, CUt_HashSearch *search);
STEPCORE_EXPORT CUt_HashEntry *CU_NextHashEntry(CUt_HashSearch *search);
/* Report of chain lengths, a heap string the caller frees, or NULL. */
STEPCORE_EXPORT char *CU_HashStats(CUt_HashTable *table);

#ifdef __cplusplus
}
#endif

#endif
