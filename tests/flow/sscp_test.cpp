// SSCP access (init type 4): the application talks to the SSCP on SSCP_NORM
// before the BIND, once it has been given LUA_INIT_COMPLETE, and not before.
#include "flow_harness.h"

namespace flow {
namespace {

class SscpAccess : public Session {
    std::string hostText() const override { return "echo off\nbind_after_init no\n"; }
};

TEST_F(SscpAccess, SscpDataBeforeTheBindOnlyAfterInitComplete) {
    Verb& open = startOpen(LUA_INIT_TYPE_PRIM_SSCP);
    ASSERT_TRUE(returnedInProgress(&open.rec));
    rsid_ = dravik_wait_session(lu_.c_str(), kWait);
    ASSERT_NE(rsid_, 0u);
    sid_ = open.c().lua_sid;
    ASSERT_NE(sid_, 0u);
    markWrites();

    Verb& early = send(LUA_MESSAGE_TYPE_SSCP_DATA, {0x01, 0x02});
    run(early);
    EXPECT_EQ(early.prim(), LUA_STATE_CHECK) << "SSCP data accepted before LUA_INIT_COMPLETE";
    EXPECT_EQ(early.sec(), LUA_NO_SLI_SESSION);

    Verb& st = receive(LUA_FLOW_SSCP_NORM, 100);
    run(st);
    EXPECT_EQ(st.prim(), LUA_STATUS);
    EXPECT_EQ(st.sec(), LUA_INIT_COMPLETE);

    Verb& data = send(LUA_MESSAGE_TYPE_SSCP_DATA, {0x11, 0x12, 0x13});
    run(data);
    EXPECT_EQ(data.prim(), LUA_OK);
    Wire w = nextWrite(SSCP_NORM, 0);
    EXPECT_EQ(w.ru, (Bytes{0x11, 0x12, 0x13}));
    EXPECT_EQ(w.w.rh[0] & (LUA_RH0_BCI | LUA_RH0_ECI), LUA_RH0_BCI | LUA_RH0_ECI);

    hostData({0x21, 0x22}, SSCP_NORM);
    Verb& in = receive(LUA_FLOW_SSCP_NORM, 100);
    run(in);
    EXPECT_EQ(in.prim(), LUA_OK);
    EXPECT_EQ(in.data(), (Bytes{0x21, 0x22}));

    Verb& lu = send(LUA_MESSAGE_TYPE_LU_DATA, {0x01});
    run(lu);
    EXPECT_EQ(lu.prim(), LUA_STATE_CHECK) << "LU data accepted before the BIND";

    // The host binds; the OPEN completes at the SDT and LU data flows.
    ASSERT_EQ(dravik_host_command(rsid_, "BIND"), DRAVIK_OK);
    await(open);
    EXPECT_EQ(open.prim(), LUA_OK);
    Verb& after = send(LUA_MESSAGE_TYPE_LU_DATA, {0x31});
    run(after);
    EXPECT_EQ(after.prim(), LUA_OK);
    EXPECT_EQ(nextWrite(LU_NORM, 0).ru, Bytes{0x31});
}

// A request the library answers through its input machine before the BIND
// (an STSN on LU_EXP): its flow waits for the response's write and must
// leave that state when the write completes, or every later request on the
// flow (a CLEAR once in session) would wait for good.
TEST_F(SscpAccess, FlowAnsweredBeforeTheBindTakesRequestsAfterIt) {
    Verb& open = startOpen(LUA_INIT_TYPE_PRIM_SSCP);
    ASSERT_TRUE(returnedInProgress(&open.rec));
    rsid_ = dravik_wait_session(lu_.c_str(), kWait);
    ASSERT_NE(rsid_, 0u);
    sid_ = open.c().lua_sid;
    markWrites();
    hostSc({0xA2, 0x20, 0, 0, 0, 0});
    EXPECT_FALSE(nextWrite(LU_EXP, 1, LUA_MESSAGE_TYPE_STSN).w.negative);
    ASSERT_EQ(dravik_host_command(rsid_, "BIND"), DRAVIK_OK);
    await(open);
    ASSERT_EQ(open.prim(), LUA_OK);
    hostSc({0xA1});
    EXPECT_FALSE(nextWrite(LU_EXP, 1, LUA_MESSAGE_TYPE_CLEAR, 3000).w.negative) << "CLEAR never answered";
    Verb& st = receive(LUA_FLOW_LU_NORM | LUA_FLOW_SSCP_NORM, 100);
    run(st);
    EXPECT_EQ(st.prim(), LUA_STATUS);
}

// A receive on SSCP_NORM and LU_NORM issued before RUI_INIT has completed
// takes LUA_INIT_COMPLETE, once: it is off both flows then, and LU data
// after the BIND goes to the next receive.
TEST_F(SscpAccess, InitCompleteTakesTheReceiveOffEveryFlow) {
    DRAVIK_RULE hold{};
    hold.opcode = RUI_INIT;
    hold.mode = DRAVIK_HOLD;
    hold.count = 1;
    ASSERT_EQ(dravik_set_completion(&hold), DRAVIK_OK);
    Verb& open = startOpen(LUA_INIT_TYPE_PRIM_SSCP);
    ASSERT_TRUE(returnedInProgress(&open.rec));
    DRAVIK_VERB init;
    ASSERT_EQ(dravik_wait_outstanding(0, RUI_INIT, DRAVIK_STATE_HELD, kWait, &init), DRAVIK_OK);
    sid_ = open.c().lua_sid;
    Verb& both = receive(LUA_FLOW_SSCP_NORM | LUA_FLOW_LU_NORM, 100);
    ASSERT_FALSE(issue(both));
    ASSERT_EQ(dravik_release(init.token), DRAVIK_OK);
    await(both);
    EXPECT_EQ(both.prim(), LUA_STATUS);
    EXPECT_EQ(both.sec(), LUA_INIT_COMPLETE);
    rsid_ = dravik_wait_session(lu_.c_str(), kWait);
    ASSERT_NE(rsid_, 0u);
    ASSERT_EQ(dravik_host_command(rsid_, "BIND"), DRAVIK_OK);
    await(open);
    ASSERT_EQ(open.prim(), LUA_OK);
    hostData({0x61});
    Verb& next = receive(LUA_FLOW_LU_NORM, 100);
    run(next);
    EXPECT_EQ(next.data(), Bytes{0x61});
    EXPECT_EQ(completions(&both.rec), 1);
}

}  // namespace
}  // namespace flow
