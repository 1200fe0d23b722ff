// Request-unit sizes: what the BIND's size bytes allow on the LU-LU
// session, the SSCP-LU session's own size, and what a receive is given
// when an RU was longer than the read that took it.
#include "flow_harness.h"

#include <cstdio>

namespace flow {
namespace {

std::string bindLine(Byte sendRu, Byte recvRu) {
    std::string line = "bind_image";
    char hex[4];
    for (Byte b : bindImage(sendRu, recvRu)) {
        std::snprintf(hex, sizeof hex, " %02X", b);
        line += hex;
    }
    return line + "\n";
}

// An application record with a buffer of its own, for RUs beyond the
// harness's buffer.
struct BigVerb {
    Bytes buffer;
    explicit BigVerb(std::size_t n) : buffer(n) {}
};

class BindRuSize : public Session, public ::testing::WithParamInterface<Byte> {
protected:
    std::string hostText() const override { return "echo off\n" + bindLine(GetParam(), GetParam()); }
};

// A size byte above 65,535 bytes (15 x 2^13, 8 x 2^13, 15 x 2^15) allows
// every RU a record can carry: the BIND is taken, 60,000 bytes go out as one
// RU and come in whole.
TEST_P(BindRuSize, LargestSizesAllowTheLargestRecord) {
    open();
    const Bytes big = pattern(60000, 3);
    BigVerb out(big.size());
    std::memcpy(out.buffer.data(), big.data(), big.size());
    Verb& s = send(LUA_MESSAGE_TYPE_LU_DATA, {});
    s.c().lua_data_ptr = out.buffer.data();
    s.c().lua_data_length = static_cast<uint16_t>(big.size());
    run(s);
    EXPECT_EQ(s.prim(), LUA_OK);
    Wire w = nextWrite(LU_NORM, 0);
    EXPECT_EQ(w.ru.size(), big.size()) << "sent in more than one RU";
    EXPECT_EQ(w.w.rh[0] & (LUA_RH0_BCI | LUA_RH0_ECI), LUA_RH0_BCI | LUA_RH0_ECI);

    hostData(big);
    BigVerb in(65535);
    Verb& r = receive(LUA_FLOW_LU_NORM, 0);
    r.c().lua_data_ptr = in.buffer.data();
    r.c().lua_max_length = 65535;
    run(r);
    EXPECT_EQ(r.prim(), LUA_OK) << std::hex << r.sec();
    EXPECT_EQ(r.data(), big);
}

INSTANTIATE_TEST_SUITE_P(SizeBytes, BindRuSize, ::testing::Values(Byte{0xFD}, Byte{0x8D}, Byte{0xFF}),
                         [](const ::testing::TestParamInfo<Byte>& i) {
                             char n[8];
                             std::snprintf(n, sizeof n, "x%02X", unsigned(i.param));
                             return std::string(n);
                         });

// The LU-LU session's RUs are 512 bytes; the SSCP-LU session keeps its own
// 256, both ways.
class SscpRuSize : public Session {
protected:
    std::string hostText() const override { return "echo on\n" + bindLine(0x86, 0x86); }
    // Opens, and takes the echo of the harness's settling byte.
    void openEchoed() {
        open();
        Verb& e = receive(LUA_FLOW_SSCP_NORM, 10);
        run(e);
        ASSERT_EQ(e.data(), Bytes{0x00});
    }
};

TEST_F(SscpRuSize, SscpDataIsChainedInRusOfItsOwnSize) {
    openEchoed();
    const Bytes data = pattern(1000, 5);
    Verb& s = send(LUA_MESSAGE_TYPE_SSCP_DATA, data);
    run(s);
    EXPECT_EQ(s.prim(), LUA_OK);
    for (std::size_t n : {256u, 256u, 256u, 232u}) EXPECT_EQ(nextWrite(SSCP_NORM, 0).ru.size(), n);
    // The host's echo, in the same RUs, comes back whole.
    Verb& r = receive(LUA_FLOW_SSCP_NORM, 2000);
    run(r);
    EXPECT_EQ(r.prim(), LUA_OK);
    EXPECT_EQ(r.data(), data);
}

// An RU longer than the flow's read: the receive gets what was read, never
// more, and LUA_DATA_TRUNCATED, also when the RU began a chain whose later
// RUs fit (they are not put where the lost bytes belonged).
TEST_F(SscpRuSize, RuLongerThanTheReadIsReportedTruncated) {
    openEchoed();
    dravik_host_standard(0);
    const Bytes one = pattern(300, 7);
    hostData(one, SSCP_NORM);
    Verb& r = receive(LUA_FLOW_SSCP_NORM, 1000);
    run(r);
    EXPECT_EQ(r.prim(), LUA_UNSUCCESSFUL);
    EXPECT_EQ(r.sec(), LUA_DATA_TRUNCATED);
    EXPECT_EQ(r.data(), Bytes(one.begin(), one.begin() + 256));

    const Byte b[3] = {LUA_RH0_BCI, 0, 0}, e[3] = {LUA_RH0_ECI, 0, 0};
    const Bytes first = pattern(300, 8);
    hostSend(SSCP_NORM, b, first);
    hostSend(SSCP_NORM, e, pattern(10, 9));
    Verb& c = receive(LUA_FLOW_SSCP_NORM, 1000);
    run(c);
    EXPECT_EQ(c.prim(), LUA_UNSUCCESSFUL);
    EXPECT_EQ(c.sec(), LUA_DATA_TRUNCATED);
    EXPECT_EQ(c.data(), Bytes(first.begin(), first.begin() + 256));

    hostData({0x44}, SSCP_NORM);
    Verb& n = receive(LUA_FLOW_SSCP_NORM, 10);
    run(n);
    EXPECT_EQ(n.prim(), LUA_OK);
    EXPECT_EQ(n.data(), Bytes{0x44});
}

}  // namespace
}  // namespace flow
