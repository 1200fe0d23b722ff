// The window-message entry point and its start-up and clean-up calls.
#include <cstring>
#include <vector>

#include <korvan/korvan.h>

#include "dispatch.h"
#include "fe.h"
#include "sli.h"
#include "slitrace.h"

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
    if (!checkParams(vcb, LUA_ENTRY_KIND_KORVAN)) {
        SLI_TRACE_VERB(LUTRC_RETURN, vcb);
        return KORVAN_OK;
    }
    vcb->common.lua_resv56[LUA_RESV_ENTRY_KIND] = LUA_ENTRY_KIND_KORVAN;
    vcb->common.lua_post_handle = window;
    dispatch(vcb);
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

extern "C" KORVAN_EXPORT int32_t LUA_ENTRY KorvanCleanup(void) {
    SLI_TRACE(TRC_ERROR, "KRVCL", "KorvanCleanup");
    // Copy the list under the library lock; then take each session as a
    // pass would, so the state-machine thread never runs it at the same time.
    // Each round starts the shutdown of what is open (one already ending is
    // left alone) and waits up to a second; a round whose copy could not be
    // made is simply tried again.
    for (;;) {
        std::vector<SCB*> sessions;
        SliEnterCritSec();
        const std::int32_t open = openSessions != nullptr ? openSessions->itemCount : 0;
        try {
            sessions.reserve(static_cast<std::size_t>(open));
        } catch (...) {
        }
        for (std::int32_t i = 0; i < open && sessions.size() < sessions.capacity(); ++i)
            sessions.push_back(static_cast<SCB*>(ListRead(openSessions, i)));
        SliExitCritSec();
        for (SCB* s : sessions) {
            SCB* scb = locateOpenSCB(s);
            if (scb == nullptr) continue;  // ended meanwhile
            sessionShutdown(scb);
            LUA_VERB_RECORD* calls[kMaxDeferredCalls];
            const int n = takeDeferredCalls(scb, calls);
            releaseSCB(scb);
            callDeferred(calls, n);
        }
        if (!sessionsOrRoutinesLeft()) break;
        SLI_TRACE(TRC_ERROR, "KRVCL", "Session Still Open, Sleeping");
        waitNoSessions(1000);
    }
    return 1;
}
