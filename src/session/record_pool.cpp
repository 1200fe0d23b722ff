// The RUI record pool of a session: allocated with the SCB, dropped while
// idle, its records handed out and back; and the index of the open SCBs by
// their pool's address.
#include "session/record_pool.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <util/mem.h>

#include "lock/library_lock.h"
#include "scb/scb.h"
#include "session/session_parts.h"
#include "trace/trace.h"

// The open SCBs that have a pool, sorted by the pool's address, so that a
// completed pool record finds its SCB as a read or term record does.
// Library lock, as scb->pool itself.
SCB* scbByPool[kMaxSessions];
unsigned scbByPoolCount = 0;

unsigned poolsAtOrBelow(const void* p) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    SCB** end = scbByPool + scbByPoolCount;
    return static_cast<unsigned>(std::upper_bound(scbByPool, end, a, [](std::uintptr_t x, const SCB* s) {
                                     return x < reinterpret_cast<std::uintptr_t>(s->pool);
                                 }) - scbByPool);
}

static void indexPool(SCB* scb) {
    if (scbByPoolCount >= kMaxSessions) return;
    const unsigned at = poolsAtOrBelow(scb->pool);
    std::memmove(&scbByPool[at + 1], &scbByPool[at], (scbByPoolCount - at) * sizeof(SCB*));
    scbByPool[at] = scb;
    ++scbByPoolCount;
}

void unindexPool(SCB* scb) {
    if (scb->pool == nullptr) return;
    const unsigned after = poolsAtOrBelow(scb->pool);
    if (after == 0 || scbByPool[after - 1] != scb) return;
    std::memmove(&scbByPool[after - 1], &scbByPool[after], (scbByPoolCount - after) * sizeof(SCB*));
    --scbByPoolCount;
}

// Allocates the pool of an SCB that has none, every record free. The
// holder's thread; the pointer changes under the library lock, since
// completions on other threads look records up by it.
bool ensurePool(SCB* scb) {
    if (scb->pool != nullptr) return true;
    static_assert(sizeof(RuiPool) < 0xFFFF, "a pool is one block");
    auto* pool = static_cast<RuiPool*>(MemAlloc(static_cast<std::uint16_t>(sizeof(RuiPool))));
    if (pool == nullptr) {
        SLI_TRACE(TRC_ERROR, "ALRUI", "Failed to allocate the RUI record pool");
        return false;
    }
    for (int i = 0; i < kRuiPoolSize; ++i) scb->freeRui[i] = static_cast<std::uint8_t>(i);
    scb->freeRuiFirst = 0;
    scb->freeRuiCount = kRuiPoolSize;
    SliEnterCritSec();
    scb->pool = pool;
    if (!scb->killSession) indexPool(scb);
    SliExitCritSec();
    return true;
}

void freeRuiPool(SCB* scb) {
    if (scb->pool == nullptr) return;
    SliEnterCritSec();
    unindexPool(scb);
    MemFree(scb->pool);
    scb->pool = nullptr;
    scb->freeRuiCount = 0;
    SliExitCritSec();
}

unsigned char* bindImage(SCB* scb) { return ensurePool(scb) ? scb->pool->bindImage : nullptr; }

// The pool goes once every record is back in it and none is with the
// service: no completion, held write or timer can then name one. A session
// that has ended keeps it until its memory goes.
void dropIdlePool(SCB* scb) {
    if (scb->pool == nullptr || scb->killSession || scb->freeRuiCount != kRuiPoolSize ||
        (scb->ruiAtService & kRuiPoolBits) != 0)
        return;
    freeRuiPool(scb);
}

RuiVcb* allocateRUI(SCB* scb) {
    if (scb->freeRuiCount == 0 && (scb->pool != nullptr || !ensurePool(scb))) {
        SLI_TRACE(TRC_ERROR, "ALRUI", "FAILLED TO ALLOCATE AN RUI VCB");
        return nullptr;
    }
    RuiVcb* r = &scb->pool->records[scb->freeRui[scb->freeRuiFirst]];
    scb->freeRuiFirst = static_cast<std::uint8_t>((scb->freeRuiFirst + 1) % kRuiPoolSize);
    --scb->freeRuiCount;
    std::memset(static_cast<void*>(r), 0, sizeof *r);
    return r;
}

void freeRUI(RuiVcb* vcb, SCB* scb) {
    // Only pool records go back; the read and term records are not the pool's.
    if (scb->pool == nullptr) return;
    const int n = ruiInRun(&scb->pool->records[0], kRuiPoolSize, vcb);
    if (n < 0) return;
    for (int i = 0; i < scb->freeRuiCount; ++i)
        if (scb->freeRui[(scb->freeRuiFirst + i) % kRuiPoolSize] == n) return;  // already free
    scb->freeRui[(scb->freeRuiFirst + scb->freeRuiCount) % kRuiPoolSize] = static_cast<std::uint8_t>(n);
    ++scb->freeRuiCount;
}
