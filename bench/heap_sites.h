// Live heap bytes by the module that allocated them, for the scale case.
//
// heap_sites.cpp replaces the global operator new and delete and interposes
// malloc, calloc, realloc, free and the aligned allocators in the benchmark
// executable; a definition in the executable takes precedence for every
// shared library of the process, so korvan's and dravik's allocations come
// through it too. Between open() and close() each allocation is recorded
// (address, size, site) in a fixed table that itself allocates nothing,
// and a free of a recorded block takes it out again, so close() gives what
// is still live of what the window allocated, by site.
//
// The site is the module of the allocation's caller: the return address of
// the replaced function (an inlined std::allocator call in libdravik.so
// returns into libdravik.so). When that address is in the C or C++ runtime
// (std::string's members, strdup, pthread_create), the stack is walked up
// to the first frame outside the runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kb::heap {

enum Site : int { Korvan = 0, Dravik, Bench, Other, kSites };

inline const char* siteName(int s) {
    static const char* const names[kSites] = {"korvan", "dravik", "bench", "other"};
    return s >= 0 && s < kSites ? names[s] : "?";
}

struct Totals {
    // Live at close, by site: blocks, bytes asked for, and heap bytes (the
    // chunks the allocator gave, its 8-byte header included: what mallinfo2
    // counts in uordblks).
    std::uint64_t blocks[kSites] = {}, asked[kSites] = {}, chunk[kSites] = {};
    // Blocks from before the window freed inside it (their chunks): the
    // heap shrank by these while the table saw nothing of them.
    std::uint64_t oldFreed = 0, oldFreedBlocks = 0;
    // The table ran full: the figures are incomplete.
    bool overflow = false;
};

// True when this executable's allocator replacement is in use (it is, unless
// a sanitizer or a preloaded allocator took precedence).
bool active();
// Starts a window: forgets the last one and records from now on.
void open();
// Ends the window and returns what it allocated that is still live.
Totals close();

// The blocks of site still live at the last close, by size asked for:
// (size, count), largest total first. Valid until the next open().
std::vector<std::pair<std::size_t, std::size_t>> sizes(int site);

}  // namespace kb::heap
