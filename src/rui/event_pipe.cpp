// The event pipes: a completed RUI verb reaches the state-machine thread of
// its session's machine as a frame holding its record's address; a frame
// no write could deliver is kept for the thread.
#include "rui/event_pipe.h"

#include <atomic>
#include <cstdint>

#include <platform/os.h>
#include <util/list.h>

#include "lock/library_lock.h"
#include "rui/machines.h"
#include "scb/scb.h"
#include "session/sessions.h"
#include "trace/trace.h"
#include "types.h"

bool queueForSelf(Machine& m, void* frame) {
    if (m.runner.load() != os::currentThreadId()) return false;
    const std::int64_t ahead = m.framesInPipe.load();
    try {
        m.frames.push_back({frame, m.framesRead + static_cast<std::uint64_t>(ahead > 0 ? ahead : 0)});
    } catch (...) {
        return false;  // no memory: the pipe it is, as before
    }
    return true;
}

u32 openPipe(Machine& m) {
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

u32 writeFrame(Machine& m, os::Pipe* p, void* frame) {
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

// The machine of the session a record belongs to (open, or ended with its
// memory still kept); null when none.
Machine* machineOfFrame(const void* frame) {
    if (machines == nullptr) return nullptr;  // no session ever opened
    if (machineCount == 1) return &machines[0];
    SliEnterCritSec();
    const SCB* scb = scbOwningRui(frame);
    if (scb == nullptr) scb = deadOwning(frame);
    Machine* m = scb != nullptr ? &machineOf(scb) : nullptr;
    SliExitCritSec();
    return m;
}

void closeTakenPipe(Machine& m, os::Pipe* p) {
    // A writer counts itself before it loads the pipe and the reader took
    // the pipe out before it looks at the count, so a writer it does not
    // see loads no pipe or the next one. A writer held up by a full pipe
    // needs room: what is read here belongs to ended sessions, as does all
    // that the close itself drops.
    while (m.writers.load() != 0) {
        void* frame = nullptr;
        if (os::pipeWaitReadable(p, 0)) (void)os::pipeRead(p, &frame);
        else os::sleepMs(0);
    }
    os::pipeClose(p);
}

u16 inputTo(Machine& m, void* frame) {
    SLI_TRACE(TRC_RESOURCE, "ipc2", "Writing %p to event pipe %d", frame, indexOf(m));
    m.writers.fetch_add(1);
    os::Pipe* p = m.pipe.load();
    if (p == nullptr) {
        m.writers.fetch_sub(1);
        // No session exists, so no session owns the record: nothing to deliver.
        SLI_TRACE(TRC_ERROR, "ipc2", "No event pipe, completion %p dropped", frame);
        return 0;
    }
    if (queueForSelf(m, frame)) {
        m.writers.fetch_sub(1);
        return 1;
    }
    const u32 err = writeFrame(m, p, frame);
    m.writers.fetch_sub(1);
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
