// Reads, truncation, message types, sequence numbers, purge and term, with
// the test playing the host by hand.
#include "client.h"

using namespace rt;

namespace {

// Plays the host by hand on one RUI session: dravik_send puts RUs on a flow, RUI_READ verbs take
// them, and the returned records and the order of completions are checked. SetUp opens the session
// and keeps its id in sid, then empties the log that done() holds, so sizes and positions in it
// count only the test's own verbs. Completion rules, where a test needs one, are set before the
// verb they are meant for. The results of a verb that went in progress are checked after
// finished() has returned true for it.
const char* kLu = "LUREAD";

class Manual : public DravikTest {
protected:
    uint32_t sid = 0;
    // The base SetUp must run before a session can be opened. Clearing the log last matters: tests
    // below expect exact sizes such as 2 and 5, which the opening must not add to. A fatal failure
    // here makes gtest skip the test body, so the tests may rely on sid being nonzero.
    void SetUp() override {
        DravikTest::SetUp();
        serviceOnly();
        sid = open(kLu);
        ASSERT_NE(sid, 0u);
        done().clear();
    }
    // The RH goes over as a bare pointer with no length, so rh must list three bytes. The null TH
    // leaves the sequence number to the host. A failed ASSERT leaves only this helper, and the
    // test goes on after it.
    void send(int flow, std::initializer_list<int> rh, std::initializer_list<int> ru) {
        auto h = bytes(rh), d = bytes(ru);
        ASSERT_EQ(dravik_send(sid, flow, nullptr, h.data(), d.data(), static_cast<uint32_t>(d.size())), DRAVIK_OK);
    }
};

TEST_F(Manual, SessionIdsAreNotSmallNumbers) {
    // The lower bound means the top byte of an id is not zero, which keeps ids apart from small
    // integers. The mask below compares just that byte: two sessions share it and differ in the
    // lower 24 bits.
    EXPECT_GE(sid, 0x01000000u);
    uint32_t other = open("LUREAD2");
    EXPECT_NE(other, sid);
    EXPECT_EQ(other & 0xFF000000u, sid & 0xFF000000u);
}

TEST_F(Manual, LongRuIsCutToTheBuffer) {
    // Both RUs are queued before the first read, so bytes 5 to 10, if they were kept, would turn
    // up in the second read in place of 11.
    send(LU_NORM, {0x03, 0x90, 0x00}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    send(LU_NORM, {0x03, 0x90, 0x00}, {11});
    Verb r;
    read(r, kLu, sid, LUA_FLOW_LU_NORM, 4);
    ASSERT_TRUE(finished(r));
    EXPECT_EQ(r.c().lua_prim_rc, LUA_UNSUCCESSFUL);
    EXPECT_EQ(r.c().lua_sec_rc, LUA_DATA_TRUNCATED);
    EXPECT_EQ(r.data(), bytes({1, 2, 3, 4}));
    // Index 4 is the first byte beyond the limit of 4; a copy that ran on would have left a 5
    // there.
    EXPECT_EQ(r.buf[4], 0) << "nothing written past lua_max_length";
    read(r, kLu, sid, LUA_FLOW_LU_NORM, 4);
    ASSERT_TRUE(finished(r));
    EXPECT_EQ(r.c().lua_prim_rc, LUA_OK);
    EXPECT_EQ(r.data(), bytes({11})) << "the rest of the long RU is gone";
}

// One RU from the host and the type its read must report. flow and flowBit name the same flow,
// once as dravik_send takes it and once as the read's flag.
struct TypeCase {
    int flow;
    uint8_t flowBit;
    uint8_t rh0;
    std::vector<uint8_t> ru;
    uint8_t type;
};

TEST_F(Manual, MessageTypeFlowBitAndHeaders) {
    // The type follows from the flow, the first RH byte and the RU. Bit 0x80 in rh0 makes it a
    // response whatever the RU holds: 0x8B with 01 06 81 is RSP. With 0x6B on LU_EXP the first RU
    // byte chooses, so 0x31 is BIND and 0xA0 is SDT.
    const TypeCase cases[] = {
        {LU_NORM, LUA_FLOW_LU_NORM, 0x03, {'x'}, LUA_MESSAGE_TYPE_LU_DATA},
        {SSCP_NORM, LUA_FLOW_SSCP_NORM, 0x0B, {0x81, 0x06, 0x20}, LUA_MESSAGE_TYPE_SSCP_DATA},
        {LU_NORM, LUA_FLOW_LU_NORM, 0x83, {}, LUA_MESSAGE_TYPE_RSP},
        {SSCP_NORM, LUA_FLOW_SSCP_NORM, 0x8B, {0x01, 0x06, 0x81}, LUA_MESSAGE_TYPE_RSP},
        {LU_EXP, LUA_FLOW_LU_EXP, 0x6B, {0x31, 0x01, 0x03, 0x03}, LUA_MESSAGE_TYPE_BIND},
        {LU_EXP, LUA_FLOW_LU_EXP, 0x6B, {0x32, 0x01}, LUA_MESSAGE_TYPE_UNBIND},
        {LU_EXP, LUA_FLOW_LU_EXP, 0x6B, {0xA0}, LUA_MESSAGE_TYPE_SDT},
        {LU_EXP, LUA_FLOW_LU_EXP, 0x6B, {0xA1}, LUA_MESSAGE_TYPE_CLEAR},
        {LU_EXP, LUA_FLOW_LU_EXP, 0x6B, {0xA2, 0x50, 0, 0, 0, 0}, LUA_MESSAGE_TYPE_STSN},
        {LU_EXP, LUA_FLOW_LU_EXP, 0x6B, {0xD0, 1, 2}, LUA_MESSAGE_TYPE_CRV},
        {LU_EXP, LUA_FLOW_LU_EXP, 0x4B, {0xC0}, LUA_MESSAGE_TYPE_SHUTD},
        {LU_NORM, LUA_FLOW_LU_NORM, 0x4B, {0x84}, LUA_MESSAGE_TYPE_CHASE},
        {LU_NORM, LUA_FLOW_LU_NORM, 0x4B, {0x04, 0, 1}, LUA_MESSAGE_TYPE_LUSTAT_LU},
        {SSCP_EXP, LUA_FLOW_SSCP_EXP, 0x6B, {0xA1}, LUA_MESSAGE_TYPE_CLEAR},
    };
    for (const TypeCase& c : cases) {
        const uint8_t rh[3] = {c.rh0, 0x80, 0x20};
        // A TH given by the caller must reach the reader byte for byte, so 0x12 0x34 comes back
        // instead of a number the host counted.
        const uint8_t th[6] = {0x2C, 0, 2, 1, 0x12, 0x34};
        ASSERT_EQ(dravik_send(sid, c.flow, th, rh, c.ru.data(), static_cast<uint32_t>(c.ru.size())), DRAVIK_OK);
        Verb r;
        read(r, kLu, sid, c.flowBit);
        ASSERT_TRUE(finished(r));
        SCOPED_TRACE(::testing::Message() << "flow " << c.flow << " rh0 " << int(c.rh0));
        EXPECT_EQ(r.c().lua_prim_rc, LUA_OK);
        EXPECT_EQ(r.c().lua_message_type, c.type);
        EXPECT_EQ(r.c().lua_flag2 & LUA_FLOW_MASK, c.flowBit);
        // Completion leaves the in-progress flag as it was when RUI_CALL returned, so the flag
        // cannot be polled to learn that a read has finished.
        EXPECT_EQ((r.c().lua_flag2 & LUA_FLAG2_IN_PROGRESS) != 0, r.returnedInProgress);
        EXPECT_EQ(0, std::memcmp(r.c().lua_th, th, 6));
        EXPECT_EQ(0, std::memcmp(r.c().lua_rh, rh, 3));
        EXPECT_EQ(r.data(), c.ru);
    }
}

TEST_F(Manual, RusWaitPerFlowUntilRead) {
    send(LU_NORM, {0x03, 0x90, 0}, {1});
    send(LU_EXP, {0x6B, 0x80, 0}, {0xA0});
    send(LU_NORM, {0x03, 0x90, 0}, {2});
    Verb a, b, c;
    read(a, kLu, sid, LUA_FLOW_LU_NORM);
    read(b, kLu, sid, LUA_FLOW_LU_EXP);
    ASSERT_TRUE(finished(a));
    ASSERT_TRUE(finished(b));
    // A flow takes one outstanding read at a time, so the second read on LU_NORM is issued only
    // after the first has finished.
    read(c, kLu, sid, LUA_FLOW_LU_NORM);
    ASSERT_TRUE(finished(c));
    EXPECT_EQ(a.data(), bytes({1}));
    EXPECT_EQ(b.data(), bytes({0xA0}));
    EXPECT_EQ(c.data(), bytes({2}));
    // The host numbers its requests per flow as well.
    EXPECT_EQ(a.c().lua_th[5], 1);
    EXPECT_EQ(b.c().lua_th[5], 1);
    // This was the third RU sent but the second on its flow, hence 2 and not 3.
    EXPECT_EQ(c.c().lua_th[5], 2);
}

TEST_F(Manual, RequestsNumberedPerFlowResponsesKeepTheirTh) {
    const uint8_t req[3] = {0x03, 0x90, 0x00}, rsp[3] = {0x83, 0x00, 0x00};
    const uint8_t rspTh[6] = {0x2C, 0, 1, 2, 0x12, 0x34};
    struct Step {
        uint8_t flowBit;
        bool response;
        uint16_t seq;   // expected in TH bytes 4-5
    };
    // The response in the fourth step keeps 0x1234 and uses up no number: the LU_NORM requests
    // around it are numbered 2 and 3.
    const Step steps[] = {
        {LUA_FLOW_LU_NORM, false, 1}, {LUA_FLOW_LU_EXP, false, 1}, {LUA_FLOW_LU_NORM, false, 2},
        {LUA_FLOW_LU_NORM, true, 0x1234}, {LUA_FLOW_SSCP_NORM, false, 1}, {LUA_FLOW_LU_NORM, false, 3},
        {LUA_FLOW_LU_EXP, false, 2},
    };
    // Log positions are taken relative to this count, so writes already logged do not shift the
    // comparison.
    uint32_t first = dravik_write_count();
    for (const Step& s : steps) {
        Verb w;
        write(w, kLu, sid, s.flowBit, s.response ? rsp : req, bytes({7}), s.response ? rspTh : nullptr);
        ASSERT_TRUE(finished(w));
        EXPECT_EQ((w.c().lua_th[4] << 8) | w.c().lua_th[5], s.seq);
    }
    for (uint32_t i = 0; i < std::size(steps); ++i) {
        DRAVIK_WRITE lw{};
        ASSERT_EQ(dravik_get_write(first + i, &lw), DRAVIK_OK);
        EXPECT_EQ((lw.th[4] << 8) | lw.th[5], steps[i].seq) << "the host sees the same number";
        EXPECT_EQ(lw.is_response, steps[i].response ? 1 : 0);
    }
}

TEST_F(Manual, PurgeCancelsTheReadFirst) {
    Verb r, p;
    read(r, kLu, sid, LUA_FLOW_LU_NORM);
    purge(p, kLu, sid, r);
    ASSERT_TRUE(finished(p));
    ASSERT_TRUE(finished(r));
    EXPECT_EQ(r.c().lua_prim_rc, LUA_CANCELLED);
    EXPECT_EQ(p.c().lua_prim_rc, LUA_OK);
    auto seen = done().snapshot();
    ASSERT_EQ(seen.size(), 2u);
    // The cancelled read is posted before the purge that cancelled it, so the read's record is the
    // caller's again once the purge completes.
    EXPECT_EQ(seen[0], r.rec());

    // Nothing left to purge now.
    Verb p2;
    purge(p2, kLu, sid, r);
    EXPECT_FALSE(p2.inProgress());
    EXPECT_EQ(p2.c().lua_prim_rc, LUA_PARAMETER_CHECK);
    EXPECT_EQ(p2.c().lua_sec_rc, LUA_NO_RECEIVE_TO_PURGE);

    // A new read on the flow is allowed again and gets data.
    send(LU_NORM, {0x03, 0x90, 0}, {5});
    read(r, kLu, sid, LUA_FLOW_LU_NORM);
    ASSERT_TRUE(finished(r));
    EXPECT_EQ(r.data(), bytes({5}));
}

TEST_F(Manual, PurgingAHeldReadKeepsItsData) {
    DRAVIK_RULE hold{};
    hold.opcode = RUI_READ;
    hold.mode = DRAVIK_HOLD;
    // One completion uses the rule up, which is why the second read below finishes without a
    // release.
    hold.count = 1;
    ASSERT_EQ(dravik_set_completion(&hold), DRAVIK_OK);
    Verb r, p;
    read(r, kLu, sid, LUA_FLOW_LU_NORM);
    send(LU_NORM, {0x03, 0x90, 0}, {9, 9});
    // Waiting for the held state makes sure the read has already taken the RU. A purge any earlier
    // would cancel an empty read and prove nothing about the data being put back.
    ASSERT_EQ(dravik_wait_outstanding(sid, RUI_READ, DRAVIK_STATE_HELD, kWait, nullptr), DRAVIK_OK);
    purge(p, kLu, sid, r);
    ASSERT_TRUE(finished(r));
    EXPECT_EQ(r.c().lua_prim_rc, LUA_CANCELLED);
    read(r, kLu, sid, LUA_FLOW_LU_NORM);
    ASSERT_TRUE(finished(r));
    EXPECT_EQ(r.data(), bytes({9, 9}));
}

TEST_F(Manual, TermCompletesReadsFirstThenNothingMore) {
    Verb r[3], held, t;
    read(r[0], kLu, sid, LUA_FLOW_LU_NORM);
    read(r[1], kLu, sid, LUA_FLOW_LU_EXP);
    read(r[2], kLu, sid, LUA_FLOW_SSCP_NORM);
    DRAVIK_RULE hold{};
    hold.opcode = RUI_WRITE;
    hold.mode = DRAVIK_HOLD;
    ASSERT_EQ(dravik_set_completion(&hold), DRAVIK_OK);
    const uint8_t rh[3] = {0x03, 0x90, 0};
    write(held, kLu, sid, LUA_FLOW_LU_NORM, rh, bytes({1}));
    ASSERT_EQ(dravik_wait_outstanding(sid, RUI_WRITE, DRAVIK_STATE_HELD, kWait, nullptr), DRAVIK_OK);

    term(t, kLu, sid);
    ASSERT_TRUE(finished(t));
    EXPECT_EQ(t.c().lua_prim_rc, LUA_OK);
    auto seen = done().snapshot();
    // Three reads, the held write and the TERM make five; a held completion is not lost when its
    // session ends.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen.back(), t.rec()) << "TERM completes last";
    for (auto& x : r) {
        EXPECT_EQ(x.c().lua_prim_rc, LUA_CANCELLED);
        EXPECT_EQ(done().count(x.rec()), 1u);
    }
    EXPECT_EQ(done().count(held.rec()), 1u);

    // The session is gone for the host and for RUI_CALL; nothing more comes.
    const uint8_t h[3] = {0x03, 0x90, 0};
    EXPECT_EQ(dravik_send(sid, LU_NORM, nullptr, h, "z", 1), DRAVIK_E_NOSESSION);
    // Zero released shows that TERM left no completion held.
    EXPECT_EQ(dravik_release_all(0), 0);
    Verb late;
    read(late, kLu, sid, LUA_FLOW_LU_NORM);
    EXPECT_FALSE(late.inProgress());
    EXPECT_EQ(late.c().lua_prim_rc, LUA_SESSION_FAILURE);
    EXPECT_EQ(late.c().lua_sec_rc, LUA_NO_SESION);
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    // Still five: the late read was refused in the call and did not reach the routine.
    EXPECT_EQ(done().size(), 5u);
    EXPECT_EQ(dravik_wait_session_end(sid, 0), DRAVIK_OK);
}

// TERM asked to complete inside the call still comes after the reads it
// cancels, so it is returned in progress.
TEST_F(Manual, TermInsideWaitsForCancelledReads) {
    Verb r, t;
    read(r, kLu, sid, LUA_FLOW_LU_NORM);
    DRAVIK_RULE in{};
    in.opcode = RUI_TERM;
    in.mode = DRAVIK_INSIDE;
    ASSERT_EQ(dravik_set_completion(&in), DRAVIK_OK);
    term(t, kLu, sid);
    EXPECT_TRUE(t.inProgress());
    ASSERT_TRUE(finished(t));
    auto seen = done().snapshot();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], r.rec());
    EXPECT_EQ(seen[1], t.rec());
}

TEST_F(Manual, RoutineMayIssueTheNextVerb) {
    // A completion routine that issues RUI_CALL again must not deadlock.
    static Verb again;
    // The routine is a plain function pointer and cannot capture, so the session id and the second
    // record reach it through statics.
    static uint32_t theSid;
    theSid = sid;
    struct R {
        // Issues the second read from inside the first one's completion and logs the first one
        // last. By the time finished(first) is true, again has therefore been filled and RUI_CALL
        // has returned for it.
        static void LUA_ENTRY chain(LUA_VERB_RECORD* v) {
            fill(again, RUI_READ, kLu, theSid);
            again.c().lua_flag1 = LUA_FLOW_LU_NORM;
            again.c().lua_data_ptr = again.buf;
            again.c().lua_max_length = sizeof again.buf;
            call(again);
            onDone(v);
        }
    };
    send(LU_NORM, {0x03, 0x90, 0}, {1});
    send(LU_NORM, {0x03, 0x90, 0}, {2});
    Verb first;
    fill(first, RUI_READ, kLu, sid);
    first.c().lua_flag1 = LUA_FLOW_LU_NORM;
    first.c().lua_data_ptr = first.buf;
    first.c().lua_max_length = sizeof first.buf;
    // Set after fill so that chain runs for this record; chain then calls onDone itself, without
    // which finished(first) would not see the completion.
    first.c().lua_post_handle = reinterpret_cast<uintptr_t>(&R::chain);
    call(first);
    ASSERT_TRUE(finished(first));
    // Accepts either way of completing: posted to the routine, or done before the nested call
    // returned.
    ASSERT_TRUE(done().waitFor(again.rec()) || !again.inProgress());
    EXPECT_EQ(again.data(), bytes({2}));
}

}  // namespace
