// The event pipes: a completed RUI verb reaches the state-machine thread of
// its session's machine as a frame holding its record's address, unless it
// finds the machine idle and is run on the thread that brought it. Also the
// library's load-time work.
#include "rui/event_pipe.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <new>
#include <vector>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <korvan/korvan.h>
#include <util/mem.h>

#include "lock/library_lock.h"
#include "posting/completion.h"
#include "rui/provider.h"
#include "scb/scb.h"
#include "session/lu_norm_buffer.h"
#include "session/pass.h"
#include "session/sessions.h"
#include "trace/trace.h"
#include "types.h"

std::uint16_t default_ru_size = 0xFFFF;

// Frames that are to run at a time of their own (the wait before a logon
// is sent again), as if read from the pipe then.
struct DueFrame {
    void* frame;
    std::uint64_t dueMs;
};

// A frame queued by the thread that runs a machine's frames: it waits for
// the frames that were in the pipe when it was queued to be read, the
// order a written frame would have had.
struct SelfFrame {
    void* frame;
    std::uint64_t after;  // framesRead at which its turn comes
};

// One state machine: its pipe, the thread that reads it, and the token
// whoever runs one of its frames holds (its thread, or a thread that
// brought a completion while the machine was idle), so that its passes,
// and the routines they call, run one at a time. Each session belongs to
// one machine for its life (SCB::machine).
struct Machine {
    // Exists while the machine has sessions. Read without the library lock
    // by writers, which only write while a session they belong to keeps it.
    std::atomic<os::Pipe*> pipe{nullptr};
    // Frames written into the current pipe and not yet read. It may run
    // low (a write that failed after the pipe changed), never lastingly high.
    std::atomic<std::int64_t> framesInPipe{0};
    os::CritSec* token = nullptr;
    std::atomic<os::u32> runner{0};  // the thread holding the token, 0 none
    std::atomic<os::u32> thread{0};  // its state-machine thread
    // The token holder's: frames read from the pipe, and its own queued
    // frames. The thread never writes into its own pipe: with the pipe
    // full, that write would block the pipe's only reader for good (closing
    // thousands of sessions at once does it); a thread that brought a
    // completion does not either, since the reader may be waiting for the
    // token it holds.
    std::uint64_t framesRead = 0;
    std::deque<SelfFrame> frames;
    bool wake = false;  // a due time set by a runner that is not its thread
    // Library lock: its open sessions, frames no pipe write could deliver,
    // frames waiting for their time (and how many, for its thread to look
    // at without the lock).
    int sessions = 0;
    List* lostFrames = nullptr;
    std::atomic<int> lostCount{0};
    std::vector<DueFrame>* dueFrames = nullptr;
    std::atomic<int> dueCount{0};
};

static constexpr int kMaxMachines = 16;
// Made at load (or by the first SLI_OPEN, when the library's entry routine
// never ran), never destroyed: threads may be ending at unload.
static Machine* machines = nullptr;

static bool makeMachines() {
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
static int machineCount = 1;
// LUMECFG.INI [SLI] IDLE_PATH (or KORVAN_IDLE_PATH): 1 (default) runs a
// completion that finds its machine idle on the thread that brought it.
static bool idlePath = true;

static Machine& machineOf(const SCB* scb) { return machines[machineCount > 1 ? scb->machine : 0]; }
static int indexOf(const Machine& m) { return static_cast<int>(&m - machines); }

// SCBs out of openSessions whose memory is not yet freed. Library lock.
static List* deadScbs = nullptr;
// Dead SCBs that deadScbs had no room for (an allocation failed): tracked
// here, where tracking needs no allocation, so that they are freed too.
static constexpr int kSpareDead = 64;
static SCB* spareDead[kSpareDead] = {};

// memoryFlags of a dead SCB.
static constexpr std::uint8_t kReleased = 0x01;    // resources gone, nobody holds it
static constexpr std::uint8_t kNoticeRead = 0x02;  // no frame of it left in the pipe
static constexpr std::uint8_t kUntracked = 0x04;   // not on deadScbs: kept for good

// A frame with the low bit set is a retirement notice for an SCB, never
// a record address (records are aligned).
static constexpr std::uintptr_t kRetireTag = 1;
// Tells a thread that serves no session yet to close its pipe and end.
static void* const kStopFrame = reinterpret_cast<void*>(std::uintptr_t{2});

static thread_local bool threadEnding = false;

static void takeToken(Machine& m) {
    os::critEnter(m.token);
    m.runner.store(os::currentThreadId());
}
// Nothing when this thread does not hold it (any more).
static void giveToken(Machine& m) {
    if (m.runner.load() != os::currentThreadId()) return;
    m.runner.store(0);
    os::critLeave(m.token);
}
// Whether this thread holds a machine's token (it then runs that
// machine's pass, or a routine one calls). No thread_local: the threads
// are the RUI service's too, and the library may be loaded at run time.
static bool holdsAToken(os::u32 me) {
    for (int i = 0; i < machineCount; ++i)
        if (machines[i].runner.load() == me) return true;
    return false;
}

static bool queueForSelf(Machine& m, void* frame) {
    if (m.runner.load() != os::currentThreadId()) return false;
    const std::int64_t ahead = m.framesInPipe.load();
    try {
        m.frames.push_back({frame, m.framesRead + static_cast<std::uint64_t>(ahead > 0 ? ahead : 0)});
    } catch (...) {
        return false;  // no memory: the pipe it is, as before
    }
    return true;
}
// State-machine threads that have not yet finished, and threads running a
// pass they brought: at unload, objects such a thread may still touch are
// left alone while one is on its way out.
static std::atomic<int> smThreads{0};

void noteThreadEnding() { threadEnding = true; }

// LUMECFG.INI [SLI] STATE_MACHINE_SPIN_US: how long the state-machine
// thread looks for the next frame before it blocks on the pipe (0, the
// default, blocks at once; at most 1000). A spin saves the wake-up of a
// frame that comes soon, for processor time spent looking (see
// docs/performance.md).
static unsigned smSpinUs = 0;

// ---- a forked child --------------------------------------------------------------
//
// The child of fork has the parent's memory but only the thread that forked:
// no state-machine thread serves the inherited pipes, whose ends it shares
// with the parent. The child forgets the parent's sessions (their handles
// are refused at once) and starts afresh with its first SLI_OPEN; it closes
// its copies of the pipes so that the parent's pipes are the parent's alone.
#if !defined(_WIN32)
static void forgetParentInChild() {
    sliLockRenewInChild();
    forgetRoutinesInChild();
    sliAllocForgetInChild();
    for (int i = 0; machines != nullptr && i < kMaxMachines; ++i) {
        Machine& m = machines[i];
        if (os::Pipe* p = m.pipe.exchange(nullptr)) os::pipeClose(p);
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
static const int forkHook = pthread_atfork(nullptr, nullptr, forgetParentInChild);
#endif

// ---- load ----------------------------------------------------------------------

static bool attached = false;

// An environment variable that, when set to a number, stands for the
// profile key (tests run the same programs under each setting).
static unsigned settingOf(const char* env, const char* key, unsigned def) {
    if (const char* v = std::getenv(env)) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(v, &end, 10);
        if (end != v && *end == '\0') return static_cast<unsigned>(n);
    }
    return os::profileInt("LUMECFG.INI", "SLI", key, static_cast<int>(def));
}

void sliProcessAttach() {
    if (attached) return;
    attached = true;
    sliTraceInit();
    SLI_TRACE(TRC_FLOW, "SLIEP", "Process attach");
    sliLockCreate();
    sliAllocProcessInit();
    makeMachines();
    const unsigned v = os::profileInt("LUMECFG.INI", "SLI", "DEFAULT_RU_SIZE", 0xFFFF);
    default_ru_size = static_cast<std::uint16_t>(v & 0xFFFF);
    SLI_TRACE(TRC_RESOURCE, "SLIEP", "DEFAULT_RU_SIZE = %u", default_ru_size);
    const unsigned spin = os::profileInt("LUMECFG.INI", "SLI", "STATE_MACHINE_SPIN_US", 0);
    smSpinUs = spin > 1000 ? 1000 : spin;
    SLI_TRACE(TRC_RESOURCE, "SLIEP", "STATE_MACHINE_SPIN_US = %u", smSpinUs);
    const unsigned n = settingOf("KORVAN_STATE_MACHINES", "STATE_MACHINES", 1);
    machineCount = n < 1 ? 1 : n > kMaxMachines ? kMaxMachines : static_cast<int>(n);
    SLI_TRACE(TRC_RESOURCE, "SLIEP", "STATE_MACHINES = %d", machineCount);
    idlePath = settingOf("KORVAN_IDLE_PATH", "IDLE_PATH", 1) != 0;
    SLI_TRACE(TRC_RESOURCE, "SLIEP", "IDLE_PATH = %d", idlePath ? 1 : 0);
    ruiProviderLoad();
}

void sliProcessDetach() {
    if (!attached) return;
    SLI_TRACE(TRC_FLOW, "SLIEP", "Process detach");
    attached = false;
    if (smThreads.load() != 0) {
        SLI_TRACE(TRC_FLOW, "SLIEP", "State machine thread still ending: lock kept");
        return;
    }
    sliAllocProcessExit();
    sliLockDelete();
}

int ipcMachineCount() { return machineCount; }

// ---- the pipe ----------------------------------------------------------------------

static u32 openPipe(Machine& m) {
    os::Pipe* p = nullptr;
    const u32 err = os::pipeCreate(&p);
    if (err != 0) {
        SLI_TRACE(TRC_RESOURCE, "ipcin", "CreatePipe failed, rc = %X", err);
        SLI_LOG(SLI_MSG_UNEXPECTED, "%x", err);
        return err;
    }
    SLI_TRACE(TRC_RESOURCE, "ipcin", "Event pipe %d created", indexOf(m));
    m.framesInPipe.store(0);
    m.pipe.store(p);
    return 0;
}

// A write that fails is tried again a few times; a frame that still
// cannot be written is kept for the state-machine thread, which takes it
// after its next read (or read failure), so its verb is not lost.
static constexpr int kWriteAttempts = 6;

static u32 writeFrame(Machine& m, os::Pipe* p, void* frame) {
    u32 err = 0;
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        m.framesInPipe.fetch_add(1);
        err = os::pipeWrite(p, frame);
        if (err == 0) return 0;
        m.framesInPipe.fetch_sub(1);
        SLI_TRACE(TRC_RESOURCE, "ipc2", "WriteFile failed, rc = %X, attempt %d", err, attempt + 1);
        if (err == os::kErrInvalidHandle) break;  // no point: the pipe is gone
        if (attempt + 1 < kWriteAttempts) os::sleepMs(1u << attempt);
    }
    return err;
}

static SCB* deadOwning(const void* p);

// The machine of the session a record belongs to (open, or ended with its
// memory still kept); null when none.
static Machine* machineOfFrame(const void* frame) {
    if (machines == nullptr) return nullptr;  // no session ever opened
    if (machineCount == 1) return &machines[0];
    SliEnterCritSec();
    const SCB* scb = scbOwningRui(frame);
    if (scb == nullptr) scb = deadOwning(frame);
    Machine* m = scb != nullptr ? &machineOf(scb) : nullptr;
    SliExitCritSec();
    return m;
}

static u16 inputTo(Machine& m, void* frame) {
    SLI_TRACE(TRC_RESOURCE, "ipc2", "Writing %p to event pipe %d", frame, indexOf(m));
    os::Pipe* p = m.pipe.load();
    if (p == nullptr) {
        // No session exists, so no session owns the record: nothing to deliver.
        SLI_TRACE(TRC_ERROR, "ipc2", "No event pipe, completion %p dropped", frame);
        return 0;
    }
    if (queueForSelf(m, frame)) return 1;
    const u32 err = writeFrame(m, p, frame);
    if (err == 0) return 1;
    SLI_LOG(SLI_MSG_UNEXPECTED, "%x", err);
    SliEnterCritSec();
    if (m.lostFrames == nullptr) m.lostFrames = ListCreate();
    const bool kept = m.lostFrames != nullptr && ListAppend(m.lostFrames, frame);
    if (kept) m.lostCount.fetch_add(1);
    SliExitCritSec();
    if (!kept) SLI_TRACE(TRC_ERROR, "ipc2", "Completion %p lost", frame);
    return 0;
}

u16 ipcInput(void* frame) {
    Machine* m = machineOfFrame(frame);
    if (m == nullptr) {
        SLI_TRACE(TRC_ERROR, "ipc2", "No session for %p, completion dropped", frame);
        return 0;
    }
    return inputTo(*m, frame);
}

// Frees a dead SCB once nothing can reach it. Library lock held.
static void maybeFree(SCB* scb) {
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

static SCB* deadOwning(const void* p) {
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
static void noticesAllRead(const Machine& m) {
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

static void forgetLost(Machine& m) {
    if (m.lostFrames != nullptr) ListFree(m.lostFrames);
    m.lostFrames = nullptr;
    m.lostCount.store(0);
}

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
    if (p != nullptr) os::pipeClose(p);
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

static u32 startThread(Machine& m);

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

u16 ipcRunLater(void* frame, u32 delayMs) {
    const std::uint64_t due = os::monotonicMs() + delayMs;
    Machine* mp = machineOfFrame(frame);
    if (mp == nullptr) return 0;
    Machine& m = *mp;
    SliEnterCritSec();
    bool set = false;
    try {
        if (m.dueFrames == nullptr) m.dueFrames = new std::vector<DueFrame>;
        m.dueFrames->push_back({frame, due});
        set = true;
    } catch (...) {
        // No memory: not set; the caller decides.
    }
    if (set) m.dueCount.store(static_cast<int>(m.dueFrames->size()));
    SliExitCritSec();
    SLI_TRACE(TRC_RESOURCE, "ipc6", "Frame %p due in %u ms%s", frame, delayMs, set ? "" : ": no memory");
    // The thread learns of the time when it next looks; one blocked on the
    // pipe is woken by an empty frame (the thread itself needs none; a
    // thread that holds its token wakes it once it has let go).
    if (set && m.thread.load() != os::currentThreadId()) {
        if (m.runner.load() == os::currentThreadId())
            m.wake = true;
        else if (os::Pipe* p = m.pipe.load())
            writeFrame(m, p, nullptr);
    }
    return set ? 1 : 0;
}

int ipcTakeDue(SCB* scb, void** out, int max) {
    Machine& m = machineOf(scb);
    SliEnterCritSec();
    int taken = 0;
    if (m.dueFrames != nullptr) {
        for (std::size_t i = m.dueFrames->size(); i-- > 0;) {
            void* f = (*m.dueFrames)[i].frame;
            if (!scbOwnsRuiVcb(scb, f)) continue;
            m.dueFrames->erase(m.dueFrames->begin() + static_cast<std::ptrdiff_t>(i));
            if (taken < max) out[taken++] = f;
        }
        m.dueCount.store(static_cast<int>(m.dueFrames->size()));
        if (m.dueFrames->empty()) {
            delete m.dueFrames;
            m.dueFrames = nullptr;
        }
    }
    SliExitCritSec();
    return taken;
}

// The earliest due time, or 0 when nothing waits for one.
static std::uint64_t nextDue(Machine& m) {
    if (m.dueCount.load() == 0) return 0;
    SliEnterCritSec();
    std::uint64_t first = 0;
    if (m.dueFrames != nullptr)
        for (const DueFrame& d : *m.dueFrames)
            if (first == 0 || d.dueMs < first) first = d.dueMs;
    SliExitCritSec();
    return first;
}

// One frame whose time has come, taken off the list; null when none.
static void* takeDueFrame(Machine& m, std::uint64_t now) {
    if (m.dueCount.load() == 0) return nullptr;
    SliEnterCritSec();
    void* frame = nullptr;
    if (m.dueFrames != nullptr) {
        for (std::size_t i = 0; i < m.dueFrames->size(); ++i) {
            if ((*m.dueFrames)[i].dueMs > now) continue;
            frame = (*m.dueFrames)[i].frame;
            m.dueFrames->erase(m.dueFrames->begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
        m.dueCount.store(static_cast<int>(m.dueFrames->size()));
        if (m.dueFrames->empty()) {
            delete m.dueFrames;
            m.dueFrames = nullptr;
        }
    }
    SliExitCritSec();
    return frame;
}

static void retireNotice(void* frame) {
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

// A frame is run only when its record belongs to an open session of m;
// one of an ended session is dropped unread. With mayEnd false, false is
// returned (nothing done) when its session is ending.
static bool runFrame(Machine& m, void* frame, bool mayEnd) {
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
static void runQueued(Machine& m, bool mayEnd) {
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
                os::pipeClose(pipe);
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
            os::pipeClose(pipe);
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

static u32 startThread(Machine& m) {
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

// The library entry routine: reason 1 process attach, 0 process detach.
extern "C" KORVAN_EXPORT int LUA_ENTRY DllEntryPoint(void* module, unsigned reason, void* reserved) {
    (void)module;
    (void)reserved;
    if (reason == 1)
        sliProcessAttach();
    else if (reason == 0)
        sliProcessDetach();
    return 1;
}
