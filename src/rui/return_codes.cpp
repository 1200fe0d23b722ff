// Whether an RUI verb's codes say it worked.
#include "rui/return_codes.h"

u16 goodReturn(const LUA_VERB_RECORD* vcb) {
    if (vcb->common.lua_sec_rc == LUA_DATA_TRUNCATED) return 1;
    return vcb->common.lua_prim_rc == 0 && vcb->common.lua_sec_rc == 0;
}
