// The standard host's whole conversation, played against a client that
// issues RUI verbs the way the library does.
#include "client.h"

using namespace rt;

namespace {

const char* kLu = "LU00001";
const uint8_t kFmdReq[3] = {0x0B, 0x80, 0x00};       // FMD, FI, BCI, ECI; DR1I
const uint8_t kDfcReq[3] = {0x4B, 0x80, 0x00};

class Conversation : public DravikTest {
protected:
    uint32_t sid = 0;
    Verb rd[LUA_FLOW_COUNT];

    void startReads() {
        read(rd[SSCP_EXP], kLu, sid, LUA_FLOW_SSCP_EXP);
        read(rd[LU_EXP], kLu, sid, LUA_FLOW_LU_EXP);
        read(rd[SSCP_NORM], kLu, sid, LUA_FLOW_SSCP_NORM);
    }
    // Waits for the read on flow to complete and issues the next one.
    std::vector<uint8_t> next(int flow, uint8_t bit, Verb& got) {
        EXPECT_TRUE(finished(rd[flow])) << "flow " << flow;
        got = rd[flow];
        read(rd[flow], kLu, sid, bit);
        return got.data();
    }
    void writeOk(Verb& w) {
        ASSERT_TRUE(finished(w));
        EXPECT_EQ(w.c().lua_prim_rc, LUA_OK);
    }
    void openToSdt() {
        sid = open(kLu);
        ASSERT_NE(sid, 0u);
        startReads();
        Verb is;
        write(is, kLu, sid, LUA_FLOW_SSCP_NORM, kFmdReq, bytes({0x01, 0x06, 0x81, 0x00, 0x01}));
        writeOk(is);
        EXPECT_EQ(is.c().lua_th[4], 0);
        EXPECT_EQ(is.c().lua_th[5], 1);

        Verb got;
        auto rsp = next(SSCP_NORM, LUA_FLOW_SSCP_NORM, got);
        EXPECT_EQ(got.c().lua_message_type, LUA_MESSAGE_TYPE_RSP);
        EXPECT_EQ(got.c().lua_rh[1] & LUA_RH1_RTI, 0);
        EXPECT_EQ(got.c().lua_th[5], 1) << "the response carries the INITSELF's number";

        auto bind = next(LU_EXP, LUA_FLOW_LU_EXP, got);
        ASSERT_GE(bind.size(), 12u);
        EXPECT_EQ(got.c().lua_message_type, LUA_MESSAGE_TYPE_BIND);
        EXPECT_EQ(got.c().lua_flag2 & LUA_FLOW_MASK, LUA_FLOW_LU_EXP);
        EXPECT_EQ(bind[0], 0x31);
        EXPECT_EQ(bind[2], 3);
        EXPECT_EQ(bind[3], 3);
        EXPECT_EQ(bind[10], 0x85);
        EXPECT_EQ(bind[11], 0x85);
        Verb br;
        posRsp(br, kLu, sid, LUA_FLOW_LU_EXP, got);
        writeOk(br);

        auto sdt = next(LU_EXP, LUA_FLOW_LU_EXP, got);
        EXPECT_EQ(got.c().lua_message_type, LUA_MESSAGE_TYPE_SDT);
        Verb sr;
        posRsp(sr, kLu, sid, LUA_FLOW_LU_EXP, got);
        writeOk(sr);
        read(rd[LU_NORM], kLu, sid, LUA_FLOW_LU_NORM);
    }
};

TEST_F(Conversation, InitselfToSdtEchoAndShutdown) {
    openToSdt();
    ASSERT_GE(dravik::waitWrite(dravik::responseTo(LUA_MESSAGE_TYPE_SDT, sid, 0), kWait), 0)
        << "the host saw the +RSP to SDT";

    // A chain of two RUs comes back in the RUs the BIND lets the host send
    // (256 bytes): here one.
    Verb w1, w2;
    const uint8_t first[3] = {0x02, 0x90, 0x00}, last[3] = {0x01, 0x90, 0x00};
    write(w1, kLu, sid, LUA_FLOW_LU_NORM, first, bytes({'a', 'b', 'c'}));
    writeOk(w1);
    write(w2, kLu, sid, LUA_FLOW_LU_NORM, last, bytes({'d', 'e'}));
    writeOk(w2);
    EXPECT_EQ(w1.c().lua_th[5] + 1, w2.c().lua_th[5]) << "numbers run on per flow";
    Verb got;
    EXPECT_EQ(next(LU_NORM, LUA_FLOW_LU_NORM, got), bytes({'a', 'b', 'c', 'd', 'e'}));
    EXPECT_EQ(got.c().lua_message_type, LUA_MESSAGE_TYPE_LU_DATA);
    EXPECT_EQ(got.c().lua_rh[0] & (LUA_RH0_BCI | LUA_RH0_ECI), LUA_RH0_BCI | LUA_RH0_ECI);

    // RSHUTD: +RSP, CLEAR, then (after the +RSP to CLEAR) UNBIND type 1.
    Verb rs;
    write(rs, kLu, sid, LUA_FLOW_LU_EXP, kDfcReq, bytes({0xC2}));
    writeOk(rs);
    auto r = next(LU_EXP, LUA_FLOW_LU_EXP, got);
    EXPECT_EQ(got.c().lua_message_type, LUA_MESSAGE_TYPE_RSP);
    EXPECT_EQ(r, bytes({0xC2}));
    next(LU_EXP, LUA_FLOW_LU_EXP, got);
    ASSERT_EQ(got.c().lua_message_type, LUA_MESSAGE_TYPE_CLEAR);
    Verb cr;
    posRsp(cr, kLu, sid, LUA_FLOW_LU_EXP, got);
    writeOk(cr);
    auto ub = next(LU_EXP, LUA_FLOW_LU_EXP, got);
    EXPECT_EQ(got.c().lua_message_type, LUA_MESSAGE_TYPE_UNBIND);
    EXPECT_EQ(ub, bytes({0x32, 0x01}));
    Verb ur;
    posRsp(ur, kLu, sid, LUA_FLOW_LU_EXP, got);
    writeOk(ur);

    Verb t;
    term(t, kLu, sid);
    ASSERT_TRUE(finished(t));
    EXPECT_EQ(t.c().lua_prim_rc, LUA_OK);
    EXPECT_EQ(dravik_session_count(), 0);
}

}  // namespace

namespace {

// One RU of the merged exchange: who sent it, and what it was.
struct Step {
    bool fromHost;
    int code;
    bool response;
    bool operator==(const Step& o) const {
        return fromHost == o.fromHost && code == o.code && response == o.response;
    }
};

std::vector<Step> mergedExchange(uint32_t sid) {
    // A host send made after k library writes comes before write k.
    std::vector<std::pair<uint64_t, Step>> all;
    for (uint32_t i = 0; i < dravik_write_count(); ++i) {
        DRAVIK_WRITE w{};
        if (dravik_get_write(i, &w) == DRAVIK_OK && w.sid == sid)
            all.push_back({2ull * w.index + 1, {false, w.code, w.is_response != 0}});
    }
    for (uint32_t i = 0; i < dravik_host_send_count(); ++i) {
        DRAVIK_WRITE w{};
        if (dravik_get_host_send(i, &w) == DRAVIK_OK && w.sid == sid)
            all.push_back({2ull * w.index, {true, w.code, w.is_response != 0}});
    }
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Step> out;
    for (const auto& a : all) out.push_back(a.second);
    return out;
}

}  // namespace

// The host's side of the exchange is logged too, and merges with the
// library's writes in the order things happened.
TEST_F(Conversation, HostSendsAreLoggedInOrderWithTheWrites) {
    openToSdt();
    ASSERT_GE(dravik::waitWrite(dravik::responseTo(LUA_MESSAGE_TYPE_SDT, sid, 0), kWait), 0);
    const std::vector<Step> expected = {
        {false, LUA_MESSAGE_TYPE_SSCP_DATA, false},  // INITSELF
        {true, LUA_MESSAGE_TYPE_SSCP_DATA, true},    // +RSP(INITSELF)
        {true, LUA_MESSAGE_TYPE_BIND, false},
        {false, LUA_MESSAGE_TYPE_BIND, true},        // +RSP(BIND)
        {true, LUA_MESSAGE_TYPE_SDT, false},
        {false, LUA_MESSAGE_TYPE_SDT, true},         // +RSP(SDT)
    };
    EXPECT_EQ(mergedExchange(sid), expected);

    DRAVIK_WRITE bind{};
    ASSERT_EQ(dravik_get_host_send(1, &bind), DRAVIK_OK);
    uint8_t head[2] = {};
    EXPECT_EQ(dravik_host_send_data(1, head, sizeof head), static_cast<int>(bind.length));
    EXPECT_EQ(head[0], 0x31);
    EXPECT_EQ(bind.flow, LU_EXP);
    EXPECT_EQ(dravik_get_host_send(dravik_host_send_count(), &bind), DRAVIK_E_NOTFOUND);
}
