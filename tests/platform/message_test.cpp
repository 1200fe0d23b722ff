// Registered messages, windows and (on Linux) the kvq message queues.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "os_test_util.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <korvan/korvan.h>
#include <poll.h>
#endif

using kvtest::EventHolder;
using kvtest::kLong;
using kvtest::Runner;

TEST(Message, RegisteredIdentitiesAreStablePerNameAndCaseBlind) {
    // The clock value gives the test names that earlier runs are unlikely to have registered.
    std::string a = "KvpTestMessageA" + std::to_string(os::monotonicMs());
    std::string b = "KvpTestMessageB" + std::to_string(os::monotonicMs());
    os::u32 idA = os::registerMessage(a.c_str());
    os::u32 idB = os::registerMessage(b.c_str());
    // 0xC000 to 0xFFFF is the range Windows uses for registered messages, and the other platform
    // must keep to it too.
    EXPECT_GE(idA, 0xC000u);
    EXPECT_LE(idA, 0xFFFFu);
    EXPECT_GE(idB, 0xC000u);
    EXPECT_NE(idA, idB);
    std::string upper = a;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(os::registerMessage(upper.c_str()), idA);
    EXPECT_EQ(os::registerMessage(a.c_str()), idA);
    // 0 means failure; it lies outside the identity range, so it cannot be mistaken for a message.
    EXPECT_EQ(os::registerMessage(""), 0u);
    EXPECT_EQ(os::registerMessage(nullptr), 0u);
#if !defined(_WIN32)
    EXPECT_EQ(kvq_message_id(a.c_str()), idA);
    EXPECT_EQ(kvq_message_id(upper.c_str()), idA);
    // Looking up an identity does not register the name, so an unknown one gives 0.
    EXPECT_EQ(kvq_message_id("KvpNeverRegistered"), 0u);
#endif
}

#if defined(_WIN32)

TEST(Message, PostReachesALiveWindowOnly) {
    HWND w = ::CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    // The number outlives the window, which lets the test ask about the handle after destroying
    // it.
    auto h = reinterpret_cast<std::uintptr_t>(w);
    os::u32 id = os::registerMessage("KvpTestPost");
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(os::isWindow(h));
    ASSERT_TRUE(os::postMessage(h, id, 0, 0x1234));
    MSG m;
    // The filter takes this one message and skips others the window may have received. PeekMessage
    // does not wait, so a lost post fails at once.
    ASSERT_TRUE(::PeekMessageA(&m, w, id, id, PM_REMOVE));
    EXPECT_EQ(m.message, id);
    EXPECT_EQ(m.wParam, 0u);
    EXPECT_EQ(m.lParam, 0x1234);
    ::DestroyWindow(w);
    EXPECT_FALSE(os::isWindow(h));
    EXPECT_FALSE(os::postMessage(h, id, 0, 0));
    EXPECT_FALSE(os::isWindow(0));
}

#else

namespace {
// With a timeout of 0, poll reports the present state without waiting.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}
std::uintptr_t handleOf(KORVAN_WINDOW q) { return reinterpret_cast<std::uintptr_t>(q); }
}  // namespace

TEST(Queue, PostGetPeekInOrderWithPollableDescriptor) {
    KORVAN_WINDOW q = kvq_create();
    ASSERT_NE(q, nullptr);
    int fd = kvq_fd(q);
    ASSERT_GE(fd, 0);
    KVQ_MESSAGE m{};
    // The descriptor is readable exactly while messages are queued, which lets an event loop wait
    // on it with poll.
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(kvq_peek(q, &m, 0), 0);
    EXPECT_EQ(kvq_get(q, &m, 0), 0);

    ASSERT_TRUE(os::postMessage(handleOf(q), 0xC001, 0, 100));
    // The -1 checks that a negative lparam keeps its sign on the way through the queue.
    ASSERT_TRUE(os::postMessage(handleOf(q), 0xC002, 7, -1));
    EXPECT_TRUE(readable(fd));
    // A last argument of 0 leaves the message queued, and 1 removes it. The next kvq_get therefore
    // returns the same 0xC001.
    ASSERT_EQ(kvq_peek(q, &m, 0), 1);   // look without taking
    EXPECT_EQ(m.message, 0xC001u);
    ASSERT_EQ(kvq_get(q, &m, 0), 1);
    EXPECT_EQ(m.message, 0xC001u);
    EXPECT_EQ(m.wparam, 0u);
    EXPECT_EQ(m.lparam, 100);
    EXPECT_TRUE(readable(fd));          // one message left
    ASSERT_EQ(kvq_peek(q, &m, 1), 1);   // take it by peeking
    EXPECT_EQ(m.message, 0xC002u);
    EXPECT_EQ(m.wparam, 7u);
    EXPECT_EQ(m.lparam, -1);
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(kvq_peek(q, &m, 1), 0);

    ASSERT_TRUE(os::postMessage(handleOf(q), 0xC003, 0, 0));   // readable again after empty
    EXPECT_TRUE(readable(fd));
    kvq_destroy(q);
}

TEST(Queue, GetWaitsForAPostFromAnotherThreadOrTimesOut) {
    KORVAN_WINDOW q = kvq_create();
    ASSERT_NE(q, nullptr);
    KVQ_MESSAGE m{};
    std::uint64_t t0 = os::monotonicMs();
    EXPECT_EQ(kvq_get(q, &m, 80), 0);
    // Asks for 70 ms of the 80, leaving some room for clock and timer granularity.
    EXPECT_GE(os::monotonicMs() - t0, 70u);

    EventHolder waiting;
    int rc = 0;
    KVQ_MESSAGE got{};
    Runner r([&] {
        // Signals just before the wait, so the post may land before or during kvq_get; the message
        // must arrive either way.
        os::eventSet(waiting);
        rc = kvq_get(q, &got, -1);
    });
    ASSERT_TRUE(r.started());
    ASSERT_EQ(os::eventWait(waiting, kLong), os::Wait::Signalled);
    ASSERT_TRUE(os::postMessage(handleOf(q), 0xC00A, 0, 42));
    // The join makes it safe to read rc and got, which the other thread writes without a lock.
    r.join();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(got.message, 0xC00Au);
    EXPECT_EQ(got.lparam, 42);
    kvq_destroy(q);
}

TEST(Queue, DestroyedQueueIsNoWindowAndRefusesEverything) {
    KORVAN_WINDOW q = kvq_create();
    ASSERT_NE(q, nullptr);
    ASSERT_TRUE(os::isWindow(handleOf(q)));
    // A message is still queued when the queue dies. The later calls must give -1 and not deliver
    // it; 0 would mean a live but empty queue.
    ASSERT_TRUE(os::postMessage(handleOf(q), 0xC001, 0, 1));
    kvq_destroy(q);
    KVQ_MESSAGE m{};
    EXPECT_FALSE(os::isWindow(handleOf(q)));
    // Zeroed so that a nonzero error afterwards must come from the refused post.
    os::setLastError(0);
    EXPECT_FALSE(os::postMessage(handleOf(q), 0xC001, 0, 1));
    EXPECT_NE(os::lastError(), 0u);
    EXPECT_EQ(kvq_get(q, &m, 0), -1);
    EXPECT_EQ(kvq_peek(q, &m, 0), -1);
    EXPECT_EQ(kvq_fd(q), -1);
    kvq_destroy(q);   // twice is harmless
    int local = 0;    // never a queue: looked up, not dereferenced
    for (std::uintptr_t h : {std::uintptr_t{0}, std::uintptr_t{0x10}, handleOf(nullptr),
                             reinterpret_cast<std::uintptr_t>(&local)}) {
        EXPECT_FALSE(os::isWindow(h));
        EXPECT_FALSE(os::postMessage(h, 0xC001, 0, 0));
    }
}

TEST(Queue, DestroyWhilePostingNeverTouchesTheDeadQueue) {
    KORVAN_WINDOW q = kvq_create();
    ASSERT_NE(q, nullptr);
    EventHolder posted;
    bool refused = false;
    Runner poster([&] {
        // The limit ends the loop even if no post is refused; refused then stays false and the
        // test fails.
        for (long i = 0; i < 10000000; ++i) {
            if (!os::postMessage(handleOf(q), 0xC001, 0, i)) {
                // A refusal counts only if the handle is no longer a window, so a post refused by
                // a live queue fails the test.
                refused = !os::isWindow(handleOf(q));
                return;
            }
            // Signals after the first successful post, so that the destruction falls into the
            // middle of the posting.
            if (i == 0) os::eventSet(posted);
        }
    });
    ASSERT_TRUE(poster.started());
    ASSERT_EQ(os::eventWait(posted, kLong), os::Wait::Signalled);
    kvq_destroy(q);
    poster.join();
    EXPECT_TRUE(refused);
}

TEST(Queue, DestroyWakesAWaitingGet) {
    KORVAN_WINDOW q = kvq_create();
    ASSERT_NE(q, nullptr);
    EventHolder waiting;
    int rc = 0;
    Runner r([&] {
        KVQ_MESSAGE m{};
        os::eventSet(waiting);
        rc = kvq_get(q, &m, -1);
    });
    ASSERT_TRUE(r.started());
    ASSERT_EQ(os::eventWait(waiting, kLong), os::Wait::Signalled);
    kvq_destroy(q);
    r.join();
    // -1 tells a destroyed queue from a timeout, which gives 0. The result is the same if the
    // queue dies before kvq_get is entered.
    EXPECT_EQ(rc, -1);
}

#endif
