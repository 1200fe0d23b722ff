// The completion routine of every RUI verb, and the idle path: a completion
// that finds its machine idle runs on the thread that brought it.
#include "rui/idle_path.h"

#include <atomic>

#include <korvan/luarec.h>
#include <platform/os.h>

#include "lock/library_lock.h"
#include "rui/machines.h"
#include "rui/provider.h"
#include "scb/scb.h"
#include "session/sessions.h"
#include "trace/trace.h"
#include "types.h"

// Whether this thread holds a machine's token (it then runs that
// machine's pass, or a routine one calls). No thread_local: the threads
// are the RUI service's too, and the library may be loaded at run time.
static bool holdsAToken(os::u32 me) {
    for (int i = 0; i < machineCount; ++i)
        if (machines[i].runner.load() == me) return true;
    return false;
}

// A completion that finds its machine idle (nothing in its pipe, queued or
// lost, nobody holding its token) runs here, on the thread that brought it,
// instead of waking the machine's thread. Not inside RUI_CALL (where an
// application's pass may hold the very session), not on a thread that
// holds a token (its pass or routine is under way), not on a state-machine
// thread. False: not run (the caller writes it into the pipe).
static bool runHere(Machine& m, void* frame) {
    if (!idlePath) return false;
    const os::u32 me = os::currentThreadId();
    if (m.thread.load() == me || holdsAToken(me) || insideRuiCall()) return false;
    if (m.pipe.load() == nullptr || m.framesInPipe.load() > 0 || m.lostCount.load() > 0) return false;
    if (!os::critTryEnter(m.token)) return false;
    // Counted first: at unload, the lock stays while this thread is inside.
    smThreads.fetch_add(1);
    os::Pipe* p = m.pipe.load();
    if (p == nullptr || m.framesInPipe.load() > 0 || m.lostCount.load() > 0 || !m.frames.empty()) {
        os::critLeave(m.token);
        smThreads.fetch_sub(1);
        return false;
    }
    m.runner.store(me);
    SLI_TRACE(TRC_RESOURCE, "CALBK", "Completion %p handled on its own thread", frame);
    if (runFrame(m, frame, false)) {
        runQueued(m, false);
    } else {
        // Its session is ending: the machine's thread takes it, first.
        try {
            m.frames.push_front({frame, m.framesRead});
        } catch (...) {
            m.runner.store(0);
            os::critLeave(m.token);
            inputTo(m, frame);
            smThreads.fetch_sub(1);
            return true;
        }
    }
    // Frames left for the thread, or a due time it has not seen: an empty
    // frame wakes it, written while this thread still holds the token, so
    // that the thread cannot end the machine's last session and close the
    // pipe first. Only into an empty pipe, so the write does not block the
    // token's holder; frames already in the pipe wake the thread anyway.
    if ((!m.frames.empty() || m.wake) && m.framesInPipe.load() <= 0)
        if (os::Pipe* now = m.pipe.load()) writeFrame(m, now, nullptr);
    m.wake = false;
    m.runner.store(0);
    os::critLeave(m.token);
    smThreads.fetch_sub(1);
    return true;
}

extern "C" int LUA_ENTRY sli_callback(LUA_VERB_RECORD* vcb) {
    SLI_TRACE(TRC_RESOURCE, "CALBK", "Completion of %p", static_cast<void*>(vcb));
    SliEnterCritSec();
    Machine* m = nullptr;
    if (SCB* scb = scbOwningRui(vcb)) {
        scb->ruiAtService &= ~(1u << ruiIndex(scb, vcb));
        m = &machineOf(scb);
    } else if (SCB* dead = deadOwning(vcb)) {
        // Its session has ended (an RUI_TERM that failed leaves the service
        // holding records): nobody waits for it, and the memory may go now.
        dead->ruiAtService &= ~(1u << ruiIndex(dead, vcb));
        maybeFree(dead);
    }
    SliExitCritSec();
    if (m == nullptr)
        SLI_TRACE(TRC_FLOW, "CALBK", "Completion %p of an ended session dropped", static_cast<void*>(vcb));
    else if (!runHere(*m, vcb))
        inputTo(*m, vcb);
    return 0;
}
