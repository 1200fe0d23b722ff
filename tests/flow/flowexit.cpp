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
// A request is refused when its byte 10 (BIND) or byte 1 (STSN) holds one
// of these: with the sense written over the start of the request, with
// lua_data_ptr pointed at four sense bytes of the routine's own, or with
// lua_data_ptr pointed at memory that cannot be read.
constexpr unsigned char kRefuse = 0x99;
constexpr unsigned char kRefuseOwnSense = 0x98;
constexpr unsigned char kRefuseBadPointer = 0x97;

const unsigned char kBindOwnSense[4] = {0x08, 0x35, 0x00, 0x0B};
const unsigned char kStsnOwnSense[4] = {0x08, 0x64, 0x00, 0x01};

void refuse(LUA_VERB_RECORD* vcb, unsigned char how, const unsigned char sense[4], const unsigned char* own) {
    if (how == kRefuse) std::memcpy(vcb->common.lua_data_ptr, sense, 4);
    if (how == kRefuseOwnSense) vcb->common.lua_data_ptr = const_cast<unsigned char*>(own);
    if (how == kRefuseBadPointer) vcb->common.lua_data_ptr = reinterpret_cast<unsigned char*>(16);
    vcb->common.lua_prim_rc = LUA_UNSUCCESSFUL;
    vcb->common.lua_sec_rc = 1;
}
bool refuses(unsigned char b) { return b == kRefuse || b == kRefuseOwnSense || b == kRefuseBadPointer; }
}  // namespace

FLOWEXIT_API void LUA_ENTRY FlowBind(LUA_VERB_RECORD* vcb) {
    const LUA_COMMON& c = vcb->common;
    if (c.lua_data_length > 10 && refuses(c.lua_data_ptr[10])) {
        const unsigned char sense[4] = {0x08, 0x35, 0x00, 0x0A};
        refuse(vcb, c.lua_data_ptr[10], sense, kBindOwnSense);
    }
}

FLOWEXIT_API void LUA_ENTRY FlowStsn(LUA_VERB_RECORD* vcb) {
    const LUA_COMMON& c = vcb->common;
    if (c.lua_data_length > 1 && refuses(c.lua_data_ptr[1])) {
        const unsigned char sense[4] = {0x08, 0x64, 0x00, 0x00};
        refuse(vcb, c.lua_data_ptr[1], sense, kStsnOwnSense);
    }
}

// Called by the test program so that it links the library and has it loaded
// before the session opens it by name (the library then finds it loaded).
FLOWEXIT_API int FlowExitLoaded(void) { return 1; }
