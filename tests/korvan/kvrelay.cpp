// A second RUI service for the provider tests: it keeps the RUI contract by
// handing every verb to dravik's RUI_CALL, and counts the verbs it was given,
// so a test sees which service the library found.
#include <atomic>
#include <cstdint>

#include <korvan/luarec.h>
#include <platform/os.h>

#if defined(_WIN32)
#define KVRELAY_API extern "C" __declspec(dllexport)
#else
#define KVRELAY_API extern "C" __attribute__((visibility("default")))
#endif

namespace {
using RuiEntry = void(LUA_ENTRY*)(LUA_VERB_RECORD*);
std::atomic<int> calls[RUI_PURGE - RUI_INIT + 1];

// dravik's own entry, looked up in its library: a plain call by name could
// bind to this library's RUI_CALL.
RuiEntry dravikEntry() {
    static RuiEntry entry = [] {
        os::Library* lib = os::libraryLoad("dravik");
        return lib ? reinterpret_cast<RuiEntry>(os::librarySymbol(lib, "RUI_CALL")) : nullptr;
    }();
    return entry;
}
}  // namespace

KVRELAY_API void LUA_ENTRY RUI_CALL(LUA_VERB_RECORD* vcb) {
    const unsigned op = vcb->common.lua_opcode;
    if (op >= RUI_INIT && op <= RUI_PURGE) ++calls[op - RUI_INIT];
    dravikEntry()(vcb);
}

// How many verbs of this opcode (0: all) the library issued here.
KVRELAY_API int kvrelay_calls(unsigned opcode) {
    if (opcode != 0) return opcode >= RUI_INIT && opcode <= RUI_PURGE ? calls[opcode - RUI_INIT].load() : 0;
    int n = 0;
    for (auto& c : calls) n += c.load();
    return n;
}
