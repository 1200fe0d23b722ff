// Critical sections, events, application events and time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "os_test_util.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/eventfd.h>
#include <unistd.h>
#endif

using kvtest::EventHolder;
using kvtest::kLong;
using kvtest::kShort;
using kvtest::Runner;

TEST(CritSec, RecursiveOwnerKeepsOtherThreadsOutUntilLastLeave) {
    os::CritSec* cs = os::critCreate();
    ASSERT_NE(cs, nullptr);
    EventHolder trying, entered;
    os::critEnter(cs);
    os::critEnter(cs);   // re-entry by the owner must not deadlock
    Runner other([&] {
        // Set just before the enter, so the main thread knows this thread is running and about to
        // block.
        os::eventSet(trying);
        os::critEnter(cs);
        os::eventSet(entered);
        os::critLeave(cs);
    });
    ASSERT_TRUE(other.started());
    // Without this wait, the timeout below could merely mean that the other thread had not started
    // yet.
    ASSERT_EQ(os::eventWait(trying, kLong), os::Wait::Signalled);
    os::critLeave(cs);
    // Still held once: the other thread must stay out.
    EXPECT_EQ(os::eventWait(entered, kShort), os::Wait::Timeout);
    // The second leave balances the second enter; only now may the other thread get in.
    os::critLeave(cs);
    EXPECT_EQ(os::eventWait(entered, kLong), os::Wait::Signalled);
    // The other thread sets entered before it calls critLeave, so it may still be using the
    // section here. Joining first keeps critDelete from pulling it away.
    other.join();
    os::critDelete(cs);
}

TEST(CritSec, SerialisesPlainCounterAcrossThreads) {
    os::CritSec* cs = os::critCreate();
    ASSERT_NE(cs, nullptr);
    long counter = 0;   // deliberately not atomic: the lock alone protects it
    // Entering twice on each pass tests re-entry under contention as well: an inner leave that
    // released the section would let increments overlap and lose counts.
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            os::critEnter(cs);
            os::critEnter(cs);
            ++counter;
            os::critLeave(cs);
            os::critLeave(cs);
        }
    };
    {
        // The count is read after this block, so the test relies on the destruction of the runners
        // to wait for their threads.
        Runner a(work), b(work), c(work);
        ASSERT_TRUE(a.started() && b.started() && c.started());
    }
    // Three threads of 20000 increments each; one lost update makes the sum smaller.
    EXPECT_EQ(counter, 60000);
    os::critDelete(cs);
}

TEST(Event, SetAndWaitSemantics) {
    // first and second are the results of two polls in a row. An auto-reset event is used up by
    // the first, while a manual-reset event satisfies both.
    struct Case {
        const char* name;
        bool manual;
        bool initially;
        bool set;
        os::Wait first;
        os::Wait second;
    } cases[] = {
        {"auto, set once, taken by one wait", false, false, true, os::Wait::Signalled, os::Wait::Timeout},
        {"auto, initially set", false, true, false, os::Wait::Signalled, os::Wait::Timeout},
        {"auto, never set", false, false, false, os::Wait::Timeout, os::Wait::Timeout},
        {"manual, stays set", true, false, true, os::Wait::Signalled, os::Wait::Signalled},
        {"manual, initially set", true, true, false, os::Wait::Signalled, os::Wait::Signalled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventHolder ev(c.manual, c.initially);
        ASSERT_NE(ev.ev, nullptr);
        if (c.set) {
            ASSERT_TRUE(os::eventSet(ev));
            ASSERT_TRUE(os::eventSet(ev));   // a second set does not count twice
        }
        // A timeout of 0 only polls, so the rows that expect Timeout cost no waiting time.
        EXPECT_EQ(os::eventWait(ev, 0), c.first);
        EXPECT_EQ(os::eventWait(ev, 0), c.second);
        // Reset must succeed even when the event is already clear, as it is by now in the
        // auto-reset rows.
        ASSERT_TRUE(os::eventReset(ev));
        EXPECT_EQ(os::eventWait(ev, 0), os::Wait::Timeout);
    }
}

TEST(Event, TimedWaitLastsAboutTheTimeout) {
    EventHolder ev;
    std::uint64_t t0 = os::monotonicMs();
    EXPECT_EQ(os::eventWait(ev, 120), os::Wait::Timeout);
    std::uint64_t took = os::monotonicMs() - t0;
    EXPECT_GE(took, 100u);     // timer granularity allows a little early
    EXPECT_LT(took, 5000u);
}

TEST(Event, AutoResetReleasesOneWaiterPerSet) {
    EventHolder ev, done;
    std::atomic<int> woke{0};
    auto waiter = [&] {
        if (os::eventWait(ev, kLong) == os::Wait::Signalled) {
            // Counted before done is set, so a main thread woken by done already sees the new
            // value.
            ++woke;
            os::eventSet(done);
        }
    };
    Runner a(waiter), b(waiter);
    ASSERT_TRUE(a.started() && b.started());
    // It does not matter whether the waiters are waiting yet: the event stays set until one of
    // them takes it.
    ASSERT_TRUE(os::eventSet(ev));
    ASSERT_EQ(os::eventWait(done, kLong), os::Wait::Signalled);
    // A second signal here would mean that one set had let both waiters through.
    EXPECT_EQ(os::eventWait(done, kShort), os::Wait::Timeout);
    EXPECT_EQ(woke.load(), 1);
    // Sent only after the first set was consumed, because two sets with no wait between them would
    // merge into one and leave a waiter behind.
    ASSERT_TRUE(os::eventSet(ev));
    ASSERT_EQ(os::eventWait(done, kLong), os::Wait::Signalled);
    a.join();
    b.join();
    EXPECT_EQ(woke.load(), 2);
}

TEST(Event, ManualResetReleasesEveryWaiter) {
    EventHolder ev(true);
    std::atomic<int> woke{0};
    auto waiter = [&] {
        if (os::eventWait(ev, kLong) == os::Wait::Signalled) ++woke;
    };
    {
        Runner a(waiter), b(waiter), c(waiter);
        ASSERT_TRUE(a.started() && b.started() && c.started());
        // The event stays set, so a thread that reaches its wait only after this call gets through
        // too.
        ASSERT_TRUE(os::eventSet(ev));
    }
    EXPECT_EQ(woke.load(), 3);
}

TEST(AppEvent, SetsTheApplicationsEvent) {
#if defined(_WIN32)
    // The second argument, FALSE, makes it an auto-reset event: the first wait below takes the
    // signal and the second times out.
    HANDLE h = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(os::appEventSet(reinterpret_cast<std::uintptr_t>(h)));
    EXPECT_EQ(::WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(::WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ::CloseHandle(h);
#else
    // Non-blocking, so that the read of the emptied counter at the end fails at once instead of
    // hanging the test.
    int fd = ::eventfd(0, EFD_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(os::appEventSet(static_cast<std::uintptr_t>(fd)));
    ASSERT_TRUE(os::appEventSet(static_cast<std::uintptr_t>(fd)));
    std::uint64_t count = 0;
    ASSERT_EQ(::read(fd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
    // An eventfd adds up what is written to it and a read returns the sum and clears it, so two
    // sets that each add 1 read as 2.
    EXPECT_EQ(count, 2u);
    EXPECT_LT(::read(fd, &count, sizeof count), 0);   // drained
    ::close(fd);
#endif
}

TEST(AppEvent, BadHandleFailsWithAnError) {
#if defined(_WIN32)
    HANDLE h = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ::CloseHandle(h);
    std::uintptr_t bad[] = {0, reinterpret_cast<std::uintptr_t>(h)};
#else
    int fd = ::eventfd(0, 0);
    ::close(fd);
    // Zero must be refused although it is a possible descriptor number; the others are a
    // descriptor just closed and a value too large to be one.
    std::uintptr_t bad[] = {0, static_cast<std::uintptr_t>(fd), ~std::uintptr_t{0}};
#endif
    for (std::uintptr_t handle : bad) {
        SCOPED_TRACE(handle);
        // Cleared on each pass, so a non-zero error must come from this handle's failure.
        os::setLastError(0);
        EXPECT_FALSE(os::appEventSet(handle));
        EXPECT_NE(os::lastError(), 0u);
    }
}

TEST(LastError, IsPerThread) {
    EventHolder go, done;
    os::u32 seen = 0;
    Runner r([&] {
        os::eventWait(go, kLong);
        os::setLastError(77);
        // Written by the other thread without a lock; the main thread reads it only after the
        // join.
        seen = os::lastError();
        os::eventSet(done);
    });
    ASSERT_TRUE(r.started());
    // Set before go, so the other thread's 77 is stored later and would overwrite 1234 if the
    // value were shared. The event calls that follow succeed and must leave it alone too.
    os::setLastError(1234);
    os::eventSet(go);
    ASSERT_EQ(os::eventWait(done, kLong), os::Wait::Signalled);
    EXPECT_EQ(os::lastError(), 1234u);
    r.join();
    EXPECT_EQ(seen, 77u);
}

TEST(Time, SleepAdvancesTheMonotonicClock) {
    std::uint64_t t0 = os::monotonicMs();
    os::sleepMs(60);
    std::uint64_t t1 = os::monotonicMs();
    // Allows the 60 ms sleep to measure up to 10 ms short; the upper bound is loose, so a busy
    // machine does not fail the test.
    EXPECT_GE(t1 - t0, 50u);
    EXPECT_LT(t1 - t0, 5000u);
}
