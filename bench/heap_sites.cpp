// The benchmark's allocator replacement: see heap_sites.h. Every function
// here forwards to glibc's own allocator (__libc_malloc and friends), so
// the heap itself, and what mallinfo2 reports of it, is glibc's as before;
// outside a window the only cost is one relaxed load per call.
#include "heap_sites.h"

#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <sched.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <cerrno>
#include <cstring>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace kb::heap {
namespace {

// ---- where an address lies ---------------------------------------------------

// Runtime: the C and C++ runtime and the loader, which allocate on behalf
// of their callers; the site is then taken further up the stack.
constexpr int kRuntime = kSites;

struct Range {
    std::uintptr_t lo, hi;
    int site;
};
constexpr int kMaxRanges = 256;
Range g_ranges[kMaxRanges];
int g_nranges = 0;

int siteOfName(const char* path, bool first) {
    if (first && (!path || !*path)) return Bench;  // the executable itself
    const char* base = path ? std::strrchr(path, '/') : nullptr;
    base = base ? base + 1 : (path ? path : "");
    auto starts = [&](const char* p) { return std::strncmp(base, p, std::strlen(p)) == 0; };
    if (starts("libkorvan")) return Korvan;
    if (starts("libdravik")) return Dravik;
    if (starts("libstdc++") || starts("libc.so") || starts("libgcc_s") || starts("libm.so") ||
        starts("ld-linux") || starts("libpthread"))
        return kRuntime;
    return Other;
}

int addRanges(dl_phdr_info* info, std::size_t, void* data) {
    bool& first = *static_cast<bool*>(data);
    const int site = siteOfName(info->dlpi_name, first);
    first = false;
    for (int i = 0; i < info->dlpi_phnum && g_nranges < kMaxRanges; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
        g_ranges[g_nranges++] = Range{lo, lo + ph.p_memsz, site};
    }
    return 0;
}

int siteOf(std::uintptr_t a) {
    for (int i = 0; i < g_nranges; ++i)
        if (a >= g_ranges[i].lo && a < g_ranges[i].hi) return g_ranges[i].site;
    return Other;
}

// The first caller outside the runtime, above the frame that returns to ret.
struct Walk {
    std::uintptr_t ret;
    bool seen = false;
    int site = Other;
};
_Unwind_Reason_Code walkFrame(_Unwind_Context* ctx, void* arg) {
    auto& w = *static_cast<Walk*>(arg);
    const std::uintptr_t ip = _Unwind_GetIP(ctx);
    if (!w.seen) {
        w.seen = ip == w.ret;
        return _URC_NO_REASON;
    }
    const int s = siteOf(ip - 1);
    if (s == kRuntime) return _URC_NO_REASON;
    w.site = s;
    return _URC_END_OF_STACK;
}

// Set while this thread is inside a hook: an allocation the unwinder makes
// for itself is passed through unrecorded instead of recursing.
thread_local int t_inHook = 0;

int siteOfCaller(void* ret) {
    const std::uintptr_t r = reinterpret_cast<std::uintptr_t>(ret);
    const int s = siteOf(r - 1);
    if (s != kRuntime) return s;
    Walk w{r};
    _Unwind_Backtrace(walkFrame, &w);
    return w.site;
}

// ---- the table of live blocks --------------------------------------------------

// Open addressing with linear probing, deletion by backward shift; a slot
// with ptr 0 is empty. 2^21 slots (32 MB, untouched until used): 10,000
// sessions leave well under a million blocks.
struct Slot {
    std::uintptr_t ptr;
    std::uint32_t asked;
    std::uint32_t site;
};
constexpr int kBits = 21;
constexpr std::size_t kSlots = std::size_t(1) << kBits;
constexpr std::size_t kMaxUsed = kSlots / 4 * 3;
Slot g_table[kSlots];
std::size_t g_used = 0;
bool g_dirty = false;
Totals g_totals;

std::atomic<bool> g_open{false};
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;

struct Guard {
    Guard() {
        for (int n = 0; g_lock.test_and_set(std::memory_order_acquire); ++n) {
            if (n < 64) __builtin_ia32_pause();
            else sched_yield();
        }
    }
    ~Guard() { g_lock.clear(std::memory_order_release); }
};

std::size_t home(std::uintptr_t p) {
    return std::size_t((std::uint64_t(p >> 4) * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
}

std::uint64_t chunkOf(void* p) {
    // glibc's chunk: the usable bytes and its 8-byte size header.
    return malloc_usable_size(p) + 8;
}

void insert(void* p, std::size_t asked, int site) {
    if (g_used >= kMaxUsed) {
        g_totals.overflow = true;
        return;
    }
    std::size_t i = home(reinterpret_cast<std::uintptr_t>(p));
    while (g_table[i].ptr) i = (i + 1) & (kSlots - 1);
    g_table[i] = Slot{reinterpret_cast<std::uintptr_t>(p), std::uint32_t(asked > 0xFFFFFFFFu ? 0xFFFFFFFFu : asked),
                      std::uint32_t(site)};
    ++g_used;
    g_dirty = true;
    g_totals.blocks[site] += 1;
    g_totals.asked[site] += asked;
    g_totals.chunk[site] += chunkOf(p);
}

// Takes p out of the table; false when it was not there.
bool erase(void* p, std::uint64_t chunk) {
    const std::uintptr_t key = reinterpret_cast<std::uintptr_t>(p);
    std::size_t i = home(key);
    while (g_table[i].ptr != key) {
        if (!g_table[i].ptr) return false;
        i = (i + 1) & (kSlots - 1);
    }
    const Slot s = g_table[i];
    g_totals.blocks[s.site] -= 1;
    g_totals.asked[s.site] -= s.asked;
    g_totals.chunk[s.site] -= chunk;
    --g_used;
    // Backward shift: move up every later slot of the run whose home lies
    // at or before the hole, so no probe meets a false empty slot.
    std::size_t hole = i;
    for (std::size_t j = (i + 1) & (kSlots - 1); g_table[j].ptr; j = (j + 1) & (kSlots - 1)) {
        const std::size_t h = home(g_table[j].ptr);
        const bool movable = hole <= j ? (h <= hole || h > j) : (h <= hole && h > j);
        if (movable) {
            g_table[hole] = g_table[j];
            hole = j;
        }
    }
    g_table[hole] = Slot{};
    return true;
}

void recordAlloc(void* p, std::size_t asked, void* ret) {
    if (!p || !g_open.load(std::memory_order_relaxed) || t_inHook) return;
    ++t_inHook;
    const int site = siteOfCaller(ret);
    {
        Guard g;
        insert(p, asked, site);
    }
    --t_inHook;
}

void recordFree(void* p) {
    if (!p || !g_open.load(std::memory_order_relaxed) || t_inHook) return;
    const std::uint64_t chunk = chunkOf(p);
    Guard g;
    if (!erase(p, chunk)) {
        g_totals.oldFreed += chunk;
        g_totals.oldFreedBlocks += 1;
    }
}

void* newBlock(std::size_t n, void* ret) {
    for (;;) {
        if (void* p = __libc_malloc(n ? n : 1)) {
            recordAlloc(p, n, ret);
            return p;
        }
        std::new_handler h = std::get_new_handler();
        if (!h) throw std::bad_alloc();
        h();
    }
}

void* newAligned(std::size_t n, std::align_val_t al, void* ret) {
    for (;;) {
        if (void* p = __libc_memalign(static_cast<std::size_t>(al), n ? n : 1)) {
            recordAlloc(p, n, ret);
            return p;
        }
        std::new_handler h = std::get_new_handler();
        if (!h) throw std::bad_alloc();
        h();
    }
}

void* nothrowBlock(std::size_t n, void* ret) noexcept {
    try {
        return newBlock(n, ret);
    } catch (...) {
        return nullptr;
    }
}

void* nothrowAligned(std::size_t n, std::align_val_t al, void* ret) noexcept {
    try {
        return newAligned(n, al, ret);
    } catch (...) {
        return nullptr;
    }
}

void* alignedBlock(std::size_t al, std::size_t n, void* ret) {
    void* p = __libc_memalign(al, n);
    recordAlloc(p, n, ret);
    return p;
}

void release(void* p) noexcept {
    recordFree(p);
    __libc_free(p);
}

void* resize(void* old, std::size_t n, void* ret) {
    if (!old) {
        void* p = __libc_malloc(n);
        recordAlloc(p, n, ret);
        return p;
    }
    if (n == 0) {
        release(old);
        return nullptr;
    }
    // The old block is forgotten before glibc may hand its address to
    // another thread; if the resize fails, it is recorded again.
    recordFree(old);
    void* p = __libc_realloc(old, n);
    recordAlloc(p ? p : old, p ? n : malloc_usable_size(old), ret);
    return p;
}

}  // namespace

bool active() {
    using Fn = void* (*)(std::size_t);
    return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "malloc")) == static_cast<Fn>(&::malloc);
}

void open() {
    g_open.store(false);
    Guard g;
    if (g_dirty) std::memset(g_table, 0, sizeof g_table);
    g_used = 0;
    g_dirty = false;
    g_totals = Totals{};
    g_nranges = 0;
    bool first = true;
    dl_iterate_phdr(addRanges, &first);
    g_open.store(true);
}

Totals close() {
    g_open.store(false);
    Guard g;
    return g_totals;
}

std::vector<std::pair<std::size_t, std::size_t>> sizes(int site) {
    // Allocating here is safe: the window is closed, so the hooks take no lock.
    std::map<std::size_t, std::size_t> bySize;
    {
        Guard g;
        for (const Slot& s : g_table)
            if (s.ptr && int(s.site) == site) ++bySize[s.asked];
    }
    std::vector<std::pair<std::size_t, std::size_t>> out(bySize.begin(), bySize.end());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.first * a.second > b.first * b.second;
    });
    return out;
}

}  // namespace kb::heap

// ---- the replaced functions ------------------------------------------------------

#define KB_CALLER __builtin_return_address(0)

void* operator new(std::size_t n) { return kb::heap::newBlock(n, KB_CALLER); }
void* operator new[](std::size_t n) { return kb::heap::newBlock(n, KB_CALLER); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return kb::heap::nothrowBlock(n, KB_CALLER); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return kb::heap::nothrowBlock(n, KB_CALLER); }
void* operator new(std::size_t n, std::align_val_t al) { return kb::heap::newAligned(n, al, KB_CALLER); }
void* operator new[](std::size_t n, std::align_val_t al) { return kb::heap::newAligned(n, al, KB_CALLER); }
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
    return kb::heap::nothrowAligned(n, al, KB_CALLER);
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
    return kb::heap::nothrowAligned(n, al, KB_CALLER);
}

void operator delete(void* p) noexcept { kb::heap::release(p); }
void operator delete[](void* p) noexcept { kb::heap::release(p); }
void operator delete(void* p, std::size_t) noexcept { kb::heap::release(p); }
void operator delete[](void* p, std::size_t) noexcept { kb::heap::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { kb::heap::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { kb::heap::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { kb::heap::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { kb::heap::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { kb::heap::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { kb::heap::release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { kb::heap::release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { kb::heap::release(p); }

extern "C" {

void* malloc(std::size_t n) {
    void* p = __libc_malloc(n);
    kb::heap::recordAlloc(p, n, KB_CALLER);
    return p;
}

void* calloc(std::size_t n, std::size_t size) {
    void* p = __libc_calloc(n, size);
    kb::heap::recordAlloc(p, n * size, KB_CALLER);
    return p;
}

void* realloc(void* old, std::size_t n) { return kb::heap::resize(old, n, KB_CALLER); }

void* reallocarray(void* old, std::size_t n, std::size_t size) {
    std::size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return kb::heap::resize(old, bytes, KB_CALLER);
}

void free(void* p) { kb::heap::release(p); }

void* memalign(std::size_t al, std::size_t n) { return kb::heap::alignedBlock(al, n, KB_CALLER); }
void* aligned_alloc(std::size_t al, std::size_t n) { return kb::heap::alignedBlock(al, n, KB_CALLER); }
void* valloc(std::size_t n) { return kb::heap::alignedBlock(4096, n, KB_CALLER); }
void* pvalloc(std::size_t n) { return kb::heap::alignedBlock(4096, (n + 4095) & ~std::size_t(4095), KB_CALLER); }
int posix_memalign(void** out, std::size_t al, std::size_t n) {
    if (al < sizeof(void*) || (al & (al - 1))) return EINVAL;
    void* p = kb::heap::alignedBlock(al, n, KB_CALLER);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"
