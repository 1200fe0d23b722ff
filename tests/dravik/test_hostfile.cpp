// The standard host as a host description makes it: BIND fields, STSN,
// rejections, logons, waiting for the BIND, commands and LU sections.
#include "client.h"

#include <cstdio>
#include <cstdlib>

using namespace rt;

namespace {

// Feeds host descriptions to the standard host and checks what a client then sees on the wire. A
// test loads its text first, then opens an Lu, since the settings shape the conversation from
// RUI_INIT on. HostFile's bindOf() goes as far as the unanswered BIND and keeps it in a member,
// which toSdt() answers before it follows the session to SDT. Commands starts from that point and
// steers the running session with dravik_host_command. Two tests go through DRAVIK_HOST_FILE and a
// real file instead, which is read at dravik_reset().
const uint8_t kFmd[3] = {0x03, 0x80, 0x00};

// A null value removes the variable. On Windows _putenv_s does that when it is given an empty
// string, so there an empty value and no value are the same.
void setEnv(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value ? value : "");
#else
    if (value) setenv(name, value, 1);
    else unsetenv(name);
#endif
}

class HostFile : public DravikTest {
protected:
    // A failed ASSERT here leaves load() but not the test that called it, so the test runs on with
    // the host as it stands.
    void load(const char* text) {
        int line = -1;
        ASSERT_EQ(dravik_host_load_text(text, &line), DRAVIK_OK) << "line " << line;
    }
    // BIND through INITSELF; its bytes (the BIND itself stays in `bind`).
    Verb bind;
    // Reads in the order the host sends: the response to INITSELF on SSCP_NORM, then the BIND on
    // LU_EXP. The BIND is left unanswered. A second call replaces `bind`, so toSdt() must be given
    // the Lu of the latest call.
    std::vector<uint8_t> bindOf(Lu& lu) {
        EXPECT_TRUE(lu.open());
        EXPECT_EQ(lu.initself(), LUA_OK);
        Verb rsp = lu.next(SSCP_NORM);
        EXPECT_EQ(rsp.c().lua_message_type, LUA_MESSAGE_TYPE_RSP);
        bind = lu.next(LU_EXP);
        EXPECT_EQ(bind.c().lua_message_type, LUA_MESSAGE_TYPE_BIND);
        return bind.data();
    }
    // Answers the BIND and what follows up to SDT: the message types seen.
    std::vector<uint8_t> toSdt(Lu& lu) {
        EXPECT_EQ(lu.respond(LU_EXP, bind), LUA_OK);
        std::vector<uint8_t> types;
        // Two rounds cover both courses: STSN then SDT, or SDT alone, which ends the loop early.
        for (int i = 0; i < 2; ++i) {
            Verb r = lu.next(LU_EXP);
            types.push_back(r.c().lua_message_type);
            // A type of 0 has already been added to the list, so the caller's comparison fails and
            // shows where the exchange stopped.
            if (!r.c().lua_message_type) break;
            EXPECT_EQ(lu.respond(LU_EXP, r), LUA_OK);
            if (r.c().lua_message_type == LUA_MESSAGE_TYPE_SDT) break;
        }
        return types;
    }
};

TEST_F(HostFile, FileChangesRuSizesAndRejectsFirstInitself) {
    const char* path = "dravik_hostfile_test.host";
    std::FILE* f = std::fopen(path, "w");
    ASSERT_NE(f, nullptr);
    std::fputs("# refuse the first INITSELF, bigger RUs\n"
               "reject initself 0801 0000 1\n"
               "bind send 512 recv 0x87\n", f);
    std::fclose(f);
    setEnv("DRAVIK_HOST_FILE", path);
    dravik_reset();   // picks the file up, as a program start would
    // The variable is cleared once the reset has read the file, so that a later reset in this
    // process does not pick it up again.
    setEnv("DRAVIK_HOST_FILE", nullptr);

    Lu lu("LUFILE");
    ASSERT_TRUE(lu.open());
    ASSERT_EQ(lu.initself(), LUA_OK);
    Verb neg = lu.next(SSCP_NORM);
    EXPECT_EQ(neg.c().lua_message_type, LUA_MESSAGE_TYPE_RSP);
    EXPECT_EQ(neg.c().lua_rh[1] & LUA_RH1_RTI, LUA_RH1_RTI);
    EXPECT_EQ(neg.c().lua_th[5], 1) << "answers the first INITSELF";
    // The sense code from the reject line comes first, 08 01 00 00, then the first three bytes of
    // the refused INITSELF, 01 06 81.
    EXPECT_EQ(neg.data(), bytes({0x08, 0x01, 0x00, 0x00, 0x01, 0x06, 0x81}));
    // Without waiting for idle, a BIND still on its way would be missed and the pending check
    // would pass for the wrong reason.
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    EXPECT_TRUE(lu.pending(LU_EXP)) << "no BIND after a refusal";

    ASSERT_EQ(lu.initself(), LUA_OK);   // the library's retry
    // The reject line had a count of 1, which the first INITSELF used up, so the second is
    // accepted and brings the BIND.
    Verb pos = lu.next(SSCP_NORM);
    EXPECT_EQ(pos.c().lua_rh[1] & LUA_RH1_RTI, 0);
    EXPECT_EQ(pos.c().lua_th[5], 2);
    Verb b = lu.next(LU_EXP);
    ASSERT_EQ(b.c().lua_message_type, LUA_MESSAGE_TYPE_BIND);
    ASSERT_GE(b.data().size(), 12u);
    EXPECT_EQ(b.data()[10], 0x86);   // 8 * 2^6 = 512
    EXPECT_EQ(b.data()[11], 0x87);   // 1024
    std::remove(path);
}

// Fetches the text of the host's latest error, cut to what fits the buffer. Read it before another
// load can replace it.
std::string hostError() {
    char buf[512];
    dravik_host_error(buf, sizeof buf);
    return buf;
}

// A bad line is reported with its number, the word at fault and what was
// expected there.
TEST_F(HostFile, BadLinesSayWhichWordAndWhatWasExpected) {
    struct Case {
        const char* text;
        int line;
        const char* why;
    } cases[] = {
        {"bind fm 3 ts\n", 1, "bind wants pairs: fm N, ts N"},
        {"# ok\nbind send 300\n", 2, "300 is not a BIND RU size: sizes are m x 2^e, e.g. 256, 384, 512"},
        {"bind recv 0x1FF\n", 1, "0x1FF is not a BIND RU size byte"},
        {"bind colour 3\n", 1, "'colour' is not a bind field: fm, ts, send, recv or negotiable"},
        {"bind mode xyz\n", 1, "'xyz' is not a mode: fdx, ff or contention"},
        {"bind first both\n", 1, "'both' is not lu or host"},
        {"stsn maybe\n", 1, "'maybe' is not on or off"},
        {"reject initself 0801\n", 1, "'0801' is not a sense code: 8 hex digits"},
        {"reject initself 0801 0000 often\n", 1, "'often' is not a count or always"},
        {"\n\nat insession +5 DANCE\n", 3, "'DANCE' is not a host command"},
        {"at later SHUTD\n", 1, "'later' is not insession or data"},
        {"delay bindx 5\n", 1, "'bindx' is not a step"},
        {"[lu]\n", 1, "'[lu]' is not a section: [lu NAME]"},
        {"bind_image 32 01\n", 1, "bind_image wants the whole BIND"},
        {"frobnicate 1\n", 1, "'frobnicate' is not a setting"},
        {"strict sometimes\n", 1, "'sometimes' is not on, off or unbind"},
        {"[lu A]\nstandard off\n", 2, "standard applies to the whole host"},
    };
    for (const Case& c : cases) {
        int line = 0;
        EXPECT_EQ(dravik_host_load_text(c.text, &line), DRAVIK_E_SYNTAX) << c.text;
        EXPECT_EQ(line, c.line) << c.text;
        const std::string why = hostError();
        // The number is checked twice, once in the out parameter and once in the message itself.
        EXPECT_NE(why.find("line " + std::to_string(c.line) + ": "), std::string::npos) << why;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << " gave: " << why;
    }
    int line = -1;
    // A file that cannot be opened gives a different code from one with a bad line, so a caller
    // can tell the two apart.
    EXPECT_EQ(dravik_host_load_file("no/such/file.host", &line), DRAVIK_E_NOTFOUND);
    EXPECT_NE(hostError().find("cannot be opened: "), std::string::npos) << hostError();
    EXPECT_EQ(dravik_host_load_file(DRAVIK_EXAMPLE_HOST, &line), DRAVIK_OK) << "line " << line;
}

// DRAVIK_HOST_FILE that cannot be used: every RUI_INIT fails, with the
// reason to read, until the file is mended and read again.
TEST_F(HostFile, UnusableHostFileFailsEveryRuiInit) {
    const char* path = "dravik_hostfile_bad.host";
    struct Case {
        const char* text;  // nullptr: no such file
        const char* why;
    } cases[] = {
        {nullptr, "cannot be opened: "},
        {"echo on\nbind send 300\n", "line 2: 300 is not a BIND RU size"},
    };
    for (const Case& c : cases) {
        // Removing the file first is what makes the nullptr case a missing file, whatever an
        // earlier run left behind.
        std::remove(path);
        if (c.text) {
            std::FILE* f = std::fopen(path, "w");
            ASSERT_NE(f, nullptr);
            std::fputs(c.text, f);
            std::fclose(f);
        }
        setEnv("DRAVIK_HOST_FILE", path);
        dravik_reset();
        // The second INIT shows that the error stays in force and is not used up by the first
        // failure.
        for (int i = 0; i < 2; ++i) {
            Verb x;
            init(x, "LUBADF");
            ASSERT_TRUE(finished(x));
            EXPECT_EQ(x.c().lua_prim_rc, LUA_SESSION_FAILURE);
            EXPECT_EQ(x.c().lua_sec_rc, DRAVIK_HOST_FILE_UNUSABLE);
        }
        EXPECT_NE(hostError().find(path), std::string::npos) << hostError();
        EXPECT_NE(hostError().find(c.why), std::string::npos) << hostError();
    }
    // Mended: sessions open again.
    std::FILE* f = std::fopen(path, "w");
    ASSERT_NE(f, nullptr);
    std::fputs("echo on\n", f);
    std::fclose(f);
    // The variable still names the path here, so this reset reads the mended file. Clearing it
    // before the reset would leave the mended file unread.
    dravik_reset();
    setEnv("DRAVIK_HOST_FILE", nullptr);
    Lu lu("LUBADF");
    EXPECT_TRUE(lu.open());
    std::remove(path);
}

TEST_F(HostFile, StsnAndNegotiableBind) {
    load("bind fm 4 ts 4 negotiable yes\nstsn on 0x50\n");
    Lu lu("LUSTSN");
    auto b = bindOf(lu);
    ASSERT_GE(b.size(), 12u);
    // The negotiable setting shows in byte 1 as 0x00, while fm and ts fill bytes 2 and 3.
    EXPECT_EQ(b[1], 0x00);
    EXPECT_EQ(b[2], 4);
    EXPECT_EQ(b[3], 4);
    auto types = toSdt(lu);
    // With stsn on, STSN comes between the answered BIND and SDT, so toSdt() needs both of its
    // rounds.
    EXPECT_EQ(types, bytes({LUA_MESSAGE_TYPE_STSN, LUA_MESSAGE_TYPE_SDT}));
}

TEST_F(HostFile, SessionThatWaitsGetsItsBind) {
    // The first setting is a wait for sessions without a section of their own; the two sections
    // then switch the unasked BIND off and on for one LU each. No session here sends INITSELF, so
    // a BIND can come from these settings alone.
    load("init_wait 20\n[lu LUNEVER]\nbind_after_init no\n[lu LUNOW]\nbind_after_init yes\n");
    Lu waits("LUWAIT"), never("LUNEVER"), now("LUNOW");
    ASSERT_TRUE(waits.open());
    ASSERT_TRUE(never.open());
    ASSERT_TRUE(now.open());
    EXPECT_EQ(waits.next(LU_EXP).c().lua_message_type, LUA_MESSAGE_TYPE_BIND);
    EXPECT_EQ(now.next(LU_EXP).c().lua_message_type, LUA_MESSAGE_TYPE_BIND);
    // The other two have their BINDs by now. Once the host is idle, a read still pending on
    // LUNEVER means that nothing was sent to it.
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    EXPECT_TRUE(never.pending(LU_EXP));
    EXPECT_TRUE(never.pending(SSCP_NORM));
}

TEST_F(HostFile, SscpDataIsEchoedALogonBringsTheBind) {
    // Turning the unasked BIND off leaves the logon as the one thing here that can bring it.
    load("bind_after_init no\n");
    Lu lu("LUSSCP");
    ASSERT_TRUE(lu.open());
    ASSERT_EQ(lu.request(SSCP_NORM, kFmd, bytes({'h', 'e', 'l', 'l', 'o'})), LUA_OK);
    EXPECT_EQ(lu.next(SSCP_NORM).c().lua_message_type, LUA_MESSAGE_TYPE_RSP);
    // The response and the echo share a flow, and the response is read first.
    Verb echo = lu.next(SSCP_NORM);
    EXPECT_EQ(echo.c().lua_message_type, LUA_MESSAGE_TYPE_SSCP_DATA);
    EXPECT_EQ(echo.data(), bytes({'h', 'e', 'l', 'l', 'o'}));
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    EXPECT_TRUE(lu.pending(LU_EXP));

    // "logon" in EBCDIC, lower case.
    ASSERT_EQ(lu.request(SSCP_NORM, kFmd, bytes({0x93, 0x96, 0x87, 0x96, 0x95, 0x40, 0xC1})), LUA_OK);
    EXPECT_EQ(lu.next(SSCP_NORM).c().lua_message_type, LUA_MESSAGE_TYPE_RSP);
    EXPECT_EQ(lu.next(LU_EXP).c().lua_message_type, LUA_MESSAGE_TYPE_BIND);
}

TEST_F(HostFile, DelayHoldsTheStepBack) {
    load("delay bind 60\n");
    Lu lu("LUSLOW");
    ASSERT_TRUE(lu.open());
    // The clock starts before INITSELF goes out, so the measured time includes the whole delay.
    // There is a lower limit and no upper one, as a busy machine may take longer.
    uint64_t start = os::monotonicMs();
    ASSERT_EQ(lu.initself(), LUA_OK);
    EXPECT_EQ(lu.next(SSCP_NORM).c().lua_message_type, LUA_MESSAGE_TYPE_RSP);
    EXPECT_EQ(lu.next(LU_EXP).c().lua_message_type, LUA_MESSAGE_TYPE_BIND);
    EXPECT_GE(os::monotonicMs() - start, 60u);
}

TEST_F(HostFile, SectionsApplyToTheirLuOnly) {
    load("bind send 1024\n[lu LUSMALL]\nbind send 128\n[all]\nbind recv 512\n");
    Lu big("LUBIG"), small("LUSMALL");
    auto b1 = bindOf(big), b2 = bindOf(small);
    ASSERT_GE(b1.size(), 12u);
    ASSERT_GE(b2.size(), 12u);
    // The size byte works out as m x 2^e: 0x87 is 8 x 2^7 = 1024 and 0x86 is 8 x 2^6 = 512. For
    // LUSMALL, 0x84 is 8 x 2^4 = 128, and 0x85 is 8 x 2^5 = 256, the size it had before [all]
    // changed recv.
    EXPECT_EQ(b1[10], 0x87);
    EXPECT_EQ(b1[11], 0x86);
    EXPECT_EQ(b2[10], 0x84);
    EXPECT_EQ(b2[11], 0x85) << "the section was opened before the later [all] line";
}

// Brings one session through BIND and SDT before the test body runs, so commands meet a session
// with data traffic open. The base SetUp must come first, as bindOf() already needs the host.
class Commands : public HostFile {
protected:
    Lu lu{"LUCMD"};
    void SetUp() override {
        HostFile::SetUp();
        bindOf(lu);
        ASSERT_EQ(toSdt(lu), bytes({LUA_MESSAGE_TYPE_SDT}));
    }
    // The next request on LU_EXP, answered positively; its message type.
    int answer() {
        // A type of 0 is handed back without a response, and the caller's comparison then reports
        // it.
        Verb r = lu.next(LU_EXP);
        int t = r.c().lua_message_type;
        if (t) {
            EXPECT_EQ(lu.respond(LU_EXP, r), LUA_OK);
        }
        return t;
    }
};

TEST_F(Commands, ShutdThenChaseAndShutc) {
    // Command words are taken in either case: lower here, upper in the other tests.
    ASSERT_EQ(dravik_host_command(lu.sid, "shutd"), DRAVIK_OK);
    EXPECT_EQ(answer(), LUA_MESSAGE_TYPE_SHUTD);
    const uint8_t dfc[3] = {0x4B, 0x80, 0x00};
    ASSERT_EQ(lu.request(LU_NORM, dfc, bytes({0x84})), LUA_OK);
    Verb c = lu.next(LU_NORM);
    EXPECT_EQ(c.c().lua_message_type, LUA_MESSAGE_TYPE_RSP);
    EXPECT_EQ(c.data(), bytes({0x84}));
    ASSERT_EQ(lu.request(LU_EXP, dfc, bytes({0xC1})), LUA_OK);
    Verb s = lu.next(LU_EXP);
    EXPECT_EQ(s.data(), bytes({0xC1}));
    // The CLEAR has to be answered, which answer() does, before the host goes on to UNBIND.
    EXPECT_EQ(answer(), LUA_MESSAGE_TYPE_CLEAR);
    Verb u = lu.next(LU_EXP);
    EXPECT_EQ(u.data(), bytes({0x32, 0x01}));
}

TEST_F(Commands, RejectFromNowOn) {
    // The sense code may be written as two groups of four digits, and without a count the refusal
    // holds for one request.
    ASSERT_EQ(dravik_host_command(lu.sid, "REJECT CHASE 0839 0000"), DRAVIK_OK);
    const uint8_t dfc[3] = {0x4B, 0x80, 0x00};
    ASSERT_EQ(lu.request(LU_NORM, dfc, bytes({0x84})), LUA_OK);
    Verb neg = lu.next(LU_NORM);
    EXPECT_EQ(neg.c().lua_rh[1] & LUA_RH1_RTI, LUA_RH1_RTI);
    EXPECT_EQ(neg.data(), bytes({0x08, 0x39, 0x00, 0x00, 0x84}));
    ASSERT_EQ(lu.request(LU_NORM, dfc, bytes({0x84})), LUA_OK);
    EXPECT_EQ(lu.next(LU_NORM).c().lua_rh[1] & LUA_RH1_RTI, 0) << "one refusal only";
}

TEST_F(Commands, ClearSdtAndRebind) {
    // One string may hold several commands, carried out from left to right, with the CLEAR
    // answered before SDT is read.
    ASSERT_EQ(dravik_host_command(lu.sid, "CLEAR SDT"), DRAVIK_OK);
    EXPECT_EQ(answer(), LUA_MESSAGE_TYPE_CLEAR);
    EXPECT_EQ(answer(), LUA_MESSAGE_TYPE_SDT);
    ASSERT_EQ(dravik_host_command(lu.sid, "UNBIND 2"), DRAVIK_OK);
    Verb u = lu.next(LU_EXP);
    EXPECT_EQ(u.data(), bytes({0x32, 0x02}));
    ASSERT_EQ(lu.respond(LU_EXP, u), LUA_OK);
    // The new BIND goes into the member because that is what toSdt() answers; a local variable
    // would leave it answering the old one.
    bind = lu.next(LU_EXP);
    ASSERT_EQ(bind.c().lua_message_type, LUA_MESSAGE_TYPE_BIND);
    EXPECT_EQ(toSdt(lu), bytes({LUA_MESSAGE_TYPE_SDT}));
    ASSERT_EQ(dravik_host_command(lu.sid, "UNBIND"), DRAVIK_OK);
    // Without a number the UNBIND type is 1, where the earlier command asked for 2.
    EXPECT_EQ(lu.next(LU_EXP).data(), bytes({0x32, 0x01}));
    EXPECT_EQ(dravik_host_command(lu.sid, "DANCE"), DRAVIK_E_SYNTAX);
    EXPECT_EQ(dravik_host_command(0xD7FFFFFFu, "SDT"), DRAVIK_E_NOSESSION);
}

TEST_F(HostFile, RejectedChainIsNotEchoedAndDataTriggers) {
    load("reject lu_data 10010000 1\nat data 1 SHUTD\n");
    Lu lu("LUDATA");
    bindOf(lu);
    toSdt(lu);
    // A definite-response chain: exception responses until its last RU.
    const uint8_t first[3] = {0x02, 0x90, 0x00}, last[3] = {0x01, 0x80, 0x00};
    ASSERT_EQ(lu.request(LU_NORM, first, bytes({1})), LUA_OK);
    Verb neg = lu.next(LU_NORM);
    EXPECT_EQ(neg.c().lua_rh[1] & LUA_RH1_RTI, LUA_RH1_RTI);
    // The refused RU is one byte long, so one byte follows the four of sense: 10 01 00 00, then
    // 01.
    EXPECT_EQ(neg.data(), bytes({0x10, 0x01, 0x00, 0x00, 1}));
    ASSERT_EQ(lu.request(LU_NORM, last, bytes({2})), LUA_OK);   // rest of the refused chain
    ASSERT_EQ(lu.request(LU_NORM, kFmd, bytes({3})), LUA_OK);
    // This must be the response to RU 3. Had the rest of the refused chain been answered or echoed
    // too, the reads below would be out of step and the echo check would fail.
    Verb rsp = lu.next(LU_NORM);
    EXPECT_EQ(rsp.c().lua_message_type, LUA_MESSAGE_TYPE_RSP);
    EXPECT_EQ(rsp.c().lua_rh[1] & LUA_RH1_RTI, 0);
    Verb echo = lu.next(LU_NORM);
    EXPECT_EQ(echo.data(), bytes({3})) << "only the accepted chain comes back";
    EXPECT_EQ(lu.next(LU_EXP).c().lua_message_type, LUA_MESSAGE_TYPE_SHUTD);
}

}  // namespace
