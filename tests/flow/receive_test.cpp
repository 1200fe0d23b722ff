// Receiving: RUs and chains from the host matched with SLI_RECEIVE and
// SLI_BID, checked in what the application got and in the reads' effects.
#include "flow_harness.h"

#include <string>

namespace flow {
namespace {

class Receive : public Session {
protected:
    // The host sends a chain of RUs of these sizes on LU_NORM; returns the data.
    Bytes hostChain(const std::vector<std::size_t>& sizes, Byte seed = 1) {
        Bytes all;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            Byte rh[3] = {0, 0, 0};
            if (i == 0) rh[0] |= LUA_RH0_BCI;
            if (i + 1 == sizes.size()) {
                rh[0] |= LUA_RH0_ECI;
                rh[2] |= LUA_RH2_CDI;
            }
            Bytes ru = pattern(sizes[i], static_cast<Byte>(seed + i));
            hostSend(LU_NORM, rh, ru);
            all.insert(all.end(), ru.begin(), ru.end());
        }
        return all;
    }
};

struct SingleCase {
    std::size_t sent;
    uint16_t max;
    uint16_t prim;
    uint32_t sec;
    std::size_t got;
};

TEST_F(Receive, SingleRuIntoABufferOf100) {
    open();
    const SingleCase cases[] = {{100, 100, LUA_OK, 0, 100}, {101, 100, LUA_UNSUCCESSFUL, LUA_DATA_TRUNCATED, 100}};
    for (const SingleCase& k : cases) {
        SCOPED_TRACE(k.sent);
        const Bytes data = pattern(k.sent, static_cast<Byte>(k.sent));
        hostData(data);
        Verb& r = receive(LUA_FLOW_LU_NORM, k.max);
        run(r);
        EXPECT_EQ(r.prim(), k.prim);
        EXPECT_EQ(r.sec(), k.sec);
        EXPECT_EQ(r.data(), Bytes(data.begin(), data.begin() + k.got));
        EXPECT_EQ(r.c().lua_flag2 & LUA_FLOW_MASK, LUA_FLOW_LU_NORM);
        EXPECT_EQ(r.c().lua_sid, sid_);
    }
}

struct ChainCase {
    uint16_t max;
    uint16_t prim;
    uint32_t sec;
    std::size_t got;
};

TEST_F(Receive, ChainOf256And256And10) {
    open();
    const ChainCase cases[] = {{1000, LUA_OK, 0, 522},
                               {512, LUA_UNSUCCESSFUL, LUA_DATA_TRUNCATED, 512},
                               {200, LUA_UNSUCCESSFUL, LUA_DATA_TRUNCATED, 200}};
    for (const ChainCase& k : cases) {
        SCOPED_TRACE(k.max);
        Verb& r = receive(LUA_FLOW_LU_NORM, k.max);
        ASSERT_FALSE(issue(r));
        const Bytes data = hostChain({256, 256, 10}, static_cast<Byte>(k.max));
        await(r);
        EXPECT_EQ(r.prim(), k.prim);
        EXPECT_EQ(r.sec(), k.sec);
        EXPECT_EQ(r.data(), Bytes(data.begin(), data.begin() + k.got));
        EXPECT_EQ(r.c().lua_rh[0] & (LUA_RH0_BCI | LUA_RH0_ECI), LUA_RH0_BCI | LUA_RH0_ECI);
        EXPECT_NE(r.c().lua_rh[2] & LUA_RH2_CDI, 0) << "CDI of the last RU";
        // The whole chain was taken: the next message comes to the next receive.
        hostData({0x42});
        Verb& n = receive(LUA_FLOW_LU_NORM, 10);
        run(n);
        EXPECT_EQ(n.prim(), LUA_OK);
        EXPECT_EQ(n.data(), Bytes{0x42});
    }
}

TEST_F(Receive, ReceiveOnTwoFlowsTakesSscpDataFirst) {
    open();
    hostData({0x01, 0x02}, LU_NORM);
    hostData({0x0A, 0x0B}, SSCP_NORM);
    settle();
    Verb& r = receive(LUA_FLOW_LU_NORM | LUA_FLOW_SSCP_NORM, 50);
    run(r);
    EXPECT_EQ(r.prim(), LUA_OK);
    EXPECT_EQ(r.data(), (Bytes{0x0A, 0x0B}));
    EXPECT_EQ(r.c().lua_flag2 & LUA_FLOW_MASK, LUA_FLOW_SSCP_NORM);
    Verb& r2 = receive(LUA_FLOW_LU_NORM | LUA_FLOW_SSCP_NORM, 50);
    run(r2);
    EXPECT_EQ(r2.data(), (Bytes{0x01, 0x02}));
}

TEST_F(Receive, ReceiveOnTwoFlowsWithNoDataTakesTheFirstAndLeavesTheOther) {
    open();
    Verb& r = receive(LUA_FLOW_LU_NORM | LUA_FLOW_SSCP_NORM, 50);
    ASSERT_FALSE(issue(r));
    hostData({0x33}, LU_NORM);
    await(r);
    EXPECT_EQ(r.data(), Bytes{0x33});
    // SSCP_NORM no longer holds it: a receive there is accepted and gets the data.
    Verb& s = receive(LUA_FLOW_SSCP_NORM, 50);
    ASSERT_FALSE(issue(s));
    hostData({0x44}, SSCP_NORM);
    await(s);
    EXPECT_EQ(s.prim(), LUA_OK);
    EXPECT_EQ(s.data(), Bytes{0x44});
    EXPECT_EQ(completions(&r.rec), 1);
}

TEST_F(Receive, NowaitWithoutDataAndSecondReceiveOnAFlow) {
    open();
    Verb& nw = receive(LUA_FLOW_LU_NORM, 10, LUA_FLAG1_NOWAIT);
    run(nw);
    EXPECT_EQ(nw.prim(), LUA_UNSUCCESSFUL);
    EXPECT_EQ(nw.sec(), LUA_NO_DATA);
    Verb& a = receive(LUA_FLOW_LU_NORM, 10);
    ASSERT_FALSE(issue(a));
    Verb& b = receive(LUA_FLOW_LU_NORM, 10);
    run(b);
    EXPECT_EQ(b.prim(), LUA_STATE_CHECK);
    EXPECT_EQ(b.sec(), LUA_RECEIVE_ALREADY_ACTIVE);
    hostData({0x07});
    await(a);
    EXPECT_EQ(a.data(), Bytes{0x07});
}

TEST_F(Receive, BidThenBidEnabledReceiveRearmsItForNewDataOnly) {
    open();
    Verb& b = bid();
    ASSERT_FALSE(issue(b));
    const Bytes first = pattern(20, 5);
    hostData(first);
    await(b);
    EXPECT_EQ(b.prim(), LUA_OK);
    EXPECT_EQ(b.c().lua_data_length, 12);
    EXPECT_EQ(0, std::memcmp(b.rec.specific.lua_peek_data, first.data(), 12));

    // The receive takes the data the BID was told of and re-arms the BID,
    // which then waits for new data.
    Verb& r = receive(LUA_FLOW_LU_NORM, 100, LUA_FLAG1_BID_ENABLE);
    run(r);
    EXPECT_EQ(r.prim(), LUA_OK);
    EXPECT_EQ(r.data(), first);
    settle();
    EXPECT_EQ(completions(&b.rec), 1) << "the re-armed BID was told of old data";
    const Bytes second = {0x61, 0x62, 0x63};
    hostData(second);
    ASSERT_TRUE(waitCompleted(&b.rec, 2));
    EXPECT_EQ(b.prim(), LUA_OK);
    EXPECT_EQ(b.c().lua_data_length, 3);
    EXPECT_EQ(0, std::memcmp(b.rec.specific.lua_peek_data, second.data(), 3));
}

// A BID told of data, a receive taking other data: a re-armed BID with data
// it has not seen yet completes at once and is signalled.
TEST_F(Receive, RearmedBidWithUnseenDataWaitingIsSignalled) {
    open();
    Verb& b = bid();
    ASSERT_FALSE(issue(b));
    hostData({0x01}, SSCP_NORM);
    await(b);
    hostData({0x02}, LU_NORM);
    settle();
    Verb& r = receive(LUA_FLOW_SSCP_NORM, 10, LUA_FLAG1_BID_ENABLE);
    run(r);
    EXPECT_EQ(r.data(), Bytes{0x01});
    ASSERT_TRUE(waitCompleted(&b.rec, 2)) << "the BID completed with LU data but was never signalled";
    EXPECT_EQ(b.prim(), LUA_OK);
    EXPECT_EQ(b.rec.specific.lua_peek_data[0], 0x02);
    EXPECT_EQ(b.c().lua_flag2 & LUA_FLOW_MASK, LUA_FLOW_LU_NORM);
}

TEST_F(Receive, BidEnabledReceiveErrors) {
    open();
    Verb& none = receive(LUA_FLOW_LU_NORM, 10, LUA_FLAG1_BID_ENABLE | LUA_FLAG1_NOWAIT);
    run(none);
    EXPECT_EQ(none.prim(), LUA_PARAMETER_CHECK);
    EXPECT_EQ(none.sec(), LUA_NO_PREVIOUS_BID);
    Verb& b = bid();
    ASSERT_FALSE(issue(b));
    Verb& again = receive(LUA_FLOW_LU_NORM, 10, LUA_FLAG1_BID_ENABLE | LUA_FLAG1_NOWAIT);
    run(again);
    EXPECT_EQ(again.prim(), LUA_PARAMETER_CHECK);
    EXPECT_EQ(again.sec(), LUA_BID_ALREADY_ENABLED);
}

TEST_F(Receive, CancelInTheMiddleOfAChain) {
    open();
    Verb& r = receive(LUA_FLOW_LU_NORM, 1000);
    ASSERT_FALSE(issue(r));
    const Byte first[3] = {LUA_RH0_BCI, 0, 0};
    hostSend(LU_NORM, first, pattern(256));
    const Byte cancel[3] = {LUA_RH0_DFC | LUA_RH0_FI | LUA_RH0_BCI | LUA_RH0_ECI, 0, 0};
    hostSend(LU_NORM, cancel, {0x83});
    await(r);
    EXPECT_EQ(r.prim(), LUA_CANCELLED);
    EXPECT_EQ(r.sec(), LUA_CANCEL_RECEIVED);
    EXPECT_EQ(r.c().lua_data_length, 0);
    // The flow reads on.
    hostData({0x09});
    Verb& n = receive(LUA_FLOW_LU_NORM, 10);
    run(n);
    EXPECT_EQ(n.data(), Bytes{0x09});
}

TEST_F(Receive, RuWithoutBciWhereAChainMustBeginFailsTheSession) {
    open();
    Verb& r = receive(LUA_FLOW_LU_NORM, 100);
    ASSERT_FALSE(issue(r));
    const Byte middle[3] = {0, 0, 0};
    hostSend(LU_NORM, middle, pattern(10));
    await(r);
    EXPECT_EQ(r.prim(), LUA_SESSION_FAILURE);
    EXPECT_EQ(r.sec(), LUA_SENSE_CHAIN_NO_BCI);
    EXPECT_EQ(dravik_wait_session_end(rsid_, kWait), DRAVIK_OK) << "no RUI_TERM after the chaining error";
    closed_ = true;
}

TEST_F(Receive, PurgeOfAWaitingReceive) {
    open();
    Verb& r = receive(LUA_FLOW_LU_NORM | LUA_FLOW_LU_EXP, 100);
    ASSERT_FALSE(issue(r));
    Verb& p = purge(r);
    run(p);
    EXPECT_EQ(p.prim(), LUA_OK);
    await(r);
    EXPECT_EQ(r.prim(), LUA_CANCELLED);
    EXPECT_EQ(r.sec(), LUA_PURGED);
    // Neither flow holds it any more.
    hostData({0x05}, LU_EXP);
    Verb& n = receive(LUA_FLOW_LU_EXP, 10);
    run(n);
    EXPECT_EQ(n.data(), Bytes{0x05});
    EXPECT_EQ(completions(&r.rec), 1);
}

// A receive being filled from a chain that ends another way (a purge, a
// status from CLEAR): the rest of the chain never reaches its buffer, and
// the next message goes whole to the next receive.
TEST_F(Receive, ReceiveEndedInTheMiddleOfAChainGetsNoMoreData) {
    open();
    dravik_host_standard(0);
    for (const bool byClear : {false, true}) {
        SCOPED_TRACE(byClear ? "CLEAR" : "purge");
        Verb& r = receive(LUA_FLOW_LU_NORM, 1000);
        ASSERT_FALSE(issue(r));
        const Byte first[3] = {LUA_RH0_BCI, 0, 0};
        hostSend(LU_NORM, first, pattern(100, 1));
        settle();
        if (byClear) {
            hostSc({0xA1});
            await(r);
            ASSERT_EQ(r.prim(), LUA_STATUS);
            ASSERT_EQ(r.sec(), LUA_NOT_READY);
        } else {
            Verb& p = purge(r);
            run(p);
            ASSERT_EQ(p.prim(), LUA_OK);
            await(r);
            ASSERT_EQ(r.prim(), LUA_CANCELLED);
        }
        const Bytes before(r.buffer, r.buffer + sizeof r.buffer);
        const Byte rest[3] = {LUA_RH0_ECI, 0, 0};
        hostSend(LU_NORM, rest, pattern(100, 2));
        if (byClear) {
            hostSc({0xA0});
            nextWrite(LU_EXP, 1, LUA_MESSAGE_TYPE_SDT);
            Verb& ready = receive(LUA_FLOW_LU_NORM, 10);
            run(ready);
            EXPECT_EQ(ready.sec(), LUA_READY);
        }
        hostData({0x77});
        Verb& n = receive(LUA_FLOW_LU_NORM, 50);
        run(n);
        EXPECT_EQ(n.prim(), LUA_OK);
        EXPECT_EQ(n.data(), Bytes{0x77});
        EXPECT_EQ(Bytes(r.buffer, r.buffer + sizeof r.buffer), before) << "the ended receive's buffer was written";
        EXPECT_EQ(completions(&r.rec), 1);
    }
}

// Chains on SSCP_NORM and LU_NORM at once, interleaved: each goes whole into
// its own receive.
TEST_F(Receive, ChainsOnTwoFlowsAtOnceStaySeparate) {
    open();
    Verb& lu = receive(LUA_FLOW_LU_NORM, 1000);
    Verb& ss = receive(LUA_FLOW_SSCP_NORM, 1000);
    ASSERT_FALSE(issue(lu));
    ASSERT_FALSE(issue(ss));
    const Byte b[3] = {LUA_RH0_BCI, 0, 0}, m[3] = {0, 0, 0}, e[3] = {LUA_RH0_ECI, 0, 0};
    const Bytes l1 = pattern(200, 1), l2 = pattern(200, 2), l3 = pattern(50, 3);
    const Bytes s1 = pattern(150, 7), s2 = pattern(150, 8), s3 = pattern(30, 9);
    hostSend(LU_NORM, b, l1);
    hostSend(SSCP_NORM, b, s1);
    hostSend(LU_NORM, m, l2);
    hostSend(SSCP_NORM, m, s2);
    hostSend(SSCP_NORM, e, s3);
    hostSend(LU_NORM, e, l3);
    await(lu);
    await(ss);
    Bytes wantLu = l1, wantSs = s1;
    wantLu.insert(wantLu.end(), l2.begin(), l2.end());
    wantLu.insert(wantLu.end(), l3.begin(), l3.end());
    wantSs.insert(wantSs.end(), s2.begin(), s2.end());
    wantSs.insert(wantSs.end(), s3.begin(), s3.end());
    EXPECT_EQ(lu.prim(), LUA_OK);
    EXPECT_EQ(ss.prim(), LUA_OK);
    EXPECT_EQ(lu.data(), wantLu);
    EXPECT_EQ(ss.data(), wantSs);
}

// A read that completes while the library's response on the flow is still
// being written waits in the session, not going round the event pipe, and
// is handled once the flow has left that state, whichever way it leaves
// it: the response's write completing, a purge of the receive waiting
// there, or the session's end.
TEST_F(Receive, ReadArrivingWhileTheResponseIsWrittenWaitsForIt) {
    open();
    for (const char* way : {"response written", "receive purged", "session ended"}) {
        SCOPED_TRACE(way);
        const std::string w = way;
        if (w == "session ended") {
            // A session of its own: this one has had its SHUTD.
            Verb& c = make(SLI_CLOSE);
            c.c().lua_flag1 = LUA_FLAG1_CLOSE_ABEND;
            run(c);
            ASSERT_EQ(dravik_wait_session_end(rsid_, kWait), DRAVIK_OK);
            open();
        }
        FullTrace trace;
        rule(RUI_WRITE, LUA_FLOW_LU_EXP, DRAVIK_HOLD, 1);
        dravik_host_command(rsid_, "SHUTD");
        Wire rsp = nextWrite(LU_EXP, 1, LUA_MESSAGE_TYPE_SHUTD);
        EXPECT_FALSE(rsp.w.negative);
        DRAVIK_VERB held;
        ASSERT_EQ(dravik_wait_outstanding(rsid_, RUI_WRITE, DRAVIK_STATE_HELD, kWait, &held), DRAVIK_OK);
        hostData({0x15}, LU_EXP);
        // Twice the length of the pipe: a read going round it would have
        // come back at least once.
        settle();
        settle();
        EXPECT_EQ(FullTrace::rspPendingPasses(LU_EXP), 1) << "the read went round the event pipe";
        Verb& st = receive(LUA_FLOW_LU_EXP, 10);
        run(st);
        EXPECT_EQ(st.prim(), LUA_STATUS);
        EXPECT_EQ(st.sec(), LUA_SESSION_END_REQUEST);
        Verb& r = receive(LUA_FLOW_LU_EXP, 10);
        ASSERT_FALSE(issue(r)) << "data taken before the response's write completed";
        if (w == "response written") {
            ASSERT_EQ(dravik_release(held.token), DRAVIK_OK);
            await(r);
            EXPECT_EQ(r.prim(), LUA_OK);
            EXPECT_EQ(r.data(), Bytes{0x15});
            settle();
            // The read once, the response's write once.
            EXPECT_EQ(FullTrace::rspPendingPasses(LU_EXP), 2);
        } else if (w == "receive purged") {
            Verb& p = purge(r);
            run(p);
            EXPECT_EQ(p.prim(), LUA_OK);
            await(r);
            EXPECT_EQ(r.prim(), LUA_CANCELLED);
            // The flow waits for no response now: the data goes to the next receive.
            Verb& n = receive(LUA_FLOW_LU_EXP, 10);
            run(n);
            EXPECT_EQ(n.prim(), LUA_OK);
            EXPECT_EQ(n.data(), Bytes{0x15});
            ASSERT_EQ(dravik_release(held.token), DRAVIK_OK);
            settle();
        } else {
            Verb& c = make(SLI_CLOSE);
            c.c().lua_flag1 = LUA_FLAG1_CLOSE_ABEND;
            run(c);
            EXPECT_EQ(c.prim(), LUA_OK);
            await(r);
            EXPECT_EQ(r.prim(), LUA_CANCELLED);
            EXPECT_EQ(r.sec(), LUA_SESSION_TERMINATED);
            closed_ = true;
        }
        EXPECT_EQ(completions(&r.rec), 1);
        EXPECT_LE(FullTrace::rspPendingPasses(LU_EXP), 2);
    }
}

// The host answers the application's last request while it sends a chain of
// its own on the same flow: the response arrives between the chain's first
// and last RUs. It is not part of the chain: the chain arrives whole in the
// receive it began in, and the response in a receive of its own, after it.
TEST_F(Receive, ResponseInsideAnInboundChain) {
    open();
    dravik_host_standard(0);
    struct {
        const char* name;
        int flow;
        Byte flag;
        Byte type;
        uint32_t sense;
    } const cases[] = {
        {"LU_NORM, positive", LU_NORM, LUA_FLOW_LU_NORM, LUA_MESSAGE_TYPE_LU_DATA, 0},
        {"SSCP_NORM, positive", SSCP_NORM, LUA_FLOW_SSCP_NORM, LUA_MESSAGE_TYPE_SSCP_DATA, 0},
        {"LU_NORM, negative", LU_NORM, LUA_FLOW_LU_NORM, LUA_MESSAGE_TYPE_LU_DATA, 0x08460000},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const Byte dr[3] = {0, LUA_RH1_DR1I, 0};
        Verb& s = send(k.type, {0x51, 0x52, 0x53}, 0, dr);
        run(s);
        ASSERT_EQ(s.prim(), LUA_OK);
        Wire request = nextWrite(k.flow, 0);
        Verb& chain = receive(k.flag, 1000);
        ASSERT_FALSE(issue(chain));
        const Byte b[3] = {LUA_RH0_BCI, 0, 0}, m[3] = {0, 0, 0}, e[3] = {LUA_RH0_ECI, 0, 0};
        const Bytes p1 = pattern(100, 1), p2 = pattern(100, 2), p3 = pattern(20, 3);
        hostSend(k.flow, b, p1);
        ASSERT_EQ(dravik_respond(request.w.index, k.sense), DRAVIK_OK);
        hostSend(k.flow, m, p2);
        hostSend(k.flow, e, p3);
        await(chain);
        Bytes whole = p1;
        whole.insert(whole.end(), p2.begin(), p2.end());
        whole.insert(whole.end(), p3.begin(), p3.end());
        EXPECT_EQ(chain.prim(), LUA_OK) << std::hex << chain.sec();
        EXPECT_EQ(chain.data(), whole);
        EXPECT_EQ(chain.c().lua_message_type, k.type);
        EXPECT_EQ(chain.c().lua_rh[0] & (LUA_RH0_RRI | LUA_RH0_BCI | LUA_RH0_ECI), LUA_RH0_BCI | LUA_RH0_ECI);

        Verb& rsp = receive(k.flag, 100);
        run(rsp);
        EXPECT_EQ(rsp.prim(), LUA_OK);
        EXPECT_EQ(rsp.c().lua_message_type, LUA_MESSAGE_TYPE_RSP);
        EXPECT_TRUE(rsp.c().lua_rh[0] & LUA_RH0_RRI);
        EXPECT_EQ((rsp.c().lua_rh[1] & LUA_RH1_RTI) != 0, k.sense != 0);
        EXPECT_EQ(rsp.c().lua_th[4], request.w.th[4]);
        EXPECT_EQ(rsp.c().lua_th[5], request.w.th[5]);
        if (k.sense != 0) {
            const Bytes sense = rsp.data();
            ASSERT_GE(sense.size(), 4u);
            EXPECT_EQ(Bytes(sense.begin(), sense.begin() + 4), (Bytes{0x08, 0x46, 0x00, 0x00}));
        }
        EXPECT_EQ(completions(&chain.rec), 1);

        // The flow goes on as before.
        hostData({0x66}, k.flow);
        Verb& next = receive(k.flag, 10);
        run(next);
        EXPECT_EQ(next.data(), Bytes{0x66});
    }
}

// Two responses arrive inside one inbound chain: each is held in a record
// of its own and they reach the receives after the chain in the order they
// came.
TEST_F(Receive, TwoResponsesInsideAnInboundChainKeepTheirOrder) {
    open();
    dravik_host_standard(0);
    const Byte dr[3] = {0, LUA_RH1_DR1I, 0};
    Verb& s1 = send(LUA_MESSAGE_TYPE_LU_DATA, {0x51}, 0, dr);
    run(s1);
    ASSERT_EQ(s1.prim(), LUA_OK);
    Wire first = nextWrite(LU_NORM, 0);
    Verb& s2 = send(LUA_MESSAGE_TYPE_LU_DATA, {0x52}, 0, dr);
    run(s2);
    ASSERT_EQ(s2.prim(), LUA_OK);
    Wire second = nextWrite(LU_NORM, 0);
    Verb& chain = receive(LUA_FLOW_LU_NORM, 1000);
    ASSERT_FALSE(issue(chain));
    const Byte b[3] = {LUA_RH0_BCI, 0, 0}, e[3] = {LUA_RH0_ECI, 0, 0};
    const Bytes p1 = pattern(50, 1), p2 = pattern(30, 2);
    hostSend(LU_NORM, b, p1);
    ASSERT_EQ(dravik_respond(first.w.index, 0x08460000), DRAVIK_OK);
    ASSERT_EQ(dravik_respond(second.w.index, 0), DRAVIK_OK);
    hostSend(LU_NORM, e, p2);
    await(chain);
    Bytes whole = p1;
    whole.insert(whole.end(), p2.begin(), p2.end());
    EXPECT_EQ(chain.prim(), LUA_OK) << std::hex << chain.sec();
    EXPECT_EQ(chain.data(), whole);

    const Wire* order[] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        Verb& rsp = receive(LUA_FLOW_LU_NORM, 100);
        run(rsp);
        EXPECT_EQ(rsp.prim(), LUA_OK);
        EXPECT_EQ(rsp.c().lua_message_type, LUA_MESSAGE_TYPE_RSP);
        EXPECT_EQ((rsp.c().lua_rh[1] & LUA_RH1_RTI) != 0, i == 0);
        EXPECT_EQ(rsp.c().lua_th[4], order[i]->w.th[4]);
        EXPECT_EQ(rsp.c().lua_th[5], order[i]->w.th[5]);
    }
    hostData({0x66}, LU_NORM);
    Verb& next = receive(LUA_FLOW_LU_NORM, 10);
    run(next);
    EXPECT_EQ(next.data(), Bytes{0x66});
}

}  // namespace
}  // namespace flow
