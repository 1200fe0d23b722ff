// Finding the RUI service by name at load time.
#include "rui/provider.h"

#include <atomic>
#include <cstdio>

#include <platform/os.h>
#include <platform/rui.h>

#include "trace/trace.h"

namespace {

using RuiEntry = void(LUA_ENTRY*)(LUA_VERB_RECORD*);

constexpr u32 kLibraryNotLoaded = 126;  // ERROR_MOD_NOT_FOUND
constexpr u32 kNoRuiCall = 127;         // ERROR_PROC_NOT_FOUND

// Set once, at process attach (one thread), or under the library lock by
// the first SLI_OPEN of a program that links the library's archive without
// its entry routine.
bool tried = false;
std::atomic<RuiEntry> ruiEntry{nullptr};
u32 loadError = 0;

void load() {
    char name[260];
    os::profileString("LUMECFG.INI", "SLI", "RUI_LIBRARY", "dravik", name, sizeof name);
    if (name[0] == '\0') std::snprintf(name, sizeof name, "%s", "dravik");
    SLI_TRACE(TRC_RESOURCE, "RUIPV", "RUI_LIBRARY = %s", name);
    // The library stays loaded for the life of the process: records of its
    // sessions may be in flight until the very end.
    os::Library* lib = os::libraryLoad(name);
    if (lib == nullptr) {
        loadError = kLibraryNotLoaded;
        SLI_TRACE(TRC_ERROR, "RUIPV", "RUI service %s cannot be loaded", name);
        SLI_LOG(SLI_MSG_RUI_SERVICE, "RUI service %s (LUMECFG.INI [SLI] RUI_LIBRARY) cannot be loaded: "
                                     "every SLI_OPEN fails with LUA_SYSTEM_ERROR %u",
                name, static_cast<unsigned>(loadError));
        return;
    }
    auto entry = reinterpret_cast<RuiEntry>(os::librarySymbol(lib, "RUI_CALL"));
    if (entry == nullptr) {
        loadError = kNoRuiCall;
        SLI_TRACE(TRC_ERROR, "RUIPV", "RUI service %s has no RUI_CALL", name);
        SLI_LOG(SLI_MSG_RUI_SERVICE, "RUI service %s (LUMECFG.INI [SLI] RUI_LIBRARY) has no RUI_CALL: "
                                     "every SLI_OPEN fails with LUA_SYSTEM_ERROR %u",
                name, static_cast<unsigned>(loadError));
        return;
    }
    ruiEntry.store(entry, std::memory_order_release);
}

}  // namespace

void ruiProviderLoad() {
    if (tried) return;
    tried = true;
    load();
}

u32 ruiProviderError() {
    ruiProviderLoad();
    return ruiEntry.load(std::memory_order_acquire) ? 0 : loadError;
}

// Threads inside RUI_CALL now, a slot per call (nested calls repeat a
// thread): a completion the service delivers from inside the call is never
// handled there. Thread ids, not a thread_local: the library may be loaded
// at run time, and the service's threads are not the library's. Calls that
// find no free slot are counted, and while any is, every thread counts as
// inside.
static constexpr int kCallerSlots = 128;
static std::atomic<os::u32> callers[kCallerSlots];
static std::atomic<int> uncounted{0};

void sliRuiCall(LUA_VERB_RECORD* vcb) {
    const os::u32 me = os::currentThreadId();
    int slot = -1;
    for (int i = 0; i < kCallerSlots && slot < 0; ++i) {
        os::u32 none = 0;
        if (callers[i].load(std::memory_order_relaxed) == 0 && callers[i].compare_exchange_strong(none, me)) slot = i;
    }
    if (slot < 0) uncounted.fetch_add(1);
    ruiEntry.load(std::memory_order_acquire)(vcb);
    if (slot < 0)
        uncounted.fetch_sub(1);
    else
        callers[slot].store(0);
}

bool insideRuiCall() {
    if (uncounted.load() != 0) return true;
    const os::u32 me = os::currentThreadId();
    for (const auto& c : callers)
        if (c.load(std::memory_order_relaxed) == me) return true;
    return false;
}
