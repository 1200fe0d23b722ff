// The exit library the host fuzzer's sessions may name: a BIND and an STSN
// routine that hand their record to the harness, which decides what they
// do (fzexit_set). Built beside the fuzz targets, where the library looks
// for an exit library named without a folder.
#include <atomic>

#include <korvan/luarec.h>

#define FZEXIT_API extern "C" __attribute__((visibility("default")))

namespace {
std::atomic<void (*)(int, LUA_VERB_RECORD*)> g_hook{nullptr};
}

FZEXIT_API void fzexit_set(void (*hook)(int kind, LUA_VERB_RECORD* vcb)) { g_hook.store(hook); }

FZEXIT_API void LUA_ENTRY bindExit(LUA_VERB_RECORD* vcb) {
    if (auto* h = g_hook.load()) h(0, vcb);
}

FZEXIT_API void LUA_ENTRY stsnExit(LUA_VERB_RECORD* vcb) {
    if (auto* h = g_hook.load()) h(1, vcb);
}
