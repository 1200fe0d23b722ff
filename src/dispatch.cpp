// dispatch: one validated verb through the state machine on the caller's
// thread, then the decision, under the library lock, between returning it
// now and leaving it in progress. A completion routine clears the dispatch
// marker under the same lock, so a verb is returned or signalled, never both.
#include "dispatch.h"

#include "sli.h"
#include "slitrace.h"

void dispatch(LUA_VERB_RECORD* vcb) {
    SLI_TRACE(TRC_FLOW, "dispa", "dispatch(%p) opcode %04X", static_cast<void*>(vcb), vcb->common.lua_opcode);
    if (vcb->common.lua_opcode == SLI_OPEN && !startSession(vcb)) {
        SLI_TRACE(TRC_FLOW, "dispa", "startSession failed");
        SLI_TRACE_VERB(LUTRC_RETURN, vcb);
        return;
    }
    vcb->common.lua_sec_rc = 0;
    vcb->common.lua_prim_rc = 0;
    vcb->common.lua_resv56[LUA_RESV_DISPATCH_MARKER] = 1;
    state_machine(vcb);
    SliEnterCritSec();
    if (vcb->common.lua_resv56[LUA_RESV_DISPATCH_MARKER] == 1) {
        SLI_TRACE(TRC_FLOW, "dispa", "vcb = %p going in progress", static_cast<void*>(vcb));
        vcb->common.lua_flag2 |= LUA_FLAG2_IN_PROGRESS;
        vcb->common.lua_prim_rc = LUA_IN_PROGRESS;
        vcb->common.lua_resv56[LUA_RESV_DISPATCH_MARKER] = 0;
    }
    SLI_TRACE_VERB(LUTRC_RETURN, vcb);
    SliExitCritSec();
}
