// dispatch: one validated verb through the state machine on the caller's
// thread, then the decision, under the library lock, between returning it
// now and leaving it in progress. A completion routine clears the dispatch
// marker under the same lock, so a verb is returned or signalled, never both.
//
// The record comes here claimed by its entry point (no other call can run
// it) and leaves either handed back (returned now: every reserved byte 0)
// or still held (in progress, until it is signalled).
#include "entry/dispatch.h"

#include "lock/library_lock.h"
#include "posting/record_hold.h"
#include "session/pass.h"
#include "session/sessions.h"
#include "trace/trace.h"

void dispatch(LUA_VERB_RECORD* vcb, int kind) {
    SLI_TRACE(TRC_FLOW, "dispa", "dispatch(%p) opcode %04X", static_cast<void*>(vcb), vcb->common.lua_opcode);
    LUA_COMMON& c = vcb->common;
    SliEnterCritSec();
    c.lua_sec_rc = 0;
    c.lua_prim_rc = 0;
    // lua_flag2 is output: what the last completion of this record left in
    // it (in progress, a flow) says nothing about this verb, and a flow bit
    // left there would steer a send.
    c.lua_flag2 = static_cast<std::uint8_t>(c.lua_flag2 & ~(LUA_FLAG2_IN_PROGRESS | LUA_FLOW_MASK));
    c.lua_resv56[LUA_RESV_ENTRY_KIND] = static_cast<std::uint8_t>(kind);
    const bool open = c.lua_opcode == SLI_OPEN;
    if (!open) c.lua_resv56[LUA_RESV_DISPATCH_MARKER] = 1;
    SliExitCritSec();
    if (open) {
        if (!startSession(vcb)) {
            SLI_TRACE(TRC_FLOW, "dispa", "startSession failed");
            handBack(vcb);
            SLI_TRACE_VERB(LUTRC_RETURN, vcb);
            return;
        }
        SliEnterCritSec();
        c.lua_resv56[LUA_RESV_DISPATCH_MARKER] = 1;
        SliExitCritSec();
    }
    state_machine(vcb);
    SliEnterCritSec();
    if (c.lua_resv56[LUA_RESV_DISPATCH_MARKER] == 1) {
        SLI_TRACE(TRC_FLOW, "dispa", "vcb = %p going in progress", static_cast<void*>(vcb));
        c.lua_flag2 |= LUA_FLAG2_IN_PROGRESS;
        c.lua_prim_rc = LUA_IN_PROGRESS;
        c.lua_resv56[LUA_RESV_DISPATCH_MARKER] = 0;
    } else {
        handBackLocked(vcb);
    }
    SLI_TRACE_VERB(LUTRC_RETURN, vcb);
    SliExitCritSec();
}
