// The host a test plays by hand: answering logged writes, the link-lost
// switch, and looking writes up.
#include "client.h"

using namespace rt;

namespace {

// Plays the host's side by hand, with serviceOnly() called after the base SetUp so that a test's
// own dravik_respond and dravik_send calls drive the exchange. Writes are found in the log by a
// DRAVIK_MATCH and answered by their index. The two loss tests hold one write beside the open
// reads, cut the link or one session, and then check old verbs, new verbs and TERM in turn.
class ByHand : public DravikTest {
protected:
    void SetUp() override {
        DravikTest::SetUp();
        serviceOnly();
    }
};

TEST_F(ByHand, RespondToALoggedRequest) {
    Lu lu("LUHAND");
    ASSERT_TRUE(lu.open());
    const uint8_t dfc[3] = {0x4B, 0x80, 0x00};
    ASSERT_EQ(lu.request(LU_NORM, dfc, bytes({0x84})), LUA_OK);
    ASSERT_EQ(lu.request(LU_NORM, dfc, bytes({0x84})), LUA_OK);
    DRAVIK_MATCH m = matchAll();
    m.luname = "LUHAND";
    m.code = LUA_MESSAGE_TYPE_CHASE;
    DRAVIK_WRITE first{}, second{};
    // matchAll() is narrowed by LU name and request code, and the index returned says where the
    // write stands in the log. The second search starts at i1 + 1, since starting at 0 again would
    // find the first CHASE once more.
    int i1 = dravik_wait_write(&m, 0, kWait, &first);
    ASSERT_GE(i1, 0);
    int i2 = dravik_wait_write(&m, static_cast<uint32_t>(i1) + 1, kWait, &second);
    ASSERT_GT(i2, i1);
    EXPECT_EQ(second.th[5], 2);
    // A timeout of 0 looks at what is already logged and does not wait, so this proves there is no
    // third CHASE.
    EXPECT_EQ(dravik_wait_write(&m, static_cast<uint32_t>(i2) + 1, 0, nullptr), DRAVIK_E_TIMEOUT);

    // The later request is answered first. Responses arrive in the order they were made, 2 and
    // then 1, so the number in th[5] is what ties each to its request.
    ASSERT_EQ(dravik_respond(static_cast<uint32_t>(i2), 0x08090000), DRAVIK_OK);
    ASSERT_EQ(dravik_respond(static_cast<uint32_t>(i1), 0), DRAVIK_OK);
    Verb neg = lu.next(LU_NORM), pos = lu.next(LU_NORM);
    EXPECT_EQ(neg.c().lua_th[5], 2);
    EXPECT_EQ(neg.c().lua_rh[0], 0x80 | 0x40 | 0x08 | 0x04 | 0x03) << "RRI, DFC, FI, SDI, BCI, ECI";
    EXPECT_EQ(neg.c().lua_rh[1] & LUA_RH1_RTI, LUA_RH1_RTI);
    // A negative response carries the four sense bytes, high byte first, and then the request
    // code: 0x08090000 becomes 08 09 00 00, followed by 84.
    EXPECT_EQ(neg.data(), bytes({0x08, 0x09, 0x00, 0x00, 0x84}));
    EXPECT_EQ(pos.c().lua_th[5], 1);
    EXPECT_EQ(pos.c().lua_rh[1] & LUA_RH1_RTI, 0);
    EXPECT_EQ(pos.data(), bytes({0x84}));

    // The library's answer to a host request names that request.
    const uint8_t sc[3] = {0x6B, 0x80, 0x00};
    ASSERT_EQ(dravik_send(lu.sid, LU_EXP, nullptr, sc, "\xA1", 1), DRAVIK_OK);
    Verb clear = lu.next(LU_EXP);
    ASSERT_EQ(lu.respond(LU_EXP, clear), LUA_OK);
    DRAVIK_MATCH r = matchAll();
    r.sid = lu.sid;
    r.response = 1;
    r.code = LUA_MESSAGE_TYPE_CLEAR;
    DRAVIK_WRITE w{};
    ASSERT_GE(dravik_wait_write(&r, 0, kWait, &w), 0);
    EXPECT_EQ(w.flow, LU_EXP);
    EXPECT_EQ(w.negative, 0);
    EXPECT_EQ(dravik_respond(static_cast<uint32_t>(dravik_wait_write(&r, 0, 0, nullptr)), 0), DRAVIK_E_PARAM)
        << "a response is not answered";
}

TEST_F(ByHand, LinkLostFailsEverythingOutstandingAndNew) {
    Lu a("LULINKA"), b("LULINKB");
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(b.open());
    // With a count of 1 the rule catches the next write and no later one, so the write on b
    // further down is not held.
    DRAVIK_RULE hold{};
    hold.opcode = RUI_WRITE;
    hold.mode = DRAVIK_HOLD;
    hold.count = 1;
    ASSERT_EQ(dravik_set_completion(&hold), DRAVIK_OK);
    Verb held;
    const uint8_t rh[3] = {0x03, 0x90, 0x00};
    write(held, a.name, a.sid, LUA_FLOW_LU_NORM, rh, bytes({1}));
    // The write must have reached the held state before the link goes, or the test would not cover
    // held verbs.
    ASSERT_EQ(dravik_wait_outstanding(a.sid, RUI_WRITE, DRAVIK_STATE_HELD, kWait, nullptr), DRAVIK_OK);

    dravik_link_lost(1);
    for (Lu* lu : {&a, &b})
        for (auto& r : lu->rd) {
            ASSERT_TRUE(finished(r));
            EXPECT_EQ(r.c().lua_prim_rc, LUA_SESSION_FAILURE);
            EXPECT_EQ(r.c().lua_sec_rc, LUA_NO_SESION);
        }
    // Nobody releases this write; losing the link is enough to complete it.
    ASSERT_TRUE(finished(held));
    EXPECT_EQ(held.c().lua_prim_rc, LUA_SESSION_FAILURE);

    Verb w, i;
    write(w, b.name, b.sid, LUA_FLOW_LU_NORM, rh, bytes({2}));
    ASSERT_TRUE(finished(w));
    EXPECT_EQ(w.c().lua_sec_rc, LUA_NO_SESION);
    init(i, "LULINKC");
    ASSERT_TRUE(finished(i));
    EXPECT_EQ(i.c().lua_prim_rc, LUA_SESSION_FAILURE);

    Verb t;   // ending sessions still works
    term(t, a.name, a.sid);
    ASSERT_TRUE(finished(t));
    EXPECT_EQ(t.c().lua_prim_rc, LUA_OK);

    // The name refused while the link was down opens now, so the failed INIT left nothing behind
    // that blocks it.
    dravik_link_lost(0);
    EXPECT_NE(open("LULINKC"), 0u);
}

TEST_F(ByHand, SessionLostFailsThatSessionAlone) {
    Lu a("LULOSTA"), b("LULOSTB");
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(b.open());
    DRAVIK_RULE hold{};
    hold.opcode = RUI_WRITE;
    hold.mode = DRAVIK_HOLD;
    hold.count = 1;
    ASSERT_EQ(dravik_set_completion(&hold), DRAVIK_OK);
    Verb held;
    const uint8_t rh[3] = {0x03, 0x90, 0x00};
    write(held, a.name, a.sid, LUA_FLOW_LU_NORM, rh, bytes({1}));
    ASSERT_EQ(dravik_wait_outstanding(a.sid, RUI_WRITE, DRAVIK_STATE_HELD, kWait, nullptr), DRAVIK_OK);

    ASSERT_EQ(dravik_session_lost(a.sid), DRAVIK_OK);
    for (auto& r : a.rd) {
        ASSERT_TRUE(finished(r));
        EXPECT_EQ(r.c().lua_prim_rc, LUA_SESSION_FAILURE);
        EXPECT_EQ(r.c().lua_sec_rc, LUA_NO_SESION);
    }
    ASSERT_TRUE(finished(held));
    EXPECT_EQ(held.c().lua_sec_rc, LUA_NO_SESION);
    Verb w;
    write(w, a.name, a.sid, LUA_FLOW_LU_NORM, rh, bytes({2}));
    ASSERT_TRUE(finished(w));
    EXPECT_EQ(w.c().lua_sec_rc, LUA_NO_SESION);

    // The other session goes on as before.
    for (int f : {LU_NORM, SSCP_NORM, LU_EXP, SSCP_EXP}) EXPECT_TRUE(b.pending(f)) << f;
    EXPECT_EQ(b.request(LU_NORM, rh, bytes({3})), LUA_OK);
    Verb t;
    term(t, a.name, a.sid);
    ASSERT_TRUE(finished(t));
    EXPECT_EQ(t.c().lua_prim_rc, LUA_OK);
    // TERM has removed the session, so its id is now unknown. Before that, a lost session could
    // still be named, which is why TERM succeeded.
    EXPECT_EQ(dravik_session_lost(a.sid), DRAVIK_E_NOSESSION);
}

}  // namespace
