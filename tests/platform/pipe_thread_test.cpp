// The pipe of pointer frames and threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "os_test_util.h"

using kvtest::EventHolder;
using kvtest::kLong;
using kvtest::kShort;
using kvtest::Runner;

namespace {

// Carries a plain number in a frame; such a pointer is compared or unpacked but not dereferenced.
void* frameOf(std::uintptr_t v) { return reinterpret_cast<void*>(v); }
std::uintptr_t valueOf(void* f) { return reinterpret_cast<std::uintptr_t>(f); }

struct PipeHolder {
    os::Pipe* p = nullptr;
    // EXPECT, because the fatal ASSERT macros cannot be used in a constructor. The tests check p
    // for null themselves.
    PipeHolder() { EXPECT_EQ(os::pipeCreate(&p), 0u); }
    ~PipeHolder() { os::pipeClose(p); }
};

}  // namespace

TEST(Pipe, FramesFromSeveralWritersArriveWholeAndInOrder) {
    PipeHolder pipe;
    ASSERT_NE(pipe.p, nullptr);
    constexpr int kWriters = 4;
    // Must stay within 65536, since the sequence number has only the low 16 bits of the frame.
    constexpr std::uintptr_t kFrames = 2000;
    std::atomic<int> failures{0};
    // The next sequence number due from each writer. Frames of different writers may interleave,
    // but those of one writer must keep their order.
    std::vector<std::uintptr_t> next(kWriters, 0);
    std::size_t got = 0;
    {
        auto writer = [&](std::uintptr_t id) {
            // id is copied because the parameter is gone by the time the thread runs. Writer 3
            // sends its frame 5 as 3 << 16 | 5 = 196613, which the reader splits back into 3 and
            // 5.
            return [&, id] {
                for (std::uintptr_t i = 0; i < kFrames; ++i)
                    if (os::pipeWrite(pipe.p, frameOf(id << 16 | i)) != 0) ++failures;
            };
        };
        // Declared in the inner block so that the writers are joined before failures is read.
        Runner w0(writer(0)), w1(writer(1)), w2(writer(2)), w3(writer(3));
        ASSERT_TRUE(w0.started() && w1.started() && w2.started() && w3.started());
        for (; got < kWriters * kFrames; ++got) {
            void* f = nullptr;
            ASSERT_EQ(os::pipeRead(pipe.p, &f), 0u);
            std::uintptr_t id = valueOf(f) >> 16, seq = valueOf(f) & 0xFFFF;
            ASSERT_LT(id, std::uintptr_t{kWriters}) << "torn frame " << valueOf(f);
            ASSERT_EQ(seq, next[id]) << "writer " << id;
            ++next[id];
        }
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(got, kWriters * kFrames);
}

TEST(Pipe, HoldsManyFramesBeforeAnyRead) {
    PipeHolder pipe;
    ASSERT_NE(pipe.p, nullptr);
    // Several times the system's default pipe buffer (4 KB on Windows,
    // 64 KB on Linux).
#if defined(_WIN32)
    constexpr std::uintptr_t kFrames = 4000;
#else
    // With 8-byte pointers this makes 128000 bytes.
    constexpr std::uintptr_t kFrames = 16000;
#endif
    EventHolder written;
    std::atomic<std::uintptr_t> progress{0};
    Runner writer([&] {
        for (std::uintptr_t i = 0; i < kFrames; ++i) {
            os::pipeWrite(pipe.p, frameOf(i));
            // Stored after the write has returned, so a write that blocks leaves the count
            // standing still.
            progress.store(i + 1);
        }
        os::eventSet(written);
    });
    ASSERT_TRUE(writer.started());
    // Slow writes are fine; a writer that makes no progress for a second
    // is blocked on a full pipe.
    bool allFit = false;
    // A value the counter cannot reach, so the loop is entered even if nothing has been written
    // yet.
    std::uintptr_t seen = ~std::uintptr_t{0};
    while (!allFit && progress.load() != seen) {
        seen = progress.load();
        // Waits up to a second per round. If progress stood at 9000 before the wait and still does
        // after it, the loop ends with allFit false.
        allFit = os::eventWait(written, 1000) == os::Wait::Signalled;
    }
    for (std::uintptr_t i = 0; i < kFrames; ++i) {   // drains in either case
        void* f = nullptr;
        ASSERT_EQ(os::pipeRead(pipe.p, &f), 0u);
        ASSERT_EQ(valueOf(f), i);
    }
    // Joined only after the draining: a writer blocked on a full pipe needs the reads to finish.
    writer.join();
    EXPECT_TRUE(allFit) << "the writer blocked on a full pipe after " << seen << " frames";
}

TEST(Pipe, ReadAfterWriteEndClosedDrainsThenReportsBrokenPipe) {
    PipeHolder pipe;
    ASSERT_NE(pipe.p, nullptr);
    int marker = 0;
    ASSERT_EQ(os::pipeWrite(pipe.p, &marker), 0u);
    ASSERT_EQ(os::pipeWrite(pipe.p, nullptr), 0u);   // a null frame is a frame too
    os::pipeCloseWrite(pipe.p);
    // Non-null to begin with, so that the null read later is known to have come from the pipe.
    void* f = frameOf(1);
    ASSERT_EQ(os::pipeRead(pipe.p, &f), 0u);
    EXPECT_EQ(f, &marker);
    ASSERT_EQ(os::pipeRead(pipe.p, &f), 0u);
    EXPECT_EQ(f, nullptr);
    // The closed end shows only after both queued frames are read, and the error then repeats on
    // further reads.
    EXPECT_EQ(os::pipeRead(pipe.p, &f), os::kErrBrokenPipe);
    EXPECT_EQ(os::lastError(), os::kErrBrokenPipe);
    EXPECT_EQ(os::pipeRead(pipe.p, &f), os::kErrBrokenPipe);
    EXPECT_NE(os::pipeWrite(pipe.p, &marker), 0u);   // the write end is gone
}

TEST(Pipe, BlockedReaderWakesWithBrokenPipeWhenWriteEndCloses) {
    PipeHolder pipe;
    ASSERT_NE(pipe.p, nullptr);
    EventHolder reading, finished;
    os::u32 rc = 0;
    Runner reader([&] {
        void* f;
        os::eventSet(reading);
        rc = os::pipeRead(pipe.p, &f);
        os::eventSet(finished);
    });
    ASSERT_TRUE(reader.started());
    ASSERT_EQ(os::eventWait(reading, kLong), os::Wait::Signalled);
    // A timeout is the expected result here: the reader has not returned while the write end is
    // open.
    EXPECT_EQ(os::eventWait(finished, kShort), os::Wait::Timeout);   // blocked
    os::pipeCloseWrite(pipe.p);
    ASSERT_EQ(os::eventWait(finished, kLong), os::Wait::Signalled);
    reader.join();
    EXPECT_EQ(rc, os::kErrBrokenPipe);
}

TEST(Thread, StackSizeIsHonoured) {
    // 16 MB is beyond every default stack, so getting it shows the request
    // was honoured; some systems raise small requests to 1 MB.
    constexpr std::size_t kMB = 1024 * 1024;
    for (std::size_t size : {256 * std::size_t{1024}, 16 * kMB}) {
        SCOPED_TRACE(size);
        std::size_t left = 0;
        // Measured on the new thread before it has used much of its stack, so nearly the whole
        // size should be left.
        Runner r([&] { left = os::stackRemaining(); }, size);
        ASSERT_TRUE(r.started());
        r.join();
        // For 16 MB at least 12 MB must remain. For 256 KB the bounds are 192 KB and 1 MB plus 64
        // KB, which allows for systems that round up.
        EXPECT_GE(left, size * 3 / 4);
        EXPECT_LE(left, std::max(size, kMB) + 64 * 1024);
    }
}

TEST(Thread, TinyStackRequestIsRoundedUpNotRefused) {
    bool ran = false;
    Runner r([&] { ran = true; }, 1);
    ASSERT_TRUE(r.started());
    r.join();
    EXPECT_TRUE(ran);
}

namespace {
// A frame of its own with 8 KB in it, whatever the optimiser does.
[[gnu::noinline]] std::size_t remainingBelowBigFrame() {
    // volatile keeps the array and its accesses from being optimised away.
    volatile char big[8192];
    big[0] = 1;
    std::size_t left = os::stackRemaining();
    // big[0] is 1, so the result equals left; reading the array here keeps it in use past the
    // measurement.
    return left + big[0] - 1;
}
}  // namespace

TEST(Thread, StackRemainingShrinksAsTheStackGrows) {
    std::size_t outer = os::stackRemaining();
    ASSERT_GT(outer, 0u);
    std::size_t inner = remainingBelowBigFrame();
    // This means inner + 8192 <= outer, written as a sum because an unsigned difference could
    // wrap.
    EXPECT_LT(inner + 8192, outer + 1);
}

namespace {
void exitEarly(void* arg) {
    static_cast<std::atomic<int>*>(arg)->store(1);
    os::threadExit(0);
}
// Calls threadExit from one frame further down, to show that it ends the whole thread and does not
// merely return to the caller.
void exitDeep(void* arg) {
    exitEarly(arg);
    static_cast<std::atomic<int>*>(arg)->store(2);   // never reached
}
}  // namespace

TEST(Thread, ThreadExitEndsTheThreadAtOnce) {
    std::atomic<int> stage{0};
    os::Thread* t = nullptr;
    ASSERT_EQ(os::threadCreate(exitDeep, &stage, 0, &t), 0u);
    os::threadJoin(t);
    EXPECT_EQ(stage.load(), 1);
}

TEST(Thread, DetachedThreadRunsOnAndIdsDiffer) {
    EventHolder done;
    std::atomic<os::u32> id{0};
    // Lives in the test's frame, which the detached thread uses without a join. Waiting for done
    // keeps the frame alive until the thread's last access.
    struct Arg {
        os::Event* done;
        std::atomic<os::u32>* id;
    } arg{done, &id};
    os::Thread* t = nullptr;
    ASSERT_EQ(os::threadCreate(
                  [](void* a) {
                      auto* p = static_cast<Arg*>(a);
                      p->id->store(os::currentThreadId());
                      // Set after the id is stored, so the waiting test is sure to find it.
                      os::eventSet(p->done);
                  },
                  &arg, 0, &t),
              0u);
    os::threadDetach(t);
    ASSERT_EQ(os::eventWait(done, kLong), os::Wait::Signalled);
    EXPECT_NE(id.load(), 0u);
    EXPECT_NE(id.load(), os::currentThreadId());
    EXPECT_EQ(os::currentThreadId(), os::currentThreadId());
}
