// The state machines as the files of the event pipes share them: each
// machine's pipe, token, queues and frames kept aside (rui/event_pipe,
// state_machines, idle_path, due_frames, dead_sessions, fork_child).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include <platform/os.h>
#include <util/list.h>

#include "rui/state_machines.h"
#include "scb/scb.h"
#include "types.h"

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
    // by writers, counted in writers while they use it.
    std::atomic<os::Pipe*> pipe{nullptr};
    // Writers between their load of pipe and the end of their write: a
    // pipe taken out of pipe is closed only once none is left (a writer
    // of a session that has already ended may have loaded it just before).
    std::atomic<int> writers{0};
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

// rui/state_machines.cpp (its settings are in rui/state_machines.h)
extern Machine* machines;
extern thread_local bool threadEnding;
void takeToken(Machine& m);
void giveToken(Machine& m);
bool runFrame(Machine& m, void* frame, bool mayEnd);
void runQueued(Machine& m, bool mayEnd);
u32 startThread(Machine& m);

inline Machine& machineOf(const SCB* scb) { return machines[machineCount > 1 ? scb->machine : 0]; }
inline int indexOf(const Machine& m) { return static_cast<int>(&m - machines); }

// rui/event_pipe.cpp
bool queueForSelf(Machine& m, void* frame);
// Closes a pipe its reader took out of m.pipe, once every writer that may
// have loaded it is done.
void closeTakenPipe(Machine& m, os::Pipe* p);
u32 openPipe(Machine& m);
u32 writeFrame(Machine& m, os::Pipe* p, void* frame);
Machine* machineOfFrame(const void* frame);
u16 inputTo(Machine& m, void* frame);

// rui/dead_sessions.cpp: SCBs out of openSessions whose memory is not yet
// freed, and those that list had no room for. Library lock.
extern List* deadScbs;
constexpr int kSpareDead = 64;
extern SCB* spareDead[kSpareDead];
void maybeFree(SCB* scb);
SCB* deadOwning(const void* p);
void noticesAllRead(const Machine& m);
void forgetLost(Machine& m);
void retireNotice(void* frame);

// rui/fork_child.cpp: the child of fork forgets the parent's machines and
// sessions (registered by rui/state_machines.cpp).
#if !defined(_WIN32)
void forgetParentInChild();
#endif

// rui/due_frames.cpp
std::uint64_t nextDue(Machine& m);
void* takeDueFrame(Machine& m, std::uint64_t now);

// A frame with the low bit set is a retirement notice for an SCB, never
// a record address (records are aligned).
constexpr std::uintptr_t kRetireTag = 1;
// Tells a thread that serves no session yet to close its pipe and end.
inline void* const kStopFrame = reinterpret_cast<void*>(std::uintptr_t{2});
