/* An allocator for tests, preloaded (LD_PRELOAD): it fails the Nth heap
   allocation that code inside one watched shared object asks for, and
   passes every other one on to the C library.  An allocation belongs to
   the watched object when the return address of the allocating call lies
   in it: malloc, calloc, realloc, strdup, strndup and getcwd with no
   buffer are counted; allocations that the C library or the interpreter
   make on the object's behalf are not.

   Driven through ctypes by tests/python/allocfail_walk.py:
     failalloc_watch(name)   watch the loaded object whose path ends in
                             name; 1 when found
     failalloc_fail_at(n)    count from 0 again, and fail allocation n
                             (1 is the first; 0 fails none)
     failalloc_count()       allocations counted since failalloc_fail_at
     failalloc_failed()      allocations failed since failalloc_fail_at

   The counters are plain: the watched object allocates only while its
   thread holds the interpreter lock. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);

static uintptr_t gLow, gHigh;       /* address range of the watched object */
static long gCount, gFailAt, gFailed;

/* Is this allocation, asked for from caller, the one to fail? */
static int fails(void *caller)
{
    uintptr_t pc = (uintptr_t) caller;
    if (pc < gLow || pc >= gHigh)
        return 0;
    if (++gCount != gFailAt)
        return 0;
    gFailed++;
    errno = ENOMEM;
    return 1;
}

void *malloc(size_t size)
{
    return fails(__builtin_return_address(0)) ? NULL : __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    return fails(__builtin_return_address(0)) ? NULL : __libc_calloc(count, size);
}

void *realloc(void *block, size_t size)
{
    return fails(__builtin_return_address(0)) ? NULL : __libc_realloc(block, size);
}

char *strdup(const char *text)
{
    if (fails(__builtin_return_address(0)))
        return NULL;
    size_t size = strlen(text) + 1;
    char *copy = __libc_malloc(size);
    if (copy != NULL)
        memcpy(copy, text, size);
    return copy;
}

char *strndup(const char *text, size_t most)
{
    if (fails(__builtin_return_address(0)))
        return NULL;
    size_t length = strnlen(text, most);
    char *copy = __libc_malloc(length + 1);
    if (copy != NULL) {
        memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

char *getcwd(char *buffer, size_t size)
{
    static char *(*next)(char *, size_t) = NULL;
    if (buffer == NULL && fails(__builtin_return_address(0)))
        return NULL;
    if (next == NULL)
        next = (char *(*)(char *, size_t)) dlsym(RTLD_NEXT, "getcwd");
    return next(buffer, size);
}

struct tSearch {
    const char *name;
    uintptr_t low, high;
};

static int visit(struct dl_phdr_info *info, size_t size, void *data)
{
    struct tSearch *search = data;
    (void) size;
    size_t length = info->dlpi_name != NULL ? strlen(info->dlpi_name) : 0;
    size_t wanted = strlen(search->name);
    if (length < wanted || strcmp(info->dlpi_name + length - wanted, search->name) != 0)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) *segment = &info->dlpi_phdr[i];
        if (segment->p_type != PT_LOAD)
            continue;
        uintptr_t low = info->dlpi_addr + segment->p_vaddr;
        uintptr_t high = low + segment->p_memsz;
        if (search->low == 0 || low < search->low)
            search->low = low;
        if (high > search->high)
            search->high = high;
    }
    return 1;
}

int failalloc_watch(const char *name)
{
    struct tSearch search = {name, 0, 0};
    dl_iterate_phdr(visit, &search);
    gLow = search.low;
    gHigh = search.high;
    return gLow != 0;
}

void failalloc_fail_at(long n)
{
    gCount = 0;
    gFailed = 0;
    gFailAt = n;
}

long failalloc_count(void)
{
    return gCount;
}

long failalloc_failed(void)
{
    return gFailed;
}
