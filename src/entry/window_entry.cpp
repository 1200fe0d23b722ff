// The window-message entry point and its start-up and clean-up calls.
#include <cstring>
#include <vector>

#include <korvan/korvan.h>

#include "entry/dispatch.h"
#include "entry/validate.h"
#include "lock/library_lock.h"
#include "posting/completion.h"
#include "scb/scb.h"
#include "session/ending.h"
#include "session/scb_lock.h"
#include "session/sessions.h"
#include "trace/trace.h"
#include "types.h"

os::u32 uiPostMessage = 0;
os::u32 uiPostMessageBind = 0;
os::u32 uiPostMessageStsn = 0;

// 28 characters and the NUL.
static constexpr char kDescription[29] = "korvan LUA SLI library 1.0.0";
static_assert(sizeof kDescription == 29 && kDescription[27] != 0, "description is 28 characters");

extern "C" KORVAN_EXPORT int32_t LUA_ENTRY Korvan(KORVAN_WINDOW hwnd, LUA_VERB_RECORD* vcb) {
    SLI_TRACE(TRC_FLOW, "KRVEN", "Korvan(%p, %p)", static_cast<void*>(hwnd), static_cast<void*>(vcb));
    SLI_TRACE_VERB(LUTRC_ENTRY, vcb);
    if (uiPostMessage == 0) {
        SLI_TRACE(TRC_ERROR, "KRVEN", "KorvanStartup has not been called");
        return KORVAN_NOT_STARTED;
    }
    const auto window = reinterpret_cast<std::uintptr_t>(hwnd);
    if (!os::isWindow(window)) {
        SLI_TRACE(TRC_ERROR, "KRVEN", "Not a window");
        return KORVAN_NOT_A_WINDOW;
    }
    if (!validateAndClaim(vcb, LUA_ENTRY_KIND_KORVAN)) {
        SLI_TRACE_VERB(LUTRC_RETURN, vcb);
        return KORVAN_OK;
    }
    vcb->common.lua_post_handle = window;
    dispatch(vcb, LUA_ENTRY_KIND_KORVAN);
    return KORVAN_OK;
}

extern "C" KORVAN_EXPORT int32_t LUA_ENTRY KorvanStartup(uint16_t version, KORVAN_STARTUP_DATA* data) {
    SLI_TRACE(TRC_FLOW, "KRVSU", "KorvanStartup(%u)", version);
    if (data != nullptr) {
        data->version = 1;
        std::memcpy(data->description, kDescription, sizeof data->description);
    }
    if (version < 1) return KORVAN_VERSION_TOO_LOW;
    struct {
        const char* name;
        os::u32* id;
    } const messages[] = {{"Korvan", &uiPostMessage}, {"KorvanBind", &uiPostMessageBind},
                          {"KorvanStsn", &uiPostMessageStsn}};
    for (const auto& m : messages) {
        const os::u32 id = os::registerMessage(m.name);
        if (id == 0) {
            const os::u32 err = os::lastError();
            SLI_TRACE(TRC_ERROR, "KRVSU", "RegisterWindowMessage(%s) failed, rc = %X", m.name, err);
            SLI_LOG(SLI_MSG_SYSTEM, "%d %X", SLI_SYS_REGISTER_MESSAGE, err);
            return KORVAN_REGISTER_FAILED;
        }
        *m.id = id;
    }
    return KORVAN_OK;
}

// Starts the end of one session, taken as a pass would take it, if it is
// still open and (handle nonzero) still the session of that handle; then
// calls the routines of what that start completed.
static void shutdownOne(SCB* s, std::uint32_t handle) {
    SCB* scb = locateOpenSCB(s);
    if (scb == nullptr) return;  // ended meanwhile
    if (handle == 0 || scb->handle == handle) sessionShutdown(scb);
    LUA_VERB_RECORD* calls[kMaxDeferredCalls];
    const int n = takeDeferredCalls(scb, calls);
    releaseSCB(scb);
    callDeferred(calls, n);
}

extern "C" KORVAN_EXPORT int32_t LUA_ENTRY KorvanCleanup(void) {
    SLI_TRACE(TRC_ERROR, "KRVCL", "KorvanCleanup");
    // The sessions open now, copied under the library lock with their
    // handles; each is taken as a pass would take it, so the state-machine
    // thread never runs it at the same time. Sessions opened after the copy
    // are not this call's: it returns once those it found have ended and the
    // routines of what their ends completed have returned.
    struct Open {
        SCB* scb;
        std::uint32_t handle;
    };
    std::vector<Open> sessions;
    std::vector<std::uint32_t> ending;  // ended already, routines still running
    SliEnterCritSec();
    const std::int32_t open = openSessions != nullptr ? openSessions->itemCount : 0;
    bool copied = true;
    try {
        sessions.reserve(static_cast<std::size_t>(open));
        for (std::int32_t i = 0; i < open; ++i) {
            auto* scb = static_cast<SCB*>(ListRead(openSessions, i));
            sessions.push_back({scb, scb->handle});
        }
        endingSessions(ending);
    } catch (...) {
        copied = false;  // no memory: end what is open, and wait for none left
    }
    SliExitCritSec();
    // From inside an SLI_CALL routine the wait could never end: the ends
    // need the pass that is calling the routine (the state-machine thread's,
    // or the caller's own entry point). Nor from an exit routine, whose pass
    // holds its session (which is left alone here). The ends are started,
    // not waited for.
    const bool wait = routinesRunningHere() == 0 && heldHereCount() == 0;
    for (int round = 0;; ++round) {
        if (copied) {
            for (const Open& o : sessions) shutdownOne(o.scb, o.handle);
        } else {
            // Without a copy: every open session, one at a time, from the list.
            for (std::int32_t i = 0;; ++i) {
                SliEnterCritSec();
                SCB* s = openSessions != nullptr && i < openSessions->itemCount
                             ? static_cast<SCB*>(ListRead(openSessions, i)) : nullptr;
                SliExitCritSec();
                if (s == nullptr) break;
                shutdownOne(s, 0);
            }
        }
        if (!wait) break;
        // Wait for the ends, waking at each one; a shutdown is started again
        // now and then (one already ending is left alone).
        const std::uint64_t until = os::monotonicMs() + 1000;
        bool done = false;
        while (!done && os::monotonicMs() < until) {
            SliEnterCritSec();
            armSessionEnd();
            if (copied) {
                done = true;
                for (const Open& o : sessions) done = done && sessionGone(o.handle);
                for (std::uint32_t h : ending) done = done && sessionGone(h);
            }
            SliExitCritSec();
            if (!copied) done = !sessionsOrRoutinesLeft();
            if (!done) waitSessionEnd(50);
        }
        if (done) break;
        SLI_TRACE(TRC_ERROR, "KRVCL", "Session Still Open, Sleeping");
    }
    return 1;
}
