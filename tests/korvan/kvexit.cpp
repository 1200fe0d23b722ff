// A user-exit library for the session tests: a BIND and an STSN routine
// whose verdict the test sets, and a way to hold the BIND routine until the
// test lets it go (to keep a session busy on the state-machine thread), or
// have it call back into the test (to issue verbs from inside it).
#include <cstdint>
#include <cstring>

#include <korvan/luarec.h>
#include <platform/os.h>

#if defined(_WIN32)
#define KVEXIT_API extern "C" __declspec(dllexport)
#else
#define KVEXIT_API extern "C" __attribute__((visibility("default")))
#endif

namespace {
enum Mode { ACCEPT = 0, REJECT = 1, EDIT = 2 };
int bindMode = ACCEPT;
int stsnMode = ACCEPT;
bool holdBind = false;
int bindCalls = 0;
int stsnCalls = 0;
os::Event* entered = nullptr;
os::Event* released = nullptr;
void (*onBind)(const LUA_VERB_RECORD*) = nullptr;

void reject(LUA_VERB_RECORD* vcb) {
    static const unsigned char sense[4] = {0x08, 0x35, 0x00, 0x02};
    vcb->common.lua_prim_rc = LUA_UNSUCCESSFUL;
    std::memcpy(vcb->common.lua_data_ptr, sense, 4);
}
}  // namespace

KVEXIT_API void kvexit_configure(int bind, int stsn, int hold) {
    bindMode = bind;
    stsnMode = stsn;
    holdBind = hold != 0;
    bindCalls = stsnCalls = 0;
    if (entered == nullptr) entered = os::eventCreate(true, false);
    if (released == nullptr) released = os::eventCreate(true, false);
    os::eventReset(entered);
    os::eventReset(released);
}
KVEXIT_API int kvexit_bind_calls() { return bindCalls; }
KVEXIT_API int kvexit_stsn_calls() { return stsnCalls; }
KVEXIT_API int kvexit_wait_entered(unsigned ms) { return os::eventWait(entered, ms) == os::Wait::Signalled; }
KVEXIT_API void kvexit_release() { os::eventSet(released); }
// What the BIND routine also does, with its record (null: nothing).
KVEXIT_API void kvexit_on_bind(void (*fn)(const LUA_VERB_RECORD*)) { onBind = fn; }

KVEXIT_API void LUA_ENTRY bindExit(LUA_VERB_RECORD* vcb) {
    ++bindCalls;
    if (holdBind) {
        os::eventSet(entered);
        os::eventWait(released, 20000);
    }
    if (onBind != nullptr) onBind(vcb);
    if (bindMode == REJECT) reject(vcb);
    if (bindMode == EDIT && vcb->common.lua_data_length > 5) vcb->common.lua_data_ptr[5] = 0xAB;
}

KVEXIT_API void LUA_ENTRY stsnExit(LUA_VERB_RECORD* vcb) {
    ++stsnCalls;
    if (stsnMode == REJECT) reject(vcb);
    if (stsnMode == EDIT && vcb->common.lua_data_length > 1) vcb->common.lua_data_ptr[1] = 0x20;
}
