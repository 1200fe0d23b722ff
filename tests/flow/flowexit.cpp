// Exit routines for the flow scenarios, loaded by the library from the
// SLI_OPEN's exit list. Stateless: what they decide depends on the request
// they are shown, so a test picks the outcome by what the host sends.
#include <cstring>

#include <korvan/luarec.h>

#if defined(_WIN32)
#define FLOWEXIT_API extern "C" __declspec(dllexport)
#else
#define FLOWEXIT_API extern "C" __attribute__((visibility("default")))
#endif

namespace {
// A request is refused when its byte 10 (BIND) or byte 1 (STSN) holds this.
constexpr unsigned char kRefuse = 0x99;

void refuse(LUA_VERB_RECORD* vcb, const unsigned char sense[4]) {
    std::memcpy(vcb->common.lua_data_ptr, sense, 4);
    vcb->common.lua_prim_rc = LUA_UNSUCCESSFUL;
    vcb->common.lua_sec_rc = 1;
}
}  // namespace

FLOWEXIT_API void LUA_ENTRY FlowBind(LUA_VERB_RECORD* vcb) {
    const LUA_COMMON& c = vcb->common;
    if (c.lua_data_length > 10 && c.lua_data_ptr[10] == kRefuse) {
        const unsigned char sense[4] = {0x08, 0x35, 0x00, 0x0A};
        refuse(vcb, sense);
    }
}

FLOWEXIT_API void LUA_ENTRY FlowStsn(LUA_VERB_RECORD* vcb) {
    const LUA_COMMON& c = vcb->common;
    if (c.lua_data_length > 1 && c.lua_data_ptr[1] == kRefuse) {
        const unsigned char sense[4] = {0x08, 0x64, 0x00, 0x00};
        refuse(vcb, sense);
    }
}

// Called by the test program so that it links the library and has it loaded
// before the session opens it by name (the library then finds it loaded).
FLOWEXIT_API int FlowExitLoaded(void) { return 1; }
