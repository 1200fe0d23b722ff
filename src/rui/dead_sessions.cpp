// Ended sessions whose memory is kept until nothing can reach their RUI
// records (their retirement notice read, none with the RUI service), and
// the frames of a session that no pipe write could deliver.
#include "rui/dead_sessions.h"

#include <cstdint>

#include <util/list.h>
#include <util/mem.h>

#include "lock/library_lock.h"
#include "rui/due_frames.h"
#include "rui/machines.h"
#include "scb/scb.h"
#include "session/lu_norm_buffer.h"
#include "session/record_pool.h"
#include "session/sessions.h"
#include "trace/trace.h"
#include "types.h"

// SCBs out of openSessions whose memory is not yet freed. Library lock.
List* deadScbs = nullptr;
// Dead SCBs that deadScbs had no room for (an allocation failed): tracked
// here, where tracking needs no allocation, so that they are freed too.
SCB* spareDead[kSpareDead] = {};

// memoryFlags of a dead SCB.
static constexpr std::uint8_t kReleased = 0x01;    // resources gone, nobody holds it
static constexpr std::uint8_t kNoticeRead = 0x02;  // no frame of it left in the pipe
static constexpr std::uint8_t kUntracked = 0x04;   // not on deadScbs: kept for good

// Frees a dead SCB once nothing can reach it. Library lock held.
void maybeFree(SCB* scb) {
    const std::uint8_t ready = kReleased | kNoticeRead;
    if ((scb->memoryFlags & ready) != ready || scb->ruiAtService != 0 || (scb->memoryFlags & kUntracked)) return;
    if (deadScbs != nullptr) {
        for (std::int32_t i = 0; i < deadScbs->itemCount; ++i) {
            if (ListRead(deadScbs, i) == scb) {
                ListDelete(deadScbs, i);
                break;
            }
        }
    }
    for (SCB*& spare : spareDead)
        if (spare == scb) spare = nullptr;
    deallocateLuNormBuffer(scb);  // the service may have read into it until now
    freeRuiPool(scb);
    MemFree(scb);
}

SCB* deadOwning(const void* p) {
    for (SCB* spare : spareDead)
        if (spare != nullptr && scbOwnsRuiVcb(spare, p)) return spare;
    if (deadScbs == nullptr) return nullptr;
    for (std::int32_t i = 0; i < deadScbs->itemCount; ++i) {
        auto* scb = static_cast<SCB*>(ListRead(deadScbs, i));
        if (scbOwnsRuiVcb(scb, p)) return scb;
    }
    return nullptr;
}

// m's pipe is gone: no frame of any of its dead SCBs can still be read.
// Library lock held.
void noticesAllRead(const Machine& m) {
    for (SCB* spare : spareDead) {
        if (spare == nullptr || &machineOf(spare) != &m) continue;
        spare->memoryFlags |= kNoticeRead;
        maybeFree(spare);
    }
    if (deadScbs == nullptr) return;
    for (std::int32_t i = deadScbs->itemCount - 1; i >= 0; --i) {
        auto* scb = static_cast<SCB*>(ListRead(deadScbs, i));
        if (&machineOf(scb) != &m) continue;
        scb->memoryFlags |= kNoticeRead;
        maybeFree(scb);
    }
    if (deadScbs->itemCount == 0) {
        ListFree(deadScbs);
        deadScbs = nullptr;
    }
}

void forgetLost(Machine& m) {
    if (m.lostFrames != nullptr) ListFree(m.lostFrames);
    m.lostFrames = nullptr;
    m.lostCount.store(0);
}

void ipcNoteDead(SCB* scb) {
    if (deadScbs == nullptr) deadScbs = ListCreate();
    if (deadScbs == nullptr || !ListAppend(deadScbs, scb)) {
        for (SCB*& spare : spareDead) {
            if (spare == nullptr) {
                spare = scb;
                return;
            }
        }
        // Cannot track it: keeping the memory for good is safe, freeing is not.
        SLI_TRACE(TRC_ERROR, "ipc5", "SCB %p kept: no room to track it", static_cast<void*>(scb));
        scb->memoryFlags |= kUntracked;
    }
}

void ipcRetireSCB(SCB* scb) {
    scb->memoryFlags |= kReleased;
    Machine& m = machineOf(scb);
    os::Pipe* p = m.pipe.load();
    if (p == nullptr) {
        scb->memoryFlags |= kNoticeRead;
    } else {
        auto notice = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(scb) | kRetireTag);
        if (!queueForSelf(m, notice) && writeFrame(m, p, notice) != 0)
            SLI_TRACE(TRC_ERROR, "ipc5", "SCB %p kept until the pipe closes", static_cast<void*>(scb));
    }
    maybeFree(scb);
}

int ipcDeadSessions() {
    SliEnterCritSec();
    int n = deadScbs != nullptr ? deadScbs->itemCount : 0;
    for (SCB* spare : spareDead) n += spare != nullptr;
    SliExitCritSec();
    return n;
}

void ruiToService(SCB* scb, const RuiVcb* r) {
    SliEnterCritSec();
    scb->ruiAtService |= 1u << ruiIndex(scb, r);
    SliExitCritSec();
}

void ruiFromService(SCB* scb, const RuiVcb* r) {
    SliEnterCritSec();
    scb->ruiAtService &= ~(1u << ruiIndex(scb, r));
    SliExitCritSec();
}

void ipcDropLost(SCB* scb) {
    // Its frames still waiting for their time go too: nothing of its
    // memory may be run later.
    ipcTakeDue(scb, nullptr, 0);
    Machine& m = machineOf(scb);
    if (m.lostFrames == nullptr) return;
    for (std::int32_t i = m.lostFrames->itemCount - 1; i >= 0; --i) {
        if (scbOwnsRuiVcb(scb, ListRead(m.lostFrames, i))) {
            ListDelete(m.lostFrames, i);
            m.lostCount.fetch_sub(1);
        }
    }
}

void retireNotice(void* frame) {
    void* p = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(frame) & ~kRetireTag);
    SliEnterCritSec();
    if (deadScbs != nullptr) {
        for (std::int32_t i = 0; i < deadScbs->itemCount; ++i) {
            auto* scb = static_cast<SCB*>(ListRead(deadScbs, i));
            if (scb == p) {
                scb->memoryFlags |= kNoticeRead;
                maybeFree(scb);
                break;
            }
        }
    }
    for (SCB* spare : spareDead) {
        if (spare == p) {
            spare->memoryFlags |= kNoticeRead;
            maybeFree(spare);
            break;
        }
    }
    SliExitCritSec();
}
