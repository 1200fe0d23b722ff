// Every RUI verb in every completion mode: how it comes back from RUI_CALL,
// whether and where its routine is called, its codes, and whether it did
// its work.
#include "client.h"

#include <tuple>

using namespace rt;

namespace {

// Runs a table of verbs and completion modes through one test body, then checks rule counts, flow
// filters and release order one at a time. A DRAVIK_RULE set before a verb is issued decides how
// that verb completes. The tests then compare three things: what RUI_CALL left in the record, what
// the done() log says about the routine, and whether the verb took effect. Setup verbs are issued
// before the rule is set, so that they complete in the default way.
const char* kLu = "LUMODE";

struct ModeCase {
    uint16_t opcode;
    uint8_t mode;
};

// Indexes the tables by the low four bits of the opcode and by the mode itself, so both must keep
// the order of the constants. Low bits of 3 with mode 2 give READ_duplicate.
std::string caseName(const ::testing::TestParamInfo<ModeCase>& i) {
    static const char* ops[] = {"", "INIT", "TERM", "READ", "WRITE", "PURGE"};
    static const char* modes[] = {"later", "inside", "duplicate", "fail", "failInside", "hold"};
    return std::string(ops[i.param.opcode & 0x0F]) + "_" + modes[i.param.mode];
}

// The host stays silent here: only the verbs are under test.
class Quiet : public DravikTest {
protected:
    void SetUp() override {
        DravikTest::SetUp();
        serviceOnly();
    }
};

class Modes : public Quiet, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(Modes, ReturnRoutineCodesAndEffect) {
    const ModeCase c = GetParam();
    uint32_t sid = 0;
    Verb target;   // the read a purge names
    if (c.opcode != RUI_INIT) {
        sid = open(kLu);
        ASSERT_NE(sid, 0u);
    }
    const uint8_t dataRh[3] = {0x03, 0x90, 0x00};
    const auto payload = bytes({'h', 'i'});
    // The RU is queued before the read is issued, so a read that does its work has data to
    // complete with at once.
    if (c.opcode == RUI_READ) {
        ASSERT_EQ(dravik_send(sid, LU_NORM, nullptr, dataRh, payload.data(), 2), DRAVIK_OK);
    }
    if (c.opcode == RUI_PURGE) {
        // Nothing is sent on SSCP_EXP, so this read stays open until the purge reaches it.
        read(target, kLu, sid, LUA_FLOW_SSCP_EXP);
        ASSERT_TRUE(target.inProgress());
    }
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    // Completions from the setup must be out of the log, as the counts and the order below refer
    // to this test's verbs alone.
    done().clear();
    uint32_t writesBefore = dravik_write_count();

    DRAVIK_RULE r{};
    r.opcode = c.opcode;
    r.mode = c.mode;
    // One use is enough; the follow-up read further down must complete in the default way.
    r.count = 1;
    if (c.mode == DRAVIK_DUPLICATE) {
        r.prim = LUA_UNSUCCESSFUL;
        r.sec = LUA_DUPLICATE_REFUSED_8B;
    } else if (c.mode == DRAVIK_FAIL || c.mode == DRAVIK_FAIL_INSIDE) {
        r.prim = LUA_SESSION_FAILURE;
        r.sec = LUA_NO_SESION;
    }
    ASSERT_EQ(dravik_set_completion(&r), DRAVIK_OK);

    Verb v;
    switch (c.opcode) {
    case RUI_INIT: init(v, kLu); break;
    case RUI_TERM: term(v, kLu, sid); break;
    case RUI_READ: read(v, kLu, sid, LUA_FLOW_LU_NORM); break;
    case RUI_WRITE: write(v, kLu, sid, LUA_FLOW_LU_NORM, dataRh, payload); break;
    case RUI_PURGE: purge(v, kLu, sid, target); break;
    }

    const bool returnsComplete =
        c.mode == DRAVIK_INSIDE || c.mode == DRAVIK_DUPLICATE || c.mode == DRAVIK_FAIL_INSIDE;
    // A held verb belongs here because it ends with LUA_OK once released. The hold delays the
    // completion and does not refuse the work.
    const bool effect = c.mode == DRAVIK_LATER || c.mode == DRAVIK_INSIDE || c.mode == DRAVIK_HOLD;
    if (returnsComplete) {
        EXPECT_FALSE(v.inProgress());
    } else {
        EXPECT_TRUE(v.inProgress());
        EXPECT_EQ(v.returnedPrim, LUA_IN_PROGRESS);
    }
    if (c.mode == DRAVIK_HOLD) {
        DRAVIK_VERB held{};
        // Session id 0 matches verbs of whatever session, which INIT needs since it has no id yet.
        ASSERT_EQ(dravik_wait_outstanding(0, c.opcode, DRAVIK_STATE_HELD, kWait, &held), DRAVIK_OK);
        EXPECT_EQ(held.record, v.rec());
        // A held verb does not keep the host from being idle, so this wait returns even though the
        // completion is still owed.
        ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
        EXPECT_EQ(done().count(v.rec()), 0u) << "held until released";
        EXPECT_EQ(dravik_release(held.token), DRAVIK_OK);
        // A token is good for one release.
        EXPECT_EQ(dravik_release(held.token), DRAVIK_E_NOTFOUND);
    }
    if (!returnsComplete) {
        ASSERT_TRUE(done().waitFor(v.rec()));
        EXPECT_NE(done().threadOf(v.rec()), os::currentThreadId()) << "called on a service thread";
        // A later completion leaves the bit as RUI_CALL returned it, so a
        // caller looking only now still sees the verb as outstanding.
        EXPECT_EQ(v.c().lua_flag2 & LUA_FLAG2_IN_PROGRESS, LUA_FLAG2_IN_PROGRESS);
    }
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    // Waiting for idle first gives a wrong second call time to show up. A verb that came back
    // complete must not have its routine called at all.
    EXPECT_EQ(done().count(v.rec()), returnsComplete ? 0u : 1u);

    if (effect) {
        EXPECT_EQ(v.c().lua_prim_rc, LUA_OK);
        EXPECT_EQ(v.c().lua_sec_rc, 0u);
    } else {
        EXPECT_EQ(v.c().lua_prim_rc, r.prim);
        EXPECT_EQ(v.c().lua_sec_rc, r.sec);
    }
    switch (c.opcode) {
    case RUI_INIT:
        // Comparing with effect checks both directions: the session exists after a working INIT
        // and does not exist after a refused one.
        EXPECT_EQ(dravik_find_session(kLu) != 0, effect);
        if (effect) {
            EXPECT_EQ(v.c().lua_sid, dravik_find_session(kLu));
        }
        break;
    case RUI_TERM:
        EXPECT_EQ(dravik_find_session(kLu) == 0, effect);
        break;
    case RUI_READ:
        if (effect) {
            EXPECT_EQ(v.data(), payload);
            EXPECT_EQ(v.c().lua_message_type, LUA_MESSAGE_TYPE_LU_DATA);
        } else {
            Verb again;   // the RU is still there for the next read
            read(again, kLu, sid, LUA_FLOW_LU_NORM);
            ASSERT_TRUE(finished(again));
            EXPECT_EQ(again.data(), payload);
        }
        break;
    case RUI_WRITE:
        EXPECT_EQ(dravik_write_count() > writesBefore, effect);
        break;
    case RUI_PURGE:
        if (effect) {
            ASSERT_TRUE(finished(target));
            EXPECT_EQ(target.c().lua_prim_rc, LUA_CANCELLED);
            auto seen = done().snapshot();
            // The front entry is meaningful because the log was cleared before the purge was
            // issued.
            EXPECT_EQ(seen.front(), target.rec()) << "the purged read completes first";
        } else {
            EXPECT_TRUE(target.inProgress());
            EXPECT_EQ(done().count(target.rec()), 0u);
        }
        break;
    }
}

std::vector<ModeCase> allCases() {
    std::vector<ModeCase> v;
    for (uint16_t op : {RUI_INIT, RUI_TERM, RUI_READ, RUI_WRITE, RUI_PURGE})
        for (uint8_t m = DRAVIK_LATER; m <= DRAVIK_HOLD; ++m) v.push_back({op, m});
    return v;
}

INSTANTIATE_TEST_SUITE_P(EveryVerb, Modes, ::testing::ValuesIn(allCases()), caseName);

// A rule for the next verb only leaves the one after it to the default.
TEST_F(Quiet, CountedRuleIsUsedUp) {
    DRAVIK_RULE r{};
    r.opcode = RUI_INIT;
    r.mode = DRAVIK_INSIDE;
    r.count = 1;
    ASSERT_EQ(dravik_set_completion(&r), DRAVIK_OK);
    Verb a, b;
    // Both are issued before either is checked: a takes the single use and returns complete, while
    // b falls back to the default and finishes later.
    init(a, "LUONE");
    init(b, "LUTWO");
    EXPECT_FALSE(a.inProgress());
    EXPECT_TRUE(b.inProgress());
    EXPECT_TRUE(finished(b));
}

// A standing rule for writes on one flow leaves other flows alone.
TEST_F(Quiet, RuleByFlow) {
    uint32_t sid = open("LUFLOW");
    ASSERT_NE(sid, 0u);
    DRAVIK_RULE r{};
    r.opcode = RUI_WRITE;
    r.flows = LUA_FLOW_LU_EXP;
    // No codes are given, so the mode's default refusal applies. No count is given either, so the
    // rule still stands for the third write.
    r.mode = DRAVIK_DUPLICATE;
    ASSERT_EQ(dravik_set_completion(&r), DRAVIK_OK);
    const uint8_t rh[3] = {0x4B, 0x80, 0x00};
    Verb a, b, c;
    write(a, "LUFLOW", sid, LUA_FLOW_LU_EXP, rh, bytes({0xC2}));
    write(b, "LUFLOW", sid, LUA_FLOW_LU_NORM, rh, bytes({0x84}));
    write(c, "LUFLOW", sid, LUA_FLOW_LU_EXP, rh, bytes({0xC2}));
    EXPECT_FALSE(a.inProgress());
    EXPECT_EQ(a.c().lua_sec_rc, LUA_DUPLICATE_REFUSED_87) << "the default refusal code";
    EXPECT_NE(a.c().lua_prim_rc, 0);
    EXPECT_TRUE(b.inProgress());
    EXPECT_FALSE(c.inProgress());
    // Clearing the rules affects verbs issued from now on, so the same write that was refused
    // twice now goes through.
    dravik_clear_completions();
    Verb d;
    write(d, "LUFLOW", sid, LUA_FLOW_LU_EXP, rh, bytes({0xC2}));
    EXPECT_TRUE(d.inProgress());
    EXPECT_TRUE(finished(b));
    EXPECT_TRUE(finished(d));
}

// Held completions go out in the order the test releases them.
TEST_F(Quiet, ReleaseOrderDecidesCompletionOrder) {
    uint32_t sid = open("LUHOLD");
    ASSERT_NE(sid, 0u);
    done().clear();
    DRAVIK_RULE r{};
    r.opcode = RUI_WRITE;
    // Without a count the rule holds both writes.
    r.mode = DRAVIK_HOLD;
    ASSERT_EQ(dravik_set_completion(&r), DRAVIK_OK);
    const uint8_t rh[3] = {0x03, 0x90, 0x00};
    Verb a, b;
    write(a, "LUHOLD", sid, LUA_FLOW_LU_NORM, rh, bytes({1}));
    write(b, "LUHOLD", sid, LUA_FLOW_LU_NORM, rh, bytes({2}));
    DRAVIK_VERB list[4];
    // The list has room for four and the call returns how many there are, in the order they were
    // issued.
    ASSERT_EQ(dravik_outstanding(sid, list, 4), 2);
    EXPECT_EQ(list[0].record, a.rec());
    EXPECT_EQ(list[1].record, b.rec());
    EXPECT_EQ(list[0].state, DRAVIK_STATE_HELD);
    ASSERT_EQ(dravik_release(list[1].token), DRAVIK_OK);
    ASSERT_TRUE(finished(b));
    EXPECT_EQ(done().count(a.rec()), 0u);
    // Session id 0 again means every session. The result is the number released, which is 1
    // because b has already gone.
    EXPECT_EQ(dravik_release_all(0), 1);
    ASSERT_TRUE(finished(a));
    auto seen = done().snapshot();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], b.rec());
    EXPECT_EQ(seen[1], a.rec());
}

}  // namespace
