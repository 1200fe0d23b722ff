// Sending: SLI_SEND through the output state machine, checked on the wire
// (RUs, RH bits, data) and in the completed record.
#include "flow_harness.h"

namespace flow {
namespace {

class Send : public Session {
protected:
    // Another write of the session held by the host (under way), then a send
    // of pattern(40) whose write the service refuses as a duplicate the next
    // `refusals` times.
    Verb& sendRefusedWhileAWriteIsOut(std::uint32_t refusals, Verb*& other, DRAVIK_VERB& held) {
        rule(RUI_WRITE, LUA_FLOW_LU_EXP, DRAVIK_HOLD, 1);
        other = &send(LUA_MESSAGE_TYPE_SIGNAL, {0, 1, 0, 0});
        EXPECT_FALSE(issue(*other));
        EXPECT_EQ(dravik_wait_outstanding(rsid_, RUI_WRITE, DRAVIK_STATE_HELD, kWait, &held), DRAVIK_OK);
        rule(RUI_WRITE, LUA_FLOW_LU_NORM, DRAVIK_DUPLICATE, refusals);
        Verb& s = send(LUA_MESSAGE_TYPE_LU_DATA, pattern(40));
        EXPECT_FALSE(issue(s));
        return s;
    }
};

struct ChainCase {
    std::size_t length;
    std::vector<std::size_t> rus;
};

// With the default BIND (send size 256): where the data is cut.
TEST_F(Send, LongDataIsCutIntoRusOfTheSendSize) {
    open();
    const ChainCase cases[] = {{256, {256}}, {257, {256, 1}}, {512, {256, 256}}, {600, {256, 256, 88}}};
    for (const ChainCase& k : cases) {
        SCOPED_TRACE(k.length);
        const Bytes data = pattern(k.length, static_cast<Byte>(k.length));
        Verb& s = send(LUA_MESSAGE_TYPE_LU_DATA, data);
        run(s);
        EXPECT_EQ(s.prim(), LUA_OK);
        EXPECT_EQ(s.sec(), 0u);
        Bytes joined;
        for (std::size_t i = 0; i < k.rus.size(); ++i) {
            Wire w = nextWrite(LU_NORM, 0);
            ASSERT_EQ(w.ru.size(), k.rus[i]) << "RU " << i;
            const bool first = i == 0, last = i + 1 == k.rus.size();
            EXPECT_EQ((w.w.rh[0] & LUA_RH0_BCI) != 0, first) << "RU " << i;
            EXPECT_EQ((w.w.rh[0] & LUA_RH0_ECI) != 0, last) << "RU " << i;
            joined.insert(joined.end(), w.ru.begin(), w.ru.end());
        }
        EXPECT_EQ(joined, data);
        EXPECT_FALSE(writeArrives(LU_NORM, 0, DRAVIK_ANY, 100)) << "an RU too many";
        EXPECT_NE(s.c().lua_flag2 & LUA_FLOW_LU_NORM, 0);
    }
}

TEST_F(Send, ChainHoldsDirectionChangeAndDefiniteResponseForItsLastRu) {
    open();
    const Byte rh[3] = {0, LUA_RH1_DR1I, LUA_RH2_CDI | LUA_RH2_BBI};
    Verb& s = send(LUA_MESSAGE_TYPE_LU_DATA, pattern(600), 0, rh);
    run(s);
    ASSERT_EQ(s.prim(), LUA_OK);
    Wire w[3] = {nextWrite(LU_NORM, 0), nextWrite(LU_NORM, 0), nextWrite(LU_NORM, 0)};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(w[i].w.rh[2] & LUA_RH2_CDI, 0) << "CDI before the last RU";
        EXPECT_NE(w[i].w.rh[1] & LUA_RH1_ERI, 0) << "exception response only before the last RU";
        EXPECT_NE(w[i].w.rh[1] & LUA_RH1_DR1I, 0);
    }
    EXPECT_NE(w[0].w.rh[2] & LUA_RH2_BBI, 0) << "brackets on the first RU";
    EXPECT_EQ(w[1].w.rh[2] & LUA_RH2_BBI, 0);
    EXPECT_NE(w[2].w.rh[2] & LUA_RH2_CDI, 0);
    EXPECT_EQ(w[2].w.rh[1] & LUA_RH1_ERI, 0);
    EXPECT_NE(w[2].w.rh[1] & LUA_RH1_DR1I, 0);
    // The send returns the last RU's headers and the first RU's sequence number.
    EXPECT_EQ(0, std::memcmp(s.c().lua_th, w[2].w.th, 6));
    EXPECT_EQ(0, std::memcmp(s.c().lua_rh, w[2].w.rh, 3));
    const Byte* seq = reinterpret_cast<const Byte*>(&s.rec.specific.lua_sequence_number);
    EXPECT_EQ(seq[0], w[0].w.th[4]);
    EXPECT_EQ(seq[1], w[0].w.th[5]);
    EXPECT_NE(std::memcmp(w[0].w.th + 4, w[2].w.th + 4, 2), 0) << "the RUs share a sequence number";
}

// A chain that breaks after its first RU went out is ended for the host
// with CANCEL (DFC, FI, alone in its chain, exception response only) before
// the send fails with the broken write's codes; the next chain is then a
// new one to the host, and carries nothing held for the broken one. A first
// RU that fails never reached the host: no CANCEL then.
TEST_F(Send, FailedSecondWriteFailsTheSendAndTheNextChainIsClean) {
    open();
    struct {
        const char* name;
        std::size_t length;
        int goodWrites;  // writes that go before the one that fails
        std::size_t sent;
        bool cancel;
    } const cases[] = {
        {"second of three fails", 600, 1, 256, true},
        {"last of two fails", 300, 1, 256, true},
        {"first fails", 600, 0, 0, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const Byte rh[3] = {0, LUA_RH1_DR1I, LUA_RH2_CDI};
        // The rule added last decides; a counted one is used up.
        rule(RUI_WRITE, LUA_FLOW_LU_NORM, DRAVIK_FAIL, 1, LUA_UNSUCCESSFUL, 0x12345678u);
        if (k.goodWrites) rule(RUI_WRITE, LUA_FLOW_LU_NORM, DRAVIK_LATER, static_cast<uint32_t>(k.goodWrites));
        Verb& s = send(LUA_MESSAGE_TYPE_LU_DATA, pattern(k.length), 0, rh);
        run(s);
        EXPECT_EQ(s.prim(), LUA_UNSUCCESSFUL);
        EXPECT_EQ(s.sec(), 0x12345678u);
        if (k.sent) {
            Wire first = nextWrite(LU_NORM, 0);
            EXPECT_EQ(first.ru.size(), k.sent);
            EXPECT_EQ(first.w.rh[0] & (LUA_RH0_BCI | LUA_RH0_ECI), LUA_RH0_BCI);
        }
        if (k.cancel) {
            // Written before the send failed.
            Wire c = nextWrite(LU_NORM, 0, LUA_MESSAGE_TYPE_CANCEL, 0);
            EXPECT_EQ(c.ru, Bytes{0x83});
            EXPECT_EQ(c.w.rh[0], LUA_RH0_DFC | LUA_RH0_FI | LUA_RH0_BCI | LUA_RH0_ECI);
            EXPECT_EQ(c.w.rh[1], LUA_RH1_DR1I | LUA_RH1_ERI);
            EXPECT_EQ(c.w.violation, 0);
        }
        EXPECT_FALSE(writeArrives(LU_NORM, 0, DRAVIK_ANY, 150)) << "the rest of a failed chain was sent";

        Verb& t = send(LUA_MESSAGE_TYPE_LU_DATA, pattern(300));
        run(t);
        EXPECT_EQ(t.prim(), LUA_OK);
        Wire a = nextWrite(LU_NORM, 0), b = nextWrite(LU_NORM, 0);
        EXPECT_EQ(a.ru.size(), 256u);
        EXPECT_EQ(b.ru.size(), 44u);
        EXPECT_EQ(b.w.rh[2] & LUA_RH2_CDI, 0) << "CDI of the failed chain leaked";
        EXPECT_EQ(a.w.rh[1] & LUA_RH1_ERI, 0) << "held definite response of the failed chain leaked";
        EXPECT_EQ(a.w.violation + b.w.violation, 0) << dravik::violations();
    }
}

TEST_F(Send, ResponseKeepsTheApplicationsChainBits) {
    open();
    // A response to nothing, and without ECI: the strict host ignores it.
    violationsExpected_ = true;
    const Byte rh[3] = {LUA_RH0_BCI, LUA_RH1_DR1I, 0};  // BCI without ECI, as given
    Verb& s = send(LUA_MESSAGE_TYPE_RSP, {0x01, 0x02}, LUA_FLOW_LU_NORM, rh);
    s.c().lua_th[4] = 0x00;
    s.c().lua_th[5] = 0x07;
    run(s);
    EXPECT_EQ(s.prim(), LUA_OK);
    Wire w = nextWrite(LU_NORM, 1);
    EXPECT_NE(w.w.rh[0] & LUA_RH0_BCI, 0);
    EXPECT_EQ(w.w.rh[0] & LUA_RH0_ECI, 0);
    EXPECT_EQ(w.w.th[5], 0x07);
}

struct CommandCase {
    Byte type;
    int flow;
    Bytes data;
    Bytes ru;
};

TEST_F(Send, CommandsSendTheirRequestUnits) {
    open();
    const CommandCase cases[] = {
        {LUA_MESSAGE_TYPE_SIGNAL, LU_EXP, {0x00, 0x01, 0x00, 0x00}, {0xC9, 0x00, 0x01, 0x00, 0x00}},
        {LUA_MESSAGE_TYPE_LUSTAT_LU, LU_NORM, {0x08, 0x20, 0x00, 0x01}, {0x04, 0x08, 0x20, 0x00, 0x01}},
        {LUA_MESSAGE_TYPE_RTR, LU_NORM, {}, {0x05}},
        {LUA_MESSAGE_TYPE_BIS, LU_NORM, {}, {0x70}},
        {LUA_MESSAGE_TYPE_SBI, LU_EXP, {}, {0x71}},
        {LUA_MESSAGE_TYPE_QEC, LU_EXP, {}, {0x80}},
        {LUA_MESSAGE_TYPE_QC, LU_NORM, {}, {0x81}},
        {LUA_MESSAGE_TYPE_RELQ, LU_EXP, {}, {0x82}},
        {LUA_MESSAGE_TYPE_CHASE, LU_NORM, {}, {0x84}},
        {LUA_MESSAGE_TYPE_RQR, LU_EXP, {}, {0xA3}},
        {LUA_MESSAGE_TYPE_BID, LU_NORM, {}, {0xC8}},
    };
    for (const CommandCase& k : cases) {
        SCOPED_TRACE(static_cast<int>(k.type));
        Verb& s = send(k.type, k.data);
        run(s);
        EXPECT_EQ(s.prim(), LUA_OK) << std::hex << s.sec();
        Wire w = nextWrite(k.flow, 0);
        EXPECT_EQ(w.ru, k.ru);
        EXPECT_NE(w.w.rh[0] & LUA_RH0_RUCAT, 0) << "sent as FMD";
    }
}

// The SSCP-flow LUSTAT carries LUSTAT's own request code.
TEST_F(Send, SscpLustatCarriesTheLustatRequestCode) {
    open();
    Verb& s = send(LUA_MESSAGE_TYPE_LUSTAT_SSCP, {0x00, 0x01, 0x00, 0x02});
    run(s);
    EXPECT_EQ(s.prim(), LUA_OK);
    Wire w = nextWrite(SSCP_NORM, 0);
    EXPECT_EQ(w.ru, (Bytes{0x04, 0x00, 0x01, 0x00, 0x02}));
}

TEST_F(Send, ShortSignalIsRefusedAndNothingIsSent) {
    open();
    Verb& s = send(LUA_MESSAGE_TYPE_SIGNAL, {0x00, 0x01});
    run(s);
    EXPECT_EQ(s.prim(), LUA_PARAMETER_CHECK);
    EXPECT_EQ(s.sec(), LUA_REQUIRED_DATA_MISSING);
    EXPECT_FALSE(writeArrives(LU_EXP, 0, DRAVIK_ANY, 150));
}

TEST_F(Send, SecondSendOnABusyFlowIsRefusedAndTheFirstCompletes) {
    open();
    rule(RUI_WRITE, LUA_FLOW_LU_NORM, DRAVIK_HOLD, 1);
    Verb& first = send(LUA_MESSAGE_TYPE_LU_DATA, pattern(10));
    ASSERT_FALSE(issue(first));
    DRAVIK_VERB held;
    ASSERT_EQ(dravik_wait_outstanding(rsid_, RUI_WRITE, DRAVIK_STATE_HELD, kWait, &held), DRAVIK_OK);
    Verb& second = send(LUA_MESSAGE_TYPE_LU_DATA, pattern(10));
    run(second);
    EXPECT_EQ(second.prim(), LUA_STATE_CHECK);
    EXPECT_EQ(second.sec(), LUA_SEND_ALREADY_ACTIVE);
    ASSERT_EQ(dravik_release(held.token), DRAVIK_OK);
    await(first);
    EXPECT_EQ(first.prim(), LUA_OK);
    EXPECT_EQ(completions(&first.rec), 1);
}

// One outbound chain per session: a chain on another flow is refused while
// one is going, and the chain in progress is untouched, also by a single-RU
// send completing on another flow meanwhile.
TEST_F(Send, ChainOnAnotherFlowWhileAChainIsGoingIsRefused) {
    open();
    rule(RUI_WRITE, LUA_FLOW_LU_NORM, DRAVIK_HOLD, 1);
    const Bytes lu = pattern(300, 3);
    const Byte rh[3] = {0, LUA_RH1_DR1I, LUA_RH2_CDI};
    Verb& a = send(LUA_MESSAGE_TYPE_LU_DATA, lu, 0, rh);
    ASSERT_FALSE(issue(a));
    DRAVIK_VERB held;
    ASSERT_EQ(dravik_wait_outstanding(rsid_, RUI_WRITE, DRAVIK_STATE_HELD, kWait, &held), DRAVIK_OK);
    Verb& b = send(LUA_MESSAGE_TYPE_SSCP_DATA, pattern(300, 9));
    run(b);
    EXPECT_EQ(b.prim(), LUA_STATE_CHECK);
    EXPECT_EQ(b.sec(), LUA_SEND_ALREADY_ACTIVE);
    // A single-RU send on that flow still goes, and completes.
    Verb& c = send(LUA_MESSAGE_TYPE_SSCP_DATA, pattern(20, 5));
    run(c);
    EXPECT_EQ(c.prim(), LUA_OK);
    ASSERT_EQ(dravik_release(held.token), DRAVIK_OK);
    await(a);
    EXPECT_EQ(a.prim(), LUA_OK);
    Wire w1 = nextWrite(LU_NORM, 0), w2 = nextWrite(LU_NORM, 0);
    Bytes joined = w1.ru;
    joined.insert(joined.end(), w2.ru.begin(), w2.ru.end());
    EXPECT_EQ(joined, lu);
    EXPECT_NE(w2.w.rh[2] & LUA_RH2_CDI, 0) << "held CDI lost";
    EXPECT_EQ(w2.w.rh[1] & LUA_RH1_ERI, 0) << "held definite response lost";
}

TEST_F(Send, SscpDataGoesWhileNotReadyLuDataDoesNot) {
    open();
    dravik_host_command(rsid_, "CLEAR");
    Verb& st = receive(LUA_FLOW_LU_NORM | LUA_FLOW_SSCP_NORM, 100);
    run(st);
    ASSERT_EQ(st.prim(), LUA_STATUS);
    ASSERT_EQ(st.sec(), LUA_NOT_READY);
    Verb& lu = send(LUA_MESSAGE_TYPE_LU_DATA, pattern(10));
    run(lu);
    EXPECT_EQ(lu.prim(), LUA_STATE_CHECK);
    EXPECT_EQ(lu.sec(), LUA_NO_SLI_SESSION);
    Verb& sscp = send(LUA_MESSAGE_TYPE_SSCP_DATA, pattern(10));
    run(sscp);
    EXPECT_EQ(sscp.prim(), LUA_OK);
    EXPECT_EQ(nextWrite(SSCP_NORM, 0).ru, pattern(10));
    EXPECT_FALSE(writeArrives(LU_NORM, 0, DRAVIK_ANY, 100));
}

// The host's CLEAR, or UNBIND type 2 (a new BIND follows), ends what the
// library is sending on the LU flows: nothing of a chain it had begun, nor a
// write it was holding, reaches the host after the library's response; the
// send fails with LUA_STATE_CHECK / LUA_NO_SLI_SESSION, as one made then
// would; and once the session is ready again the next chain is a new one to
// the host. The ways the old chain could go on: the completion of a write
// that was with the host at the reset issuing the next RU, and a write held
// as a duplicate going out when the response's own write completes.
TEST_F(Send, ResetByTheHostEndsTheSendInProgress) {
    open();
    static const char kHeld[] = "Write refused as a duplicate, holding it";
    struct {
        const char* name;
        const char* reset;
        Byte flag;
        std::size_t length;
        const char* way;  // "completion": RU 1 held by the host; "held": the next RU refused as a duplicate
    } const cases[] = {
        {"CLEAR, completion after it", "CLEAR", 0, 600, "completion"},
        {"CLEAR, held middle RU", "CLEAR", 0, 600, "held"},
        {"CLEAR, held single RU", "CLEAR", 0, 40, "held"},
        {"CLEAR, held expedited RU", "CLEAR", LUA_FLOW_LU_EXP, 4, "held"},
        {"UNBIND 2, completion after it", "UNBIND 2", 0, 600, "completion"},
        {"UNBIND 2, held middle RU", "UNBIND 2", 0, 600, "held"},
        {"UNBIND 2, held single RU", "UNBIND 2", 0, 40, "held"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string way = k.way;
        const bool chain = k.length > 256;
        const int flow = k.flag == LUA_FLOW_LU_EXP ? LU_EXP : LU_NORM;
        FullTrace trace;
        DRAVIK_VERB held{};
        if (way == "completion") {
            rule(RUI_WRITE, LUA_FLOW_LU_NORM, DRAVIK_HOLD, 1);
        } else {
            rule(RUI_WRITE, k.flag ? k.flag : LUA_FLOW_LU_NORM, DRAVIK_DUPLICATE, 1);
            if (chain) rule(RUI_WRITE, LUA_FLOW_LU_NORM, DRAVIK_LATER, 1);
        }
        Verb& s = flow == LU_EXP ? send(LUA_MESSAGE_TYPE_SIGNAL, {0, 1, 0, 0}) : send(LUA_MESSAGE_TYPE_LU_DATA, pattern(k.length));
        ASSERT_FALSE(issue(s));
        if (way == "completion") {
            ASSERT_EQ(dravik_wait_outstanding(rsid_, RUI_WRITE, DRAVIK_STATE_HELD, kWait, &held), DRAVIK_OK);
        } else {
            ASSERT_TRUE(FullTrace::waitFor("iRuWr", kHeld)) << "the write was never held";
        }
        if (chain) {
            EXPECT_EQ(nextWrite(LU_NORM, 0).w.rh[0] & (LUA_RH0_BCI | LUA_RH0_ECI), LUA_RH0_BCI);
        }

        ASSERT_EQ(dravik_host_command(rsid_, k.reset), DRAVIK_OK);
        const int code = std::string(k.reset) == "CLEAR" ? LUA_MESSAGE_TYPE_CLEAR : LUA_MESSAGE_TYPE_UNBIND;
        EXPECT_FALSE(nextWrite(LU_EXP, 1, code).w.negative);
        if (way == "completion") {
            ASSERT_EQ(dravik_release(held.token), DRAVIK_OK);
        }
        await(s);
        EXPECT_EQ(s.prim(), LUA_STATE_CHECK);
        EXPECT_EQ(s.sec(), LUA_NO_SLI_SESSION);
        EXPECT_FALSE(writeArrives(flow, 0, DRAVIK_ANY, 150)) << "the send went on after the reset";
        EXPECT_EQ(completions(&s.rec), 1);

        // Ready again: the not-ready status, the host's SDT, the ready status.
        Verb& notReady = receive(LUA_FLOW_LU_NORM | LUA_FLOW_SSCP_NORM, 100);
        run(notReady);
        EXPECT_EQ(notReady.prim(), LUA_STATUS);
        EXPECT_EQ(notReady.sec(), LUA_NOT_READY);
        if (code == LUA_MESSAGE_TYPE_CLEAR) {
            ASSERT_EQ(dravik_host_command(rsid_, "SDT"), DRAVIK_OK);
        }
        Verb& ready = receive(LUA_FLOW_LU_NORM | LUA_FLOW_SSCP_NORM, 100);
        run(ready);
        EXPECT_EQ(ready.prim(), LUA_STATUS);
        EXPECT_EQ(ready.sec(), LUA_READY);
        nextWrite(LU_EXP, 1, LUA_MESSAGE_TYPE_SDT);
        Verb& t = send(LUA_MESSAGE_TYPE_LU_DATA, pattern(300, 4));
        run(t);
        EXPECT_EQ(t.prim(), LUA_OK);
        Wire a = nextWrite(LU_NORM, 0), b = nextWrite(LU_NORM, 0);
        EXPECT_EQ(a.ru, pattern(256, 4));
        EXPECT_EQ(a.w.violation + b.w.violation, 0) << dravik::violations();
        settle();
        markWrites();
    }
}

// The library's +RSP(SDT) refused as a duplicate and held: the application,
// told it is ready, sends at once, and its data must not reach the host
// before that response (a session's writes go in the order it made them).
TEST_F(Send, DataAfterReadyWaitsForAHeldSdtResponse) {
    open();
    FullTrace trace;
    const uint32_t begin = dravik_write_count();
    ASSERT_EQ(dravik_host_command(rsid_, "CLEAR"), DRAVIK_OK);
    Verb& notReady = receive(LUA_FLOW_LU_NORM | LUA_FLOW_SSCP_NORM, 100);
    run(notReady);
    ASSERT_EQ(notReady.sec(), LUA_NOT_READY);
    Verb& ready = receive(LUA_FLOW_LU_NORM | LUA_FLOW_SSCP_NORM, 100);
    ASSERT_FALSE(issue(ready));
    rule(RUI_WRITE, LUA_FLOW_LU_EXP, DRAVIK_DUPLICATE, 1);
    ASSERT_EQ(dravik_host_command(rsid_, "SDT"), DRAVIK_OK);
    await(ready);
    EXPECT_EQ(ready.sec(), LUA_READY);
    ASSERT_TRUE(FullTrace::waitFor("iRuWr", "Write refused as a duplicate, holding it"));
    Verb& s = send(LUA_MESSAGE_TYPE_LU_DATA, pattern(40));
    run(s);
    EXPECT_EQ(s.prim(), LUA_OK);
    const Wire sdt = nextWrite(LU_EXP, 1, LUA_MESSAGE_TYPE_SDT);
    DRAVIK_MATCH m = DRAVIK_MATCH_ALL;
    m.sid = rsid_;
    m.flow = LU_NORM;
    m.response = 0;
    DRAVIK_WRITE data{};
    ASSERT_GE(dravik_wait_write(&m, begin, kWait, &data), 0);
    EXPECT_GT(data.index, sdt.w.index) << "data before the response that makes the session ready";
    EXPECT_EQ(data.violation, 0) << dravik::violations();
}

// A write the service refuses as a duplicate (another write is under way)
// is held by the library and sent again when a write of the session
// completes; refused again then, it is held again, not failed.
TEST_F(Send, WriteRefusedAsDuplicateIsHeldUntilItGoes) {
    open();
    for (const std::uint32_t refusals : {1u, 2u}) {
        SCOPED_TRACE(refusals);
        Verb* other = nullptr;
        DRAVIK_VERB held;
        Verb& s = sendRefusedWhileAWriteIsOut(refusals, other, held);
        ASSERT_FALSE(HasFailure());
        EXPECT_FALSE(writeArrives(LU_NORM, 0, DRAVIK_ANY, 100)) << "a refused write reached the host";
        ASSERT_EQ(dravik_release(held.token), DRAVIK_OK);
        await(*other);
        if (refusals == 2) {
            EXPECT_FALSE(writeArrives(LU_NORM, 0, DRAVIK_ANY, 100)) << "a write refused twice reached the host";
            EXPECT_EQ(completions(&s.rec), 0) << "the send ended when its write was refused the second time";
            run(send(LUA_MESSAGE_TYPE_SIGNAL, {0, 1, 0, 0}));
        }
        await(s);
        EXPECT_EQ(s.prim(), LUA_OK);
        EXPECT_EQ(nextWrite(LU_NORM, 0).ru, pattern(40));
        EXPECT_EQ(completions(&s.rec), 1);
    }
}

// A write completing inside RUI_CALL still comes through the pipe; it must
// complete its send once and never be taken for the next send's write. The
// state-machine thread is kept busy in a completion routine so that the
// first write's completion is still in the pipe when the second send starts.
TEST_F(Send, WriteCompletingInsideTheCallIsHandledOnce) {
    open();
    Verb& r = receive(LUA_FLOW_LU_NORM, 100);
    ASSERT_FALSE(issue(r));
    blockCompletionOf(&r.rec);
    hostData(pattern(5));
    ASSERT_TRUE(waitBlocked());

    rule(RUI_WRITE, LUA_FLOW_LU_NORM, DRAVIK_INSIDE, 1);
    Verb& s = send(LUA_MESSAGE_TYPE_LU_DATA, pattern(30));
    EXPECT_TRUE(issue(s)) << "a send whose write completed in the call returns at once";
    EXPECT_EQ(s.prim(), LUA_OK);
    rule(RUI_WRITE, LUA_FLOW_LU_NORM, DRAVIK_HOLD, 1);
    Verb& t = send(LUA_MESSAGE_TYPE_LU_DATA, pattern(31));
    ASSERT_FALSE(issue(t));
    releaseBlocked();
    DRAVIK_VERB held;
    ASSERT_EQ(dravik_wait_outstanding(rsid_, RUI_WRITE, DRAVIK_STATE_HELD, kWait, &held), DRAVIK_OK);
    // Let the pipe drain: the earlier write's completion must not end t.
    Verb& probe = send(LUA_MESSAGE_TYPE_SIGNAL, {0, 1, 0, 0});
    run(probe);
    EXPECT_EQ(completions(&t.rec), 0) << "completed by the earlier write's completion";
    ASSERT_EQ(dravik_release(held.token), DRAVIK_OK);
    await(t);
    EXPECT_EQ(t.prim(), LUA_OK);
    EXPECT_EQ(completions(&s.rec), 0) << "a send returned in the call is never signalled";
    EXPECT_EQ(completions(&t.rec), 1);
    EXPECT_EQ(nextWrite(LU_NORM, 0).ru, pattern(30));
    EXPECT_EQ(nextWrite(LU_NORM, 0).ru, pattern(31));
}

// The start-up SDT response carries the send origin mark; its completion,
// arriving once the session is up, must not complete an expedited send.
TEST_F(Send, StartUpSdtResponseLeavesAnExpeditedSendAlone) {
    // LU_EXP writes of the start-up: +RSP(BIND) goes, +RSP(SDT) is held.
    rule(RUI_WRITE, LUA_FLOW_LU_EXP, DRAVIK_HOLD, 1);
    rule(RUI_WRITE, LUA_FLOW_LU_EXP, DRAVIK_LATER, 1);
    open();
    DRAVIK_VERB sdtRsp;
    ASSERT_EQ(dravik_wait_outstanding(rsid_, RUI_WRITE, DRAVIK_STATE_HELD, kWait, &sdtRsp), DRAVIK_OK);
    rule(RUI_WRITE, LUA_FLOW_LU_EXP, DRAVIK_HOLD, 1);
    Verb& s = send(LUA_MESSAGE_TYPE_SIGNAL, {0, 1, 0, 0});
    ASSERT_FALSE(issue(s));
    ASSERT_EQ(dravik_release(sdtRsp.token), DRAVIK_OK);
    settle();
    EXPECT_EQ(completions(&s.rec), 0) << "the send was completed by the SDT response's write";
    DRAVIK_VERB mine;
    ASSERT_EQ(dravik_wait_outstanding(rsid_, RUI_WRITE, DRAVIK_STATE_HELD, kWait, &mine), DRAVIK_OK);
    ASSERT_EQ(dravik_release(mine.token), DRAVIK_OK);
    await(s);
    EXPECT_EQ(s.prim(), LUA_OK);
    EXPECT_EQ(completions(&s.rec), 1);
}

TEST_F(Send, WriteCompletingInsideTheCallInTheMiddleOfAChain) {
    open();
    // Second and third RU complete inside the call.
    rule(RUI_WRITE, LUA_FLOW_LU_NORM, DRAVIK_INSIDE, 2);
    rule(RUI_WRITE, LUA_FLOW_LU_NORM, DRAVIK_LATER, 1);
    const Bytes data = pattern(700);
    Verb& s = send(LUA_MESSAGE_TYPE_LU_DATA, data);
    // The first write's completion may bring the whole chain to its end
    // before SLI_CALL returns: then the send comes back complete and is
    // never signalled. Either way, exactly one of the two.
    const bool inCall = issue(s);
    if (!inCall) await(s);
    EXPECT_EQ(s.prim(), LUA_OK);
    EXPECT_EQ(completions(&s.rec), inCall ? 0 : 1);
    Bytes joined;
    for (int i = 0; i < 3; ++i) {
        Wire w = nextWrite(LU_NORM, 0);
        joined.insert(joined.end(), w.ru.begin(), w.ru.end());
    }
    EXPECT_EQ(joined, data);
}

}  // namespace
}  // namespace flow
