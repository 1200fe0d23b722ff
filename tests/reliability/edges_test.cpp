// Concurrency edges: KorvanCleanup while other threads issue verbs; an
// SLI_CALL routine that issues verbs on its own session and on others;
// verbs racing the RUI_TERM clean-up; a completion arriving after its
// session has been freed; KorvanCleanup and the routines of what it ends.
// And a BID told of waiting data keeps its own in-progress bit; a BIND
// that raises the LU_NORM RU size while the read the UNBIND withdrew is
// still the service's.
#include <atomic>
#include <cstdio>
#include <string>

#include "rel_support.h"

namespace {

using namespace rel;

class Edges : public Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        host("latency 2\ninit_wait 0\nbind_after_init yes\n");
    }
};

// Application threads issuing receives and sends on their own session
// until told to stop; every verb must end once.
struct Issuer {
    std::string lu;
    std::uint32_t sid = 0;
    std::atomic<bool>* stop = nullptr;
    Verbs verbs;
    int issued = 0;
    int unfinished = 0;
    Verb* lost = nullptr;  // the last verb that never ended
    os::Event* going = os::eventCreate(true, false);  // set once a few verbs have run
    ~Issuer() { os::eventClose(going); }
};

void issuerBody(void* arg) {
    auto* is = static_cast<Issuer*>(arg);
    static unsigned char data[] = "EDGE DATA";
    // A send, then a receive for its echo: a receive never waits for data
    // that nothing will send.
    int n = 0;
    while (!is->stop->load() && is->issued < 400) {
        Verb* v;
        if (n++ % 2 == 1) {
            v = &is->verbs.make(SLI_RECEIVE, is->lu.c_str(), is->sid);
            v->c().lua_flag1 = LUA_FLOW_LU_NORM;
            v->c().lua_max_length = sizeof v->buffer;
            v->c().lua_data_ptr = v->buffer;
        } else {
            v = &is->verbs.make(SLI_SEND, is->lu.c_str(), is->sid);
            v->c().lua_message_type = LUA_MESSAGE_TYPE_LU_DATA;
            v->c().lua_data_ptr = data;
            v->c().lua_data_length = sizeof data - 1;
        }
        issue(*v);
        // Under way: five verbs, or a receive waiting, which may wait for
        // the close (with threads sharing a session, the echo of this
        // thread's send may have gone to another thread's receive).
        if (++is->issued == 5 || (v->went && v->c().lua_opcode == SLI_RECEIVE)) os::eventSet(is->going);
        if (!finish(*v)) {
            ++is->unfinished;
            is->lost = v;
        }
    }
}

std::uint32_t openNamed(Verbs& verbs, const char* fmt, int i, std::string* name) {
    char lu[9];
    std::snprintf(lu, sizeof lu, fmt, i);
    *name = lu;
    return openSession(verbs, lu);
}

TEST_F(Edges, CleanupWhileOtherThreadsIssueVerbs) {
    constexpr int kThreads = 6;
    Verbs opens;
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<Issuer>> issuers;
    for (int i = 0; i < kThreads; ++i) {
        auto is = std::make_unique<Issuer>();
        is->sid = openNamed(opens, "CLEAN%02d", i, &is->lu);
        ASSERT_NE(is->sid, 0u);
        is->stop = &stop;
        issuers.push_back(std::move(is));
    }
    Threads threads;
    for (auto& is : issuers) threads.start(issuerBody, is.get());
    // Let each thread get verbs under way, then clean up under them.
    for (auto& is : issuers) EXPECT_EQ(os::eventWait(is->going, kWait), os::Wait::Signalled);
    EXPECT_EQ(KorvanCleanup(), 1);
    EXPECT_EQ(librarySessions(), 0);
    stop = true;
    threads.join();
    for (auto& is : issuers) {
        EXPECT_EQ(is->unfinished, 0) << is->lu << ": opcode " << (is->lost ? is->lost->c().lua_opcode : 0)
                                     << " reads " << std::hex << (is->lost ? is->lost->prim() : 0) << "/"
                                     << (is->lost ? is->lost->sec() : 0);
        EXPECT_GT(is->issued, 0);
        // Verbs after the session ended are refused at once, never left waiting.
        for (std::size_t i = 0; i < is->verbs.size(); ++i) {
            Verb& v = is->verbs[i];
            EXPECT_NE(v.prim(), LUA_IN_PROGRESS);
            EXPECT_EQ(signalsOf(&v.rec), v.went ? 1 : 0);
        }
    }
    EXPECT_TRUE(waitNothingLeft());
}

// The routines of verbs a closing session cancels have all returned when
// KorvanCleanup does: an application frees its records then. A routine that
// calls KorvanCleanup itself is not waited for by it.
struct SlowEnd {
    const LUA_VERB_RECORD* slow = nullptr;   // sleeps, then marks itself done
    const LUA_VERB_RECORD* nested = nullptr; // calls KorvanCleanup
    std::atomic<bool> slowDone{false}, nestedDone{false};
};

void slowEndHook(LUA_VERB_RECORD* vcb, void* arg) {
    auto* e = static_cast<SlowEnd*>(arg);
    if (vcb == e->slow) {
        os::sleepMs(200);
        e->slowDone = true;
    } else if (vcb == e->nested) {
        EXPECT_EQ(KorvanCleanup(), 1);
        e->nestedDone = true;
    }
}

TEST_F(Edges, CleanupReturnsAfterTheRoutinesOfWhatItEnded) {
    for (const bool nested : {false, true}) {
        Verbs verbs;
        const std::uint32_t sid = openSession(verbs, "SLOWEND");
        ASSERT_NE(sid, 0u);
        Verb& recv = verbs.make(SLI_RECEIVE, "SLOWEND", sid);
        recv.c().lua_flag1 = LUA_FLOW_LU_NORM;
        recv.c().lua_max_length = sizeof recv.buffer;
        recv.c().lua_data_ptr = recv.buffer;
        issue(recv);
        ASSERT_TRUE(recv.went);
        SlowEnd e;
        (nested ? e.nested : e.slow) = &recv.rec;
        setHook(slowEndHook, &e);
        EXPECT_EQ(KorvanCleanup(), 1);
        EXPECT_EQ(signalsOf(&recv.rec), 1) << (nested ? "nested" : "slow");
        EXPECT_EQ(recv.prim(), LUA_CANCELLED);
        if (nested)
            EXPECT_TRUE(e.nestedDone.load()) << "the routine's own KorvanCleanup did not return";
        else
            EXPECT_TRUE(e.slowDone.load()) << "KorvanCleanup returned while a routine was still running";
        setHook(nullptr, nullptr);
        EXPECT_TRUE(waitNothingLeft());
    }
}

// The routine of a completed verb issues a verb on its own session and one
// on another session, from inside the library's signalling.
struct Nested {
    const LUA_VERB_RECORD* trigger = nullptr;
    Verb* own = nullptr;
    Verb* other = nullptr;
    std::atomic<int> calls{0};
};

void nestedHook(LUA_VERB_RECORD* vcb, void* arg) {
    auto* n = static_cast<Nested*>(arg);
    if (vcb != n->trigger || n->calls.fetch_add(1) != 0) return;
    issue(*n->own);
    issue(*n->other);
}

TEST_F(Edges, RoutineIssuesVerbsOnItsOwnSessionAndOnAnother) {
    Verbs verbs;
    const std::uint32_t a = openSession(verbs, "NESTA");
    const std::uint32_t b = openSession(verbs, "NESTB");
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    static unsigned char data[] = "NESTED";
    Verb& send = verbs.make(SLI_SEND, "NESTA", a);
    send.c().lua_message_type = LUA_MESSAGE_TYPE_LU_DATA;
    send.c().lua_data_ptr = data;
    send.c().lua_data_length = sizeof data - 1;
    Nested n;
    Verb& own = verbs.make(SLI_RECEIVE, "NESTA", a);  // takes the echo of the send
    own.c().lua_flag1 = LUA_FLOW_LU_NORM;
    own.c().lua_max_length = sizeof own.buffer;
    own.c().lua_data_ptr = own.buffer;
    Verb& other = verbs.make(SLI_SEND, "NESTB", b);
    other.c().lua_message_type = LUA_MESSAGE_TYPE_LU_DATA;
    other.c().lua_data_ptr = data;
    other.c().lua_data_length = sizeof data - 1;
    n.trigger = &send.rec;
    n.own = &own;
    n.other = &other;
    setHook(nestedHook, &n);
    issue(send);
    ASSERT_TRUE(send.went) << "the send completed at once";
    ASSERT_TRUE(waitSignal(&send.rec));
    ASSERT_TRUE(finish(own));
    ASSERT_TRUE(finish(other));
    setHook(nullptr, nullptr);
    EXPECT_EQ(send.prim(), LUA_OK);
    EXPECT_EQ(own.prim(), LUA_OK) << std::hex << own.sec();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(own.buffer), own.c().lua_data_length), "NESTED");
    EXPECT_EQ(other.prim(), LUA_OK) << std::hex << other.sec();
    EXPECT_EQ(n.calls.load(), 1);
}

// Threads keep issuing verbs on a session while it is closed abnormally:
// each verb ends once, with its codes, whichever side of the clean-up it
// lands on.
TEST_F(Edges, VerbsRacingTheRuiTermCleanup) {
    for (int round = 0; round < 5; ++round) {
        Verbs opens;
        std::atomic<bool> stop{false};
        std::vector<std::unique_ptr<Issuer>> issuers;
        std::string lu;
        const std::uint32_t sid = openNamed(opens, "RACE%d", round, &lu);
        ASSERT_NE(sid, 0u);
        for (int i = 0; i < 4; ++i) {
            auto is = std::make_unique<Issuer>();
            is->lu = lu;
            is->sid = sid;
            is->stop = &stop;
            issuers.push_back(std::move(is));
        }
        Threads threads;
        for (auto& is : issuers) threads.start(issuerBody, is.get());
        for (auto& is : issuers) EXPECT_EQ(os::eventWait(is->going, kWait), os::Wait::Signalled);
        Verb& close = opens.make(SLI_CLOSE, lu.c_str(), sid);
        close.c().lua_flag1 = LUA_FLAG1_CLOSE_ABEND;
        ASSERT_TRUE(run(close));
        EXPECT_EQ(close.prim(), LUA_OK) << std::hex << close.sec();
        stop = true;
        threads.join();
        for (auto& is : issuers) {
            EXPECT_EQ(is->unfinished, 0);
            for (std::size_t i = 0; i < is->verbs.size(); ++i) {
                Verb& v = is->verbs[i];
                EXPECT_EQ(signalsOf(&v.rec), v.went ? 1 : 0);
                const bool ok = v.prim() == LUA_OK || v.prim() == LUA_CANCELLED || v.prim() == LUA_STATE_CHECK ||
                                v.prim() == LUA_PARAMETER_CHECK || v.prim() == LUA_STATUS;
                EXPECT_TRUE(ok) << std::hex << v.prim() << "/" << v.sec();
            }
        }
        EXPECT_TRUE(waitNothingLeft());
    }
}

// A write's completion held by the host until its session has ended and
// been freed arrives at a library that no longer knows the session.
TEST_F(Edges, CompletionAfterTheSessionWasFreed) {
    Verbs verbs;
    const std::uint32_t sid = openSession(verbs, "LATECOMP");
    ASSERT_NE(sid, 0u);
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    const std::uint32_t rsid = dravik_find_session("LATECOMP");
    DRAVIK_RULE hold{};
    hold.opcode = RUI_WRITE;
    hold.mode = DRAVIK_HOLD;
    hold.sid = rsid;
    ASSERT_EQ(dravik_set_completion(&hold), DRAVIK_OK);
    static unsigned char data[] = "LATE";
    Verb& send = verbs.make(SLI_SEND, "LATECOMP", sid);
    send.c().lua_message_type = LUA_MESSAGE_TYPE_LU_DATA;
    send.c().lua_data_ptr = data;
    send.c().lua_data_length = 4;
    issue(send);
    ASSERT_TRUE(send.went);
    DRAVIK_VERB held;
    ASSERT_EQ(dravik_wait_outstanding(rsid, RUI_WRITE, DRAVIK_STATE_HELD, kWait, &held), DRAVIK_OK);
    dravik_clear_completions();

    Verb& close = verbs.make(SLI_CLOSE, "LATECOMP", sid);
    close.c().lua_flag1 = LUA_FLAG1_CLOSE_ABEND;
    ASSERT_TRUE(run(close));
    ASSERT_TRUE(waitSignal(&send.rec));
    EXPECT_EQ(send.prim(), LUA_CANCELLED);
    EXPECT_EQ(librarySessions(), 0);
    // Now the write completes, into a session that is gone.
    dravik_release_all(0);
    EXPECT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    EXPECT_TRUE(waitNothingLeft());
    EXPECT_EQ(signalsOf(&send.rec), 1);
    Verbs next;
    EXPECT_NE(openSession(next, "LATECOMP"), 0u) << "the next SLI_OPEN does not work";
}

// An SLI_BID that finds LU data already waiting completes at once; the
// in-progress bit of the RUI read that brought the data is not its own.
TEST_F(Edges, BidOnWaitingDataReturnsWithoutTheInProgressBit) {
    host("latency 2\ninit_wait 0\nbind_after_init yes\necho off\n");
    Verbs verbs;
    const std::uint32_t sid = openSession(verbs, "BIDNOW");
    ASSERT_NE(sid, 0u);
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    const std::uint32_t rsid = dravik_find_session("BIDNOW");
    const unsigned char rh[3] = {LUA_RH0_BCI | LUA_RH0_ECI, 0, 0};
    const unsigned char ru[] = {0xC1, 0xC2, 0xC3};
    ASSERT_EQ(dravik_send(rsid, LU_NORM, nullptr, rh, ru, sizeof ru), DRAVIK_OK);
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    // The read's completion is in the event pipe: an SSCP send's completion
    // behind it tells when the library has taken it.
    static unsigned char one[] = {0x40};
    Verb& settle = verbs.make(SLI_SEND, "BIDNOW", sid);
    settle.c().lua_message_type = LUA_MESSAGE_TYPE_SSCP_DATA;
    settle.c().lua_data_ptr = one;
    settle.c().lua_data_length = 1;
    ASSERT_TRUE(run(settle));
    ASSERT_EQ(settle.prim(), LUA_OK);
    // The read completed later, on dravik's thread, so its record has 0x40.
    Verb& bid = verbs.make(SLI_BID, "BIDNOW", sid);
    SLI_CALL(&bid.rec);
    ASSERT_EQ(bid.prim(), LUA_OK) << "the BID did not complete at once on the waiting data";
    EXPECT_EQ(bid.c().lua_flag2 & LUA_FLAG2_IN_PROGRESS, 0) << "a BID returned at once reads as in progress";
    EXPECT_EQ(bid.c().lua_flag2 & LUA_FLOW_MASK, LUA_FLOW_LU_NORM);
    EXPECT_EQ(bid.c().lua_data_length, 3);
    EXPECT_EQ(signalsOf(&bid.rec), 0);
}

// UNBIND type 2, then a BIND with a larger LU_NORM RU size, while the
// LU_NORM read the UNBIND withdrew is still with the service (its purge
// refused: the read had completed, its completion not yet delivered). The
// read's buffer may be replaced and the read issued again only once it is
// back; then data of the new size arrives whole.
TEST_F(Edges, RebindWhileTheWithdrawnReadIsStillOut) {
    host("latency 0\ninit_wait 0\nbind_after_init yes\necho off\nbind recv 256\n");
    violationsExpected = true;  // the host's own UNBIND and BIND, sent by hand
    const char* lu = "REBIND";
    // The session's first LU_NORM read completes, but its completion waits.
    ASSERT_EQ(dravik::complete(RUI_READ, DRAVIK_HOLD, 1, 0, 0, 0, LUA_FLOW_LU_NORM), DRAVIK_OK);
    Verbs verbs;
    const std::uint32_t sid = openSession(verbs, lu);
    ASSERT_NE(sid, 0u);
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    const std::uint32_t rsid = dravik_find_session(lu);
    dravik_host_standard(0);
    const unsigned char dataRh[3] = {LUA_RH0_BCI | LUA_RH0_ECI, 0, 0};
    const unsigned char old[] = {0xD6, 0xD3, 0xC4};
    ASSERT_EQ(dravik_send(rsid, LU_NORM, nullptr, dataRh, old, sizeof old), DRAVIK_OK);
    DRAVIK_VERB read;
    ASSERT_EQ(dravik_wait_outstanding(rsid, RUI_READ, DRAVIK_STATE_HELD, kWait, &read), DRAVIK_OK);
    // The purge the UNBIND makes finds nothing it may cancel.
    ASSERT_EQ(dravik::complete(RUI_PURGE, DRAVIK_DUPLICATE, 1, LUA_PARAMETER_CHECK, LUA_NO_RECEIVE_TO_PURGE),
              DRAVIK_OK);

    const unsigned char scRh[3] = {LUA_RH0_SC | LUA_RH0_FI | LUA_RH0_BCI | LUA_RH0_ECI, LUA_RH1_DR1I, 0};
    const auto waitResponse = [&](int code, std::uint32_t from) {
        DRAVIK_MATCH m = DRAVIK_MATCH_ALL;
        m.luname = lu;
        m.response = 1;
        m.code = code;
        return dravik_wait_write(&m, from, kWait, nullptr) >= 0;
    };
    const unsigned char unbind[] = {0x32, 0x02};
    std::uint32_t from = dravik_write_count();
    ASSERT_EQ(dravik_send(rsid, LU_EXP, nullptr, scRh, unbind, sizeof unbind), DRAVIK_OK);
    ASSERT_TRUE(waitResponse(0x32, from)) << "no response to the UNBIND";
    // The same BIND but for a receive RU size of 8 x 2^9 = 4,096 bytes.
    const unsigned char bind[] = {0x31, 0x01, 0x03, 0x03, 0xB1, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x85, 0x89};
    from = dravik_write_count();
    ASSERT_EQ(dravik_send(rsid, LU_EXP, nullptr, scRh, bind, sizeof bind), DRAVIK_OK);
    ASSERT_TRUE(waitResponse(0x31, from)) << "no response to the BIND";
    // The withdrawn read comes back now, its data written into its buffer.
    ASSERT_EQ(dravik_release(read.token), DRAVIK_OK);
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    const unsigned char sdt[] = {0xA0};
    ASSERT_EQ(dravik_send(rsid, LU_EXP, nullptr, scRh, sdt, sizeof sdt), DRAVIK_OK);

    static unsigned char big[4096];
    for (std::size_t i = 0; i < 3000; ++i) big[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(dravik_send(rsid, LU_NORM, nullptr, dataRh, big, 3000), DRAVIK_OK);
    static unsigned char got[4096];
    Verb* recv = nullptr;
    // The receive takes the new session's data, whole. A status the UNBIND
    // left may come first, and until the library has taken the SDT a
    // receive is refused as before it.
    for (int i = 0; i < 500; ++i) {
        recv = &verbs.make(SLI_RECEIVE, lu, sid);
        recv->c().lua_flag1 = LUA_FLOW_LU_NORM;
        recv->c().lua_max_length = sizeof got;
        recv->c().lua_data_ptr = got;
        ASSERT_TRUE(run(*recv, 5000)) << "no LU_NORM data after the BIND";
        const bool notYet = recv->prim() == LUA_STATE_CHECK && recv->sec() == LUA_NO_SLI_SESSION;
        if (recv->prim() != LUA_STATUS && !notYet) break;
        if (notYet) os::sleepMs(2);
    }
    ASSERT_EQ(recv->prim(), LUA_OK) << std::hex << recv->sec();
    ASSERT_EQ(recv->c().lua_data_length, 3000);
    EXPECT_EQ(std::memcmp(got, big, 3000), 0);
}

}  // namespace
