// LU verb trace: the record decoded for a reader, and never read past what
// the caller supplied.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "peltrane_env.h"

using namespace peltrane_test;

namespace {

// Two pages: the first readable, the second not. Records placed so that
// they end exactly at the boundary show any read past their end.
class GuardedPage {
public:
    GuardedPage() {
#if defined(_WIN32)
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        page_ = si.dwPageSize;
        base_ = static_cast<unsigned char*>(
            VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old;
        if (base_ && !VirtualProtect(base_ + page_, page_, PAGE_NOACCESS, &old))
            base_ = nullptr;
#else
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
        if (base_ && mprotect(base_ + page_, page_, PROT_NONE) != 0)
            base_ = nullptr;
#endif
    }
    ~GuardedPage() {
#if defined(_WIN32)
        if (base_)
            VirtualFree(base_, 0, MEM_RELEASE);
#else
        if (base_)
            munmap(base_, 2 * page_);
#endif
    }
    bool ok() const { return base_ != nullptr; }
    // n bytes ending at the unreadable page, zeroed.
    unsigned char* endOfReadable(std::size_t n) {
        unsigned char* p = base_ + page_ - n;
        std::memset(p, 0, n);
        return p;
    }
    const unsigned char* unreadable() const { return base_ + page_; }

private:
    std::size_t page_ = 0;
    unsigned char* base_ = nullptr;
};

class DecodeTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        peltrane_set_control(1, -1, -1);
    }
    // The decoded text of one record.
    std::string decode(int code, const void* vcb) {
        Capture cap;
        seputrlu(code, static_cast<const LUA_VERB_RECORD*>(vcb));
        const auto e = cap.entries(PELTRANE_KIND_VERB);
        EXPECT_EQ(e.size(), 1u);
        return e.empty() ? std::string() : e[0].text;
    }
};

LUA_VERB_RECORD record(std::uint16_t opcode, std::uint16_t length) {
    LUA_VERB_RECORD r;
    std::memset(&r, 0, sizeof r);
    r.common.lua_verb = LUA_VERB;
    r.common.lua_verb_length = length;
    r.common.lua_opcode = opcode;
    std::memcpy(r.common.lua_luname, "LU01    ", 8);
    return r;
}

void expectParts(const std::string& text, const std::vector<std::string>& parts) {
    for (const std::string& p : parts)
        EXPECT_NE(text.find(p), std::string::npos) << "missing \"" << p << "\" in:\n" << text;
}

TEST_F(DecodeTest, NamesCodesFlowsAndHeaderBits) {
    unsigned char data[20];
    for (unsigned i = 0; i < sizeof data; ++i)
        data[i] = static_cast<unsigned char>(0xC0 + i);

    struct Case {
        const char* what;
        int code;
        LUA_VERB_RECORD r;
        std::vector<std::string> parts;
    };
    // Chain-end send on LU normal, definite response and change direction.
    LUA_VERB_RECORD send = record(SLI_SEND, LUA_SEND_LENGTH);
    send.common.lua_prim_rc = LUA_IN_PROGRESS;
    send.common.lua_flag1 = LUA_FLOW_LU_NORM;
    send.common.lua_flag2 = LUA_FLOW_LU_NORM | LUA_FLAG2_IN_PROGRESS;
    send.common.lua_message_type = LUA_MESSAGE_TYPE_LU_DATA;
    send.common.lua_rh[0] = LUA_RH0_BCI | LUA_RH0_ECI;
    send.common.lua_rh[1] = LUA_RH1_DR1I;
    send.common.lua_rh[2] = LUA_RH2_CDI;
    send.common.lua_data_ptr = data;
    send.common.lua_data_length = sizeof data;
    send.specific.lua_sequence_number = 0x0201;

    LUA_VERB_RECORD recv = record(SLI_RECEIVE, LUA_RECEIVE_LENGTH);
    recv.common.lua_prim_rc = LUA_UNSUCCESSFUL;
    recv.common.lua_sec_rc = LUA_DATA_TRUNCATED;
    recv.common.lua_flag1 = LUA_FLOW_SSCP_NORM | LUA_FLOW_SSCP_EXP | LUA_FLAG1_NOWAIT;
    recv.common.lua_flag2 = LUA_FLOW_SSCP_EXP;
    recv.common.lua_message_type = LUA_MESSAGE_TYPE_SSCP_DATA;

    // A negative response, as an RUI_WRITE carries it.
    LUA_VERB_RECORD rsp = record(RUI_WRITE, LUA_RUI_LENGTH);
    rsp.common.lua_prim_rc = LUA_STATUS;
    rsp.common.lua_sec_rc = LUA_SENSE_CHAIN_NO_BCI;
    rsp.common.lua_flag1 = LUA_FLOW_LU_EXP;
    rsp.common.lua_message_type = LUA_MESSAGE_TYPE_RSP;
    rsp.common.lua_rh[0] = LUA_RH0_RRI | LUA_RH0_SC | LUA_RH0_FI;
    rsp.common.lua_rh[1] = LUA_RH1_RTI;

    LUA_VERB_RECORD bid = record(SLI_BID, LUA_BID_LENGTH);
    bid.common.lua_sec_rc = LUA_READY;
    for (int i = 0; i < 12; ++i)
        bid.specific.lua_peek_data[i] = static_cast<unsigned char>(0xA0 + i);

    LUA_VERB_RECORD odd = record(0x0077, LUA_COMMON_LENGTH);
    odd.common.lua_prim_rc = 0x1234;
    odd.common.lua_sec_rc = 0x00ABCDEF;
    odd.common.lua_message_type = 0x99;

    const Case cases[] = {
        {"send", LUTRC_ENTRY, send,
         {"verb entry", "SLI_SEND", "LUA_IN_PROGRESS (0x3000)", "flag1=LU_NORM",
          "flag2=LU_NORM|IN_PROGRESS", "LU_DATA", "rh=03 80 20 REQ FMD BCI ECI DR1I CDI",
          // Hex, then the bytes read as ASCII and as EBCDIC (C1 is 'A' there).
          "data, 20 bytes (hex, ASCII, EBCDIC):\n"
          "    0000  C0 C1 C2 C3 C4 C5 C6 C7  C8 C9 CA CB CC CD CE CF  |................|  |{ABCDEFGHI......|\n"
          "    0010  D0 D1 D2 D3                                       |....            |  |}JKL            |",
          "sequence_number=01 02",
          "luname=\"LU01    \""}},
        {"receive", LUTRC_ASYNC, recv,
         {"verb async completion", "SLI_RECEIVE", "LUA_UNSUCCESSFUL", "LUA_DATA_TRUNCATED",
          "flag1=SSCP_NORM|SSCP_EXP|NOWAIT", "flag2=SSCP_EXP ", "SSCP_DATA"}},
        {"response", LUTRC_RETURN, rsp,
         {"verb return", "RUI_WRITE", "LUA_STATUS", "LUA_SENSE_CHAIN_NO_BCI", "LU_EXP",
          "message_type=RSP", "RSP SC FI RTI\n"}},
        {"bid", LUTRC_RETURN, bid,
         {"SLI_BID", "LUA_OK", "LUA_READY", "peek_data=A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB"}},
        {"unknown", 9, odd,
         {"code?", "UNKNOWN_OPCODE opcode=0x0077", "prim_rc=0x1234 sec_rc=0x00ABCDEF", "flag1=- (0x00) flag2=- (0x00)",
          "message_type=? (0x99)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectParts(decode(c.code, &c.r), c.parts);
    }
}

// PELTRANE_DUMP_BYTES: how much of the data buffer is dumped (64 by
// default, "all" for all of it), and what was left out is said.
TEST_F(DecodeTest, DataDumpIsBoundedByDumpBytes) {
    unsigned char data[100];
    for (unsigned i = 0; i < sizeof data; ++i) data[i] = static_cast<unsigned char>(i);
    LUA_VERB_RECORD send = record(SLI_SEND, LUA_SEND_LENGTH);
    send.common.lua_data_ptr = data;
    send.common.lua_data_length = sizeof data;
    struct Case {
        const char* value;   // nullptr: not set
        const char* last;    // the last dump line's offset
        const char* more;    // what follows it, or nullptr
    } cases[] = {
        {nullptr, "    0030  30 31", "... 36 more bytes"},
        {"8", "    0000  00 01 02 03 04 05 06 07 ", "... 92 more bytes"},
        {"all", "    0060  60 61 62 63  ", nullptr},
        {"0", "    0060  60 61 62 63  ", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "default");
        setEnv("PELTRANE_DUMP_BYTES", c.value);
        peltrane_reconfigure();
        peltrane_set_control(1, -1, -1);
        const std::string text = decode(LUTRC_ENTRY, &send);
        expectParts(text, {"data, 100 bytes", c.last});
        if (c.more)
            expectParts(text, {c.more});
        else
            EXPECT_EQ(text.find("more bytes"), std::string::npos) << text;
    }
    setEnv("PELTRANE_DUMP_BYTES", nullptr);
    peltrane_reconfigure();
}

TEST_F(DecodeTest, OpenShowsItsExitListWithinTheSuppliedLength) {
    LUA_VERB_RECORD open = record(SLI_OPEN, LUA_OPEN_MAX_LENGTH);
    open.common.lua_extension_list_offset = LUA_OPEN_EXTENSION_OFFSET;
    open.specific.open.lua_init_type = LUA_INIT_TYPE_SEC_IS;
    open.specific.open.lua_wait = 5;
    auto* list = open.specific.open.lua_open_extension;
    list[0] = LUA_EXT_BIND;
    std::memcpy(list + 1, "MYEXITS", 8);
    std::memcpy(list + 10, "checkBind", 10);
    list[LUA_EXT_ENTRY_LENGTH] = LUA_EXT_STSN;
    std::memset(list + LUA_EXT_ENTRY_LENGTH + 1, 'X', 9);  // no NUL in the name field
    std::memcpy(list + LUA_EXT_ENTRY_LENGTH + 10, "checkStsn", 10);
    const std::string text = decode(LUTRC_ENTRY, &open);
    expectParts(text, {"SLI_OPEN", "init_type=1 wait=5",
                       "exit 1 type=1 dll=\"MYEXITS\" routine=\"checkBind\"",
                       "exit 2 type=3 dll=\"XXXXXXXXX\" routine=\"checkStsn\""});
    EXPECT_EQ(text.find("exit 3"), std::string::npos);

    // The same list with a length that ends inside the first entry.
    open.common.lua_verb_length = LUA_OPEN_EXTENSION_OFFSET + 10;
    expectParts(decode(LUTRC_ENTRY, &open), {"init_type=1", "exit 1 beyond the record"});
}

TEST_F(DecodeTest, NeverReadsPastTheRecord) {
    GuardedPage page;
    ASSERT_TRUE(page.ok());

    // A common-length BID at the end of readable memory: its specific part
    // lies in the unreadable page and must be neither read nor probed as data.
    auto* p = page.endOfReadable(LUA_COMMON_LENGTH);
    LUA_VERB_RECORD r = record(SLI_BID, LUA_COMMON_LENGTH);
    std::memcpy(p, &r, LUA_COMMON_LENGTH);
    std::string text = decode(LUTRC_ENTRY, p);
    expectParts(text, {"SLI_BID", "length=" + std::to_string(LUA_COMMON_LENGTH)});
    EXPECT_EQ(text.find("peek_data"), std::string::npos);
    EXPECT_EQ(text.find("unreadable"), std::string::npos);

    // The same place, with a length that claims the specific part.
    reinterpret_cast<LUA_COMMON*>(p)->lua_verb_length = LUA_BID_LENGTH;
    expectParts(decode(LUTRC_ENTRY, p), {"SLI_BID", "verb-specific part unreadable"});

    // A record whose common part crosses into the unreadable page, or starts there.
    expectParts(decode(LUTRC_ENTRY, page.endOfReadable(LUA_COMMON_LENGTH - 1)), {"unreadable"});
    expectParts(decode(LUTRC_RETURN, page.unreadable()), {"verb return", "unreadable"});
    expectParts(decode(LUTRC_RETURN, nullptr), {"unreadable"});

    // A data pointer into the unreadable page.
    LUA_VERB_RECORD send = record(SLI_SEND, LUA_SEND_LENGTH);
    send.common.lua_data_ptr = const_cast<unsigned char*>(page.unreadable());
    send.common.lua_data_length = 4;
    expectParts(decode(LUTRC_ENTRY, &send), {"data=unreadable", "sequence_number"});

    // A record on the heap of exactly the common length (the address
    // sanitizer catches a read past it).
    auto* heap = new unsigned char[LUA_COMMON_LENGTH];
    LUA_VERB_RECORD h = record(SLI_OPEN, LUA_COMMON_LENGTH);
    h.common.lua_extension_list_offset = LUA_OPEN_EXTENSION_OFFSET;
    std::memcpy(heap, &h, LUA_COMMON_LENGTH);
    text = decode(LUTRC_ENTRY, heap);
    delete[] heap;
    expectParts(text, {"SLI_OPEN"});
    EXPECT_EQ(text.find("exit"), std::string::npos);
}

}  // namespace
