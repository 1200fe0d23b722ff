// Stand-in for the session layer while it is not yet linkable: every verb
// it sees is for an LU without a session.
#include "dispatch.h"

void dispatch(LUA_VERB_RECORD* vcb) {
    vcb->common.lua_prim_rc = LUA_STATE_CHECK;
    vcb->common.lua_sec_rc = LUA_NO_SLI_SESSION;
}
