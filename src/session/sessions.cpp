// Session control blocks: the open-session list, the session handles and
// the SCB indexes by address and name, and the start and end of a session.
#include "session/sessions.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include <util/mem.h>

#include "rui/provider.h"

#include "lock/library_lock.h"
#include "posting/completion.h"
#include "rui/dead_sessions.h"
#include "rui/idle_path.h"
#include "rui/state_machines.h"
#include "rui/rui_calls.h"
#include "scb/scb.h"
#include "session/lu_norm_buffer.h"
#include "session/pass.h"
#include "session/record_pool.h"
#include "session/scb_lock.h"
#include "session/session_parts.h"
#include "session/user_exits.h"
#include "trace/trace.h"
#include "types.h"

List* openSessions = nullptr;
List* writesWaiting = nullptr;
std::uint16_t sessionCount = 0;

// Handle slots: slotScb[i] is the open SCB of slot i (1-based), slotGen[i]
// the generation of its current or last handle. Library lock.
static SCB* slotScb[kMaxSessions + 1];
static std::uint32_t slotGen[kMaxSessions + 1];
static unsigned slotCursor = 0;

// Set while no session exists, so KorvanCleanup can wait for it.
static os::Event* noSessionsEvent = nullptr;
// Set (manual reset, by its waiters) whenever a session ends or the
// routines of an ended session have returned.
static os::Event* sessionEndEvent = nullptr;

void sliAllocProcessInit() {
    if (noSessionsEvent == nullptr) noSessionsEvent = os::eventCreate(true, true);
    if (sessionEndEvent == nullptr) sessionEndEvent = os::eventCreate(true, false);
}
void sliAllocProcessExit() {
    if (noSessionsEvent != nullptr) os::eventClose(noSessionsEvent);
    noSessionsEvent = nullptr;
    if (sessionEndEvent != nullptr) os::eventClose(sessionEndEvent);
    sessionEndEvent = nullptr;
}
bool waitNoSessions(u32 timeoutMs) {
    if (noSessionsEvent == nullptr) {
        os::sleepMs(timeoutMs);
        return false;
    }
    return os::eventWait(noSessionsEvent, timeoutMs) == os::Wait::Signalled;
}
// Routines of verbs an ended session completed, still being called (after
// the library lock was released), and how many of them this thread runs.
// "No sessions" waits for them too: an application that frees its records
// once KorvanCleanup returns must not have a routine called on them later.
static int endRoutinesRunning = 0;  // library lock
// Handles of ended sessions whose end routines are still being called (a
// handle per such session; the same session never ends twice). Library lock.
static std::vector<std::uint32_t>& endingHandles = *new std::vector<std::uint32_t>;  // never destroyed
static bool endingUntracked = false;  // a push failed: count endRoutinesRunning
static thread_local int endRoutinesHere = 0;

static void noteCountChanged() {
    if (noSessionsEvent == nullptr) return;
    if (sessionCount == 0 && endRoutinesRunning == 0)
        os::eventSet(noSessionsEvent);
    else
        os::eventReset(noSessionsEvent);
}

static bool assignHandle(SCB* scb) {
    for (unsigned n = 0; n < kMaxSessions; ++n) {
        slotCursor = slotCursor % kMaxSessions + 1;  // 1 .. kMaxSessions
        if (slotScb[slotCursor] == nullptr) {
            // Generation 0 is skipped so a handle differs from its slot number alone.
            std::uint32_t g = (slotGen[slotCursor] + 1) & (0xFFFFFFFFu >> kHandleSlotBits);
            if (g == 0) g = 1;
            slotGen[slotCursor] = g;
            slotScb[slotCursor] = scb;
            scb->handle = makeHandle(slotCursor, g);
            return true;
        }
    }
    return false;
}

static void releaseHandle(SCB* scb) {
    const unsigned slot = handleSlot(scb->handle);
    if (slot >= 1 && slot <= kMaxSessions && slotScb[slot] == scb) slotScb[slot] = nullptr;
}

SCB* scbFromHandle(std::uint32_t handle) {
    const unsigned slot = handleSlot(handle);
    if (slot < 1 || slot > kMaxSessions) return nullptr;
    SCB* scb = slotScb[slot];
    if (scb == nullptr || scb->handle != handle || scb->killSession) return nullptr;
    return scb;
}

// The SCBs of openSessions sorted by address, so that a completed RUI
// record finds its SCB by a binary search rather than a walk of every open
// session. Every SCB in openSessions holds a handle slot, so kMaxSessions
// entries always suffice. Library lock.
static SCB* scbByAddress[kMaxSessions];
static unsigned scbByAddressCount = 0;

// How many indexed SCBs start at or below p.
static unsigned scbsAtOrBelow(const void* p) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    SCB** end = scbByAddress + scbByAddressCount;
    return static_cast<unsigned>(std::upper_bound(scbByAddress, end, a, [](std::uintptr_t x, const SCB* s) {
                                     return x < reinterpret_cast<std::uintptr_t>(s);
                                 }) - scbByAddress);
}

static void indexScb(SCB* scb) {
    if (scbByAddressCount >= kMaxSessions) return;
    const unsigned at = scbsAtOrBelow(scb);
    std::memmove(&scbByAddress[at + 1], &scbByAddress[at], (scbByAddressCount - at) * sizeof(SCB*));
    scbByAddress[at] = scb;
    ++scbByAddressCount;
}

static void unindexScb(SCB* scb) {
    const unsigned after = scbsAtOrBelow(scb);
    if (after == 0 || scbByAddress[after - 1] != scb) return;
    std::memmove(&scbByAddress[after - 1], &scbByAddress[after], (scbByAddressCount - after) * sizeof(SCB*));
    --scbByAddressCount;
}

// Whether scb is in openSessions.
static bool isOpenScb(const SCB* scb) {
    const unsigned n = scbsAtOrBelow(scb);
    return n > 0 && scbByAddress[n - 1] == scb;
}

// The same SCBs by LU name, compared without regard to letter case, so an
// SLI_OPEN finds its session (or that it has none) by a binary search.
// Among SCBs of one name the one opened last comes first, as in
// openSessions. Library lock.
struct NamedScb {
    std::uint64_t key;
    SCB* scb;
};
static NamedScb scbByName[kMaxSessions];
static unsigned scbByNameCount = 0;

static std::uint64_t nameKey(const char* name) {
    std::uint64_t k = 0;
    for (int i = 0; i < 8; ++i) k = (k << 8) | static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(name[i])));
    return k;
}

// The first entry whose key is not below key.
static unsigned firstNamedAt(std::uint64_t key) {
    return static_cast<unsigned>(std::lower_bound(scbByName, scbByName + scbByNameCount, key,
                                                  [](const NamedScb& n, std::uint64_t k) { return n.key < k; }) -
                                 scbByName);
}

static void indexName(SCB* scb) {
    if (scbByNameCount >= kMaxSessions) return;
    const std::uint64_t key = nameKey(scb->luname);
    const unsigned at = firstNamedAt(key);
    std::memmove(&scbByName[at + 1], &scbByName[at], (scbByNameCount - at) * sizeof(NamedScb));
    scbByName[at] = {key, scb};
    ++scbByNameCount;
}

static void unindexName(const SCB* scb) {
    const std::uint64_t key = nameKey(scb->luname);
    for (unsigned i = firstNamedAt(key); i < scbByNameCount && scbByName[i].key == key; ++i) {
        if (scbByName[i].scb == scb) {
            std::memmove(&scbByName[i], &scbByName[i + 1], (scbByNameCount - i - 1) * sizeof(NamedScb));
            --scbByNameCount;
            return;
        }
    }
}

static SCB* scbNamed(const char* name) {
    const std::uint64_t key = nameKey(name);
    const unsigned at = firstNamedAt(key);
    return at < scbByNameCount && scbByName[at].key == key ? scbByName[at].scb : nullptr;
}

SCB* scbOwningRui(const void* p) {
    if (openSessions == nullptr) return nullptr;
    // SCBs do not overlap: only the last one starting at or below p can hold it.
    const unsigned n = scbsAtOrBelow(p);
    if (n > 0 && scbOwnsRuiVcb(scbByAddress[n - 1], p)) return scbByAddress[n - 1];
    // Nor do pools.
    const unsigned k = poolsAtOrBelow(p);
    if (k > 0 && scbOwnsRuiVcb(scbByPool[k - 1], p)) return scbByPool[k - 1];
    return nullptr;
}

u16 sliAllocInit() {
    scbByAddressCount = 0;
    scbByPoolCount = 0;
    scbByNameCount = 0;
    openSessions = ListCreate();
    if (openSessions == nullptr) {
        SLI_TRACE(TRC_ERROR, "AINIT", "Failed to create the open session list");
        return 0;
    }
    writesWaiting = ListCreate();
    if (writesWaiting == nullptr) {
        SLI_TRACE(TRC_ERROR, "AINIT", "Failed to create the pending write list");
        ListFree(openSessions);
        openSessions = nullptr;
        return 0;
    }
    return 1;
}

void sliAllocExit() {
    SLI_TRACE(TRC_FLOW, "AEXIT", "Freeing the session lists");
    if (openSessions != nullptr) ListFree(openSessions);
    if (writesWaiting != nullptr) ListFree(writesWaiting);
    openSessions = nullptr;
    writesWaiting = nullptr;
}

SCB* allocateSCB(const char luname[8]) {
    SLI_TRACE(TRC_RESOURCE, "ALSCB", "Allocating an SCB");
    static_assert(sizeof(SCB) < 0xFFFF, "an SCB is one block");
    auto* scb = static_cast<SCB*>(MemAlloc(static_cast<std::uint16_t>(sizeof(SCB))));
    if (scb == nullptr) {
        SLI_TRACE(TRC_ERROR, "ALSCB", "Failed to allocate an SCB");
        SLI_LOG(SLI_MSG_NO_MEMORY, "%d", 1);
        return nullptr;
    }
    std::memset(static_cast<void*>(scb), 0, sizeof(SCB));
    // No LU_NORM buffer until the BIND gives its size.
    scb->bufferPtr[LU_NORM] = nullptr;
    scb->bufferSize[LU_NORM] = 0;
    for (int flow = 1; flow < LUA_FLOW_COUNT; ++flow) {
        scb->bufferPtr[flow] = scb->flowBuffer[flow - 1];
        scb->bufferSize[flow] = kFlowBufferSize;
    }
    std::memcpy(scb->luname, luname, sizeof scb->luname);
    scb->ruiCallback = sli_callback;
    scb->state = NO_SESSION;
    // The lock needs no name: nothing opens it by name. Clear: it is set
    // only to hand the SCB to a waiting thread (holdSCB).
    scb->lockEvent = os::eventCreate(false, false);
    if (scb->lockEvent == nullptr) {
        const u32 err = os::lastError();
        SLI_TRACE(TRC_ERROR, "ALSCB", "Failed to create the SCB lock, rc = %X", err);
        SLI_LOG(SLI_MSG_SYSTEM, "%d %X", SLI_SYS_EVENT_CREATE, err);
        MemFree(scb);
        return nullptr;
    }
    if (!assignHandle(scb)) {
        SLI_TRACE(TRC_ERROR, "ALSCB", "No session handle left");
        os::eventClose(scb->lockEvent);
        MemFree(scb);
        return nullptr;
    }
    // The start-up needs records at once (RUI_INIT first, before which the
    // session could not even be ended): with no pool the SLI_OPEN fails
    // here. Later passes allocate it again after it has gone while idle.
    if (!ensurePool(scb)) {
        SLI_LOG(SLI_MSG_NO_MEMORY, "%d", 1);
        releaseHandle(scb);
        os::eventClose(scb->lockEvent);
        MemFree(scb);
        return nullptr;
    }
    scb->luNormRuSize = kFlowBufferSize;
    scb->maxSendRuSize = kFlowBufferSize;
    return scb;
}

// Releases what an SCB owns, except its memory.
static void releaseResources(SCB* scb) {
    if (scb->bindLibrary != nullptr) {
        os::libraryFree(scb->bindLibrary);
        scb->bindLibrary = nullptr;
        SLI_TRACE(TRC_FLOW, "FRSCB", "Bind Library Handle Freed");
    }
    if (scb->stsnLibrary != nullptr) {
        os::libraryFree(scb->stsnLibrary);
        scb->stsnLibrary = nullptr;
        SLI_TRACE(TRC_FLOW, "FRSCB", "STSN Library Handle Freed");
    }
    if (scb->lockEvent != nullptr) os::eventClose(scb->lockEvent);
    scb->lockEvent = nullptr;
    // The LU_NORM receive buffer is not released here: a read into it may
    // still be with the RUI service (an RUI_TERM that failed leaves its
    // reads there). It goes with the SCB's memory (maybeFree,
    // rui/dead_sessions.cpp), once the service has given every record back;
    // so does the record pool.
}

// An SCB that never went into openSessions and never issued a verb.
static void destroyNewSCB(SCB* scb) {
    releaseHandle(scb);
    releaseResources(scb);
    deallocateLuNormBuffer(scb);
    freeRuiPool(scb);
    MemFree(scb);
}

u16 existSCB(const char luname[8]) {
    if (openSessions == nullptr) return 0;
    return scbNamed(luname) != nullptr ? 1 : 0;
}

SCB* locateSCB(LUA_VERB_RECORD* vcb, bool* ownPass) {
    SliEnterCritSec();
    if (openSessions == nullptr) {
        SLI_TRACE(TRC_RESOURCE, "LoSCB", "No Open Sessions");
        SliExitCritSec();
        return nullptr;
    }
    SCB* found = nullptr;
    const LUA_COMMON& c = vcb->common;
    if (c.lua_opcode & LUA_OPCODE_RUI) {
        // RUI records live inside their SCB: matched by address, so that a
        // record of a session already freed is never read.
        found = scbOwningRui(vcb);
    } else if (c.lua_sid != 0 && c.lua_opcode != SLI_OPEN) {
        // A session handle names exactly one session; a stale one names none.
        found = scbFromHandle(c.lua_sid);
    } else {
        found = scbNamed(c.lua_luname);
    }
    if (found == nullptr) {
        SliExitCritSec();
        return nullptr;
    }
    SLI_TRACE(TRC_FLOW, "LoSCB", "SCB Found!!!");
    return holdSCB(found, ownPass);
}

SCB* locateOpenSCB(SCB* scb) {
    SliEnterCritSec();
    bool open = false;
    if (openSessions != nullptr) open = isOpenScb(scb);
    if (!open) {
        SliExitCritSec();
        return nullptr;
    }
    return holdSCB(scb);
}

void freeSCB(SCB* scb) {
    SliEnterCritSec();
    if (!scb->killSession) {
        if (openSessions != nullptr && isOpenScb(scb)) {
            // One pass over the nodes finds its position.
            std::int32_t at = 0;
            bool found = false;
            for (ListNode* node = openSessions->firstNode; node != nullptr && !found; node = node->nextNode) {
                int k = 0;
                while (k < node->nodeCount && node->slots[k] != scb) ++k;
                found = k < node->nodeCount;
                at += found ? k : node->nodeCount;
            }
            if (found) ListDelete(openSessions, at);
            unindexScb(scb);
            unindexPool(scb);
            unindexName(scb);
        }
        scb->killSession = 1;
        releaseHandle(scb);
        // Its held writes must never be re-issued from freed memory.
        dropPendingWrites(scb);
        ipcDropLost(scb);
        ipcNoteDead(scb);
    }
    releaseSCB(scb);
    if (scb->useCount == 0) {
        releaseResources(scb);
        // Frames for its records may still sit in the pipe; the memory goes
        // once they have been read past.
        ipcRetireSCB(scb);
    }
    SliExitCritSec();
}

static u16 failOpen(LUA_VERB_RECORD* vcb, u16 prim, u32 sec) {
    vcb->common.lua_prim_rc = prim;
    vcb->common.lua_sec_rc = sec;
    return 0;
}

u16 startSession(LUA_VERB_RECORD* vcb) {
    SliEnterCritSec();
    // No RUI service, no session: the reason is in the event log.
    if (const u32 err = ruiProviderError()) {
        SliExitCritSec();
        return failOpen(vcb, LUA_SYSTEM_ERROR, err);
    }
    if (existSCB(vcb->common.lua_luname)) {
        SLI_TRACE(TRC_ERROR, "StSes", "Session already open");
        SliExitCritSec();
        return failOpen(vcb, LUA_UNSUCCESSFUL, LUA_SESSION_ALREADY_OPEN);
    }
    ++sessionCount;
    const bool first = sessionCount == 1;
    if (first) {
        noteCountChanged();
        if (!sliAllocInit()) {
            --sessionCount;
            noteCountChanged();
            SliExitCritSec();
            return failOpen(vcb, LUA_SYSTEM_ERROR, os::kErrNoMemory);
        }
    }
    // Takes back this open's steps so far and leaves the library lock.
    auto undo = [&](SCB* made, bool joined) {
        --sessionCount;
        if (joined) ipcUnjoin(made);
        if (made != nullptr) destroyNewSCB(made);
        if (first) {
            noteCountChanged();
            sliAllocExit();
        }
        SliExitCritSec();
    };
    SCB* scb = allocateSCB(vcb->common.lua_luname);
    if (scb == nullptr) {
        undo(nullptr, false);
        return failOpen(vcb, LUA_SYSTEM_ERROR, os::kErrNoMemory);
    }
    if (!openUserDllModules(vcb, scb)) {
        undo(scb, false);
        if (vcb->common.lua_prim_rc == 0) return failOpen(vcb, LUA_PARAMETER_CHECK, LUA_USER_DLL_OPEN_FAILED);
        return 0;
    }
    // Its state machine; the machine's pipe and thread start with its first session.
    if (const u32 err = ipcJoin(scb)) {
        undo(scb, false);
        return failOpen(vcb, LUA_SYSTEM_ERROR, err);
    }
    if (!ListInsert(openSessions, 0, scb)) {
        undo(scb, true);
        return failOpen(vcb, LUA_SYSTEM_ERROR, os::kErrNoMemory);
    }
    indexScb(scb);
    indexName(scb);
    SliExitCritSec();
    return 1;
}

bool sessionsOrRoutinesLeft() {
    SliEnterCritSec();
    const bool left = (openSessions != nullptr && openSessions->itemCount > 0) ||
                      endRoutinesRunning > endRoutinesHere;
    SliExitCritSec();
    return left;
}

void endingSessions(std::vector<std::uint32_t>& out) {
    out.insert(out.end(), endingHandles.begin(), endingHandles.end());
}

bool sessionGone(std::uint32_t handle) {
    if (scbFromHandle(handle) != nullptr) return false;
    if (endingUntracked) return endRoutinesRunning == 0;
    return std::find(endingHandles.begin(), endingHandles.end(), handle) == endingHandles.end();
}

void armSessionEnd() {
    if (sessionEndEvent != nullptr) os::eventReset(sessionEndEvent);
}

void waitSessionEnd(u32 timeoutMs) {
    if (sessionEndEvent == nullptr) {
        os::sleepMs(timeoutMs);
        return;
    }
    os::eventWait(sessionEndEvent, timeoutMs);
}

// Under the library lock: wakes KorvanCleanup's waits.
static void noteEnded() {
    if (sessionEndEvent != nullptr) os::eventSet(sessionEndEvent);
}

void callEndRoutines(LUA_VERB_RECORD** calls, int n, std::uint32_t handle) {
    if (n == 0) return;
    ++endRoutinesHere;
    callDeferred(calls, n);
    --endRoutinesHere;
    SliEnterCritSec();
    --endRoutinesRunning;
    auto it = std::find(endingHandles.begin(), endingHandles.end(), handle);
    if (it != endingHandles.end()) endingHandles.erase(it);
    if (endRoutinesRunning == 0) endingUntracked = false;
    noteCountChanged();
    noteEnded();
    SliExitCritSec();
}

// Entered with the library lock held (ruiTermPending took it); leaves it.
// The routines of the verbs the end completed are not called here: the
// pass that runs this handler calls them once it has let go of everything
// (see state_machine).
void endSession(SCB*& scb) {
    LUA_VERB_RECORD* calls[kMaxDeferredCalls];
    const int n = takeDeferredCalls(scb, calls);
    const std::uint32_t handle = scb->handle;
    if (n > 0) {
        SLI_TRACE(TRC_RESOURCE, "EndSe", "Something in callback flag, vcb = %p", static_cast<void*>(calls[0]));
        ++endRoutinesRunning;
        try {
            endingHandles.push_back(handle);
        } catch (...) {
            endingUntracked = true;
        }
    }
    // Told before the SCB is given up: its memory may go with it.
    const bool passCalls = noteSessionEnded(scb, calls, n);
    const int machineDone = ipcLeave(scb);
    freeSCB(scb);
    scb = nullptr;
    --sessionCount;
    noteEnded();
    // The machine's last session: its pipe closes, its thread ends after this pass.
    if (machineDone >= 0) ipcEndMachine(machineDone);
    if (sessionCount == 0) {
        SLI_TRACE(TRC_RESOURCE, "EndSe", "Last Session, terminating the DLL instance");
        noteCountChanged();
        sliAllocExit();
    } else {
        SLI_TRACE(TRC_RESOURCE, "EndSe", "Session ended, %d left", sessionCount);
    }
    SliExitCritSec();
    if (!passCalls) callEndRoutines(calls, n, handle);
}

void sliAllocForgetInChild() {
    // The parent's sessions are not the child's: their handles name nothing
    // here (the slots' generations are kept, so the child's sessions get new
    // handles), and their memory is left alone.
    openSessions = nullptr;
    writesWaiting = nullptr;
    sessionCount = 0;
    std::memset(slotScb, 0, sizeof slotScb);
    scbByAddressCount = 0;
    scbByPoolCount = 0;
    scbByNameCount = 0;
    endRoutinesRunning = 0;
    endingHandles.clear();
    endingUntracked = false;
    // A parent's thread may have been inside the events: new ones.
    if (noSessionsEvent != nullptr) noSessionsEvent = os::eventCreate(true, true);
    if (sessionEndEvent != nullptr) sessionEndEvent = os::eventCreate(true, false);
}
