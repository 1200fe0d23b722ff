// Fault injection: the armed step fails with the given error, and only it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "os_test_util.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <korvan/korvan.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

using kvtest::Runner;

#if defined(KORVAN_FAULT_INJECTION)

namespace {

constexpr os::u32 kInjected = 4321;

// Disarming in TearDown also covers a test that an ASSERT ends early, so an armed fault does not
// leak into the next test.
class Fault : public ::testing::Test {
protected:
    void TearDown() override { os::faultDisarm(); }
};

// Calls one failable function; true when it reported failure. prepare
// runs before arming, so it costs no step.
struct Call {
    const char* name;
    // Does its own cleanup, and must cost exactly one step, since the test checks the count after
    // it returns.
    std::function<bool()> failed;
    std::function<void()> prepare = [] {};
};

#if defined(_WIN32)
const char kTestLib[] = "kvptestlib.dll";

// An application event and a window to post to.
struct Targets {
    HANDLE event = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // A message-only window: it is not shown, but it has a queue that can be posted to.
    HWND window = ::CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                                    nullptr);
    ~Targets() {
        ::DestroyWindow(window);
        ::CloseHandle(event);
    }
    std::uintptr_t eventHandle() const { return reinterpret_cast<std::uintptr_t>(event); }
    std::uintptr_t windowHandle() const { return reinterpret_cast<std::uintptr_t>(window); }
};
#else
const char kTestLib[] = KVP_TESTLIB_DIR "/libkvptestlib.so";

// Both platforms offer the same two accessors, giving handles as uintptr_t, the form in which the
// os calls take them.
struct Targets {
    int event = ::eventfd(0, EFD_NONBLOCK);
    KORVAN_WINDOW window = kvq_create();
    ~Targets() {
        kvq_destroy(window);
        ::close(event);
    }
    std::uintptr_t eventHandle() const { return static_cast<std::uintptr_t>(event); }
    std::uintptr_t windowHandle() const { return reinterpret_cast<std::uintptr_t>(window); }
};
#endif

}  // namespace

TEST_F(Fault, ArmOneFailsTheNextCallWithTheGivenCode) {
    os::Pipe* pipe = nullptr;
    ASSERT_EQ(os::pipeCreate(&pipe), 0u);
    os::Event* ev = os::eventCreate(true, true);
    ASSERT_NE(ev, nullptr);
    os::Library* lib = os::libraryLoad(kTestLib);
    ASSERT_NE(lib, nullptr);
    Targets targets;
    std::uintptr_t appEvent = targets.eventHandle(), window = targets.windowHandle();
    // Both targets are used once unarmed, which proves them good: a later failure then comes from
    // the fault and not from a bad handle.
    ASSERT_TRUE(os::appEventSet(appEvent));
    ASSERT_TRUE(os::postMessage(window, 0xC000, 0, 0));
    int frame = 0;
    // Each call would succeed if nothing were armed. When the fault strikes, the cleanup calls
    // receive null, and they must neither count a step nor change the last error, as both are
    // checked after the call returns.
    Call calls[] = {
        {"critCreate", [] {
             os::CritSec* cs = os::critCreate();
             os::critDelete(cs);
             return cs == nullptr;
         }},
        {"eventCreate", [] {
             os::Event* e = os::eventCreate();
             os::eventClose(e);
             return e == nullptr;
         }},
        {"eventSet", [ev] { return !os::eventSet(ev); }},
        {"eventReset", [ev] { return !os::eventReset(ev); }},
        {"eventWait on a set event", [ev] { return os::eventWait(ev, 0) == os::Wait::Failed; },
         [ev] { os::eventSet(ev); }},
        {"pipeCreate", [] {
             // Starts as a non-null value, so that null afterwards shows pipeCreate cleared the
             // pointer on failure.
             os::Pipe* p = reinterpret_cast<os::Pipe*>(1);
             os::u32 rc = os::pipeCreate(&p);
             bool failed = rc == kInjected && p == nullptr;
             os::pipeClose(p);
             return failed;
         }},
        {"pipeWrite", [pipe, &frame] { return os::pipeWrite(pipe, &frame) == kInjected; }},
        {"pipeRead with a frame waiting", [pipe] {
             // The frame written by prepare keeps the read from blocking if the fault should fail
             // to strike.
             void* f = nullptr;
             return os::pipeRead(pipe, &f) == kInjected;
         },
         [pipe, &frame] { os::pipeWrite(pipe, &frame); }},
        {"threadCreate", [] {
             os::Thread* t = nullptr;
             os::u32 rc = os::threadCreate([](void*) {}, nullptr, 0, &t);
             // Joins a thread that was started against expectation, so that it does not outlive
             // the check.
             if (t) os::threadJoin(t);
             return rc == kInjected && t == nullptr;
         }},
        {"libraryLoad of a library that exists", [] {
             os::Library* l = os::libraryLoad(kTestLib);
             os::libraryFree(l);
             return l == nullptr;
         }},
        {"librarySymbol that exists", [lib] { return !os::librarySymbol(lib, "kvpTestAnswer"); }},
        {"appEventSet", [appEvent] { return !os::appEventSet(appEvent); }},
        {"postMessage to a live window", [window] { return !os::postMessage(window, 0xC000, 0, 0); }},
        {"registerMessage", [] { return os::registerMessage("KvpFaultMessage") == 0; }},
        {"profileInt", [] { return os::profileInt("/nonexistent", "S", "K", 77) == 77; }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        // Must come before faultArm: a step taken by prepare would use up the fault meant for the
        // call under test.
        c.prepare();
        // Cleared so that kInjected below cannot be left over from the previous round.
        os::setLastError(0);
        os::faultArm(1, kInjected);
        EXPECT_TRUE(c.failed());
        EXPECT_EQ(os::lastError(), kInjected);
        EXPECT_EQ(os::faultSteps(), 1);
        os::faultDisarm();
    }
    os::libraryFree(lib);
    os::eventClose(ev);
    os::pipeClose(pipe);
}

TEST_F(Fault, OnlyTheArmedStepFails) {
    // Steps 1 and 2 are the first two events, step 3 is the pipe and fails, and step 4 succeeds
    // again.
    os::faultArm(3, kInjected);
    os::Event* first = os::eventCreate();
    os::Event* second = os::eventCreate();
    os::Pipe* third = nullptr;
    os::u32 rc = os::pipeCreate(&third);
    os::Event* fourth = os::eventCreate();
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(rc, kInjected);
    EXPECT_EQ(third, nullptr);
    EXPECT_NE(fourth, nullptr);
    // Counting goes on after the fault has struck, so the fourth call is included.
    EXPECT_EQ(os::faultSteps(), 4);
    for (os::Event* e : {first, second, fourth}) os::eventClose(e);
}

TEST_F(Fault, DisarmedNothingFailsAndNothingIsCounted) {
    os::faultArm(1, kInjected);
    os::faultDisarm();
    for (int i = 0; i < 3; ++i) {
        os::Event* e = os::eventCreate();
        EXPECT_NE(e, nullptr);
        os::eventClose(e);
        os::Pipe* p = nullptr;
        EXPECT_EQ(os::pipeCreate(&p), 0u);
        os::pipeClose(p);
        // faultPoint is the bare step without a system call behind it; true would mean an injected
        // failure.
        EXPECT_FALSE(os::faultPoint());
    }
    // Disarming also stops the counter, so nine calls later it still stands at 0.
    EXPECT_EQ(os::faultSteps(), 0);
}

TEST_F(Fault, CounterIsExactAcrossThreads) {
    constexpr int kThreads = 4, kPerThread = 5000;
    // 4 * 5000 = 20000 faultPoint steps; the four threadCreate calls bring the armed step to
    // 20004.
    constexpr long kTotal = long{kThreads} * kPerThread;
    // The last step is always one of the workers' own: each thread's
    // threadCreate step comes before all of its faultPoint steps.
    os::faultArm(kTotal + kThreads, kInjected);
    std::atomic<int> failures{0};
    auto work = [&] {
        for (int i = 0; i < kPerThread; ++i)
            if (os::faultPoint()) {
                ++failures;
                // Adds a second failure if the error code is not visible on the thread that was
                // hit. A final count of 1 therefore proves both one strike and the right code.
                if (os::lastError() != kInjected) ++failures;   // set on the failing thread
            }
    };
    {
        // The runners join when the block ends, so every step has been counted before the totals
        // are read.
        Runner a(work), b(work), c(work), d(work);
        ASSERT_TRUE(a.started() && b.started() && c.started() && d.started());
    }
    // threadCreate counts its own steps too.
    EXPECT_EQ(os::faultSteps(), kTotal + kThreads);
    EXPECT_EQ(failures.load(), 1);
}

#endif
