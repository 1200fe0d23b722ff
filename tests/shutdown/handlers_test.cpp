// The shutdown state handlers driven one input at a time: an SCB is put
// straight into the state under test and what the handler sent towards the
// host, posted to the application and left as the next state is checked.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <peltrane/peltrane_capture.h>

#include "fake_session.h"
#include "session/shutdown.h"
#include "trace/trace.h"

namespace {

using Sent = std::vector<std::string>;

// The table is indexed by flow number, so its order has to follow the numbering of the flows, and
// flow must be below LUA_FLOW_COUNT; NO_FLOW has no entry here.
std::uint8_t bitOf(u16 flow) {
    static const std::uint8_t bits[LUA_FLOW_COUNT] = {LUA_FLOW_LU_NORM, LUA_FLOW_SSCP_NORM, LUA_FLOW_LU_EXP,
                                                      LUA_FLOW_SSCP_EXP};
    return bits[flow];
}

constexpr std::uint8_t POS_RH0 = 0x83;           // RRI, BCI, ECI
constexpr std::uint8_t SC_REQ_RH0 = 0x6B;        // SC, FI, BCI, ECI
constexpr std::uint8_t FMD_REQ_RH0 = 0x03;
constexpr std::uint8_t DR1 = LUA_RH1_DR1I;       // definite response asked
constexpr std::uint8_t ERI = LUA_RH1_DR1I | LUA_RH1_ERI;  // exception response only
constexpr std::uint8_t NEG = LUA_RH1_RTI;

// Holds one SCB with a close already pending on it, plus the memory the inputs lie in. A test sets
// the state with enter(), builds a completed record with read(), written() or sli() and their
// variants, hands it to run(), then compares the SCB and the fake's lists with what it expects.
class Shutdown : public ::testing::Test {
protected:
    // Tests that loop over cases call this again by hand at the top of each pass, which gives them
    // a new SCB and empty lists. Pointers into the previous SCB, such as a record returned by
    // read(), are dangling after that. The buffers and apps are not cleared.
    void SetUp() override {
        sliTraceInit();
        fake::reset();
        scb = std::make_unique<SCB>();
        std::memset(&close, 0, sizeof close);
        close.common.lua_verb = LUA_VERB;
        close.common.lua_opcode = SLI_CLOSE;
        close.common.lua_prim_rc = LUA_IN_PROGRESS;
        // The exchange states are entered as if a close had started them, so the SCB must already
        // point at its record; expectNothing and expectCloseFailed compare against this same
        // record.
        scb->closeVcb = &close;
    }

    // Sets the state and nothing else, so no request is sent on entry and the wire list begins
    // with the first input's effects.
    void enter(SessionState s) { scb->state = s; }

    // Picks the handler from the state at the time of the call, so a transition made by one input
    // decides where the next one goes. IN_SESSION is not routed here, which is why the tests call
    // inSessionClose directly. FAIL() leaves this function but not the calling test.
    void run(LUA_VERB_RECORD* vcb) {
        switch (scb->state) {
        case CHASE_PENDING:
        case RSHUTD_PENDING:
        case CLEAR_PENDING:
        case SHUTC_PENDING:
        case UNBIND_PENDING:
        case UNBIND_RSP_PENDING: shutdownExchange(vcb, scb.get()); break;
        default: FAIL() << "no shutdown handler for state " << scb->state;
        }
    }

    // A completed RUI_READ in the flow's own record, with the RU in the
    // flow's buffer.
    LUA_VERB_RECORD* read(u16 flow, std::uint8_t type, std::uint8_t rh0, std::uint8_t rh1,
                          std::vector<unsigned char> ru = {}) {
        // This is the flow's single record inside the SCB, so a second read on the same flow
        // overwrites the first; a test must run one before building the next.
        LUA_VERB_RECORD* r = asVcb(&scb->readRuiVcb[flow]);
        std::memset(r, 0, sizeof(RuiVcb));
        r->common.lua_verb = LUA_VERB;
        r->common.lua_opcode = RUI_READ;
        r->common.lua_flag1 = bitOf(flow);
        // findRuiFlow looks at lua_flag2 before lua_flag1, so this is the bit that tells the
        // handler which flow the read completed on.
        r->common.lua_flag2 = bitOf(flow);
        r->common.lua_message_type = type;
        r->common.lua_rh[0] = rh0;
        r->common.lua_rh[1] = rh1;
        r->common.lua_th[5] = 7;
        // An empty RU leaves the buffer's earlier bytes in place and only the length says there is
        // no data. A given RU must fit in kFlowBufferSize, as the copy does not check it.
        if (!ru.empty())
            std::memcpy(buffers[flow], ru.data(), ru.size());
        r->common.lua_data_ptr = buffers[flow];
        r->common.lua_max_length = kFlowBufferSize;
        r->common.lua_data_length = static_cast<u16>(ru.size());
        return r;
    }
    LUA_VERB_RECORD* response(u16 flow, bool positive) {
        // A negative response is still a read that completed well, with both return codes zero; it
        // differs from a positive one only by the NEG bit in the second RH byte.
        return read(flow, LUA_MESSAGE_TYPE_RSP, POS_RH0, positive ? 0 : NEG);
    }
    LUA_VERB_RECORD* unbind(u16 flow, std::uint8_t type) {
        // The UNBIND type is the second RU byte, so a handler needs at least two bytes of data to
        // tell type 2 from the others.
        return read(flow, LUA_MESSAGE_TYPE_UNBIND, SC_REQ_RH0, DR1, {0x32, type});
    }
    LUA_VERB_RECORD* failedRead(u16 flow, u16 prim, u32 sec) {
        // Message type and RH stay zero because a failed read delivered no message, yet the flow
        // bits are set so the flow can still be found.
        LUA_VERB_RECORD* r = read(flow, 0, 0, 0);
        r->common.lua_prim_rc = prim;
        r->common.lua_sec_rc = sec;
        return r;
    }
    // A completed RUI_WRITE in a pool record.
    LUA_VERB_RECORD* written(u16 prim = 0, u32 sec = 0, u32 origin = ORIGIN_LIBRARY) {
        // There is one pool record, so each call overwrites the write or other RUI verb built
        // before it.
        LUA_VERB_RECORD* w = asVcb(&poolRecord);
        std::memset(w, 0, sizeof(RuiVcb));
        w->common.lua_verb = LUA_VERB;
        w->common.lua_opcode = RUI_WRITE;
        w->common.lua_flag1 = LUA_FLOW_LU_EXP;
        w->common.lua_prim_rc = prim;
        w->common.lua_sec_rc = sec;
        // The correlator carries the origin given when the write was issued, and this is how a
        // handler tells the UNBIND response's write from the library's other writes.
        w->common.lua_correlator = origin;
        return w;
    }
    LUA_VERB_RECORD* rui(u16 opcode) {
        // Starts from a good write and changes the opcode, so the verb has zero return codes and
        // shares poolRecord with written().
        LUA_VERB_RECORD* v = written();
        v->common.lua_opcode = opcode;
        return v;
    }
    LUA_VERB_RECORD* sli(u16 opcode, std::uint8_t flag1 = 0) {
        // Each record is allocated on its own, so its address stays valid while the vector grows
        // and after the SCB has kept it as closeVcb.
        auto& v = apps.emplace_back(std::make_unique<LUA_VERB_RECORD>());
        std::memset(v.get(), 0, sizeof *v);
        v->common.lua_verb = LUA_VERB;
        v->common.lua_opcode = opcode;
        v->common.lua_flag1 = flag1;
        return v.get();
    }

    // The close was failed at once with these codes and RUI_TERM issued.
    void expectCloseFailed(u16 prim, u32 sec) {
        // Stops here when the count is wrong, since posts[0] would not exist on an empty list.
        ASSERT_EQ(fake::posts.size(), 1u);
        EXPECT_EQ(fake::posts[0].vcb, &close);
        EXPECT_EQ(fake::posts[0].prim, prim);
        EXPECT_EQ(fake::posts[0].sec, sec);
        EXPECT_EQ(scb->closeVcb, nullptr);
        EXPECT_EQ(scb->state, RUI_TERM_PENDING);
        // Checks the last entry alone, so a caller that must rule out earlier sends compares the
        // whole list itself.
        ASSERT_FALSE(fake::wire.empty());
        EXPECT_EQ(fake::wire.back().what, "RUI_TERM");
    }
    // Nothing happened: nothing sent, nothing posted, same state.
    void expectNothing(SessionState s) {
        EXPECT_EQ(fake::sent(), Sent{});
        EXPECT_TRUE(fake::posts.empty());
        EXPECT_TRUE(fake::failures.empty());
        EXPECT_EQ(scb->state, s);
        // The close must still be pending as well: a handler that dropped it without posting would
        // leave the application waiting.
        EXPECT_EQ(scb->closeVcb, &close);
    }

    std::unique_ptr<SCB> scb;
    // Where the reads' RUs and the written record lie (the SCB's own
    // buffers and pool are not made here).
    unsigned char buffers[LUA_FLOW_COUNT][kFlowBufferSize] = {};
    RuiVcb poolRecord = {};
    LUA_VERB_RECORD close;
    std::vector<std::unique_ptr<LUA_VERB_RECORD>> apps;
};

// The same six states as the switch in run(); a state added here without a case there makes the
// looping tests fail.
const SessionState kExchange[] = {CHASE_PENDING, RSHUTD_PENDING, CLEAR_PENDING,
                                  SHUTC_PENDING, UNBIND_PENDING, UNBIND_RSP_PENDING};

// ---- the main paths ------------------------------------------------------------------

TEST_F(Shutdown, ApplicationCloseRunsRshutdClearUnbindThenRuiTerm) {
    enter(IN_SESSION);
    inSessionClose(&close, scb.get());
    EXPECT_EQ(scb->state, RSHUTD_PENDING);
    EXPECT_EQ(scb->closeVcb, &close);

    // The response to RSHUTD arrives on the expedited flow. It moves the state on and the flow is
    // read again, which is the first "READ 2" in the list below.
    run(response(LU_EXP, true));
    EXPECT_EQ(scb->state, CLEAR_PENDING);
    run(read(LU_EXP, LUA_MESSAGE_TYPE_CLEAR, SC_REQ_RH0, DR1, {0xA1}));
    EXPECT_EQ(scb->state, UNBIND_PENDING);
    run(unbind(LU_EXP, 1));
    EXPECT_EQ(scb->state, UNBIND_RSP_PENDING);

    // The CLEAR response's write completing late does not end the session;
    // only the UNBIND response's does.
    run(written());
    EXPECT_EQ(scb->state, UNBIND_RSP_PENDING);
    run(written(0, 0, ORIGIN_UNBIND_RSP));
    EXPECT_EQ(scb->state, RUI_TERM_PENDING);

    // The three expedited inputs each leave one "READ 2" behind, after the answer if there was
    // one. The late write of the CLEAR response adds no entry, and the write of the UNBIND
    // response adds the final RUI_TERM.
    EXPECT_EQ(fake::sent(), (Sent{"RSHUTD", "READ 2", "+RSP CLEAR", "READ 2", "+RSP UNBIND", "READ 2", "RUI_TERM"}));
    // Entry 4 is the "+RSP UNBIND", after RSHUTD, READ 2, +RSP CLEAR and READ 2. Its origin has to
    // be this value, because the matching write completion is what ends the session.
    EXPECT_EQ(fake::wire[4].origin, ORIGIN_UNBIND_RSP);
    // The close completes with the RUI_TERM, not before.
    EXPECT_TRUE(fake::posts.empty());
    EXPECT_EQ(scb->closeVcb, &close);
}

TEST_F(Shutdown, CloseAfterShutdRunsChaseShutcClearUnbind) {
    enter(IN_SESSION);
    // A SHUTD already received from the host makes the close start with CHASE instead of RSHUTD.
    scb->shutdReceived = 1;
    inSessionClose(&close, scb.get());
    EXPECT_EQ(scb->state, CHASE_PENDING);

    // CHASE went out on the normal flow, so its response comes back there and the following read
    // is "READ 0"; SHUTC and its response use the expedited flow.
    run(response(LU_NORM, true));
    EXPECT_EQ(scb->state, SHUTC_PENDING);
    run(response(LU_EXP, true));
    EXPECT_EQ(scb->state, CLEAR_PENDING);
    run(read(LU_EXP, LUA_MESSAGE_TYPE_CLEAR, SC_REQ_RH0, DR1, {0xA1}));
    run(unbind(LU_EXP, 1));
    run(written(0, 0, ORIGIN_UNBIND_RSP));

    EXPECT_EQ(fake::sent(), (Sent{"CHASE", "SHUTC", "READ 0", "READ 2", "+RSP CLEAR", "READ 2", "+RSP UNBIND",
                                  "READ 2", "RUI_TERM"}));
    EXPECT_TRUE(fake::posts.empty());
}

TEST_F(Shutdown, UnbindEndsTheExchangeFromEveryWaitingState) {
    // CHASE_PENDING and SHUTC_PENDING included: refusing the UNBIND there
    // would leave the close waiting for a response that never comes.
    struct Case {
        SessionState state;
        std::uint8_t type;
        const char* answer;
    } cases[] = {
        {CHASE_PENDING, 1, "+RSP UNBIND"},  {SHUTC_PENDING, 1, "+RSP UNBIND"},
        {RSHUTD_PENDING, 1, "+RSP UNBIND"}, {RSHUTD_PENDING, 2, "-RSP UNBIND"},
        {CLEAR_PENDING, 2, "+RSP UNBIND"},  {UNBIND_PENDING, 2, "+RSP UNBIND"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(sessionStateName(c.state)) + " type " + std::to_string(c.type));
        SetUp();
        enter(c.state);
        run(unbind(LU_EXP, c.type));
        EXPECT_EQ(scb->state, UNBIND_RSP_PENDING);
        EXPECT_EQ(fake::sent(), (Sent{c.answer, "READ 2"}));
        EXPECT_EQ(fake::wire[0].origin, ORIGIN_UNBIND_RSP);
        // Only type 2 in RSHUTD_PENDING is refused, and the refusal carries a sense code. It still
        // has the UNBIND origin and leads to UNBIND_RSP_PENDING, so the session ends the same way.
        if (c.answer[0] == '-') {
            EXPECT_EQ(fake::wire[0].sense, SHUT_SENSE);
        }
        run(written(0, 0, ORIGIN_UNBIND_RSP));
        EXPECT_EQ(scb->state, RUI_TERM_PENDING);
        EXPECT_TRUE(fake::posts.empty());
    }
}

TEST_F(Shutdown, ShortOrMissingUnbindRuIsNotTypeTwo) {
    for (int len : {-1, 0, 1}) {
        SCOPED_TRACE(len);
        SetUp();
        enter(RSHUTD_PENDING);
        // In RSHUTD_PENDING a real type 2 is answered with "-RSP UNBIND", so a positive answer
        // proves the type byte was not used. The buffer still holds the 2 behind the shortened
        // length, so a handler that ignored the length would refuse and fail this test.
        LUA_VERB_RECORD* r = unbind(LU_EXP, 2);
        if (len < 0)
            r->common.lua_data_ptr = nullptr;
        else
            r->common.lua_data_length = static_cast<u16>(len);
        run(r);
        EXPECT_EQ(fake::sent(), (Sent{"+RSP UNBIND", "READ 2"}));
    }
}

// ---- negative responses and failed writes --------------------------------------------

TEST_F(Shutdown, NegativeResponseFailsTheCloseAtOnce) {
    // Each row pairs a state with the flow its own request was sent on, and the primary code is
    // not the same throughout: SHUTC gives LUA_UNSUCCESSFUL, the other two LUA_SESSION_FAILURE.
    struct Case {
        SessionState state;
        u16 flow;
        u16 prim;
        u32 sec;
    } cases[] = {
        {CHASE_PENDING, LU_NORM, LUA_SESSION_FAILURE, LUA_NEG_RSP_TO_CHASE},
        {SHUTC_PENDING, LU_EXP, LUA_UNSUCCESSFUL, LUA_NEG_RSP_TO_SHUTC},
        {RSHUTD_PENDING, LU_EXP, LUA_SESSION_FAILURE, LUA_NEG_RSP_TO_RSHUTD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sessionStateName(c.state));
        SetUp();
        enter(c.state);
        run(response(c.flow, false));
        expectCloseFailed(c.prim, c.sec);
        EXPECT_EQ(fake::sent(), Sent{"RUI_TERM"});  // and no read on
    }
}

// The codes posted to the close depend on the state and are not copied from the write: the write
// fails with LUA_SESSION_FAILURE throughout, while in CLEAR_PENDING, for example, the close gets
// LUA_UNSUCCESSFUL with LUA_RSP_WRITE_FAILED. LUA_NO_SESION is ignored in RSHUTD_PENDING but fails
// the close in UNBIND_RSP_PENDING.
TEST_F(Shutdown, FailedWriteOfTheLibrary) {
    struct Case {
        SessionState state;
        u32 failSec;
        bool closeFails;
        u16 prim;
        u32 sec;
    } cases[] = {
        {CHASE_PENDING, 0x01000000, true, LUA_UNSUCCESSFUL, LUA_UNEXPECTED_SNA_SEQUENCE},
        {RSHUTD_PENDING, 0x01000000, true, LUA_SESSION_FAILURE, LUA_UNEXPECTED_SNA_SEQUENCE},
        {RSHUTD_PENDING, LUA_NO_SESION, false, 0, 0},
        {CLEAR_PENDING, 0x01000000, true, LUA_UNSUCCESSFUL, LUA_RSP_WRITE_FAILED},
        {SHUTC_PENDING, 0x01000000, true, LUA_UNSUCCESSFUL, LUA_RSP_WRITE_FAILED},
        {UNBIND_PENDING, 0x01000000, true, LUA_UNSUCCESSFUL, LUA_RSP_WRITE_FAILED},
        {UNBIND_RSP_PENDING, LUA_NO_SESION, true, LUA_UNSUCCESSFUL, LUA_RSP_WRITE_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(sessionStateName(c.state)) + " " + std::to_string(c.failSec));
        SetUp();
        enter(c.state);
        run(written(LUA_SESSION_FAILURE, c.failSec));
        if (c.closeFails)
            expectCloseFailed(c.prim, c.sec);
        else
            expectNothing(c.state);
    }
}

// UNBIND_RSP_PENDING is in the loop too: there a good write ends the session only with
// ORIGIN_UNBIND_RSP, so the two other origins must leave it waiting.
TEST_F(Shutdown, GoodWriteBeforeTheUnbindResponseChangesNothing) {
    for (SessionState s : kExchange) {
        SCOPED_TRACE(sessionStateName(s));
        SetUp();
        enter(s);
        run(written(0, 0, ORIGIN_LIBRARY));
        run(written(0, 0, ORIGIN_OUTPUT));
        expectNothing(s);
    }
}

// ---- RSHUTD_PENDING's own inputs -------------------------------------------------------

TEST_F(Shutdown, SdtInRshutdPendingIsAnsweredThenRshutdSent) {
    enter(RSHUTD_PENDING);
    // Not ready means the RSHUTD has not gone out yet although the state is already
    // RSHUTD_PENDING; the SDT is what releases it.
    scb->statusFlags = SF_NOT_READY;
    run(read(LU_EXP, LUA_MESSAGE_TYPE_SDT, SC_REQ_RH0, DR1, {0xA0}));
    // The SDT is answered and the flow read again before RSHUTD is sent. The state stays, because
    // the response to RSHUTD is still to come.
    EXPECT_EQ(fake::sent(), (Sent{"+RSP SDT", "READ 2", "RSHUTD"}));
    EXPECT_EQ(scb->state, RSHUTD_PENDING);
}

TEST_F(Shutdown, BindInRshutdPending) {
    // Not ready: the BIND an UNBIND of type 2 announced is accepted.
    enter(RSHUTD_PENDING);
    scb->statusFlags = SF_NOT_READY;
    run(read(LU_EXP, LUA_MESSAGE_TYPE_BIND, SC_REQ_RH0, DR1, {0x31, 0x01}));
    EXPECT_EQ(fake::sent(), (Sent{"+RSP BIND", "READ 2"}));
    EXPECT_EQ(scb->statusFlags & SF_NOT_READY, 0);
    EXPECT_EQ(scb->state, RSHUTD_PENDING);

    // Ready: refused and the session ends; the close stays to complete with
    // the RUI_TERM.
    fake::reset();
    // The same BIND again, on the same SCB: the first one cleared SF_NOT_READY, and that alone
    // turns acceptance into refusal. Only the fake's lists are reset in between, as SetUp would
    // lose that change.
    run(read(LU_EXP, LUA_MESSAGE_TYPE_BIND, SC_REQ_RH0, DR1, {0x31, 0x01}));
    // No "READ 2" follows the refusal, since the session is ending.
    EXPECT_EQ(fake::sent(), (Sent{"-RSP BIND", "RUI_TERM"}));
    EXPECT_EQ(fake::wire[0].sense, SHUT_SENSE);
    EXPECT_EQ(scb->state, RUI_TERM_PENDING);
    EXPECT_EQ(scb->closeVcb, &close);
    EXPECT_TRUE(fake::posts.empty());
}

TEST_F(Shutdown, OtherRequestInRshutdPendingIsRefusedOnlyWhenAnAnswerIsAsked) {
    enter(RSHUTD_PENDING);
    run(read(LU_NORM, LUA_MESSAGE_TYPE_LU_DATA, FMD_REQ_RH0, DR1, {1, 2, 3}));
    EXPECT_EQ(fake::sent(), (Sent{"-RSP LU_DATA", "READ 0"}));
    EXPECT_EQ(fake::wire[0].sense, SHUT_SENSE);
    fake::reset();
    // With exception response only, the unwanted data is dropped without an answer and the normal
    // flow is simply read again.
    run(read(LU_NORM, LUA_MESSAGE_TYPE_LU_DATA, FMD_REQ_RH0, ERI, {1, 2, 3}));
    EXPECT_EQ(fake::sent(), (Sent{"READ 0"}));
    EXPECT_EQ(scb->state, RSHUTD_PENDING);
}

// ---- unexpected messages in the other states -----------------------------------------

TEST_F(Shutdown, UnexpectedMessagesAreRefusedAndTheFlowReadAgain) {
    struct Case {
        SessionState state;
        std::uint8_t type;
        Sent sent;
    } cases[] = {
        {CHASE_PENDING, LUA_MESSAGE_TYPE_CLEAR, {"-RSP CLEAR", "READ 2"}},
        {SHUTC_PENDING, LUA_MESSAGE_TYPE_SDT, {"-RSP SDT", "READ 2"}},
        {CLEAR_PENDING, LUA_MESSAGE_TYPE_SDT, {"-RSP SDT", "READ 2"}},
        {UNBIND_PENDING, LUA_MESSAGE_TYPE_CLEAR, {"-RSP CLEAR", "READ 2"}},
        {UNBIND_RSP_PENDING, LUA_MESSAGE_TYPE_UNBIND, {"-RSP UNBIND", "READ 2"}},
        // A response is never answered.
        {CLEAR_PENDING, LUA_MESSAGE_TYPE_RSP, {"READ 2"}},
        {UNBIND_PENDING, LUA_MESSAGE_TYPE_RSP, {"READ 2"}},
        {UNBIND_RSP_PENDING, LUA_MESSAGE_TYPE_RSP, {"READ 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(sessionStateName(c.state)) + " " + std::to_string(c.type));
        SetUp();
        enter(c.state);
        // The response rows set the DR1 bit as well, so they also check that this bit does not
        // make a handler answer a response.
        run(read(LU_EXP, c.type, c.type == LUA_MESSAGE_TYPE_RSP ? POS_RH0 : SC_REQ_RH0, DR1, {c.type}));
        EXPECT_EQ(fake::sent(), c.sent);
        // Two entries mean a refusal followed by a read, so entry 0 has a sense code to check;
        // with one entry it is the read itself.
        if (c.sent.size() == 2) {
            EXPECT_EQ(fake::wire[0].sense, SHUT_SENSE);
        }
        EXPECT_EQ(scb->state, c.state);
        EXPECT_TRUE(fake::posts.empty());
    }
}

// ---- failed and cancelled reads, other RUI verbs ---------------------------------------

TEST_F(Shutdown, FailedReadFailsTheSessionExceptWhenTheUnbindIsAnswered) {
    for (SessionState s : kExchange) {
        SCOPED_TRACE(sessionStateName(s));
        SetUp();
        enter(s);
        // The read fails with the same code in every state, so the outcome differs by state alone.
        run(failedRead(LU_EXP, LUA_SESSION_FAILURE, LUA_NO_SESION));
        if (s == UNBIND_RSP_PENDING) {
            // No read again at once (it would fail again at once) and nothing
            // answered: the session ends with the UNBIND response's write.
            expectNothing(s);
            run(written(0, 0, ORIGIN_UNBIND_RSP));
            EXPECT_EQ(scb->state, RUI_TERM_PENDING);
        } else {
            // The read's secondary code is handed to sessionFailure, which ends the session, and
            // the flow is not read again.
            EXPECT_EQ(fake::failures, std::vector<u32>{LUA_NO_SESION});
            EXPECT_EQ(fake::sent(), Sent{"RUI_TERM"});
        }
    }
}

TEST_F(Shutdown, CancelledReadAndPurgeCompletionAreDropped) {
    for (SessionState s : kExchange) {
        SCOPED_TRACE(sessionStateName(s));
        SetUp();
        enter(s);
        // LUA_CANCELLED is what separates this from the failed read above: no session failure is
        // raised and no new read is issued, even though the return code is not good.
        run(failedRead(LU_NORM, LUA_CANCELLED, 0));
        run(rui(RUI_PURGE));
        expectNothing(s);
    }
}

TEST_F(Shutdown, TruncatedReadIsAGoodRead) {
    enter(SHUTC_PENDING);
    LUA_VERB_RECORD* r = response(LU_EXP, true);
    // The primary code alone would make this a failed read. The secondary code makes goodReturn
    // accept it, so the positive response to SHUTC still counts and moves the state on.
    r->common.lua_prim_rc = LUA_UNSUCCESSFUL;
    r->common.lua_sec_rc = LUA_DATA_TRUNCATED;
    run(r);
    EXPECT_EQ(scb->state, CLEAR_PENDING);
}

TEST_F(Shutdown, UnexpectedRuiVerbIsLoggedWithTheStateCode) {
    // The logged codes have their own order, with RSHUTD_PENDING at 5 before CHASE_PENDING at 6,
    // so they do not follow the order of kExchange.
    const struct {
        SessionState state;
        unsigned code;
    } cases[] = {{RSHUTD_PENDING, 5}, {CHASE_PENDING, 6},  {SHUTC_PENDING, 7},
                 {CLEAR_PENDING, 8},  {UNBIND_PENDING, 9}, {UNBIND_RSP_PENDING, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(sessionStateName(c.state));
        SetUp();
        enter(c.state);
        // Made after SetUp and enter, so the two entries expected below come from the two verbs
        // run next, one each.
        peltrane_test::Capture capture;
        run(rui(RUI_TERM));
        run(rui(RUI_BID));
        expectNothing(c.state);
        auto logs = capture.entries(PELTRANE_KIND_LOG);
        ASSERT_EQ(logs.size(), 2u);
        for (const auto& e : logs) {
            // The message number is the same for both verbs and the text is just the state's code
            // in decimal, such as "5" for RSHUTD_PENDING.
            EXPECT_EQ(e.number, 810u);
            EXPECT_EQ(e.text, std::to_string(c.code));
        }
    }
}

// ---- application verbs during the exchange -------------------------------------------

TEST_F(Shutdown, ApplicationVerbsDuringTheExchange) {
    for (SessionState s : kExchange) {
        SCOPED_TRACE(sessionStateName(s));
        SetUp();
        enter(s);
        // These five verbs cannot be served while the session closes and are completed at once as
        // cancelled; the codes can be read from the record because the fake's postErrorSCB stores
        // them there.
        for (u16 op : {SLI_OPEN, SLI_RECEIVE, SLI_SEND, SLI_PURGE, SLI_BID}) {
            LUA_VERB_RECORD* v = sli(op);
            run(v);
            EXPECT_EQ(v->common.lua_prim_rc, LUA_CANCELLED) << op;
            EXPECT_EQ(v->common.lua_sec_rc, LUA_SESSION_TERMINATED) << op;
        }
        // An ordinary second close gets a state check instead of a cancel, and the first close
        // keeps its place in closeVcb.
        LUA_VERB_RECORD* second = sli(SLI_CLOSE);
        run(second);
        EXPECT_EQ(second->common.lua_prim_rc, LUA_STATE_CHECK);
        EXPECT_EQ(second->common.lua_sec_rc, LUA_SESSION_TERMINATING);
        // Five cancelled verbs and the refused close, one completion each.
        EXPECT_EQ(fake::posts.size(), 6u);
        EXPECT_EQ(fake::sent(), Sent{});
        EXPECT_EQ(scb->state, s);
        EXPECT_EQ(scb->closeVcb, &close);
    }
}

TEST_F(Shutdown, AbnormalSecondCloseTakesOver) {
    for (SessionState s : kExchange) {
        SCOPED_TRACE(sessionStateName(s));
        SetUp();
        enter(s);
        LUA_VERB_RECORD* abend = sli(SLI_CLOSE, LUA_FLAG1_CLOSE_ABEND);
        run(abend);
        // The one completion is for the first close, which is cancelled; the abnormal close must
        // not be posted yet, as it takes over closeVcb and waits for the RUI_TERM.
        ASSERT_EQ(fake::posts.size(), 1u);
        EXPECT_EQ(fake::posts[0].vcb, &close);
        EXPECT_EQ(fake::posts[0].prim, LUA_CANCELLED);
        EXPECT_EQ(fake::posts[0].sec, LUA_SESSION_TERMINATED);
        EXPECT_EQ(scb->closeVcb, abend);  // completes with the RUI_TERM
        EXPECT_EQ(scb->state, RUI_TERM_PENDING);
        EXPECT_EQ(fake::sent(), Sent{"RUI_TERM"});
    }
}

TEST_F(Shutdown, AbnormalCloseInTheSameRecordIsNotCompletedTwice) {
    enter(CLEAR_PENDING);
    // The record handed in is the one closeVcb already points at. Cancelling the old close as in
    // the test before would complete this record now and once more with the RUI_TERM, so no
    // completion may be posted here.
    close.common.lua_flag1 = LUA_FLAG1_CLOSE_ABEND;
    run(&close);
    EXPECT_TRUE(fake::posts.empty());
    EXPECT_EQ(scb->closeVcb, &close);
    EXPECT_EQ(fake::sent(), Sent{"RUI_TERM"});
}

// ---- starting the close from IN_SESSION ------------------------------------------------

TEST_F(Shutdown, CloseInSessionByReadiness) {
    // Where nothing is sent, the state is RSHUTD_PENDING all the same and the RSHUTD waits for the
    // SDT. The abnormal row also sets shutd, which shows that the abnormal flag is decided before
    // the choice of CHASE.
    struct Case {
        const char* name;
        std::uint8_t flags;
        std::uint8_t shutd;
        std::uint8_t closeFlag1;
        SessionState next;
        Sent sent;
    } cases[] = {
        {"ready", 0, 0, 0, RSHUTD_PENDING, {"RSHUTD"}},
        {"not ready, SDT held", SF_NOT_READY | SF_SDT_RSP_HELD, 0, 0, RSHUTD_PENDING, {"SDT_RSP", "RSHUTD"}},
        {"not ready, no SDT", SF_NOT_READY, 0, 0, RSHUTD_PENDING, {}},
        {"after SHUTD", 0, 1, 0, CHASE_PENDING, {"CHASE"}},
        {"abnormal", 0, 1, LUA_FLAG1_CLOSE_ABEND, RUI_TERM_PENDING, {"RUI_TERM"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        enter(IN_SESSION);
        // SetUp has already stored the close, so it is cleared here to let the check below prove
        // that inSessionClose stores it.
        scb->closeVcb = nullptr;
        scb->statusFlags = c.flags;
        scb->shutdReceived = c.shutd;
        close.common.lua_flag1 = c.closeFlag1;
        inSessionClose(&close, scb.get());
        EXPECT_EQ(scb->state, c.next);
        EXPECT_EQ(scb->closeVcb, &close);
        EXPECT_EQ(fake::sent(), c.sent);
        EXPECT_TRUE(fake::posts.empty());
    }
}

TEST_F(Shutdown, HeldRshutdGoesOutWhenSdtArrives) {
    enter(IN_SESSION);
    scb->statusFlags = SF_NOT_READY;
    inSessionClose(&close, scb.get());
    EXPECT_EQ(fake::sent(), Sent{});
    run(read(LU_EXP, LUA_MESSAGE_TYPE_SDT, SC_REQ_RH0, DR1, {0xA0}));
    run(response(LU_EXP, true));
    // The SDT brings its answer, a read and the held RSHUTD; the response to that RSHUTD brings
    // the second read and the move to CLEAR_PENDING.
    EXPECT_EQ(fake::sent(), (Sent{"+RSP SDT", "READ 2", "RSHUTD", "READ 2"}));
    EXPECT_EQ(scb->state, CLEAR_PENDING);
}

TEST_F(Shutdown, CloseDropsDataNoReceiveTookAndReadsAgain) {
    enter(IN_SESSION);
    // Sets up data that a read has delivered on the normal flow with no receive to take it, so its
    // record is still held in readVcb.
    scb->inputState[LU_NORM] = RUI_PENDING_NO_SLI;
    scb->readVcb[LU_NORM] = asVcb(&scb->readRuiVcb[LU_NORM]);
    scb->bidFlags = BF_LU_NORM | BF_LU_EXP;
    scb->inputState[LU_EXP] = SLI_PENDING_NO_RUI;  // a receive waits: left alone
    inSessionClose(&close, scb.get());
    // The RSHUTD goes out first, then the normal flow is read again. There is no "READ 2", because
    // the expedited flow was not holding data.
    EXPECT_EQ(fake::sent(), (Sent{"RSHUTD", "READ 0"}));
    EXPECT_EQ(scb->inputState[LU_NORM], RUI_OUT_NO_SLI);
    EXPECT_EQ(scb->readVcb[LU_NORM], nullptr);
    // The bid bit goes only for the flow whose data was dropped, so the LU_EXP bit stays.
    EXPECT_EQ(scb->bidFlags, BF_LU_EXP);
    EXPECT_EQ(scb->inputState[LU_EXP], SLI_PENDING_NO_RUI);
}

}  // namespace
