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

// How deep this thread is inside RUI_CALL: a completion the service
// delivers from inside the call is never handled there.
static thread_local int ruiCallDepth = 0;

void sliRuiCall(LUA_VERB_RECORD* vcb) {
    ++ruiCallDepth;
    ruiEntry.load(std::memory_order_acquire)(vcb);
    --ruiCallDepth;
}

bool insideRuiCall() { return ruiCallDepth > 0; }
