// The library's load and unload work, and the settings it reads at load.
#include "entry/library_load.h"

#include <cstdint>
#include <cstdlib>

#include <korvan/korvan.h>
#include <platform/os.h>

#include "lock/library_lock.h"
#include "rui/provider.h"
#include "rui/state_machines.h"
#include "scb/scb.h"
#include "session/sessions.h"
#include "trace/trace.h"

// Brings the library up on load and takes it down on unload, both driven by DllEntryPoint. Attach
// starts tracing, creates the lock, allocator and machines, reads the settings into globals, and
// loads the RUI provider last. The attached flag pairs the two, so a repeated attach or detach
// does nothing.
std::uint16_t default_ru_size = 0xFFFF;

static bool attached = false;

// An environment variable that, when set to a number, stands for the
// profile key (tests run the same programs under each setting).
static unsigned settingOf(const char* env, const char* key, unsigned def) {
    if (const char* v = std::getenv(env)) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(v, &end, 10);
        // The whole string must be decimal digits as strtoul reads them: "4" is taken, while "4x"
        // or an empty value falls through to the profile.
        if (end != v && *end == '\0') return static_cast<unsigned>(n);
    }
    return os::profileInt("LUMECFG.INI", "SLI", key, static_cast<int>(def));
}

void sliProcessAttach() {
    if (attached) return;
    attached = true;
    sliTraceInit();
    SLI_TRACE(TRC_FLOW, "SLIEP", "Process attach");
    sliLockCreate();
    sliAllocProcessInit();
    makeMachines();
    const unsigned v = os::profileInt("LUMECFG.INI", "SLI", "DEFAULT_RU_SIZE", 0xFFFF);
    default_ru_size = static_cast<std::uint16_t>(v & 0xFFFF);
    SLI_TRACE(TRC_RESOURCE, "SLIEP", "DEFAULT_RU_SIZE = %u", default_ru_size);
    const unsigned spin = os::profileInt("LUMECFG.INI", "SLI", "STATE_MACHINE_SPIN_US", 0);
    // Capped at 1000, so a setting of 5000 spins for 1000.
    smSpinUs = spin > 1000 ? 1000 : spin;
    SLI_TRACE(TRC_RESOURCE, "SLIEP", "STATE_MACHINE_SPIN_US = %u", smSpinUs);
    const unsigned n = settingOf("KORVAN_STATE_MACHINES", "STATE_MACHINES", 1);
    // Clamped while still unsigned, so 0 becomes 1 and a huge value becomes kMaxMachines instead
    // of turning negative in the cast.
    machineCount = n < 1 ? 1 : n > kMaxMachines ? kMaxMachines : static_cast<int>(n);
    SLI_TRACE(TRC_RESOURCE, "SLIEP", "STATE_MACHINES = %d", machineCount);
    idlePath = settingOf("KORVAN_IDLE_PATH", "IDLE_PATH", 1) != 0;
    SLI_TRACE(TRC_RESOURCE, "SLIEP", "IDLE_PATH = %d", idlePath ? 1 : 0);
    ruiProviderLoad();
}

void sliProcessDetach() {
    if (!attached) return;
    SLI_TRACE(TRC_FLOW, "SLIEP", "Process detach");
    attached = false;
    // A state machine thread that is still ending may need the lock, so neither it nor the
    // allocator is torn down.
    if (smThreads.load() != 0) {
        SLI_TRACE(TRC_FLOW, "SLIEP", "State machine thread still ending: lock kept");
        return;
    }
    sliAllocProcessExit();
    sliLockDelete();
}
// The library entry routine: reason 1 process attach, 0 process detach.
extern "C" KORVAN_EXPORT int LUA_ENTRY DllEntryPoint(void* module, unsigned reason, void* reserved) {
    (void)module;
    (void)reserved;
    if (reason == 1)
        sliProcessAttach();
    else if (reason == 0)
        sliProcessDetach();
    // Other reasons, such as Windows thread notifications, also report success without doing any
    // work.
    return 1;
}
