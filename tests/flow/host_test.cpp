// The host's session-control requests in session, which the library answers
// itself: what it wrote back and what the application learned.
#include "flow_harness.h"

namespace flow {
namespace {

const Bytes kClear = {0xA1}, kSdt = {0xA0};

// The test plays the host from the open on.
class HostRequests : public Session {
protected:
    void openQuiet() {
        open();
        dravik_host_standard(0);
    }
    Wire positive(uint8_t code) {
        Wire w = nextWrite(LU_EXP, 1, code);
        EXPECT_FALSE(w.w.negative) << "response to " << int(code);
        return w;
    }
    void expectStatus(Verb& r, uint32_t status) {
        run(r);
        EXPECT_EQ(r.prim(), LUA_STATUS);
        EXPECT_EQ(r.sec(), status);
    }
    // The LU_NORM read waiting with dravik, or null.
    LUA_VERB_RECORD* luNormRead() {
        DRAVIK_VERB v[16];
        const int n = dravik_outstanding(rsid_, v, 16);
        for (int i = 0; i < n && i < 16; ++i)
            if (v[i].opcode == RUI_READ && v[i].flow == LU_NORM && v[i].state == DRAVIK_STATE_WAITING)
                return v[i].record;
        return nullptr;
    }
    // UNBIND type 2, then the new BIND and SDT, as the host runs them.
    void rebind(Byte sendRu, Byte recvRu) {
        hostSc({0x32, 0x02});
        positive(LUA_MESSAGE_TYPE_UNBIND);
        Verb& r = receive(LUA_FLOW_LU_NORM, 10);
        expectStatus(r, LUA_NOT_READY);
        settle();
        EXPECT_EQ(luNormRead(), nullptr) << "LU_NORM read still outstanding after the UNBIND";
        hostSc(bindImage(sendRu, recvRu));
        positive(LUA_MESSAGE_TYPE_BIND);
        hostSc(kSdt);
        positive(LUA_MESSAGE_TYPE_SDT);
        Verb& ready = receive(LUA_FLOW_LU_NORM, 10);
        expectStatus(ready, LUA_READY);
        settle();
    }
};

TEST_F(HostRequests, ClearWithAReceiveWaitingThenSdt) {
    openQuiet();
    Verb& r = receive(LUA_FLOW_LU_NORM, 100);
    ASSERT_FALSE(issue(r));
    hostSc(kClear);
    await(r);
    EXPECT_EQ(r.prim(), LUA_STATUS);
    EXPECT_EQ(r.sec(), LUA_NOT_READY);
    positive(LUA_MESSAGE_TYPE_CLEAR);
    Verb& lu = receive(LUA_FLOW_LU_NORM, 100);
    run(lu);
    EXPECT_EQ(lu.prim(), LUA_STATE_CHECK) << "LU receive accepted while not ready";
    EXPECT_EQ(lu.sec(), LUA_NO_SLI_SESSION);
    hostSc(kSdt);
    positive(LUA_MESSAGE_TYPE_SDT);
    Verb& ready = receive(LUA_FLOW_LU_NORM, 100);
    expectStatus(ready, LUA_READY);
}

TEST_F(HostRequests, SdtResponseIsHeldUntilNotReadyHasBeenSeen) {
    openQuiet();
    hostSc(kClear);
    positive(LUA_MESSAGE_TYPE_CLEAR);
    hostSc(kSdt);
    settle();
    EXPECT_FALSE(writeArrives(LU_EXP, 1, LUA_MESSAGE_TYPE_SDT, 150)) << "SDT answered before NOT_READY was seen";
    Verb& first = receive(LUA_FLOW_LU_NORM, 100);
    expectStatus(first, LUA_NOT_READY);
    positive(LUA_MESSAGE_TYPE_SDT);
    Verb& second = receive(LUA_FLOW_LU_NORM, 100);
    expectStatus(second, LUA_READY);
    // In session again: data flows.
    hostData({0x21});
    Verb& d = receive(LUA_FLOW_LU_NORM, 100);
    run(d);
    EXPECT_EQ(d.data(), Bytes{0x21});
}

// An SDT that comes while the READY of the one before is still to be
// given is held until it has been; a receive that takes the READY sends the
// held response, as an SLI_BID does.
TEST_F(HostRequests, SecondSdtIsAnsweredWhenReadyIsTaken) {
    openQuiet();
    for (const bool byBid : {false, true}) {
        SCOPED_TRACE(byBid ? "bid" : "receive");
        hostSc(kClear);
        positive(LUA_MESSAGE_TYPE_CLEAR);
        Verb& nr = receive(LUA_FLOW_LU_NORM, 100);
        expectStatus(nr, LUA_NOT_READY);
        hostSc(kSdt);
        positive(LUA_MESSAGE_TYPE_SDT);
        hostSc(kSdt);
        settle();
        EXPECT_FALSE(writeArrives(LU_EXP, 1, LUA_MESSAGE_TYPE_SDT, 150)) << "answered before READY was given";
        Verb& ready = byBid ? bid() : receive(LUA_FLOW_LU_NORM, 100);
        expectStatus(ready, LUA_READY);
        positive(LUA_MESSAGE_TYPE_SDT);
        Verb& again = receive(LUA_FLOW_LU_NORM, 100);
        expectStatus(again, LUA_READY);
        hostData({0x22});
        Verb& d = receive(LUA_FLOW_LU_NORM, 100);
        run(d);
        EXPECT_EQ(d.data(), Bytes{0x22});
    }
}

TEST_F(HostRequests, ShutdWithABidPending) {
    openQuiet();
    Verb& b = bid();
    ASSERT_FALSE(issue(b));
    const Byte rh[3] = {LUA_RH0_DFC | LUA_RH0_FI | LUA_RH0_BCI | LUA_RH0_ECI, LUA_RH1_DR1I, 0};
    hostSend(LU_EXP, rh, {0xC0});
    await(b);
    EXPECT_EQ(b.prim(), LUA_STATUS);
    EXPECT_EQ(b.sec(), LUA_SESSION_END_REQUEST);
    positive(LUA_MESSAGE_TYPE_SHUTD);
}

struct RebindCase {
    Byte recvRu;
    uint16_t readLength;  // of the LU_NORM read after the BIND
    Byte sendRu;
    std::vector<std::size_t> sent;  // RUs of a 600-byte send
};

// UNBIND type 2 and a new BIND: the LU_NORM read is withdrawn and issued
// again with a buffer of the new size (kept when it is big enough); sends
// follow the new size, also one of 0, which chains in RUs of 256.
TEST_F(HostRequests, UnbindType2ThenBindsOfOtherSizes) {
    openQuiet();
    const RebindCase cases[] = {
        {0x87, 1024, 0x86, {512, 88}},
        {0x86, 1024, 0x85, {256, 256, 88}},  // smaller: the 1024-byte buffer is kept
        {0x88, 2048, 0x05, {256, 256, 88}},  // send size 0
    };
    for (const RebindCase& k : cases) {
        SCOPED_TRACE(int(k.recvRu));
        rebind(k.sendRu, k.recvRu);
        LUA_VERB_RECORD* read = luNormRead();
        ASSERT_NE(read, nullptr) << "no LU_NORM read after the BIND";
        EXPECT_EQ(read->common.lua_max_length, k.readLength);
        const Bytes big = pattern(1000, k.recvRu);
        hostData(big);
        Verb& r = receive(LUA_FLOW_LU_NORM, 1500);
        run(r);
        EXPECT_EQ(r.prim(), LUA_OK);
        EXPECT_EQ(r.data(), big);
        markWrites();
        Verb& s = send(LUA_MESSAGE_TYPE_LU_DATA, pattern(600));
        run(s);
        EXPECT_EQ(s.prim(), LUA_OK);
        for (std::size_t n : k.sent) EXPECT_EQ(nextWrite(LU_NORM, 0).ru.size(), n);
    }
}

// The standard host's own UNBIND type 2 exchange (UNBIND, BIND, SDT).
TEST_F(HostRequests, StandardHostRebind) {
    open();
    dravik_host_command(rsid_, "UNBIND 2");
    nextWrite(LU_EXP, 1, LUA_MESSAGE_TYPE_UNBIND);
    nextWrite(LU_EXP, 1, LUA_MESSAGE_TYPE_BIND);
    // The SDT is answered once NOT_READY has been given.
    Verb& a = receive(LUA_FLOW_LU_NORM, 10);
    expectStatus(a, LUA_NOT_READY);
    nextWrite(LU_EXP, 1, LUA_MESSAGE_TYPE_SDT);
    Verb& b = receive(LUA_FLOW_LU_NORM, 10);
    expectStatus(b, LUA_READY);
}

// A BIND the session cannot take is refused and changes nothing: one while
// the session is still bound, and one too short to hold its RU sizes.
TEST_F(HostRequests, BindThatCannotBeTakenIsRefused) {
    openQuiet();
    hostSc(bindImage(0x87, 0x87));
    Wire bound = nextWrite(LU_EXP, 1, LUA_MESSAGE_TYPE_BIND);
    EXPECT_TRUE(bound.w.negative);
    EXPECT_EQ(bound.w.sense, 0x08150000u);
    hostData({0x11});
    Verb& r = receive(LUA_FLOW_LU_NORM, 10);
    run(r);
    EXPECT_EQ(r.data(), Bytes{0x11}) << "data stopped after a refused BIND";

    hostSc({0x32, 0x02});
    positive(LUA_MESSAGE_TYPE_UNBIND);
    Verb& st = receive(LUA_FLOW_LU_NORM, 10);
    expectStatus(st, LUA_NOT_READY);
    hostSc({0x31, 0x01, 0x03, 0x03, 0xB1});
    Wire shortBind = nextWrite(LU_EXP, 1, LUA_MESSAGE_TYPE_BIND);
    EXPECT_TRUE(shortBind.w.negative);
    EXPECT_EQ(shortBind.w.sense, 0x10020000u);
    // A proper BIND is still taken afterwards.
    hostSc(bindImage(0x85, 0x85));
    positive(LUA_MESSAGE_TYPE_BIND);
    hostSc(kSdt);
    positive(LUA_MESSAGE_TYPE_SDT);
    Verb& ready = receive(LUA_FLOW_LU_NORM, 10);
    expectStatus(ready, LUA_READY);
    hostData({0x12});
    Verb& d = receive(LUA_FLOW_LU_NORM, 10);
    run(d);
    EXPECT_EQ(d.data(), Bytes{0x12});
}

TEST_F(HostRequests, UnbindType1FailsTheSessionWithoutAResponse) {
    openQuiet();
    Verb& r = receive(LUA_FLOW_LU_NORM, 100);
    ASSERT_FALSE(issue(r));
    hostSc({0x32, 0x01});
    await(r);
    EXPECT_EQ(r.prim(), LUA_SESSION_FAILURE);
    EXPECT_EQ(r.sec(), LUA_UNBIND_RECEIVED);
    EXPECT_EQ(dravik_wait_session_end(rsid_, kWait), DRAVIK_OK);
    EXPECT_FALSE(writeArrives(LU_EXP, 1, LUA_MESSAGE_TYPE_UNBIND, 50));
    closed_ = true;
}

// A receive waiting on the flow keeps waiting through the request and its
// response, and then takes the next data.
TEST_F(HostRequests, StsnWithoutARoutine) {
    openQuiet();
    Verb& r = receive(LUA_FLOW_LU_EXP, 10);
    ASSERT_FALSE(issue(r));
    hostSc({0xA2, 0x50, 0x00, 0x01, 0x00, 0x01});
    Wire w = positive(LUA_MESSAGE_TYPE_STSN);
    EXPECT_EQ(w.ru, (Bytes{0xA2, 0, 0, 0, 0, 0}));
    settle();
    EXPECT_EQ(completions(&r.rec), 0);
    hostData({0x3C}, LU_EXP);
    await(r);
    EXPECT_EQ(r.prim(), LUA_OK);
    EXPECT_EQ(r.data(), Bytes{0x3C});
}

TEST_F(HostRequests, CrvIsRefusedAndFailsTheSession) {
    openQuiet();
    Verb& r = receive(LUA_FLOW_LU_NORM, 100);
    ASSERT_FALSE(issue(r));
    hostSc({0xD0, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07});
    Wire w = nextWrite(LU_EXP, 1, LUA_MESSAGE_TYPE_CRV);
    EXPECT_TRUE(w.w.negative);
    EXPECT_EQ(w.ru, (Bytes{0x08, 0x01, 0x00, 0x00, 0xD0})) << "the sense, then the request code";
    EXPECT_EQ(w.w.rh[0], LUA_RH0_RRI | LUA_RH0_SC | LUA_RH0_FI | LUA_RH0_SDI | LUA_RH0_BCI | LUA_RH0_ECI);
    EXPECT_EQ(w.w.rh[1], LUA_RH1_DR1I | LUA_RH1_RTI);
    await(r);
    EXPECT_EQ(r.prim(), LUA_SESSION_FAILURE);
    EXPECT_EQ(r.sec(), LUA_CRV_REJECTED);
    EXPECT_EQ(dravik_wait_session_end(rsid_, kWait), DRAVIK_OK);
    closed_ = true;
}

extern "C" int FlowExitLoaded(void);

class HostRequestsWithExits : public HostRequests {
protected:
    void SetUp() override {
        ASSERT_EQ(FlowExitLoaded(), 1);
        HostRequests::SetUp();
        exits_ = {{LUA_EXT_BIND, "FlowBind"}, {LUA_EXT_STSN, "FlowStsn"}};
    }
};

TEST_F(HostRequestsWithExits, StsnRoutineAcceptsThenRefuses) {
    openQuiet();
    hostSc({0xA2, 0x50, 0x00, 0x01, 0x00, 0x01});
    Wire ok = positive(LUA_MESSAGE_TYPE_STSN);
    EXPECT_EQ(ok.ru, (Bytes{0xA2, 0x50, 0x00, 0x01, 0x00, 0x01})) << "the STSN as the routine left it";
    Verb& r = receive(LUA_FLOW_LU_NORM, 100);
    ASSERT_FALSE(issue(r));
    hostSc({0xA2, 0x99, 0x00, 0x01, 0x00, 0x01});
    Wire no = nextWrite(LU_EXP, 1, LUA_MESSAGE_TYPE_STSN);
    EXPECT_TRUE(no.w.negative);
    EXPECT_EQ(no.w.sense, 0x08640000u);
    await(r);
    EXPECT_EQ(r.prim(), LUA_SESSION_FAILURE);
    EXPECT_EQ(r.sec(), LUA_STSN_ROUTINE_FAILED);
    closed_ = dravik_wait_session_end(rsid_, kWait) == DRAVIK_OK;
    EXPECT_TRUE(closed_);
}

TEST_F(HostRequestsWithExits, BindRoutineRejectsInSession) {
    openQuiet();
    hostSc({0x32, 0x02});
    positive(LUA_MESSAGE_TYPE_UNBIND);
    Verb& st = receive(LUA_FLOW_LU_NORM, 10);
    expectStatus(st, LUA_NOT_READY);
    Verb& r = receive(LUA_FLOW_SSCP_NORM, 100);
    ASSERT_FALSE(issue(r));
    hostSc(bindImage(0x99, 0x85));
    Wire w = nextWrite(LU_EXP, 1, LUA_MESSAGE_TYPE_BIND);
    EXPECT_TRUE(w.w.negative);
    EXPECT_EQ(w.w.sense, 0x0835000Au);
    await(r);
    EXPECT_EQ(r.prim(), LUA_SESSION_FAILURE);
    EXPECT_EQ(r.sec(), LUA_BIND_ROUTINE_FAILED);
    closed_ = dravik_wait_session_end(rsid_, kWait) == DRAVIK_OK;
    EXPECT_TRUE(closed_);
}

}  // namespace
}  // namespace flow
