/* Chained hash tables with string or fixed-length byte keys.  A table is
   embedded in its owner; each entry holds its own copy of the key.

   Tables start with four buckets inside the record and grow by a factor of
   four whenever the mean chain length reaches three; they never shrink.
   String keys hash as h = h * 9 + byte; short array keys hash the sum of
   their bytes.  Keys of exactly pointer size on a 64-bit host are object
   addresses: summing their bytes would crowd them into a few hundred
   buckets, so they are hashed as one word with a multiplicative mix. */
#include "stepcorehash.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static CUt_HashEntry *CU_StringFind(const CUt_HashTable *table, const void *key);
static CUt_HashEntry *CU_StringCreate(CUt_HashTable *table, const void *key, int *newPtr);
static CUt_HashEntry *CU_ArrayFind(const CUt_HashTable *table, const void *key);
static CUt_HashEntry *CU_ArrayCreate(CUt_HashTable *table, const void *key, int *newPtr);
static CUt_HashEntry *CU_BogusFind(const CUt_HashTable *table, const void *key);
static CUt_HashEntry *CU_BogusCreate(CUt_HashTable *table, const void *key, int *newPtr);
static void CU_RebuildTable(CUt_HashTable *table);

static inline unsigned int CU_StringIndex(const CUt_HashTable *table, const char *key)
{
    uint32_t h = 0;
    for (; *key; key++)
        h = h * 9u + (uint32_t) (int32_t) (signed char) *key;
    return h & (uint32_t) table->mask;
}

static inline unsigned int CU_ArrayIndex(const CUt_HashTable *table, const void *key)
{
    return CU_ArrayHashIndex(table, key);
}

static inline unsigned int CU_EntryIndex(const CUt_HashTable *table, CUt_HashEntry *entry)
{
    if (table->keyType == CU_STRING_KEYS)
        return CU_StringIndex(table, CU_HashKey(entry));
    return CU_ArrayIndex(table, CU_HashKey(entry));
}

void CU_InitHashTable(CUt_HashTable *table, unsigned int keyType)
{
    table->buckets = table->staticBuckets;
    for (int i = 0; i < 4; i++)
        table->staticBuckets[i] = NULL;
    table->numBuckets = 4;
    table->numEntries = 0;
    /* Object-address keys are probed on every traced call: their tables
       grow at a mean chain length of one, others at three. */
    table->rebuildSize = sizeof(void *) > 4 && keyType == sizeof(void *) ? 4 : 12;
    table->downShift = 28;
    table->mask = 3;
    table->keyType = keyType;
    if (keyType == CU_STRING_KEYS) {
        table->findProc = CU_StringFind;
        table->createProc = CU_StringCreate;
    } else {
        table->findProc = CU_ArrayFind;
        table->createProc = CU_ArrayCreate;
    }
}

/* Allocate an entry with room for a key of keySize bytes, link it at the
   head of bucket index, and grow the table when it is due. */
static CUt_HashEntry *CU_LinkNewEntry(CUt_HashTable *table, unsigned int index,
                                      const void *key, size_t keySize)
{
    size_t size = offsetof(CUt_HashEntry, key) + keySize;
    if (size < sizeof(CUt_HashEntry))
        size = sizeof(CUt_HashEntry);
    CUt_HashEntry *entry = (CUt_HashEntry *) malloc(size);
    if (entry == NULL)
        return NULL;
    entry->tablePtr = table;
    entry->bucketPtr = &table->buckets[index];
    entry->clientData = NULL;
    entry->nextPtr = *entry->bucketPtr;
    memcpy(CU_HashKey(entry), key, keySize);
    *entry->bucketPtr = entry;
    table->numEntries++;
    if (table->numEntries >= table->rebuildSize)
        CU_RebuildTable(table);
    return entry;
}

static CUt_HashEntry *CU_StringFind(const CUt_HashTable *table, const void *key)
{
    const char *string = (const char *) key;
    CUt_HashEntry *entry = table->buckets[CU_StringIndex(table, string)];
    for (; entry != NULL; entry = entry->nextPtr)
        if (strcmp(CU_HashKey(entry), string) == 0)
            return entry;
    return NULL;
}

static CUt_HashEntry *CU_StringCreate(CUt_HashTable *table, const void *key, int *newPtr)
{
    const char *string = (const char *) key;
    unsigned int index = CU_StringIndex(table, string);
    for (CUt_HashEntry *entry = table->buckets[index]; entry != NULL; entry = entry->nextPtr) {
        if (strcmp(CU_HashKey(entry), string) == 0) {
            *newPtr = 0;
            return entry;
        }
    }
    *newPtr = 1;
    return CU_LinkNewEntry(table, index, string, strlen(string) + 1);
}

static inline bool CU_ArrayKeyEqual(const CUt_HashTable *table, CUt_HashEntry *entry, const void *key)
{
    return memcmp(CU_HashKey(entry), key, table->keyType) == 0;
}

static CUt_HashEntry *CU_ArrayFind(const CUt_HashTable *table, const void *key)
{
    CUt_HashEntry *entry = table->buckets[CU_ArrayIndex(table, key)];
    for (; entry != NULL; entry = entry->nextPtr)
        if (CU_ArrayKeyEqual(table, entry, key))
            return entry;
    return NULL;
}

static CUt_HashEntry *CU_ArrayCreate(CUt_HashTable *table, const void *key, int *newPtr)
{
    unsigned int index = CU_ArrayIndex(table, key);
    for (CUt_HashEntry *entry = table->buckets[index]; entry != NULL; entry = entry->nextPtr) {
        if (CU_ArrayKeyEqual(table, entry, key)) {
            *newPtr = 0;
            return entry;
        }
    }
    *newPtr = 1;
    return CU_LinkNewEntry(table, index, key, table->keyType);
}

static CUt_HashEntry *CU_BogusFind(const CUt_HashTable *, const void *)
{
    return NULL;
}

static CUt_HashEntry *CU_BogusCreate(CUt_HashTable *, const void *, int *)
{
    return NULL;
}

/* Grow to four times the buckets.  When the new array can't be had the
   table stays as it was; the next creation tries again. */
static void CU_RebuildTable(CUt_HashTable *table)
{
    unsigned int oldSize = table->numBuckets;
    CUt_HashEntry **oldBuckets = table->buckets;
    CUt_HashEntry **newBuckets = (CUt_HashEntry **) calloc((size_t) oldSize * 4, sizeof(CUt_HashEntry *));
    if (newBuckets == NULL)
        return;
    table->buckets = newBuckets;
    table->numBuckets *= 4;
    table->rebuildSize *= 4;
    table->downShift -= 2;
    table->mask = table->mask * 4 + 3;
    for (unsigned int i = 0; i < oldSize; i++) {
        CUt_HashEntry *entry;
        while ((entry = oldBuckets[i]) != NULL) {
            oldBuckets[i] = entry->nextPtr;
            unsigned int index = CU_EntryIndex(table, entry);
            entry->bucketPtr = &newBuckets[index];
            entry->nextPtr = newBuckets[index];
            newBuckets[index] = entry;
        }
    }
    if (oldBuckets != table->staticBuckets)
        free(oldBuckets);
}

void CU_DeleteHashEntry(CUt_HashEntry *entry)
{
    CUt_HashEntry **link = entry->bucketPtr;
    while (*link != entry)
        link = &(*link)->nextPtr;
    *link = entry->nextPtr;
    entry->tablePtr->numEntries--;
    free(entry);
}

void CU_DeallocHashEntry(CUt_HashEntry *entry)
{
    if (entry->clientData != NULL)
        free(entry->clientData);
    CU_DeleteHashEntry(entry);
}

static void CU_FreeTable(CUt_HashTable *table, bool freeValues)
{
    for (unsigned int i = 0; i < table->numBuckets; i++) {
        CUt_HashEntry *entry = table->buckets[i];
        while (entry != NULL) {
            CUt_HashEntry *next = entry->nextPtr;
            if (freeValues && entry->clientData != NULL)
                free(entry->clientData);
            free(entry);
            entry = next;
        }
    }
    if (table->buckets != table->staticBuckets)
        free(table->buckets);
    /* Until the next init, find and create do nothing; the fast finds see
       an empty table. */
    table->buckets = table->staticBuckets;
    for (int i = 0; i < 4; i++)
        table->staticBuckets[i] = NULL;
    table->numEntries = 0;
    table->findProc = CU_BogusFind;
    table->createProc = CU_BogusCreate;
}

void CU_DeleteHashTable(CUt_HashTable *table)
{
    CU_FreeTable(table, false);
}

void CU_DeallocHashTable(CUt_HashTable *table)
{
    CU_FreeTable(table, true);
}

CUt_HashEntry *CU_FirstHashEntry(CUt_HashTable *table, CUt_HashSearch *search)
{
    search->tablePtr = table;
    search->nextIndex = 0;
    search->nextEntryPtr = NULL;
    return CU_NextHashEntry(search);
}

/* The successor is captured before an entry is returned, so the caller may
   delete the entry it was just given. */
CUt_HashEntry *CU_NextHashEntry(CUt_HashSearch *search)
{
    while (search->nextEntryPtr == NULL) {
        if (search->nextIndex >= search->tablePtr->numBuckets)
            return NULL;
        search->nextEntryPtr = search->tablePtr->buckets[search->nextIndex];
        search->nextIndex++;
    }
    CUt_HashEntry *entry = search->nextEntryPtr;
    search->nextEntryPtr = entry->nextPtr;
    return entry;
}

char *CU_HashStats(CUt_HashTable *table)
{
    enum { NUM_COUNTERS = 10, BUFFER_SIZE = 900 };
    unsigned int count[NUM_COUNTERS] = {0};
    unsigned int overflow = 0;
    double average = 0.0;
    for (unsigned int i = 0; i < table->numBuckets; i++) {
        unsigned int j = 0;
        for (CUt_HashEntry *entry = table->buckets[i]; entry != NULL; entry = entry->nextPtr)
            j++;
        if (j < NUM_COUNTERS)
            count[j]++;
        else
            overflow++;
        /* An empty table has no search distance: report 0.0, not 0/0. */
        if (table->numEntries > 0)
            average += (j + 1.0) * ((double) j / table->numEntries) * 0.5;
    }
    char *result = (char *) malloc(BUFFER_SIZE);
    if (result == NULL)
        return NULL;
    size_t used = (size_t) snprintf(result, BUFFER_SIZE, "%d entries in table, %d buckets\n",
                                    (int) table->numEntries, (int) table->numBuckets);
    for (int i = 0; i < NUM_COUNTERS; i++)
        used += (size_t) snprintf(result + used, BUFFER_SIZE - used,
                                  "number of buckets with %d entries: %d\n", i, (int) count[i]);
    used += (size_t) snprintf(result + used, BUFFER_SIZE - used,
                              "number of buckets with %d or more entries: %d\n",
                              NUM_COUNTERS, (int) overflow);
    snprintf(result + used, BUFFER_SIZE - used, "average search distance for entry: %.1f", average);
    return result;
}
