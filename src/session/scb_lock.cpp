// The SCB lock: one thread at a time holds a session's SCB.
#include "session/scb_lock.h"

#include <cstdint>

#include <platform/os.h>

#include "lock/library_lock.h"
#include "scb/scb.h"
#include "session/record_pool.h"
#include "session/session_parts.h"
#include "session/sessions.h"
#include "trace/trace.h"

// Takes the hold of scb for the calling thread. Entered with the library
// lock held once by the caller; leaves it. Null when the SCB was ended
// while this thread waited.
//
// useCount counts the holder and the threads waiting behind it, under the
// library lock. A thread that finds it 0 is the holder at once and makes no
// kernel call. One that finds it above 0 has counted itself as a waiter
// before it lets go of the library lock, so the release that leaves the
// count above 0 (releaseSCB) sets the auto-reset event for it even if it
// has not reached its wait yet: the event stays set until one waiter takes
// it, and exactly that one becomes the holder. While no thread waits the
// event is never set, so a count of 0 always finds it clear.
// A wait that fails is tried again: going on without the lock would let
// two threads hold the SCB.
static void waitLock(SCB* scb) {
    while (os::eventWait(scb->lockEvent) != os::Wait::Signalled) os::sleepMs(1);
}

SCB* holdSCB(SCB* scb, bool* ownPass) {
    if (heldHere(scb)) {
        // Waiting would be waiting for this very thread.
        SliExitCritSec();
        SLI_TRACE(TRC_ERROR, "LoSCB", "SCB %p held by a pass of this thread", static_cast<void*>(scb));
        if (ownPass != nullptr) *ownPass = true;
        return nullptr;
    }
    const std::uint16_t old = scb->useCount++;
    if (old == 0) {
        SliExitCritSec();
        return scb;
    }
    SliExitCritSec();
    waitLock(scb);
    SliEnterCritSec();
    const bool killed = scb->killSession != 0;
    SliExitCritSec();
    if (killed) {
        SLI_TRACE(TRC_FLOW, "LoSCB", "kill session set, freeing SCB");
        freeSCB(scb);
        return nullptr;
    }
    return scb;
}

void releaseSCB(SCB* scb) {
    if (scb == nullptr) return;
    SliEnterCritSec();
    dropIdlePool(scb);
    // Handed on only to a thread that counted itself as waiting; with none
    // the event stays clear and the next holder takes the SCB without it.
    if (--scb->useCount == 0) {
        SliExitCritSec();
        return;
    }
    // A lock left unsignalled would stop the session for good: try again.
    for (int attempt = 0; attempt < 5 && !os::eventSet(scb->lockEvent); ++attempt) {
        const u32 err = os::lastError();
        SLI_TRACE(TRC_ERROR, "RLSCB", "SetEvent failed, rc = %X", err);
        SLI_LOG(SLI_MSG_SYSTEM, "%d %X", SLI_SYS_EVENT_SET, err);
    }
    SliExitCritSec();
}

// A pass nests only inside an exit routine's verb on another session; past
// this depth the SCBs are not noted (and such a verb is not caught).
static constexpr int kHeldHereMax = 8;
static thread_local SCB* t_heldHere[kHeldHereMax];
static thread_local int t_heldHereCount = 0;

void noteHeldHere(SCB* scb) {
    if (t_heldHereCount < kHeldHereMax) t_heldHere[t_heldHereCount] = scb;
    ++t_heldHereCount;
}

void forgetHeldHere() { --t_heldHereCount; }

bool heldHere(const SCB* scb) {
    const int n = t_heldHereCount < kHeldHereMax ? t_heldHereCount : kHeldHereMax;
    for (int i = 0; i < n; ++i)
        if (t_heldHere[i] == scb) return true;
    return false;
}

int heldHereCount() { return t_heldHereCount; }
