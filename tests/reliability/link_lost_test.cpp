// Losing the host: many sessions with verbs outstanding when every read and
// write of the RUI service fails at once. Every pending verb completes once
// with the session-failure codes, and every session can be closed.
#include <cstdio>
#include <string>

#include "rel_support.h"

namespace {

using namespace rel;

class LinkLost : public Fixture {};

// Primary and secondary are checked as a pair, so a session-failure primary with some other
// secondary is rejected. Both pairs are accepted because a failing session may report the loss on
// one verb and cancel the others.
bool failureCodes(const Verb& v) {
    return (v.prim() == LUA_SESSION_FAILURE && v.sec() == LUA_NO_SESION) ||
           (v.prim() == LUA_CANCELLED && v.sec() == LUA_SESSION_TERMINATED);
}

TEST_F(LinkLost, EveryPendingVerbOfEverySessionCompletesAndEverySessionCloses) {
    constexpr int kSessions = 100;
    // Echo is off so that nothing sent comes back as data, which would complete the LU_NORM
    // receives meant to stay pending.
    host("latency 2\ninit_wait 0\nbind_after_init yes\necho off\n");
    Verbs verbs;
    std::vector<std::string> names;
    std::vector<Verb*> opens;
    for (int i = 0; i < kSessions; ++i) {
        char lu[9];
        // Gives "LOST000" to "LOST099", seven characters, so each name fits the eight-character LU
        // name field and is unique.
        std::snprintf(lu, sizeof lu, "LOST%03d", i);
        names.push_back(lu);
        Verb& open = verbs.make(SLI_OPEN, lu);
        open.rec.specific.open.lua_init_type = LUA_INIT_TYPE_PRIM;
        // All opens are issued before the first is awaited, so many can be under way together.
        issue(open);
        opens.push_back(&open);
    }
    std::vector<std::uint32_t> sids;
    for (Verb* open : opens) {
        ASSERT_TRUE(finish(*open)) << "SLI_OPEN never completed";
        ASSERT_EQ(open->prim(), LUA_OK) << std::hex << open->sec();
        sids.push_back(open->c().lua_sid);
    }
    ASSERT_EQ(librarySessions(), kSessions);

    // Each session: a receive on LU_NORM waiting for data, a send whose
    // write the host holds, on every third an SSCP receive too.
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    // The rule names no session; the wait for a held write further down is made for each of them.
    // It is set only after the host is idle, so the opens run without it.
    DRAVIK_RULE hold{};
    hold.opcode = RUI_WRITE;
    hold.flows = LUA_FLOW_LU_NORM;
    hold.mode = DRAVIK_HOLD;
    ASSERT_EQ(dravik_set_completion(&hold), DRAVIK_OK);
    static unsigned char payload[] = "LOST LINK";
    std::vector<Verb*> pending;
    for (int i = 0; i < kSessions; ++i) {
        Verb& r = verbs.make(SLI_RECEIVE, names[i].c_str(), sids[i]);
        r.c().lua_flag1 = LUA_FLOW_LU_NORM;
        r.c().lua_max_length = sizeof r.buffer;
        r.c().lua_data_ptr = r.buffer;
        issue(r);
        ASSERT_TRUE(r.went) << "receive did not wait: " << std::hex << r.prim() << " " << r.sec();
        pending.push_back(&r);
        Verb& s = verbs.make(SLI_SEND, names[i].c_str(), sids[i]);
        s.c().lua_message_type = LUA_MESSAGE_TYPE_LU_DATA;
        s.c().lua_data_ptr = payload;
        // The terminating null is not sent: the array has 10 bytes, the length is 9.
        s.c().lua_data_length = sizeof payload - 1;
        issue(s);
        ASSERT_TRUE(s.went) << "send did not wait: " << std::hex << s.prim() << " " << s.sec();
        pending.push_back(&s);
        // True for 0, 3, ... 99, which is 34 sessions, so `pending` ends with 100 + 100 + 34 = 234
        // verbs.
        if (i % 3 == 0) {
            Verb& q = verbs.make(SLI_RECEIVE, names[i].c_str(), sids[i]);
            q.c().lua_flag1 = LUA_FLOW_SSCP_NORM;
            q.c().lua_max_length = sizeof q.buffer;
            q.c().lua_data_ptr = q.buffer;
            issue(q);
            ASSERT_TRUE(q.went);
            pending.push_back(&q);
        }
    }
    // An in-progress send does not prove that its RUI_WRITE has reached the host. Waiting until
    // each write is held makes sure the link is lost with all of them outstanding.
    for (int i = 0; i < kSessions; ++i) {
        DRAVIK_VERB held;
        ASSERT_EQ(dravik_wait_outstanding(dravik_find_session(names[i].c_str()), RUI_WRITE, DRAVIK_STATE_HELD, kWait,
                                          &held),
                  DRAVIK_OK)
            << names[i];
    }

    dravik_link_lost(1);

    int failures = 0;
    for (Verb* v : pending) {
        ASSERT_TRUE(waitSignal(&v->rec)) << "a pending verb never completed, opcode " << v->c().lua_opcode;
        EXPECT_TRUE(failureCodes(*v)) << "opcode " << v->c().lua_opcode << " " << std::hex << v->prim() << " "
                                      << v->sec();
        // Adds 1 for a session failure and 0 for a cancelled verb.
        failures += v->prim() == LUA_SESSION_FAILURE;
    }
    // Each session reported its failure on one of its verbs at least.
    EXPECT_GE(failures, kSessions);

    for (int i = 0; i < kSessions; ++i) {
        Verb& close = verbs.make(SLI_CLOSE, names[i].c_str(), sids[i]);
        close.c().lua_flag1 = LUA_FLAG1_CLOSE_ABEND;
        ASSERT_TRUE(run(close)) << "close of " << names[i] << " never completed";
        // The session has already failed, so the close may end with other codes than LUA_OK; it
        // only has to end.
        EXPECT_NE(close.prim(), LUA_IN_PROGRESS);
    }
    EXPECT_TRUE(waitNothingLeft()) << librarySessions() << " sessions left";
    EXPECT_EQ(dravik_session_count(), 0);
    // Counted again after the closes, because waitSignal is content with the first signal and a
    // close could have caused a second.
    for (Verb* v : pending) EXPECT_EQ(signalsOf(&v->rec), 1);

    // The link back: a new first session works.
    dravik_link_lost(0);
    // Drops the hold rule, which would otherwise still apply to LU_NORM writes of the new session.
    dravik_clear_completions();
    Verbs after;
    const std::uint32_t sid = openSession(after, "LOSTNEW");
    EXPECT_NE(sid, 0u);
    Verb& close = after.make(SLI_CLOSE, "LOSTNEW", sid);
    close.c().lua_flag1 = LUA_FLAG1_CLOSE_ABEND;
    EXPECT_TRUE(run(close));
    EXPECT_TRUE(waitNothingLeft());
}

}  // namespace
