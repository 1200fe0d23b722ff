// The state machines: each has a pipe and a thread that reads it, started
// with the machine's first session and ended with its last; whoever runs a
// machine's frames holds its token.
#include "rui/state_machines.h"

#include <atomic>
#include <deque>
#include <new>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <korvan/luarec.h>
#include <platform/os.h>

#include "lock/library_lock.h"
#include "rui/machines.h"
#include "scb/scb.h"
#include "session/pass.h"
#include "session/sessions.h"
#include "trace/trace.h"
#include "types.h"

// Made at load (or by the first SLI_OPEN, when the library's entry routine
// never ran), never destroyed: threads may be ending at unload.
Machine* machines = nullptr;

bool makeMachines() {
    if (machines != nullptr) return true;
    auto* made = new (std::nothrow) Machine[kMaxMachines];
    if (made == nullptr) return false;
    for (int i = 0; i < kMaxMachines; ++i) {
        made[i].token = os::critCreate();
        if (made[i].token == nullptr) return false;  // kept: a later call tries again with a new set
    }
    machines = made;
    return true;
}

// LUMECFG.INI [SLI] STATE_MACHINES (or KORVAN_STATE_MACHINES): how many
// state machines sessions are spread over (1 .. kMaxMachines, default 1).
int machineCount = 1;
// LUMECFG.INI [SLI] IDLE_PATH (or KORVAN_IDLE_PATH): 1 (default) runs a
// completion that finds its machine idle on the thread that brought it.
bool idlePath = true;

thread_local bool threadEnding = false;

void takeToken(Machine& m) {
    os::critEnter(m.token);
    m.runner.store(os::currentThreadId());
}
// Nothing when this thread does not hold it (any more).
void giveToken(Machine& m) {
    if (m.runner.load() != os::currentThreadId()) return;
    m.runner.store(0);
    os::critLeave(m.token);
}

// State-machine threads that have not yet finished, and threads running a
// pass they brought: at unload, objects such a thread may still touch are
// left alone while one is on its way out.
std::atomic<int> smThreads{0};

void noteThreadEnding() { threadEnding = true; }

// LUMECFG.INI [SLI] STATE_MACHINE_SPIN_US: how long the state-machine
// thread looks for the next frame before it blocks on the pipe (0, the
// default, blocks at once; at most 1000). A spin saves the wake-up of a
// frame that comes soon, for processor time spent looking (see
// docs/performance.md).
unsigned smSpinUs = 0;

int ipcMachineCount() { return machineCount; }

#if !defined(_WIN32)
// The handler of a forked child is registered here, with the machines it
// resets: a file of a static library that nothing calls into is not linked.
static const int forkHook = pthread_atfork(nullptr, nullptr, forgetParentInChild);
#endif

// Closed by its own thread (the machine's last session ended on it): the
// thread serves no pipe from now on, so what it queues from here (a
// routine of that end opening a session again, whose RUI_INIT completes
// inside RUI_CALL) goes into the next pipe, to the next thread, which may
// need the token at once. What it had queued so far belongs to sessions
// that have all ended. Library lock held.
static void closeMachine(Machine& m) {
    SLI_TRACE(TRC_RESOURCE, "ipc4", "Closing event pipe %d", indexOf(m));
    if (m.runner.load() == os::currentThreadId()) {
        m.frames.clear();
        m.wake = false;
        giveToken(m);
    }
    os::Pipe* p = m.pipe.exchange(nullptr);
    if (p != nullptr) closeTakenPipe(m, p);
    noticesAllRead(m);
    forgetLost(m);
}

// Ends the thread of a machine whose pipe it may still be reading: the
// thread closes the pipe itself once it reads the stop frame; only if that
// cannot be written is the write end closed under it, ending its read.
// Library lock held.
static void stopMachine(Machine& m) {
    os::Pipe* p = m.pipe.exchange(nullptr);
    if (p != nullptr && writeFrame(m, p, kStopFrame) != 0) os::pipeCloseWrite(p);
    noticesAllRead(m);
    forgetLost(m);
}

u32 ipcJoin(SCB* scb) {
    if (!makeMachines()) return os::kErrNoMemory;
    // The machine with the fewest sessions; the lowest of those.
    int best = 0;
    for (int i = 1; i < machineCount; ++i)
        if (machines[i].sessions < machines[best].sessions) best = i;
    Machine& m = machines[best];
    scb->machine = static_cast<std::uint8_t>(best);
    if (m.sessions == 0) {
        if (const u32 err = openPipe(m)) return err;
        if (const u32 err = startThread(m)) {
            SLI_TRACE(TRC_ERROR, "StSes", "Failed to create the state machine thread, rc = %X", err);
            SLI_LOG(SLI_MSG_SYSTEM, "%d %X", SLI_SYS_THREAD_CREATE, err);
            closeMachine(m);
            return err;
        }
    }
    ++m.sessions;
    SLI_TRACE(TRC_RESOURCE, "StSes", "Session on state machine %d (%d there)", best, m.sessions);
    return 0;
}

void ipcUnjoin(SCB* scb) {
    Machine& m = machineOf(scb);
    // Its thread is running on the pipe; the stop frame ends it.
    if (--m.sessions == 0) stopMachine(m);
}

int ipcLeave(SCB* scb) {
    Machine& m = machineOf(scb);
    return --m.sessions == 0 ? indexOf(m) : -1;
}

void ipcEndMachine(int index) {
    Machine& m = machines[index];
    if (m.thread.load() == os::currentThreadId()) {
        closeMachine(m);
        noteThreadEnding();  // the thread returns once the current pass is over
    } else {
        // Not its thread (ends are its thread's work, so this is only a
        // safeguard): closing the pipe under a blocked read would not end it.
        stopMachine(m);
    }
}

// A frame is run only when its record belongs to an open session of m;
// one of an ended session is dropped unread. With mayEnd false, false is
// returned (nothing done) when its session is ending.
bool runFrame(Machine& m, void* frame, bool mayEnd) {
    SliEnterCritSec();
    const SCB* scb = scbOwningRui(frame);
    const bool open = scb != nullptr && &machineOf(scb) == &m;
    SliExitCritSec();
    if (!open) {
        SLI_TRACE(TRC_FLOW, "THRED", "Completion %p of an ended session dropped", frame);
        return true;
    }
    auto* vcb = static_cast<LUA_VERB_RECORD*>(frame);
    if (mayEnd) {
        state_machine(vcb);
        return true;
    }
    return state_machine_unless_ending(vcb);
}

static bool handleFrame(Machine& m, void* frame, bool mayEnd = true) {
    if (reinterpret_cast<std::uintptr_t>(frame) & kRetireTag) {
        retireNotice(frame);
    } else if (frame != nullptr) {
        return runFrame(m, frame, mayEnd);
    }
    return true;
}

static void drainLost(Machine& m) {
    while (m.lostCount.load() > 0) {
        SliEnterCritSec();
        void* frame = m.lostFrames != nullptr ? ListDelete(m.lostFrames, 0) : nullptr;
        if (frame != nullptr) m.lostCount.fetch_sub(1);
        SliExitCritSec();
        if (frame == nullptr) return;
        runFrame(m, frame, true);
        if (threadEnding) return;
    }
}

// The token holder's queued frames whose turn has come (all of them when
// the pipe is empty). A thread that brought a completion stops at one
// whose session is ending, and leaves it, and what follows, to the thread.
void runQueued(Machine& m, bool mayEnd) {
    while (!m.frames.empty() && (m.framesRead >= m.frames.front().after || m.framesInPipe.load() <= 0)) {
        const SelfFrame f = m.frames.front();
        m.frames.pop_front();
        if (!handleFrame(m, f.frame, mayEnd)) {
            m.frames.push_front(f);
            return;
        }
        if (threadEnding) return;
    }
}

static void serve(Machine& m, os::Pipe* pipe);

struct ThreadStart {
    Machine* m;
    os::Pipe* pipe;
};

void state_machine_thread(void* arg) {
    const ThreadStart start = *static_cast<ThreadStart*>(arg);
    delete static_cast<ThreadStart*>(arg);
    serve(*start.m, start.pipe);
    smThreads.fetch_sub(1);  // nothing of the library is touched after this
}

static void spinForFrame(const Machine& m) {
    const unsigned us = smSpinUs;
    if (us == 0 || m.framesInPipe.load() > 0) return;
    const std::uint64_t end = os::monotonicUs() + us;
    do {
        for (int i = 0; i < 32; ++i) os::cpuRelax();
        if (m.framesInPipe.load(std::memory_order_relaxed) > 0) return;
    } while (os::monotonicUs() < end);
}

// True when a frame can be read from the pipe (or a read would block with
// nothing due); false when a due frame's time has come first.
static bool waitForFrame(Machine& m, os::Pipe* pipe) {
    const std::uint64_t due = nextDue(m);
    if (due == 0) return true;
    const std::uint64_t now = os::monotonicMs();
    if (due <= now) return false;
    const std::uint64_t left = due - now;
    return os::pipeWaitReadable(pipe, left > 60000 ? 60000u : static_cast<u32>(left)) || nextDue(m) == 0;
}

// The thread holds the machine's token from the moment it has a frame
// until its own queue is empty (or holds only frames behind the pipe's),
// and waits without it.
static void serveFrames(Machine& m, os::Pipe* pipe) {
    for (;;) {
        if (!waitForFrame(m, pipe)) {
            // A due time came first: run what is due.
            takeToken(m);
            while (void* due = takeDueFrame(m, os::monotonicMs())) {
                handleFrame(m, due);
                if (threadEnding) return;
            }
            runQueued(m, true);
            if (threadEnding) return;
            giveToken(m);
            continue;
        }
        spinForFrame(m);
        void* frame = nullptr;
        const u32 err = os::pipeRead(pipe, &frame);
        if (err != 0) {
            if (m.pipe.load() != pipe) {
                // Stopped before it served a session: the pipe is ours to close.
                closeTakenPipe(m, pipe);
                return;
            }
            SLI_TRACE(TRC_ERROR, "THRED", "Event pipe read failed, rc = %X", err);
            SLI_LOG(SLI_MSG_UNEXPECTED, "%x", err);
            takeToken(m);
            drainLost(m);
            if (threadEnding) return;
            giveToken(m);
            os::sleepMs(10);
            continue;
        }
        // The token before the count: a thread that brought a completion
        // takes the machine for idle only when nothing is in the pipe, so a
        // frame read here is never overtaken by a later one of its session.
        takeToken(m);
        m.framesInPipe.fetch_sub(1);
        ++m.framesRead;
        SLI_TRACE(TRC_RESOURCE, "THRED", "Frame %p", frame);
        if (frame == kStopFrame) {
            m.frames.clear();
            giveToken(m);
            closeTakenPipe(m, pipe);
            return;
        }
        handleFrame(m, frame);
        // endSession of the last session closed our pipe and asked us to end.
        if (threadEnding) return;
        drainLost(m);
        if (threadEnding) return;
        runQueued(m, true);
        if (threadEnding) return;
        giveToken(m);
    }
}

static void serve(Machine& m, os::Pipe* pipe) {
    SLI_TRACE(TRC_RESOURCE, "THRED", "State machine thread %d starts", indexOf(m));
    threadEnding = false;
    m.thread.store(os::currentThreadId());
    serveFrames(m, pipe);
    giveToken(m);  // when the end of its last session did not already
    os::u32 me = os::currentThreadId();
    m.thread.compare_exchange_strong(me, 0);
}

u32 startThread(Machine& m) {
    os::Thread* t = nullptr;
    auto* start = new (std::nothrow) ThreadStart{&m, m.pipe.load()};
    if (start == nullptr) return os::kErrNoMemory;
    smThreads.fetch_add(1);
    // The default stack: 4096 bytes is below what POSIX threads accept.
    const u32 err = os::threadCreate(state_machine_thread, start, 0, &t);
    if (err != 0) {
        delete start;
        smThreads.fetch_sub(1);
        return err;
    }
    os::threadDetach(t);
    return 0;
}
