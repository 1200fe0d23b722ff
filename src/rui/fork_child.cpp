// What a forked child does with the parent's state machines and sessions.
#include <atomic>
#include <deque>
#include <new>

#include <platform/os.h>

#include "lock/library_lock.h"
#include "posting/completion.h"
#include "rui/machines.h"
#include "scb/scb.h"
#include "session/sessions.h"

// The child of fork has the parent's memory but only the thread that forked:
// no state-machine thread serves the inherited pipes, whose ends it shares
// with the parent. The child forgets the parent's sessions (their handles
// are refused at once) and starts afresh with its first SLI_OPEN; it closes
// its copies of the pipes so that the parent's pipes are the parent's alone.
#if !defined(_WIN32)
void forgetParentInChild() {
    sliLockRenewInChild();
    forgetRoutinesInChild();
    sliAllocForgetInChild();
    for (int i = 0; machines != nullptr && i < kMaxMachines; ++i) {
        Machine& m = machines[i];
        if (os::Pipe* p = m.pipe.exchange(nullptr)) os::pipeClose(p);
        m.writers.store(0);  // a parent's thread may have been writing
        m.framesInPipe.store(0);
        // A parent's thread may have held the token, or been inside the queue.
        m.token = os::critCreate();
        m.runner.store(0);
        m.thread.store(0);
        m.framesRead = 0;
        new (&m.frames) std::deque<SelfFrame>;  // the parent's is left as it was
        m.wake = false;
        m.sessions = 0;
        m.lostFrames = nullptr;
        m.lostCount.store(0);
        m.dueFrames = nullptr;  // frames of the parent's sessions
        m.dueCount.store(0);
    }
    smThreads.store(0);
    deadScbs = nullptr;
    for (SCB*& spare : spareDead) spare = nullptr;
}
#endif
