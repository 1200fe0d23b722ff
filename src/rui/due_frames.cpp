// Frames that run at a time of their own (the wait before a logon is sent
// again), as if read from the pipe then.
#include "rui/due_frames.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include <platform/os.h>

#include "lock/library_lock.h"
#include "rui/machines.h"
#include "scb/scb.h"
#include "trace/trace.h"
#include "types.h"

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

// After frames are taken off the machine's due list: its count for the
// lock-free checks, and no list kept while none waits.
static void noteDueTaken(Machine& m) {
    m.dueCount.store(static_cast<int>(m.dueFrames->size()));
    if (m.dueFrames->empty()) {
        delete m.dueFrames;
        m.dueFrames = nullptr;
    }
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
        noteDueTaken(m);
    }
    SliExitCritSec();
    return taken;
}

// The earliest due time, or 0 when nothing waits for one.
std::uint64_t nextDue(Machine& m) {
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
void* takeDueFrame(Machine& m, std::uint64_t now) {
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
        noteDueTaken(m);
    }
    SliExitCritSec();
    return frame;
}
