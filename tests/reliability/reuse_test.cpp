// Applications as they are written: records reused from verb to verb as
// they came back, routines that issue the next verb, reconnect or clean up,
// a record issued twice at once, KorvanCleanup while others keep opening,
// an RUI_TERM that fails with reads outstanding, and a BID re-armed while
// its routine is still to be called.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include <peltrane/peltrane_capture.h>

#if !defined(_WIN32)
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "lock/library_lock.h"
#include "posting/completion.h"
#include "rel_support.h"
#include "rui/event_pipe.h"
#include "scb/scb.h"
#include "session/record_pool.h"
#include "session/scb_lock.h"
#include "session/sessions.h"

namespace {

using namespace rel;

constexpr unsigned kShort = 3000;  // ms; a verb that should end at once

class Reuse : public Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        host("latency 0\ninit_wait 0\nbind_after_init yes\n");
    }
};

unsigned char kData[] = "REUSED";

void asReceive(Verb& v, std::uint8_t flows) {
    v.c().lua_opcode = SLI_RECEIVE;
    v.c().lua_verb_length = LUA_RECEIVE_LENGTH;
    v.c().lua_flag1 = flows;
    v.c().lua_max_length = sizeof v.buffer;
    v.c().lua_data_ptr = v.buffer;
}

void asSend(Verb& v, std::uint8_t type) {
    v.c().lua_opcode = SLI_SEND;
    v.c().lua_verb_length = LUA_SEND_LENGTH;
    v.c().lua_flag1 = 0;  // the library names the flow of a request
    v.c().lua_message_type = type;
    v.c().lua_data_ptr = kData;
    v.c().lua_data_length = sizeof kData - 1;
}

// Waits for pred, looking every millisecond, up to ms.
template <class Pred>
bool waitFor(Pred pred, unsigned ms = kWait) {
    const std::uint64_t end = os::monotonicMs() + ms;
    while (!pred()) {
        if (os::monotonicMs() >= end) return false;
        os::sleepMs(1);
    }
    return true;
}

bool reservedZero(const Verb& v) {
    for (std::uint8_t b : v.rec.common.lua_resv56)
        if (b != 0) return false;
    return true;
}

// Issues v and waits for it; returns its signal count (0 when it returned
// at once). Fails the test when an in-progress verb is never signalled.
int issueAndFinish(Verb& v) {
    const int before = signalsOf(&v.rec);
    issue(v);
    if (v.went) {
        EXPECT_TRUE(waitFor([&] { return signalsOf(&v.rec) > before; }))
            << "opcode " << v.c().lua_opcode << " never signalled";
    }
    // A second signal would show up as a bad signal at TearDown as well.
    return signalsOf(&v.rec) - before;
}

// A record that went in progress, issued again with a field validation
// refuses, comes back refused at once: its in-progress bit from the last time
// is gone (an application looking at it would wait for ever), and it is
// never signalled.
TEST_F(Reuse, RecordRefusedAtOnceAfterGoingInProgressSaysSo) {
    host("latency 2\ninit_wait 0\nbind_after_init yes\necho off\n");  // sends complete later
    Verbs verbs;
    const std::uint32_t sid = openSession(verbs, "REFUSE1");
    ASSERT_NE(sid, 0u);
    Verb& v = verbs.make(SLI_SEND, "REFUSE1", sid);
    asSend(v, LUA_MESSAGE_TYPE_LU_DATA);
    ASSERT_EQ(issueAndFinish(v), 1);
    ASSERT_TRUE(v.went);
    ASSERT_EQ(v.prim(), LUA_OK);
    v.c().lua_flag1 = LUA_FLOW_LU_NORM;  // a request names no flow
    EXPECT_EQ(issueAndFinish(v), 0);
    EXPECT_FALSE(v.c().lua_flag2 & LUA_FLAG2_IN_PROGRESS) << "refused at once, yet marked in progress";
    EXPECT_EQ(v.prim(), LUA_PARAMETER_CHECK);
    EXPECT_EQ(v.sec(), LUA_INVALID_FLOW);
    EXPECT_TRUE(reservedZero(v));
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    EXPECT_EQ(signalsOf(&v.rec), 1);
    EXPECT_EQ(KorvanCleanup(), 1);
}

// Each verb kind comes back (returned at once, or signalled), is issued again
// with only what the next verb needs changed, and ends once on its flow.
TEST_F(Reuse, RecordsAreIssuedAgainAsTheyCameBack) {
    host("latency 2\ninit_wait 0\nbind_after_init yes\necho off\n");  // sends complete later
    Verbs verbs;
    const std::uint32_t sid = openSession(verbs, "REUSE1");
    ASSERT_NE(sid, 0u);
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    const std::uint32_t rsid = dravik_find_session("REUSE1");
    const unsigned char rh[3] = {LUA_RH0_BCI | LUA_RH0_ECI, 0, 0};
    // Data from the host on a flow, and the library's read of it settled: an
    // SSCP send behind it completes only after the read was handled.
    auto hostSends = [&](int flow) {
        ASSERT_EQ(dravik_send(rsid, flow, nullptr, rh, kData, sizeof kData - 1), DRAVIK_OK);
        ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
        Verb& settle = verbs.make(SLI_SEND, "REUSE1", sid);
        asSend(settle, LUA_MESSAGE_TYPE_SSCP_DATA);
        issueAndFinish(settle);
        ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    };

    struct Step {
        const char* what;
        void (*change)(Verb&);  // what the next verb needs
        bool dataFirst;         // the host's data is there before the verb
        int flow;               // flow of that data (or of the send)
        bool signalled;         // expected to go in progress
        std::uint8_t flag2Flow; // flow bit the verb comes back with
    };
    const Step steps[] = {
        {"receive, signalled", [](Verb& v) { asReceive(v, LUA_FLOW_LU_NORM | LUA_FLOW_SSCP_NORM); }, false, SSCP_NORM,
         true, LUA_FLOW_SSCP_NORM},
        {"the same receive again, signalled", [](Verb&) {}, false, LU_NORM, true, LUA_FLOW_LU_NORM},
        {"the same receive again, returned at once", [](Verb&) {}, true, SSCP_NORM, false, LUA_FLOW_SSCP_NORM},
        {"and again, signalled", [](Verb&) {}, false, LU_NORM, true, LUA_FLOW_LU_NORM},
        {"as an LU data send", [](Verb& v) { asSend(v, LUA_MESSAGE_TYPE_LU_DATA); }, false, LU_NORM, true,
         LUA_FLOW_LU_NORM},
        {"the same send again", [](Verb& v) { v.c().lua_flag1 = 0; }, false, LU_NORM, true, LUA_FLOW_LU_NORM},
        {"as a BID, signalled",
         [](Verb& v) {
             v.c().lua_opcode = SLI_BID;
             v.c().lua_verb_length = LUA_BID_LENGTH;
             v.c().lua_flag1 = 0;
         },
         false, SSCP_NORM, true, LUA_FLOW_SSCP_NORM},
        {"the same BID again, returned at once", [](Verb&) {}, true, LU_NORM, false, LUA_FLOW_LU_NORM},
    };
    Verb& v = verbs.make(SLI_RECEIVE, "REUSE1", sid);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.change(v);
        if (s.dataFirst) hostSends(s.flow);
        forgetSignals(&v.rec);  // a new verb in the same record
        const int before = 0;
        issue(v);
        EXPECT_EQ(v.went, s.signalled) << std::hex << v.prim() << "/" << v.sec();
        if (v.went && !s.dataFirst && v.c().lua_opcode != SLI_SEND) hostSends(s.flow);
        if (v.went) {
            ASSERT_TRUE(waitFor([&] { return signalsOf(&v.rec) > before; })) << "never signalled";
        }
        // The send's completion, or a receive's data, settles the session.
        ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
        EXPECT_EQ(signalsOf(&v.rec) - before, s.signalled ? 1 : 0);
        EXPECT_EQ(v.prim(), LUA_OK) << std::hex << v.prim() << "/" << v.sec();
        EXPECT_EQ(v.c().lua_flag2 & LUA_FLOW_MASK, s.flag2Flow);
        EXPECT_EQ((v.c().lua_flag2 & LUA_FLAG2_IN_PROGRESS) != 0, s.signalled);
        EXPECT_TRUE(reservedZero(v)) << "the record came back with library bytes in lua_resv56";
        if (v.c().lua_opcode == SLI_SEND) {
            // It went out on the flow it names.
            DRAVIK_WRITE w{};
            ASSERT_EQ(dravik_get_write(dravik_write_count() - 1, &w), DRAVIK_OK);
            EXPECT_EQ(w.flow, LU_NORM);
        }
    }
    // Sends on LU_NORM still work afterwards.
    Verb& after = verbs.make(SLI_SEND, "REUSE1", sid);
    asSend(after, LUA_MESSAGE_TYPE_LU_DATA);
    issueAndFinish(after);
    EXPECT_EQ(after.prim(), LUA_OK) << std::hex << after.prim() << "/" << after.sec();
}

// ---- routines that act ---------------------------------------------------------------

enum Action { SAME_SESSION, OTHER_SESSION, NEW_OPEN, CLEANUP };
const char* const kActionNames[] = {"verb on its session", "verb on another session", "new SLI_OPEN",
                                    "KorvanCleanup"};
enum Completion { ORDINARY, CLOSE, ENDED_BY_CLOSE, ENDED_BY_CLEANUP };
const char* const kCompletionNames[] = {"an ordinary verb", "the close", "a verb the close ended",
                                        "a verb KorvanCleanup ended"};

struct Act {
    const LUA_VERB_RECORD* trigger = nullptr;
    Action action = SAME_SESSION;
    Verb* verb = nullptr;   // what the routine issues (not for KorvanCleanup)
    std::atomic<int> calls{0};
    std::atomic<bool> done{false};
};

void actHook(LUA_VERB_RECORD* vcb, void* arg) {
    auto* a = static_cast<Act*>(arg);
    if (vcb != a->trigger || a->calls.fetch_add(1) != 0) return;
    if (a->action == CLEANUP)
        EXPECT_EQ(KorvanCleanup(), 1);
    else
        issue(*a->verb);
    a->done = true;
}

TEST_F(Reuse, RoutinesIssueVerbsReconnectAndCleanUp) {
    host("latency 2\ninit_wait 0\nbind_after_init yes\n");  // the triggers complete later
    for (int completion = ORDINARY; completion <= ENDED_BY_CLEANUP; ++completion) {
        for (int action = SAME_SESSION; action <= CLEANUP; ++action) {
            SCOPED_TRACE(std::string(kCompletionNames[completion]) + ", " + kActionNames[action]);
            Verbs verbs;
            const std::uint32_t a = openSession(verbs, "ACTA");
            const std::uint32_t b = openSession(verbs, "ACTB");
            ASSERT_NE(a, 0u);
            ASSERT_NE(b, 0u);
            ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
            Act act;
            act.action = static_cast<Action>(action);
            if (action == SAME_SESSION || action == OTHER_SESSION) {
                act.verb = &verbs.make(SLI_SEND, action == SAME_SESSION ? "ACTA" : "ACTB",
                                       action == SAME_SESSION ? a : b);
                asSend(*act.verb, LUA_MESSAGE_TYPE_LU_DATA);
            } else if (action == NEW_OPEN) {
                act.verb = &verbs.make(SLI_OPEN, "ACTC");
                act.verb->rec.specific.open.lua_init_type = LUA_INIT_TYPE_PRIM;
            }
            Verb* trigger = nullptr;
            if (completion == ORDINARY) {
                trigger = &verbs.make(SLI_SEND, "ACTA", a);
                asSend(*trigger, LUA_MESSAGE_TYPE_LU_DATA);
            } else if (completion == CLOSE) {
                trigger = &verbs.make(SLI_CLOSE, "ACTA", a);
            } else {
                trigger = &verbs.make(SLI_RECEIVE, "ACTA", a);
                asReceive(*trigger, LUA_FLOW_SSCP_NORM);
                issue(*trigger);
                ASSERT_TRUE(trigger->went);
            }
            act.trigger = &trigger->rec;
            setHook(actHook, &act);
            if (completion == ORDINARY || completion == CLOSE) {
                issue(*trigger);
                ASSERT_TRUE(trigger->went);
            } else if (completion == ENDED_BY_CLOSE) {
                Verb& close = verbs.make(SLI_CLOSE, "ACTA", a);
                close.c().lua_flag1 = LUA_FLAG1_CLOSE_ABEND;
                ASSERT_TRUE(run(close));
            } else {
                EXPECT_EQ(KorvanCleanup(), 1);
            }
            ASSERT_TRUE(waitSignal(act.trigger, kWait)) << "the trigger never ended";
            ASSERT_TRUE(waitFor([&] { return act.done.load(); })) << "the routine never returned";
            if (act.verb != nullptr) {
                ASSERT_TRUE(finish(*act.verb)) << "the routine's verb never ended";
                const std::uint16_t p = act.verb->prim();
                EXPECT_NE(p, LUA_IN_PROGRESS);
                const bool expectOk = action == NEW_OPEN ||
                                      (completion == ORDINARY) ||
                                      (action == OTHER_SESSION && completion != ENDED_BY_CLEANUP);
                if (expectOk) {
                    EXPECT_EQ(p, LUA_OK) << std::hex << p << "/" << act.verb->sec();
                }
            }
            setHook(nullptr, nullptr);
            EXPECT_EQ(act.calls.load(), 1);
            EXPECT_EQ(KorvanCleanup(), 1);
            ASSERT_TRUE(waitNothingLeft());
            EXPECT_EQ(badSignals(), 0);
        }
    }
}

// ---- the reconnect loop ------------------------------------------------------------------

// The close's routine opens the session again, the open's routine closes it:
// the library's last session ends inside the pass that calls the routine
// which starts the next one. The two records are reused round after round.
struct Reconnect {
    Verb open, close;
    int rounds = 0;
    int target = 0;
    int failed = 0;
    std::uint16_t lastPrim = 0;
    std::uint32_t lastSec = 0;
    os::Event* done = os::eventCreate(true, false);
    ~Reconnect() { os::eventClose(done); }
};
Reconnect* g_reconnect = nullptr;

bool reconnectFailed(Reconnect& r, const Verb& v) {
    if (v.prim() == LUA_OK) return false;
    ++r.failed;
    r.lastPrim = v.prim();
    r.lastSec = v.sec();
    os::eventSet(r.done);
    return true;
}

// The next verb after completed (the open or the close), and so on for as
// long as the verbs complete at once (another thread may finish one before
// its entry point has decided).
void reconnectStep(Reconnect& r, LUA_VERB_RECORD* completed) {
    for (;;) {
        Verb& v = completed == &r.open.rec ? r.open : r.close;
        if (reconnectFailed(r, v)) return;
        Verb* next;
        if (completed == &r.open.rec) {
            r.close.c().lua_sid = r.open.c().lua_sid;
            // Every other round abnormal: both ends of a session are exercised.
            r.close.c().lua_flag1 = (r.rounds & 1) ? LUA_FLAG1_CLOSE_ABEND : 0;
            next = &r.close;
        } else {
            if (++r.rounds >= r.target) {
                os::eventSet(r.done);
                return;
            }
            r.open.c().lua_sid = 0;  // an SLI_OPEN names its LU, not a session
            next = &r.open;
        }
        SLI_CALL(&next->rec);
        if (next->c().lua_flag2 & LUA_FLAG2_IN_PROGRESS) return;  // its routine goes on
        completed = &next->rec;
    }
}

void LUA_ENTRY reconnectSignal(LUA_VERB_RECORD* vcb) { reconnectStep(*g_reconnect, vcb); }

TEST_F(Reuse, ReconnectLoopFromTheClosesRoutine) {
    // RUI_INIT completing later, then inside RUI_CALL.
    for (const bool inside : {false, true}) {
        SCOPED_TRACE(inside ? "RUI_INIT inside the call" : "RUI_INIT later");
        dravik_clear_completions();
        if (inside) {
            DRAVIK_RULE rule{};
            rule.opcode = RUI_INIT;
            rule.mode = DRAVIK_INSIDE;
            ASSERT_EQ(dravik_set_completion(&rule), DRAVIK_OK);
        }
        peltrane_test::Capture capture;
        Reconnect r;
        g_reconnect = &r;
        r.target = 500;
        fill(r.open, SLI_OPEN, "RECON");
        r.open.rec.specific.open.lua_init_type = LUA_INIT_TYPE_PRIM;
        fill(r.close, SLI_CLOSE, "RECON");
        r.open.c().lua_post_handle = reinterpret_cast<std::uintptr_t>(&reconnectSignal);
        r.close.c().lua_post_handle = reinterpret_cast<std::uintptr_t>(&reconnectSignal);
        r.close.c().lua_prim_rc = LUA_OK;
        r.rounds = -1;  // the first "close" is the start
        reconnectStep(r, &r.close.rec);
        ASSERT_EQ(os::eventWait(r.done, 60000), os::Wait::Signalled)
            << "stuck after " << r.rounds << " rounds";
        EXPECT_EQ(r.failed, 0) << "round " << r.rounds << ": " << std::hex << r.lastPrim << "/" << r.lastSec;
        EXPECT_EQ(r.rounds, r.target);
        EXPECT_TRUE(waitNothingLeft());
        int logged = 0;
        for (const auto& e : capture.entries(PELTRANE_KIND_LOG)) {
            ++logged;
            ADD_FAILURE() << "event-log " << e.number << " \"" << e.text << "\"";
            if (logged > 5) break;
        }
        g_reconnect = nullptr;
    }
    dravik_clear_completions();
}

// ---- one record, two threads ---------------------------------------------------------------

struct Twice {
    Verb* recv = nullptr;
    os::Event* go = nullptr;
    std::atomic<int> ready{0};
};

void twiceBody(void* arg) {
    auto* t = static_cast<Twice*>(arg);
    t->ready.fetch_add(1);
    os::eventWait(t->go, kWait);
    SLI_CALL(&t->recv->rec);
}

// The second call of a record the library holds is refused at once; the
// verb under way ends once, with its own codes.
TEST_F(Reuse, OneRecordIssuedFromTwoThreadsAtOnce) {
    Verbs verbs;
    const std::uint32_t sid = openSession(verbs, "TWICE");
    ASSERT_NE(sid, 0u);
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        Verb& recv = verbs.make(SLI_RECEIVE, "TWICE", sid);
        asReceive(recv, LUA_FLOW_LU_NORM);
        Twice t;
        t.recv = &recv;
        t.go = os::eventCreate(true, false);
        {
            Threads threads;
            threads.start(twiceBody, &t);
            threads.start(twiceBody, &t);
            ASSERT_TRUE(waitFor([&] { return t.ready.load() == 2; }));
            os::eventSet(t.go);
            threads.join();
        }
        os::eventClose(t.go);
        // One of the two took it: in progress, waiting for data.
        SliEnterCritSec();
        const bool went = (recv.c().lua_flag2 & LUA_FLAG2_IN_PROGRESS) != 0;
        SliExitCritSec();
        ASSERT_TRUE(went);
        Verb& send = verbs.make(SLI_SEND, "TWICE", sid);
        asSend(send, LUA_MESSAGE_TYPE_LU_DATA);
        issueAndFinish(send);
        ASSERT_TRUE(waitSignal(&recv.rec, kShort)) << "the receive under way was never signalled";
        ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
        EXPECT_EQ(signalsOf(&recv.rec), 1);
        EXPECT_EQ(recv.prim(), LUA_OK) << std::hex << recv.prim() << "/" << recv.sec();
        EXPECT_TRUE(reservedZero(recv));
    }
    // Refused, and with which codes: a record whose verb is under way.
    Verb& held = verbs.make(SLI_RECEIVE, "TWICE", sid);
    asReceive(held, LUA_FLOW_LU_NORM);
    issue(held);
    ASSERT_TRUE(held.went);
    SLI_CALL(&held.rec);
    EXPECT_EQ(held.prim(), LUA_PARAMETER_CHECK);
    EXPECT_EQ(held.sec(), LUA_RESERVED_FIELD_NOT_ZERO);
    Verb& send = verbs.make(SLI_SEND, "TWICE", sid);
    asSend(send, LUA_MESSAGE_TYPE_LU_DATA);
    issueAndFinish(send);
    ASSERT_TRUE(waitSignal(&held.rec, kShort));
    EXPECT_EQ(held.prim(), LUA_OK) << "the verb under way lost its own codes";
    EXPECT_EQ(signalsOf(&held.rec), 1);
}

// ---- KorvanCleanup while sessions keep opening ----------------------------------------------

struct Opener {
    int index = 0;
    std::atomic<bool>* stop = nullptr;
    std::atomic<int> opened{0};
};

// Keeps a session of its own open at every moment: the next is opened
// before the last is closed.
void openerBody(void* arg) {
    auto* o = static_cast<Opener*>(arg);
    Verbs verbs;
    std::string last;
    std::uint32_t lastSid = 0;
    for (int n = 0; !o->stop->load() && n < 100000; ++n) {
        char lu[9];
        std::snprintf(lu, sizeof lu, "OP%02d%04d", o->index, n % 10000);
        Verb& open = verbs.make(SLI_OPEN, lu);
        open.rec.specific.open.lua_init_type = LUA_INIT_TYPE_PRIM;
        if (run(open) && open.prim() == LUA_OK) ++o->opened;
        if (lastSid != 0) {
            Verb& close = verbs.make(SLI_CLOSE, last.c_str(), lastSid);
            close.c().lua_flag1 = LUA_FLAG1_CLOSE_ABEND;
            run(close);
        }
        last = lu;
        lastSid = open.prim() == LUA_OK ? open.c().lua_sid : 0;
        if (verbs.size() > 64) verbs.clear();  // every verb so far has ended
    }
    if (lastSid != 0) {
        Verb& close = verbs.make(SLI_CLOSE, last.c_str(), lastSid);
        close.c().lua_flag1 = LUA_FLAG1_CLOSE_ABEND;
        run(close);
    }
}

struct CleanupCall {
    os::Event* returned = os::eventCreate(true, false);
    ~CleanupCall() { os::eventClose(returned); }
};

void cleanupBody(void* arg) {
    auto* c = static_cast<CleanupCall*>(arg);
    KorvanCleanup();
    os::eventSet(c->returned);
}

TEST_F(Reuse, CleanupReturnsWhileOtherThreadsKeepOpening) {
    Verbs verbs;
    ASSERT_NE(openSession(verbs, "STAYS1"), 0u);
    ASSERT_NE(openSession(verbs, "STAYS2"), 0u);
    std::atomic<bool> stop{false};
    Opener openers[4];
    Threads threads;
    for (int i = 0; i < 4; ++i) {
        openers[i].index = i;
        openers[i].stop = &stop;
        threads.start(openerBody, &openers[i]);
    }
    ASSERT_TRUE(waitFor([&] { return openers[0].opened > 3; }));
    CleanupCall call;
    Threads cleaner;
    cleaner.start(cleanupBody, &call);
    const bool returned = os::eventWait(call.returned, 10000) == os::Wait::Signalled;
    EXPECT_TRUE(returned) << "KorvanCleanup did not return while sessions kept opening";
    // The sessions open when it was called are gone.
    SliEnterCritSec();
    const bool stays = existSCB("STAYS1  ") || existSCB("STAYS2  ");
    SliExitCritSec();
    EXPECT_FALSE(stays);
    stop = true;
    threads.join();
    cleaner.join();
}

// ---- an RUI_TERM that fails with reads outstanding -----------------------------------------

// The RUI service keeps the session's reads after the failed RUI_TERM and
// completes them later, writing into their buffers: none of those is freed
// before then (the LU_NORM buffer is the one on the heap).
TEST_F(Reuse, FailedRuiTermLeavesTheReadBuffersToTheService) {
    Verbs verbs;
    const std::uint32_t sid = openSession(verbs, "TERMFAIL");
    ASSERT_NE(sid, 0u);
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    const std::uint32_t rsid = dravik_find_session("TERMFAIL");
    DRAVIK_RULE rule{};
    rule.opcode = RUI_TERM;
    rule.mode = DRAVIK_FAIL;
    rule.sid = rsid;
    rule.prim = LUA_SYSTEM_ERROR;
    rule.sec = 8;
    ASSERT_EQ(dravik_set_completion(&rule), DRAVIK_OK);
    Verb& close = verbs.make(SLI_CLOSE, "TERMFAIL", sid);
    close.c().lua_flag1 = LUA_FLAG1_CLOSE_ABEND;
    ASSERT_TRUE(run(close));
    EXPECT_EQ(close.prim(), LUA_SYSTEM_ERROR);
    EXPECT_EQ(librarySessions(), 0);
    dravik_clear_completions();
    // Now the host's data arrives in every read the service still holds.
    const unsigned char rh[3] = {LUA_RH0_BCI | LUA_RH0_ECI, 0, 0};
    unsigned char big[200];
    std::memset(big, 0xC1, sizeof big);
    for (int flow : {LU_NORM, SSCP_NORM, LU_EXP, SSCP_EXP})
        dravik_send(rsid, flow, nullptr, rh, big, flow == LU_NORM ? sizeof big : 8);
    EXPECT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    EXPECT_TRUE(waitNothingLeft()) << "the ended session's memory was never freed";
}

// ---- a BID re-armed while its routine is still to be called ---------------------------------

// The host's data completes an SLI_CALL BID; before its routine is called, a
// receive with bid_enabled asks to re-arm it. The BID is still pending as
// far as the application knows: the receive is refused, and the routine
// gets the BID with its final codes. Once the routine has run, a receive
// re-arms it.
struct Rearm {
    Verb* bid = nullptr;
    Verb* early = nullptr;   // the receive issued while the routine is due
    std::uint32_t sid = 0;
    std::atomic<int> calls{0};
    std::atomic<int> inProgressSeen{0};
};
Rearm* g_rearm = nullptr;

void rearmWhileDue(LUA_VERB_RECORD* vcb) {
    Rearm& r = *g_rearm;
    if (vcb != &r.bid->rec || r.early != nullptr) return;
    static Verb early;
    fill(early, SLI_RECEIVE, "REARM", r.sid);
    early.c().lua_flag1 = LUA_FLOW_LU_NORM | LUA_FLAG1_BID_ENABLE | LUA_FLAG1_NOWAIT;
    early.c().lua_max_length = sizeof early.buffer;
    early.c().lua_data_ptr = early.buffer;
    SLI_CALL(&early.rec);
    r.early = &early;
}

void LUA_ENTRY rearmBidSignal(LUA_VERB_RECORD* vcb) {
    Rearm& r = *g_rearm;
    if (vcb->common.lua_prim_rc == LUA_IN_PROGRESS) r.inProgressSeen.fetch_add(1);
    r.calls.fetch_add(1);
}

TEST_F(Reuse, BidReArmedBeforeItsRoutineIsCalledStaysPending) {
    Verbs verbs;
    Rearm r;
    g_rearm = &r;
    r.sid = openSession(verbs, "REARM");
    ASSERT_NE(r.sid, 0u);
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    Verb& bid = verbs.make(SLI_BID, "REARM", r.sid);
    bid.c().lua_post_handle = reinterpret_cast<std::uintptr_t>(&rearmBidSignal);
    r.bid = &bid;
    SLI_CALL(&bid.rec);
    ASSERT_EQ(bid.prim(), LUA_IN_PROGRESS);
    sliRoutineDueHook = rearmWhileDue;
    Verb& send = verbs.make(SLI_SEND, "REARM", r.sid);
    asSend(send, LUA_MESSAGE_TYPE_LU_DATA);
    issueAndFinish(send);  // its echo completes the BID
    ASSERT_TRUE(waitFor([&] { return r.calls.load() == 1; })) << "the BID was never signalled";
    sliRoutineDueHook = nullptr;
    ASSERT_NE(r.early, nullptr);
    EXPECT_EQ(r.early->prim(), LUA_PARAMETER_CHECK) << std::hex << r.early->prim() << "/" << r.early->sec();
    EXPECT_EQ(r.early->sec(), LUA_BID_ALREADY_ENABLED);
    EXPECT_EQ(r.inProgressSeen.load(), 0) << "the BID's routine got it back in progress";
    EXPECT_EQ(bid.prim(), LUA_OK);
    // Now that it has been signalled, a receive re-arms it and takes the data.
    Verb& recv = verbs.make(SLI_RECEIVE, "REARM", r.sid);
    asReceive(recv, LUA_FLOW_LU_NORM);
    recv.c().lua_flag1 |= LUA_FLAG1_BID_ENABLE;
    issueAndFinish(recv);
    EXPECT_EQ(recv.prim(), LUA_OK) << std::hex << recv.prim() << "/" << recv.sec();
    // The re-armed BID completes with the next data, once.
    Verb& send2 = verbs.make(SLI_SEND, "REARM", r.sid);
    asSend(send2, LUA_MESSAGE_TYPE_LU_DATA);
    issueAndFinish(send2);
    ASSERT_TRUE(waitFor([&] { return r.calls.load() == 2; })) << "the re-armed BID was never signalled";
    EXPECT_EQ(bid.prim(), LUA_OK);
    EXPECT_EQ(r.inProgressSeen.load(), 0);
    EXPECT_EQ(KorvanCleanup(), 1);
    g_rearm = nullptr;
}

// ---- a forked child ----------------------------------------------------------------------

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
// The child's own verbs, signalled through an event (the harness's routine
// takes a lock a parent's thread may have held at the fork).
int childVerb(LUA_VERB_RECORD* r, int evfd) {
    r->common.lua_post_handle = static_cast<std::uintptr_t>(evfd);
    SLI(r);
    if (r->common.lua_flag2 & LUA_FLAG2_IN_PROGRESS) {
        pollfd p{evfd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return 0;
        std::uint64_t n = 0;
        if (read(evfd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return 0;
    }
    return 1;
}

void childFill(LUA_VERB_RECORD& r, std::uint16_t opcode, const char* lu, std::uint32_t sid = 0) {
    LUA_COMMON& c = r.common;
    c.lua_verb = LUA_VERB;
    c.lua_opcode = opcode;
    c.lua_sid = sid;
    setName(c, lu);
    c.lua_verb_length = opcode == SLI_OPEN ? LUA_OPEN_EXTENSION_OFFSET
                        : opcode == SLI_SEND ? LUA_SEND_LENGTH
                                             : LUA_COMMON_LENGTH;
}

// Waits for a child (killed if it hangs) and expects it to exit with 0;
// another code is the step that went wrong.
void expectChildExitsWell(pid_t child) {
    int status = 0;
    pid_t got = 0;
    const bool ended = waitFor([&] { return (got = waitpid(child, &status, WNOHANG)) != 0; }, 20000);
    if (got == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the child hangs";
    ASSERT_TRUE(WIFEXITED(status)) << "the child died, status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "step " << WEXITSTATUS(status) << " failed in the child";
}

// Exit codes: 0 all well, others the step that went wrong.
int childBody(std::uint32_t inheritedSid) {
    const int evfd = eventfd(0, 0);
    LUA_VERB_RECORD r{};
    // The parent's session is not the child's: refused at once.
    childFill(r, SLI_RECEIVE, "FORKP", inheritedSid);
    r.common.lua_flag1 = LUA_FLOW_LU_NORM;
    r.common.lua_post_handle = static_cast<std::uintptr_t>(evfd);
    SLI(&r);
    if (r.common.lua_prim_rc != LUA_PARAMETER_CHECK || r.common.lua_sec_rc != LUA_BAD_SESSION_ID) return 2;
    // A session of its own works: open, send, close.
    LUA_VERB_RECORD open{};
    childFill(open, SLI_OPEN, "FORKC");
    open.specific.open.lua_init_type = LUA_INIT_TYPE_PRIM;
    if (!childVerb(&open, evfd)) return 3;
    if (open.common.lua_prim_rc != LUA_OK) return 4;
    static unsigned char data[] = "CHILD";
    LUA_VERB_RECORD send{};
    childFill(send, SLI_SEND, "FORKC", open.common.lua_sid);
    send.common.lua_message_type = LUA_MESSAGE_TYPE_LU_DATA;
    send.common.lua_data_ptr = data;
    send.common.lua_data_length = 5;
    if (!childVerb(&send, evfd) || send.common.lua_prim_rc != LUA_OK) return 5;
    LUA_VERB_RECORD close{};
    childFill(close, SLI_CLOSE, "FORKC", open.common.lua_sid);
    close.common.lua_flag1 = LUA_FLAG1_CLOSE_ABEND;
    if (!childVerb(&close, evfd) || close.common.lua_prim_rc != LUA_OK) return 6;
    return 0;
}
#endif

TEST_F(Reuse, ForkedChildOpensItsOwnSessions) {
#if defined(_WIN32)
    GTEST_SKIP() << "no fork";
#elif defined(__SANITIZE_ADDRESS__)
    // This toolchain's address sanitizer takes no lock of its allocator
    // across a fork: a child forked while a thread of the parent allocates
    // inherits that lock held, and the child's own threads (the library's
    // and the service's, started by its SLI_OPEN) then stall in the
    // sanitizer's allocator (seen about once in ten runs under load; the
    // stacks are all in SizeClassAllocator64::GetFromAllocator).
    GTEST_SKIP() << "the address sanitizer's allocator is not fork-safe here";
#else
    Verbs verbs;
    const std::uint32_t sid = openSession(verbs, "FORKP");
    ASSERT_NE(sid, 0u);
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(childBody(sid));
    expectChildExitsWell(child);
    // The parent's session goes on as before.
    Verb& send = verbs.make(SLI_SEND, "FORKP", sid);
    asSend(send, LUA_MESSAGE_TYPE_LU_DATA);
    issueAndFinish(send);
    EXPECT_EQ(send.prim(), LUA_OK);
    Verb& recv = verbs.make(SLI_RECEIVE, "FORKP", sid);
    asReceive(recv, LUA_FLOW_LU_NORM);
    issueAndFinish(recv);
    EXPECT_EQ(recv.prim(), LUA_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(recv.buffer), recv.c().lua_data_length), "REUSED");
#endif
}

// A fork while a completion's write into the event pipe is under way in the
// parent (the writer held between its load of the pipe and its write): that
// writer is the parent's, so in the child, where the end of its own last
// session closes its own pipe, no writer is waited for.
#if !defined(_WIN32) && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
namespace forkwrite {
std::atomic<bool> writing{false};
std::atomic<bool> release{false};
void hold() {
    writing = true;
    for (int i = 0; i < 5000 && !release.load(); ++i) os::sleepMs(1);
}
}  // namespace forkwrite
#endif

TEST_F(Reuse, ForkWhileAPipeWriteIsUnderWay) {
#if defined(_WIN32)
    GTEST_SKIP() << "no fork";
#elif defined(__SANITIZE_THREAD__)
    // The child starts threads of its own while one of the parent's was in
    // a call at the fork, which ThreadSanitizer cannot follow (it reports a
    // thread id in use and fails the child).
    GTEST_SKIP() << "ThreadSanitizer: threads started after a fork in mid-call";
#elif defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator is not fork-safe here (see ForkedChildOpensItsOwnSessions)";
#else
    Verbs verbs;
    const std::uint32_t sid = openSession(verbs, "FORKP");
    ASSERT_NE(sid, 0u);
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    SliEnterCritSec();
    SCB* scb = scbFromHandle(sid);
    SliExitCritSec();
    ASSERT_NE(scb, nullptr);
    scb = locateOpenSCB(scb);
    ASSERT_NE(scb, nullptr);
    RuiVcb* r = allocateRUI(scb);
    releaseSCB(scb);
    ASSERT_NE(r, nullptr);
    r->common.lua_opcode = RUI_PURGE;  // a completion IN_SESSION only takes back
    forkwrite::writing = false;
    forkwrite::release = false;
    std::thread writer([r] {
        os::faultArmPause(1, forkwrite::hold);  // the pipe write is the first step
        ipcInput(r);
    });
    ASSERT_TRUE(waitFor([] { return forkwrite::writing.load(); }, kWait));
    os::faultDisarm();
    const pid_t child = fork();
    if (child == 0) {
        // Twice: the second open needs the library once the first end has
        // closed the child's pipe.
        const int first = childBody(sid);
        _exit(first != 0 ? first : childBody(sid) != 0 ? 10 : 0);
    }
    forkwrite::release = true;
    writer.join();
    expectChildExitsWell(child);
#endif
}

}  // namespace
