// The event pipe: every completed RUI verb reaches the one state-machine
// thread as a frame holding its record's address. Also the library's
// load-time work.
#include <atomic>
#include <deque>
#include <vector>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <korvan/korvan.h>
#include <util/mem.h>

#include "sli.h"
#include "rui/provider.h"
#include "trace/trace.h"

// The current pipe; exists while sessionCount > 0. Read without the
// library lock by writers, which only write while a session they belong
// to keeps it alive.
static std::atomic<os::Pipe*> hPipe{nullptr};

std::uint16_t default_ru_size = 0xFFFF;

// SCBs out of openSessions whose memory is not yet freed, and frames no
// pipe write could deliver. Both under the library lock.
static List* deadScbs = nullptr;
// Dead SCBs that deadScbs had no room for (an allocation failed): tracked
// here, where tracking needs no allocation, so that they are freed too.
static constexpr int kSpareDead = 64;
static SCB* spareDead[kSpareDead] = {};
static List* lostFrames = nullptr;

// Frames that are to run at a time of their own (the wait before a logon
// is sent again), as if read from the pipe then; under the library lock.
// The state-machine thread's wait for the next frame ends when the earliest
// is due, so a wait never holds up the frames of other sessions.
struct DueFrame {
    void* frame;
    std::uint64_t dueMs;
};
static std::vector<DueFrame>* dueFrames = nullptr;
// How many there are, for the thread to look at without the lock.
static std::atomic<int> dueCount{0};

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

// The state-machine thread never writes into its own pipe: with the pipe
// full, that write would block the pipe's only reader for good (closing
// thousands of sessions at once does it). Its frames wait here instead,
// each until the frames that were in the pipe when it was queued have been
// read, the order a written frame would have had.
struct SelfFrame {
    void* frame;
    std::uint64_t after;  // framesRead at which its turn comes
};
// The serving state-machine thread's own frames; only that thread touches
// them. (No thread_local here: the library may be loaded at run time.)
struct SelfQueue {
    os::u32 thread = 0;
    std::uint64_t framesRead = 0;
    std::deque<SelfFrame> frames;
};
static std::atomic<SelfQueue*> selfQueue{nullptr};
// Frames written into the current pipe and not yet read. It may run low
// (a write that failed after the pipe changed), never lastingly high.
static std::atomic<std::int64_t> framesInPipe{0};

static bool queueForSelf(void* frame) {
    SelfQueue* q = selfQueue.load();
    if (q == nullptr || q->thread != os::currentThreadId()) return false;
    const std::int64_t ahead = framesInPipe.load();
    try {
        q->frames.push_back({frame, q->framesRead + static_cast<std::uint64_t>(ahead > 0 ? ahead : 0)});
    } catch (...) {
        return false;  // no memory: the pipe it is, as before
    }
    return true;
}
// State-machine threads that have not yet finished: at unload, objects a
// thread may still touch are left alone while one is on its way out.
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
// no state-machine thread serves the inherited pipe, whose ends it shares
// with the parent. The child forgets the parent's sessions (their handles
// are refused at once) and starts afresh with its first SLI_OPEN; it closes
// its copies of the pipe so that the parent's pipe is the parent's alone.
#if !defined(_WIN32)
static void forgetParentInChild() {
    sliLockRenewInChild();
    sliAllocForgetInChild();
    if (os::Pipe* p = hPipe.exchange(nullptr)) os::pipeClose(p);
    framesInPipe.store(0);
    selfQueue.store(nullptr);
    smThreads.store(0);
    deadScbs = nullptr;
    for (SCB*& spare : spareDead) spare = nullptr;
    lostFrames = nullptr;
    dueFrames = nullptr;  // frames of the parent's sessions
    dueCount.store(0);
}
static const int forkHook = pthread_atfork(nullptr, nullptr, forgetParentInChild);
#endif

// ---- load ----------------------------------------------------------------------

static bool attached = false;

void sliProcessAttach() {
    if (attached) return;
    attached = true;
    sliTraceInit();
    SLI_TRACE(TRC_FLOW, "SLIEP", "Process attach");
    sliLockCreate();
    sliAllocProcessInit();
    const unsigned v = os::profileInt("LUMECFG.INI", "SLI", "DEFAULT_RU_SIZE", 0xFFFF);
    default_ru_size = static_cast<std::uint16_t>(v & 0xFFFF);
    SLI_TRACE(TRC_RESOURCE, "SLIEP", "DEFAULT_RU_SIZE = %u", default_ru_size);
    const unsigned spin = os::profileInt("LUMECFG.INI", "SLI", "STATE_MACHINE_SPIN_US", 0);
    smSpinUs = spin > 1000 ? 1000 : spin;
    SLI_TRACE(TRC_RESOURCE, "SLIEP", "STATE_MACHINE_SPIN_US = %u", smSpinUs);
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

// ---- the pipe ----------------------------------------------------------------------

u32 ipcInit() {
    os::Pipe* p = nullptr;
    const u32 err = os::pipeCreate(&p);
    if (err != 0) {
        SLI_TRACE(TRC_RESOURCE, "ipcin", "CreatePipe failed, rc = %X", err);
        SLI_LOG(SLI_MSG_UNEXPECTED, "%x", err);
        return err;
    }
    SLI_TRACE(TRC_RESOURCE, "ipcin", "Event pipe created");
    framesInPipe.store(0);
    hPipe.store(p);
    return 0;
}

// A write that fails is tried again a few times; a frame that still
// cannot be written is kept for the state-machine thread, which takes it
// after its next read (or read failure), so its verb is not lost.
static constexpr int kWriteAttempts = 6;

static u32 writeFrame(os::Pipe* p, void* frame) {
    u32 err = 0;
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        framesInPipe.fetch_add(1);
        err = os::pipeWrite(p, frame);
        if (err == 0) return 0;
        framesInPipe.fetch_sub(1);
        SLI_TRACE(TRC_RESOURCE, "ipc2", "WriteFile failed, rc = %X, attempt %d", err, attempt + 1);
        if (err == os::kErrInvalidHandle) break;  // no point: the pipe is gone
        if (attempt + 1 < kWriteAttempts) os::sleepMs(1u << attempt);
    }
    return err;
}

u16 ipcInput(void* frame) {
    SLI_TRACE(TRC_RESOURCE, "ipc2", "Writing %p to the event pipe", frame);
    os::Pipe* p = hPipe.load();
    if (p == nullptr) {
        // No session exists, so no session owns the record: nothing to deliver.
        SLI_TRACE(TRC_ERROR, "ipc2", "No event pipe, completion %p dropped", frame);
        return 0;
    }
    if (queueForSelf(frame)) return 1;
    const u32 err = writeFrame(p, frame);
    if (err == 0) return 1;
    SLI_LOG(SLI_MSG_UNEXPECTED, "%x", err);
    SliEnterCritSec();
    if (lostFrames == nullptr) lostFrames = ListCreate();
    const bool kept = lostFrames != nullptr && ListAppend(lostFrames, frame);
    SliExitCritSec();
    if (!kept) SLI_TRACE(TRC_ERROR, "ipc2", "Completion %p lost", frame);
    return 0;
}

u32 ipcOutput(void** frame) {
    os::Pipe* p = hPipe.load();
    if (p == nullptr) return os::kErrInvalidHandle;
    const u32 err = os::pipeRead(p, frame);
    if (err != 0) {
        SLI_TRACE(TRC_RESOURCE, "IPC3", "ReadFile failed, rc = %X", err);
        SLI_LOG(SLI_MSG_UNEXPECTED, "%x", err);
        return err;
    }
    SLI_TRACE(TRC_RESOURCE, "IPC3", "Read %p from the event pipe", *frame);
    return 0;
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

// The pipe is gone: no frame of any dead SCB can still be read.
static void noticesAllRead() {
    for (SCB* spare : spareDead) {
        if (spare == nullptr) continue;
        spare->memoryFlags |= kNoticeRead;
        maybeFree(spare);
    }
    if (deadScbs == nullptr) return;
    for (std::int32_t i = deadScbs->itemCount - 1; i >= 0; --i) {
        auto* scb = static_cast<SCB*>(ListRead(deadScbs, i));
        scb->memoryFlags |= kNoticeRead;
        maybeFree(scb);
    }
    if (deadScbs->itemCount == 0) {
        ListFree(deadScbs);
        deadScbs = nullptr;
    }
}

u16 ipcClose() {
    SLI_TRACE(TRC_RESOURCE, "ipc4", "Closing the event pipe");
    // Closed by its own thread (the last session ended on it): the thread
    // serves no pipe from now on, so what it queues from here (a routine of
    // that end opening a session again, whose RUI_INIT completes inside
    // RUI_CALL) goes into the next pipe, to the next thread. What it had
    // queued so far belongs to sessions that have all ended.
    SelfQueue* q = selfQueue.load();
    if (q != nullptr && q->thread == os::currentThreadId()) {
        q->frames.clear();
        selfQueue.compare_exchange_strong(q, nullptr);
    }
    os::Pipe* p = hPipe.exchange(nullptr);
    if (p != nullptr) os::pipeClose(p);
    noticesAllRead();
    if (lostFrames != nullptr) ListFree(lostFrames);
    lostFrames = nullptr;
    return 1;
}

void ipcStopThread() {
    os::Pipe* p = hPipe.exchange(nullptr);
    // The thread closes p itself once it reads the stop frame; only if that
    // cannot be written is the write end closed under it, ending its read.
    if (p != nullptr && writeFrame(p, kStopFrame) != 0) os::pipeCloseWrite(p);
    noticesAllRead();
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
    os::Pipe* p = hPipe.load();
    if (p == nullptr) {
        scb->memoryFlags |= kNoticeRead;
    } else {
        auto notice = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(scb) | kRetireTag);
        if (!queueForSelf(notice) && writeFrame(p, notice) != 0)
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
    if (lostFrames == nullptr) return;
    for (std::int32_t i = lostFrames->itemCount - 1; i >= 0; --i)
        if (scbOwnsRuiVcb(scb, ListRead(lostFrames, i))) ListDelete(lostFrames, i);
}

u16 ipcRunLater(void* frame, u32 delayMs) {
    const std::uint64_t due = os::monotonicMs() + delayMs;
    SliEnterCritSec();
    bool set = false;
    try {
        if (dueFrames == nullptr) dueFrames = new std::vector<DueFrame>;
        dueFrames->push_back({frame, due});
        set = true;
    } catch (...) {
        // No memory: not set; the caller decides.
    }
    if (set) dueCount.store(static_cast<int>(dueFrames->size()));
    SliExitCritSec();
    SLI_TRACE(TRC_RESOURCE, "ipc6", "Frame %p due in %u ms%s", frame, delayMs, set ? "" : ": no memory");
    // The thread learns of the time when it next looks; one blocked on the
    // pipe is woken by an empty frame (the thread itself needs none).
    SelfQueue* q = selfQueue.load();
    if (set && (q == nullptr || q->thread != os::currentThreadId())) {
        if (os::Pipe* p = hPipe.load()) writeFrame(p, nullptr);
    }
    return set ? 1 : 0;
}

int ipcTakeDue(SCB* scb, void** out, int max) {
    SliEnterCritSec();
    int taken = 0;
    if (dueFrames != nullptr) {
        for (std::size_t i = dueFrames->size(); i-- > 0;) {
            void* f = (*dueFrames)[i].frame;
            if (!scbOwnsRuiVcb(scb, f)) continue;
            dueFrames->erase(dueFrames->begin() + static_cast<std::ptrdiff_t>(i));
            if (taken < max) out[taken++] = f;
        }
        dueCount.store(static_cast<int>(dueFrames->size()));
        if (dueFrames->empty()) {
            delete dueFrames;
            dueFrames = nullptr;
        }
    }
    SliExitCritSec();
    return taken;
}

// The earliest due time, or 0 when nothing waits for one.
static std::uint64_t nextDue() {
    if (dueCount.load() == 0) return 0;
    SliEnterCritSec();
    std::uint64_t first = 0;
    if (dueFrames != nullptr)
        for (const DueFrame& d : *dueFrames)
            if (first == 0 || d.dueMs < first) first = d.dueMs;
    SliExitCritSec();
    return first;
}

// One frame whose time has come, taken off the list; null when none.
static void* takeDueFrame(std::uint64_t now) {
    if (dueCount.load() == 0) return nullptr;
    SliEnterCritSec();
    void* frame = nullptr;
    if (dueFrames != nullptr) {
        for (std::size_t i = 0; i < dueFrames->size(); ++i) {
            if ((*dueFrames)[i].dueMs > now) continue;
            frame = (*dueFrames)[i].frame;
            dueFrames->erase(dueFrames->begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
        dueCount.store(static_cast<int>(dueFrames->size()));
        if (dueFrames->empty()) {
            delete dueFrames;
            dueFrames = nullptr;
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

// A frame from the pipe is run only when its record belongs to an open
// session; one of an ended session is dropped unread.
static void runFrame(void* frame) {
    SliEnterCritSec();
    const bool open = scbOwningRui(frame) != nullptr;
    SliExitCritSec();
    if (!open) {
        SLI_TRACE(TRC_FLOW, "THRED", "Completion %p of an ended session dropped", frame);
        return;
    }
    state_machine(static_cast<LUA_VERB_RECORD*>(frame));
}

static void drainLost() {
    for (;;) {
        SliEnterCritSec();
        void* frame = lostFrames != nullptr ? ListDelete(lostFrames, 0) : nullptr;
        SliExitCritSec();
        if (frame == nullptr) return;
        runFrame(frame);
        if (threadEnding) return;
    }
}

extern "C" int LUA_ENTRY sli_callback(LUA_VERB_RECORD* vcb) {
    SLI_TRACE(TRC_RESOURCE, "CALBK", "Completion of %p", static_cast<void*>(vcb));
    SliEnterCritSec();
    bool deliver = false;
    if (SCB* scb = scbOwningRui(vcb)) {
        scb->ruiAtService &= ~(1u << ruiIndex(scb, vcb));
        deliver = true;
    } else if (SCB* dead = deadOwning(vcb)) {
        // Its session has ended (an RUI_TERM that failed leaves the service
        // holding records): nobody waits for it, and the memory may go now.
        dead->ruiAtService &= ~(1u << ruiIndex(dead, vcb));
        maybeFree(dead);
    }
    SliExitCritSec();
    if (deliver)
        ipcInput(vcb);
    else
        SLI_TRACE(TRC_FLOW, "CALBK", "Completion %p of an ended session dropped", static_cast<void*>(vcb));
    return 0;
}

static void serve(os::Pipe* pipe);
struct SelfQueue;
static void serveFrames(os::Pipe* pipe, SelfQueue& own);

void state_machine_thread(void* arg) {
    serve(static_cast<os::Pipe*>(arg));
    smThreads.fetch_sub(1);  // nothing of the library is touched after this
}

static void handleFrame(void* frame) {
    if (reinterpret_cast<std::uintptr_t>(frame) & kRetireTag) {
        retireNotice(frame);
    } else if (frame != nullptr) {
        runFrame(frame);
    }
}

static void serve(os::Pipe* pipe) {
    SLI_TRACE(TRC_RESOURCE, "THRED", "State machine thread starts");
    threadEnding = false;
    SelfQueue own;
    own.thread = os::currentThreadId();
    selfQueue.store(&own);
    serveFrames(pipe, own);
    SelfQueue* mine = &own;
    selfQueue.compare_exchange_strong(mine, nullptr);
}

static void spinForFrame(const SelfQueue& own) {
    const unsigned us = smSpinUs;
    if (us == 0 || !own.frames.empty() || framesInPipe.load() > 0) return;
    const std::uint64_t end = os::monotonicUs() + us;
    do {
        for (int i = 0; i < 32; ++i) os::cpuRelax();
        if (framesInPipe.load(std::memory_order_relaxed) > 0) return;
    } while (os::monotonicUs() < end);
}

// True when a frame can be read from the pipe (or a read would block with
// nothing due); false when a due frame's time has come first.
static bool waitForFrame(os::Pipe* pipe) {
    const std::uint64_t due = nextDue();
    if (due == 0) return true;
    const std::uint64_t now = os::monotonicMs();
    if (due <= now) return false;
    const std::uint64_t left = due - now;
    return os::pipeWaitReadable(pipe, left > 60000 ? 60000u : static_cast<u32>(left)) || nextDue() == 0;
}

static void serveFrames(os::Pipe* pipe, SelfQueue& own) {
    for (;;) {
        // Its own frames whose turn has come (all of them when the pipe is empty).
        while (!own.frames.empty() && (own.framesRead >= own.frames.front().after || framesInPipe.load() <= 0)) {
            void* frame = own.frames.front().frame;
            own.frames.pop_front();
            handleFrame(frame);
            if (threadEnding) return;
        }
        if (!waitForFrame(pipe)) {
            // A due time came first: run what is due.
            while (void* due = takeDueFrame(os::monotonicMs())) {
                handleFrame(due);
                if (threadEnding) return;
            }
            continue;
        }
        spinForFrame(own);
        void* frame = nullptr;
        const u32 err = os::pipeRead(pipe, &frame);
        if (err != 0) {
            if (hPipe.load() != pipe) {
                // Stopped before it served a session: the pipe is ours to close.
                os::pipeClose(pipe);
                return;
            }
            SLI_TRACE(TRC_ERROR, "THRED", "Event pipe read failed, rc = %X", err);
            SLI_LOG(SLI_MSG_UNEXPECTED, "%x", err);
            drainLost();
            if (threadEnding) return;
            os::sleepMs(10);
            continue;
        }
        framesInPipe.fetch_sub(1);
        ++own.framesRead;
        SLI_TRACE(TRC_RESOURCE, "THRED", "Frame %p", frame);
        if (frame == kStopFrame) {
            os::pipeClose(pipe);
            return;
        }
        handleFrame(frame);
        // endSession of the last session closed our pipe and asked us to end.
        if (threadEnding) return;
        drainLost();
        if (threadEnding) return;
    }
}

u32 ipcStartThread() {
    os::Thread* t = nullptr;
    smThreads.fetch_add(1);
    // The default stack: 4096 bytes is below what POSIX threads accept.
    const u32 err = os::threadCreate(state_machine_thread, hPipe.load(), 0, &t);
    if (err != 0) {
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
