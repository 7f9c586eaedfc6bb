// Chained hash tables: growth, hashing of high bytes, iteration with
// deletion, deleted tables, statistics, and the pointer-key spread.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "stepcorehash.h"

namespace {

// Ties a table's life to a scope. Key type 0 gives string keys; the other types used here give
// keys of that many bytes, such as 4 for an int.
struct Table {
    CUt_HashTable t;
    explicit Table(unsigned keyType) { CU_InitHashTable(&t, keyType); }
    ~Table() { CU_DeleteHashTable(&t); }
};

// Passes the address of a local copy; later finds through other variables succeed, so the table
// keeps the key bytes itself.
CUt_HashEntry *CreateInt(CUt_HashTable *t, int key, int *isNew)
{
    return CU_CreateHashEntry(t, &key, isNew);
}

// 1000 entries force several growths, and every key must still be found afterwards.
TEST(HashTable, FindsEveryIntKeyAfterGrowing)
{
    Table table(4);
    for (int i = 0; i < 1000; i++) {
        int isNew = -1;
        ASSERT_NE(nullptr, CreateInt(&table.t, i, &isNew));
        ASSERT_EQ(1, isNew) << i;
    }
    for (int i = 0; i < 1000; i++)
        ASSERT_NE(nullptr, CU_FindHashEntry(&table.t, &i)) << i;
    int missing = 1000;
    EXPECT_EQ(nullptr, CU_FindHashEntry(&table.t, &missing));
}

// Growth comes at three entries per bucket: the 12th entry grows 4 buckets to 16, giving a limit
// of 48. The mask becomes 15, and downShift falls from the 28 used with 4 buckets to 26. The 48th
// entry then quadruples again to 64.
TEST(HashTable, GrowsOnTwelfthAndFortyEighthEntry)
{
    Table table(4);
    int isNew;
    for (int i = 0; i < 11; i++)
        CreateInt(&table.t, i, &isNew);
    EXPECT_EQ(4u, table.t.numBuckets);
    CreateInt(&table.t, 11, &isNew);
    EXPECT_EQ(16u, table.t.numBuckets);
    EXPECT_EQ(48u, table.t.rebuildSize);
    EXPECT_EQ(26, table.t.downShift);
    EXPECT_EQ(15, table.t.mask);
    for (int i = 12; i < 47; i++)
        CreateInt(&table.t, i, &isNew);
    EXPECT_EQ(16u, table.t.numBuckets);
    CreateInt(&table.t, 47, &isNew);
    EXPECT_EQ(64u, table.t.numBuckets);
    for (int i = 0; i < 48; i++)
        EXPECT_NE(nullptr, CU_FindHashEntry(&table.t, &i)) << i;
}

// A second create on an existing key returns that same entry with isNew 0 and keeps its
// clientData.
TEST(HashTable, ExistingKeyIsFoundNotAdded)
{
    Table table(0);
    int isNew;
    CUt_HashEntry *first = CU_CreateHashEntry(&table.t, "a.py", &isNew);
    first->clientData = (void *) 7;
    CUt_HashEntry *again = CU_CreateHashEntry(&table.t, "a.py", &isNew);
    EXPECT_EQ(first, again);
    EXPECT_EQ(0, isNew);
    EXPECT_EQ(1u, table.t.numEntries);
    EXPECT_EQ((void *) 7, again->clientData);
}

TEST(HashTable, HighKeyBytesCountAsNegative)
{
    int isNew;
    // String keys, h = h * 9 + byte.  With four buckets only the low two
    // bits of h count, and there 0xFF read as 255 or as -1 agree, so the
    // sign shows in a table grown to 1024 buckets (768 entries):
    // "\xff" is -1, bucket 1023 (as 255: bucket 255); "\x80\x01" is
    // -128 * 9 + 1 = -1151 = 2 * -1024 + 897, bucket 897 (as 128: 1153,
    // bucket 129).  "" is 0, bucket 0.
    Table strings(0);
    // Distinct keys "k0", "k1", … each add an entry until growth reaches 1024 buckets.
    for (int i = 0; strings.t.numBuckets < 1024; i++)
        CU_CreateHashEntry(&strings.t, ("k" + std::to_string(i)).c_str(), &isNew);
    ASSERT_EQ(1024u, strings.t.numBuckets);
    CUt_HashEntry *high = CU_CreateHashEntry(&strings.t, "\xff", &isNew);
    CUt_HashEntry *mixed = CU_CreateHashEntry(&strings.t, "\x80\x01", &isNew);
    CUt_HashEntry *empty = CU_CreateHashEntry(&strings.t, "", &isNew);
    EXPECT_EQ(&strings.t.buckets[1023], high->bucketPtr);
    EXPECT_EQ(&strings.t.buckets[897], mixed->bucketPtr);
    EXPECT_EQ(&strings.t.buckets[0], empty->bucketPtr);
    EXPECT_EQ(high, CU_FindHashEntry(&strings.t, "\xff"));
    EXPECT_EQ(mixed, CU_FindHashEntry(&strings.t, "\x80\x01"));
    EXPECT_EQ(empty, CU_FindHashEntry(&strings.t, ""));

    // Array keys, bucket (sum * 1103515245 >> 28) & 3 in four buckets.
    // One byte 0x80 sums to -128: -128 * 1103515245 = 0x1CD8C980 modulo
    // 2^32, whose top bits give bucket 1 (as +128: 0xE3273680, bucket 2).
    Table bytes(1);
    unsigned char key = 0x80;
    CUt_HashEntry *entry = CU_CreateHashEntry(&bytes.t, &key, &isNew);
    EXPECT_EQ(&bytes.t.buckets[1], entry->bucketPtr);
    EXPECT_EQ(entry, CU_FindHashEntry(&bytes.t, &key));

    // The line numbers of key type 4: -1 is four bytes 0xFF, sum -4:
    // 0xF8E6C64C, bucket 3 (as 4 * 255 = 1020: bucket 1); 128 sums to
    // -128, bucket 1 (as +128: bucket 2).  The trace path's own finder
    // agrees with the table's.
    Table lines(4);
    CUt_HashEntry *minusOne = CreateInt(&lines.t, -1, &isNew);
    CUt_HashEntry *line128 = CreateInt(&lines.t, 128, &isNew);
    EXPECT_EQ(&lines.t.buckets[3], minusOne->bucketPtr);
    EXPECT_EQ(&lines.t.buckets[1], line128->bucketPtr);
    EXPECT_EQ(minusOne, CU_FindIntEntry(&lines.t, -1));
    EXPECT_EQ(line128, CU_FindIntEntry(&lines.t, 128));
}

// Deleting the entry just returned does not disturb the walk, so all 100 keys are visited.
TEST(HashTable, DeletingReturnedEntryDuringWalkVisitsAll)
{
    Table table(4);
    int isNew;
    for (int i = 0; i < 100; i++)
        CreateInt(&table.t, i, &isNew);
    unsigned buckets = table.t.numBuckets;
    std::vector<int> seen;
    CUt_HashSearch search;
    for (CUt_HashEntry *e = CU_FirstHashEntry(&table.t, &search); e != nullptr; e = CU_NextHashEntry(&search)) {
        int key;
        // memcpy reads the four key bytes without relying on their alignment.
        memcpy(&key, CU_HashKey(e), sizeof key);
        seen.push_back(key);
        CU_DeleteHashEntry(e);
    }
    EXPECT_EQ(100u, seen.size());
    EXPECT_EQ(0u, table.t.numEntries);
    EXPECT_EQ(buckets, table.t.numBuckets);   // tables never shrink
    // A new search over the emptied table finds nothing.
    CUt_HashSearch empty;
    EXPECT_EQ(nullptr, CU_FirstHashEntry(&table.t, &empty));
}

// After CU_DeleteHashTable, find and create both return nullptr and create leaves isNew untouched;
// only CU_InitHashTable makes the table usable again.
TEST(HashTable, DeletedTableIsInertUntilInitialisedAgain)
{
    CUt_HashTable t;
    CU_InitHashTable(&t, 0);
    int isNew;
    CU_CreateHashEntry(&t, "x", &isNew);
    CU_DeleteHashTable(&t);
    EXPECT_EQ(nullptr, CU_FindHashEntry(&t, "x"));
    isNew = 42;
    EXPECT_EQ(nullptr, CU_CreateHashEntry(&t, "x", &isNew));
    EXPECT_EQ(42, isNew);
    CU_InitHashTable(&t, 0);
    EXPECT_NE(nullptr, CU_CreateHashEntry(&t, "x", &isNew));
    EXPECT_EQ(1, isNew);
    CU_DeleteHashTable(&t);
}

// Each value comes from malloc because the dealloc calls free it: one entry with its value first,
// then the other 29 with the table.
TEST(HashTable, DeallocFreesValues)
{
    CUt_HashTable t;
    CU_InitHashTable(&t, 0);
    int isNew;
    for (int i = 0; i < 30; i++)
        CU_CreateHashEntry(&t, std::to_string(i).c_str(), &isNew)->clientData = malloc(8);
    CU_DeallocHashEntry(CU_FindHashEntry(&t, "3"));
    EXPECT_EQ(29u, t.numEntries);
    CU_DeallocHashTable(&t);   // sanitizers catch a leak or a double free
}

// A fixed seed makes the 20000 mixed creates, deletes and finds over 500 keys repeatable. std::map
// is the reference for presence, isNew and stored values.
TEST(HashTable, RandomOperationsAgreeWithMap)
{
    Table table(0);
    std::map<std::string, intptr_t> model;
    std::mt19937 rng(12345);
    for (int step = 0; step < 20000; step++) {
        std::string key = "k" + std::to_string(rng() % 500);
        int op = rng() % 3;
        if (op == 0) {
            int isNew;
            CUt_HashEntry *e = CU_CreateHashEntry(&table.t, key.c_str(), &isNew);
            ASSERT_EQ(model.count(key) == 0, isNew == 1);
            e->clientData = (void *) (intptr_t) step;
            model[key] = step;
        } else if (op == 1) {
            CUt_HashEntry *e = CU_FindHashEntry(&table.t, key.c_str());
            if (e != nullptr)
                CU_DeleteHashEntry(e);
            ASSERT_EQ(model.erase(key) == 1, e != nullptr);
        } else {
            CUt_HashEntry *e = CU_FindHashEntry(&table.t, key.c_str());
            ASSERT_EQ(model.count(key) == 1, e != nullptr);
            if (e != nullptr) {
                ASSERT_EQ(model[key], (intptr_t) e->clientData);
            }
        }
    }
    ASSERT_EQ(model.size(), table.t.numEntries);
}

TEST(HashStats, ReportsChainsAndAverage)
{
    // String keys 1, 5 and 9 hash to 1, 5, 9: all land in bucket 1 of 4.
    Table chained(0);
    int isNew;
    for (const char *key : {"\x01", "\x05", "\x09"})
        CU_CreateHashEntry(&chained.t, key, &isNew);
    // The report is a heap string that the caller frees.
    char *stats = CU_HashStats(&chained.t);
    ASSERT_NE(nullptr, stats);
    EXPECT_NE(nullptr, strstr(stats, "3 entries in table, 4 buckets\n"));
    EXPECT_NE(nullptr, strstr(stats, "number of buckets with 0 entries: 3\n"));
    EXPECT_NE(nullptr, strstr(stats, "number of buckets with 3 entries: 1\n"));
    EXPECT_NE(nullptr, strstr(stats, "number of buckets with 10 or more entries: 0\n"));
    EXPECT_NE(nullptr, strstr(stats, "average search distance for entry: 2.0"));
    EXPECT_EQ('0', stats[strlen(stats) - 1]);   // the last line has no newline
    free(stats);
}

// With no entries the average is reported as 0.0 rather than dividing by zero.
TEST(HashStats, EmptyTableAverageIsZero)
{
    Table table(4);
    char *stats = CU_HashStats(&table.t);
    ASSERT_NE(nullptr, stats);
    EXPECT_NE(nullptr, strstr(stats, "0 entries in table, 4 buckets\n"));
    EXPECT_NE(nullptr, strstr(stats, "average search distance for entry: 0.0"));
    free(stats);
}

// Addresses whose low four bits are always zero must still spread well enough to average at most
// two steps per search across 50000 entries.
TEST(HashTable, PointerKeysSpreadEvenly)
{
    // Heap-like addresses: 16-byte aligned, mostly increasing, some gaps.
    Table table(CU_POINTER_KEYS);
    std::mt19937_64 rng(99);
    uintptr_t address = 0x55d4c8a00000u;
    int isNew;
    for (int i = 0; i < 50000; i++) {
        // Steps of 16 to 192 bytes keep every address 16-byte aligned.
        address += 16 * (1 + rng() % 12);
        void *key = (void *) address;
        // A pointer key is given as the address of the pointer variable, so its bytes are what get
        // stored.
        ASSERT_NE(nullptr, CU_CreateHashEntry(&table.t, &key, &isNew));
        ASSERT_EQ(1, isNew);
    }
    char *stats = CU_HashStats(&table.t);
    ASSERT_NE(nullptr, stats);
    const char *line = strstr(stats, "average search distance for entry: ");
    ASSERT_NE(nullptr, line);
    double average = atof(line + strlen("average search distance for entry: "));
    EXPECT_LE(average, 2.0) << stats;
    free(stats);
}

TEST(HashTable, PointerKeysUseAllEightBytes)
{
    // Two addresses that differ only in their high half must not collide
    // into one entry.
    Table table(CU_POINTER_KEYS);
    int isNew;
    void *low = (void *) (uintptr_t) 0x1000;
    // Bit 40 lies in the upper four bytes, so the two keys agree in their lower four bytes.
    void *high = (void *) ((uintptr_t) 0x1000 | ((uintptr_t) 1 << 40));
    CU_CreateHashEntry(&table.t, &low, &isNew)->clientData = (void *) 1;
    CU_CreateHashEntry(&table.t, &high, &isNew);
    EXPECT_EQ(1, isNew);
    EXPECT_EQ((void *) 1, CU_FindHashEntry(&table.t, &low)->clientData);
    EXPECT_EQ(2u, table.t.numEntries);
}

}  // namespace
