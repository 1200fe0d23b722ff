// Who holds an application's record: the held byte of its reserved field,
// under the library lock.
#include "posting/record_hold.h"

#include "lock/library_lock.h"
#include "trace/trace.h"

bool claimRecord(LUA_VERB_RECORD* vcb) {
    SliEnterCritSec();
    std::uint8_t& held = vcb->common.lua_resv56[kResvHeld];
    const std::uint8_t was = held;
    if (was == HELD_FREE) held = HELD_RUNNING;
    // A verb under way gets its final codes over these; one that has them
    // already keeps them: the refused call writes nothing. (A value the
    // library never writes there is the application's: refused the same.
    // So is a "done" mark over LUA_IN_PROGRESS, which no final code is: left
    // as it is, the call would seem to have gone in progress.)
    const bool done = was == HELD_DONE && vcb->common.lua_prim_rc != LUA_IN_PROGRESS;
    if (was != HELD_FREE && !done) {
        vcb->common.lua_prim_rc = kHeldPrim;
        vcb->common.lua_sec_rc = kHeldSec;
    }
    SliExitCritSec();
    if (was != HELD_FREE)
        SLI_TRACE(TRC_ERROR, "CLAIM", "vcb = %p is held by the library, refused", static_cast<void*>(vcb));
    return was == HELD_FREE;
}

void handBackLocked(LUA_VERB_RECORD* vcb) {
    LUA_COMMON& c = vcb->common;
    c.lua_resv56[LUA_RESV_DISPATCH_MARKER] = 0;
    c.lua_resv56[LUA_RESV_ENTRY_KIND] = 0;
    c.lua_resv56[kResvHeld] = HELD_FREE;
}

void handBack(LUA_VERB_RECORD* vcb) {
    SliEnterCritSec();
    handBackLocked(vcb);
    SliExitCritSec();
}
