// The part of the OS layer both backends share: the fault-injection counter.
// One counter covers system calls and allocations (MemAlloc calls
// faultPoint too), so a test can walk every failure path by arming step
// 1, 2, 3, ... until a run no longer reaches the armed step.
#include "platform/os.h"

#include <atomic>

namespace os {

#if defined(KORVAN_FAULT_INJECTION)

namespace {
// g_armed is the only thing an unarmed build touches per call: one relaxed
// load. The other values are published before g_armed is set (release).
std::atomic<bool> g_armed{false};
std::atomic<long> g_steps{0};
std::atomic<long> g_nth{0};
std::atomic<u32> g_error{0};
std::atomic<void (*)()> g_pause{nullptr};
}  // namespace

// Arms the counter: step nth from now fails with error. nth <= 0 counts
// steps without ever failing one.
static void arm(long nth, u32 error, void (*pause)()) {
    g_armed.store(false, std::memory_order_relaxed);
    g_nth.store(nth, std::memory_order_relaxed);
    g_error.store(error, std::memory_order_relaxed);
    g_pause.store(pause, std::memory_order_relaxed);
    g_steps.store(0, std::memory_order_relaxed);
    g_armed.store(true, std::memory_order_release);
}

void faultArm(long nth, u32 error) { arm(nth, error, nullptr); }

void faultArmPause(long nth, void (*pause)()) { arm(nth, 0, pause); }

// Stops counting; faultSteps keeps the count reached.
void faultDisarm() { g_armed.store(false, std::memory_order_release); }

long faultSteps() { return g_steps.load(std::memory_order_acquire); }

// Counts one step while armed; only the armed step itself fails, so that
// a failure path is taken exactly once per run.
bool faultPoint() {
    if (!g_armed.load(std::memory_order_acquire)) return false;
    long step = g_steps.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (step != g_nth.load(std::memory_order_relaxed)) return false;
    if (void (*pause)() = g_pause.load(std::memory_order_relaxed)) {
        pause();
        return false;
    }
    setLastError(g_error.load(std::memory_order_relaxed));
    return true;
}

#else

void faultArm(long, u32) {}
void faultArmPause(long, void (*)()) {}
void faultDisarm() {}
long faultSteps() { return 0; }
bool faultPoint() { return false; }

#endif

}  // namespace os

namespace os {

void cpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

}  // namespace os
