// The client's parts that need no library: names, bytes, commands, the
// flow picture.
#include <gtest/gtest.h>

#include <set>

#include <korvan/luarec.h>

#include "codes.h"
#include "flow.h"
#include "options.h"
#include "script.h"
#include "text.h"

using namespace slitalk;

// The reading of a secondary code depends on the primary beside it: under LUA_SESSION_FAILURE an
// unlisted value is still shown as a sense, under LUA_STATE_CHECK it stays a bare hex number.
// Sense bytes are taken lowest first, so 0x02003508 reads 08 35 00 02 and prints as 0835 0002.
TEST(Codes, SecondaryShownByNameOrAsNetworkOrderSense) {
    struct Case {
        uint16_t prim;
        uint32_t sec;
        const char* text;
    } cases[] = {
        {LUA_UNSUCCESSFUL, LUA_DATA_TRUNCATED, "LUA_DATA_TRUNCATED (0x03000000)"},
        {LUA_SESSION_FAILURE, LUA_SENSE_BAD_FM_PROFILE, "sense 0835 0002 (0x02003508, LUA_SENSE_BAD_FM_PROFILE)"},
        // A host's sense that the tables do not know: bytes 08 05 00 00 in memory.
        {LUA_SESSION_FAILURE, 0x00000508u, "sense 0805 0000 (0x00000508)"},
        {LUA_STATE_CHECK, 0x12345678u, "0x12345678"},
    };
    for (const Case& c : cases) EXPECT_EQ(describeSecondary(c.prim, c.sec), c.text) << c.text;
    EXPECT_EQ(describePrimary(LUA_SESSION_FAILURE), "LUA_SESSION_FAILURE (0x0F00)");
    EXPECT_EQ(describePrimary(0x7777), "unknown primary (0x7777)");

    bool prim = false;
    uint32_t v = 0;
    // The lookup ignores case, and prim reports which table the name came from: false for a
    // secondary code, true for a primary one.
    ASSERT_TRUE(codeByName("lua_no_data", &prim, &v));
    EXPECT_FALSE(prim);
    EXPECT_EQ(v, LUA_NO_DATA);
    ASSERT_TRUE(codeByName("LUA_SESSION_FAILURE", &prim, &v));
    EXPECT_TRUE(prim);
    EXPECT_FALSE(codeByName("LUA_NOT_A_CODE", &prim, &v));
}

// Walks all 256 byte values through both directions. A changed table entry that breaks the pairing
// fails here, even if no text in the other tests uses that character.
TEST(Text, Ebcdic037IsOneToOneAndMapsText) {
    std::set<uint8_t> seen;
    for (int i = 0; i < 256; ++i) {
        uint8_t a = ebcdicToLatin1(static_cast<uint8_t>(i));
        seen.insert(a);
        EXPECT_EQ(latin1ToEbcdic(a), i);
    }
    // 256 distinct results from 256 inputs mean that no two EBCDIC bytes share a Latin-1
    // character, so converting loses nothing.
    EXPECT_EQ(seen.size(), 256u);
    Bytes e = toEbcdic("HELLO world 123{}");
    EXPECT_EQ(toHex(e.data(), e.size(), ""), "C8C5D3D3D640A69699938440F1F2F3C0D0");
}

// Separators may stand between bytes but not inside one: "01 06:81-00" gives four bytes, while "0
// 1" is refused. An odd digit count such as "abc" is refused too, and empty input is a valid parse
// of zero bytes.
TEST(Text, HexInputAndDump) {
    struct Case {
        const char* in;
        bool ok;
        const char* hex;
    } cases[] = {
        {"010681", true, "010681"}, {"01 06:81-00", true, "01068100"}, {"", true, ""},
        {"0 1", false, ""},         {"0G", false, ""},                 {"abc", false, ""},
    };
    for (const Case& c : cases) {
        Bytes b;
        EXPECT_EQ(parseHex(c.in, b), c.ok) << c.in;
        // The buffer is compared only after a successful parse; what a failed parse leaves in it
        // is not fixed by this test.
        if (c.ok) {
            EXPECT_EQ(toHex(b.data(), b.size(), ""), c.hex) << c.in;
        }
    }
    // Seventeen letters are one more than a 16-byte row holds, so the dump has to start a second
    // row at offset 0010 with the single byte D8, the EBCDIC Q.
    Bytes e = toEbcdic("ABCDEFGHIJKLMNOPQ");
    auto lines = dump(e.data(), e.size(), true);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("|ABCDEFGHIJKLMNOP|"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("  0010  D8 "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("|Q|"), std::string::npos) << lines[1];
    // With the EBCDIC flag off, the same first byte, C1, is no printable ASCII character and shows
    // as a dot.
    EXPECT_NE(dump(e.data(), 1, false)[0].find("|.|"), std::string::npos);
}

TEST(Script, CommandsGiveTheirFields) {
    ParseOptions po;
    std::vector<Command> cs;
    std::string err;
    ASSERT_TRUE(parseScript("# a session\n"
                            "open LU1 retry 2 initself 01 06 81 00\n"
                            "send lu dr1 cd fill 600\n"
                            "receive sscp lu_exp max 10 nowait\n"
                            "expect LUA_UNSUCCESSFUL LUA_NO_DATA\n"
                            "send BID\n"
                            "send sscp text two  spaces\n"
                            "bid &\n"
                            "wait 500\n"
                            "close abend\n",
                            po, cs, err))
        << err;
    ASSERT_EQ(cs.size(), 9u);
    EXPECT_EQ(cs[0].op, Op::Open);
    EXPECT_EQ(cs[0].lu, "LU1");
    EXPECT_EQ(cs[0].initType, LUA_INIT_TYPE_SEC_IS);
    EXPECT_EQ(cs[0].retry, 2);
    // The data words after initself are joined, so hex may be typed with spaces between the bytes.
    EXPECT_EQ(cs[0].data, (Bytes{0x01, 0x06, 0x81, 0x00}));
    EXPECT_EQ(cs[1].data.size(), 600u);
    EXPECT_EQ(cs[1].messageType, LUA_MESSAGE_TYPE_LU_DATA);
    EXPECT_EQ(cs[1].rh[1], LUA_RH1_DR1I);
    EXPECT_EQ(cs[1].rh[2], LUA_RH2_CDI);
    // Flow words add up: sscp and lu_exp on one receive set both bits in the same mask.
    EXPECT_EQ(cs[2].flows, LUA_FLOW_SSCP_NORM | LUA_FLOW_LU_EXP);
    EXPECT_EQ(cs[2].max, 10);
    EXPECT_TRUE(cs[2].nowait);
    EXPECT_EQ(cs[3].op, Op::Expect);
    EXPECT_EQ(cs[3].expect, (std::vector<std::string>{"LUA_UNSUCCESSFUL", "LUA_NO_DATA"}));
    EXPECT_EQ(cs[4].messageType, LUA_MESSAGE_TYPE_BID);
    EXPECT_EQ(cs[5].messageType, LUA_MESSAGE_TYPE_SSCP_DATA);
    // Text data is the rest of the line as typed. The double space must survive, so the line
    // cannot simply be split into words and joined again.
    EXPECT_EQ(std::string(cs[5].data.begin(), cs[5].data.end()), "two  spaces");
    EXPECT_TRUE(cs[6].async);
    EXPECT_EQ(cs[7].waitMs, 500u);
    EXPECT_TRUE(cs[8].abend);
    EXPECT_EQ(cs[8].line, 10);

    ParseOptions eb;
    eb.ebcdic = true;
    // cs still holds the nine commands from above, whose first data is 01 06 81 00. Finding LOGON
    // A at index 0 therefore also shows that a parse replaces the list and does not append to it.
    ASSERT_TRUE(parseScript("open LU2 logon LOGON A\n", eb, cs, err)) << err;
    EXPECT_EQ(cs[0].data, toEbcdic("LOGON A"));
}

// These faults are found while parsing, before any command could run. That includes an unknown
// code name after expect, and an expect that follows an asynchronous bid or stands first in the
// script.
TEST(Script, BadLinesAreRefusedWithTheirLine) {
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"open LU1", "usage: open"},
        {"open LONGLUNAME bind", "longer than 8"},
        {"open LU1 initself 0106G1", "initself wants"},
        {"open LU1 bind extra", "takes no data"},
        {"open LU1 retry x bind", "retry wants"},
        {"send lu fill 70000", "up to 65535"},
        {"send lu text", ""},  // empty text is an empty send: allowed
        {"send lu blob x", "unknown data kind"},
        {"send lu file /nonexistent/x", "cannot read"},
        {"receive lu max", "unknown word"},
        {"bid &\nexpect OK", "expect must follow"},
        {"expect OK", "expect must follow"},
        {"send BID\nexpect LUA_NOTHING", "unknown code name"},
        {"frobnicate", "unknown command"},
    };
    for (const Case& c : cases) {
        std::vector<Command> cs;
        std::string err;
        bool ok = parseScript(c.text, ParseOptions(), cs, err);
        // An empty reason marks a line that must parse. The loop moves on here, because the checks
        // below demand a failure.
        if (!*c.why) {
            EXPECT_TRUE(ok) << c.text << ": " << err;
            continue;
        }
        EXPECT_FALSE(ok) << c.text;
        EXPECT_NE(err.find(c.why), std::string::npos) << c.text << ": " << err;
        // rfind with position 0 can match only at the start, so this is a prefix test: the message
        // has to open with the word line, not merely contain it.
        EXPECT_EQ(err.rfind("line ", 0), 0u) << err;
    }
}

namespace {
// Given to parseOptions as its source of standard input. One line ends in LF and the other in
// CRLF, so both endings have to be stripped to get the plain words.
std::string noStdin() { return "one\ntwo\r\n"; }

// Reduces a command list to its operations, so that a whole session's order can be compared in one
// expectation.
std::vector<Op> ops(const std::vector<Command>& cs) {
    std::vector<Op> o;
    for (auto& c : cs) o.push_back(c.op);
    return o;
}
}  // namespace

TEST(Options, BuildTheSessionInOrder) {
    {
        const char* argv[] = {"slitalk", "--initself", "010681", "--send", "hi", "--command", "BID", "--stdin", "LU7"};
        Options o;
        std::string err;
        ASSERT_TRUE(parseOptions(9, const_cast<char**>(argv), o, err, noStdin)) << err;
        // The LU name comes last on the command line, yet the open comes first. Each data send,
        // including one per line of standard input, is followed by a receive; the BID command is
        // not.
        EXPECT_EQ(ops(o.commands), (std::vector<Op>{Op::Open, Op::Send, Op::Receive, Op::Send, Op::Send, Op::Receive,
                                                    Op::Send, Op::Receive, Op::Close}));
        EXPECT_EQ(o.commands[0].lu, "LU7");
        EXPECT_FALSE(o.commands[0].async);
        // Index 6 is the send made from the second line of standard input. Neither the carriage
        // return nor the newline may remain in its data.
        EXPECT_EQ(std::string(o.commands[7 - 1].data.begin(), o.commands[6].data.end()), "two");
    }
    {
        // SSCP access: the OPEN stays outstanding while the SSCP is talked to.
        const char* argv[] = {"slitalk", "--sscp", "--sscp-send", "HELLO", "--abend", "--entry", "korvan"};
        Options o;
        std::string err;
        ASSERT_TRUE(parseOptions(7, const_cast<char**>(argv), o, err, noStdin)) << err;
        // In SSCP mode a receive comes before the first send as well as after it, so the host's
        // opening message is taken before HELLO goes out.
        EXPECT_EQ(ops(o.commands),
                  (std::vector<Op>{Op::Open, Op::Receive, Op::Send, Op::Receive, Op::Close}));
        EXPECT_TRUE(o.commands[0].async);
        EXPECT_EQ(o.commands[1].flows, LUA_FLOW_SSCP_NORM);
        EXPECT_TRUE(o.commands.back().abend);
        EXPECT_EQ(o.run.entry, Entry::Korvan);
    }
    {
        const char* argv[] = {"slitalk", "--spin", "50", "--send", "x"};
        Options o;
        std::string err;
        ASSERT_TRUE(parseOptions(5, const_cast<char**>(argv), o, err, noStdin)) << err;
        EXPECT_EQ(o.run.spinUs, 50);
    }
    // Rows have a fixed width of three, so an empty last string marks an option without a value
    // and makes the call below pass a count of 2. The row with 20x shows that a number followed by
    // other characters is refused as a whole.
    const char* bad[][3] = {{"slitalk", "--entry", "x"}, {"slitalk", "--timeout", "0"}, {"slitalk", "--bogus", ""},
                            {"slitalk", "--spin", "-1"}, {"slitalk", "--spin", "20x"}};
    for (auto& argv : bad) {
        Options o;
        std::string err;
        EXPECT_FALSE(parseOptions(argv[2][0] ? 3 : 2, const_cast<char**>(argv), o, err, noStdin)) << argv[1];
    }
}

// Errors say what is wrong: the known commands, the file and the system's
// reason (without the usage text), two LU names.
TEST(Options, ErrorsSayWhatIsWrong) {
    // Each entry in says is a fragment that must occur somewhere in the message; their order is
    // not checked. This lets the list of known commands grow without changing the test.
    struct Case {
        std::vector<const char*> argv;
        std::vector<std::string> says;
        bool plain;  // no usage text after it
    } cases[] = {
        {{"slitalk", "--command", "NOPE"}, {"--command NOPE: NOPE is not a command (they are ", "BID", "CHASE", "LUSTAT_LU"}, false},
        {{"slitalk", "--send-file", "/no/such/file"}, {"--send-file /no/such/file: cannot read it: No such file or directory"}, true},
        {{"slitalk", "--script", "/no/such/script"}, {"--script /no/such/script: cannot read it: No such file or directory"}, true},
        {{"slitalk", "LU1", "LU2"}, {"two LU names, LU1 and LU2"}, false},
    };
    for (const Case& c : cases) {
        Options o;
        std::string err;
        // The vector holds exactly the arguments, with no null pointer after them, so parseOptions
        // has to stop at the count and must not look for a terminator.
        EXPECT_FALSE(parseOptions(static_cast<int>(c.argv.size()), const_cast<char**>(c.argv.data()), o, err, noStdin))
            << c.argv[1];
        for (const std::string& part : c.says) EXPECT_NE(err.find(part), std::string::npos) << err;
        EXPECT_EQ(o.plainError, c.plain) << err;
        // Checked for all cases, but it matters most for the --command one, whose message lists
        // the accepted names.
        EXPECT_EQ(err.find("LU_DATA"), std::string::npos) << "data is not a command: " << err;
    }
}

TEST(Flow, NamesChainsAndBits) {
    FlowRu init;
    init.flow = SSCP_NORM;
    init.rh[0] = LUA_RH0_FI | LUA_RH0_BCI | LUA_RH0_ECI;
    init.rh[1] = LUA_RH1_DR1I;
    init.code = LUA_MESSAGE_TYPE_SSCP_DATA;
    init.head = {0x01, 0x06, 0x81, 0x00};
    init.length = 20;
    // The code says only SSCP_DATA; the more specific name comes from the first bytes in head, 01
    // 06 81.
    EXPECT_EQ(ruName(init), "INITSELF");
    EXPECT_EQ(chainText(init), "OIC");
    EXPECT_EQ(bitsText(init), "DR1");

    FlowRu neg;
    neg.fromHost = false;
    neg.flow = LU_NORM;
    neg.rh[0] = LUA_RH0_RRI | LUA_RH0_SC;
    neg.rh[1] = LUA_RH1_DR1I | LUA_RH1_RTI;
    neg.code = LUA_MESSAGE_TYPE_BIND;
    neg.sense = 0x08350002;
    // RTI on a response turns the plus into a minus and adds the sense, split into two halves of
    // four hex digits: 0x08350002 becomes 0835 0002.
    EXPECT_EQ(ruName(neg), "-RSP(BIND) 0835 0002");
    EXPECT_EQ(chainText(neg), "-");
    // RTI is set as well but is not listed here, since the minus sign in the name already shows
    // it.
    EXPECT_EQ(bitsText(neg), "DR1");

    FlowRu mid;
    mid.flow = LU_NORM;
    mid.code = LUA_MESSAGE_TYPE_LU_DATA;
    mid.rh[2] = LUA_RH2_CDI | LUA_RH2_BBI;
    EXPECT_EQ(ruName(mid), "LU_DATA");
    // With neither BCI nor ECI set the RU is the middle of a chain. ECI alone, set below, makes it
    // the last, and both together make it the only one.
    EXPECT_EQ(chainText(mid), "MIC");
    EXPECT_EQ(bitsText(mid), "BB CD");
    mid.rh[0] = LUA_RH0_ECI;
    EXPECT_EQ(chainText(mid), "LIC");

    FlowRu pos;
    pos.rh[0] = LUA_RH0_RRI | LUA_RH0_DFC;
    pos.code = LUA_MESSAGE_TYPE_CHASE;
    EXPECT_EQ(ruName(pos), "+RSP(CHASE)");
    pos.code = 0;
    // Code 0 means there is no request name to show, so the brackets are dropped. An unknown code
    // on a request is kept as hex, as in REQ(77).
    EXPECT_EQ(ruName(pos), "+RSP");
    pos.rh[0] = LUA_RH0_DFC;
    pos.code = 0x77;
    EXPECT_EQ(ruName(pos), "REQ(77)");

    // init never sets fromHost, so the direction expected here also fixes the default: an RU
    // counts as sent by korvan unless marked otherwise.
    std::string line = flowLine(3, init);
    for (const char* part : {"   3", "korvan -> host", "SSCP_NORM", "INITSELF", "OIC", "DR1", "20"})
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
}

TEST(Flow, LadderHasOneEscapedGroupPerRu) {
    std::vector<FlowRu> rus(3);
    rus[0].code = LUA_MESSAGE_TYPE_LU_DATA;
    rus[1].fromHost = true;
    rus[1].rh[0] = LUA_RH0_RRI;
    rus[1].code = LUA_MESSAGE_TYPE_LU_DATA;
    rus[2].fromHost = true;
    rus[2].code = LUA_MESSAGE_TYPE_UNBIND;
    rus[2].rh[0] = LUA_RH0_SC;
    FlowInfo info;
    info.lu = "a <test>";
    std::string page = ladderHtml(rus, info);
    size_t groups = 0;
    // The search resumes one character after each hit; starting again at the hit itself would find
    // the same group for ever.
    for (size_t at = page.find("<g class=\"ru\""); at != std::string::npos; at = page.find("<g class=\"ru\"", at + 1))
        ++groups;
    EXPECT_EQ(groups, rus.size());
    for (size_t i = 0; i < rus.size(); ++i) {
        std::string t = flowLine(i + 1, rus[i]);
        std::string esc;
        // Builds the escaped form by hand, for the '>' in the direction arrow only. If flow lines
        // ever carry '<' or '&', this loop must escape them too.
        for (char c : t) esc += c == '>' ? std::string("&gt;") : std::string(1, c);
        EXPECT_NE(page.find("<title>" + esc + "</title>"), std::string::npos) << t;
    }
    EXPECT_NE(page.find("a &lt;test&gt;"), std::string::npos);
    EXPECT_EQ(page.find("<test>"), std::string::npos);
}

namespace {

// Builds an RU from the fields that matching depends on: direction, flow, number and time. The
// number is stored high byte first, so 0x0102 puts 01 in th[4] and 02 in th[5]. The other RH
// bytes, the data and the length keep their defaults for the caller to fill in.
FlowRu ruOf(bool fromHost, uint8_t flow, uint8_t rh0, uint8_t code, uint16_t seq, uint64_t t) {
    FlowRu r;
    r.fromHost = fromHost;
    r.flow = flow;
    r.rh[0] = rh0;
    r.code = code;
    r.th[4] = static_cast<uint8_t>(seq >> 8);
    r.th[5] = static_cast<uint8_t>(seq);
    r.timeUs = t;
    return r;
}

}  // namespace

// A negative response is named by the request it answers, with the sense's
// meaning; the columns stay aligned whatever the names' lengths.
TEST(Flow, NegativeResponseIsNamedByItsRequestAndColumnsAlign) {
    std::vector<FlowRu> rus;
    FlowRu init = ruOf(false, SSCP_NORM, LUA_RH0_FI | LUA_RH0_BCI | LUA_RH0_ECI, LUA_MESSAGE_TYPE_SSCP_DATA, 1, 1000);
    init.head = {0x01, 0x06, 0x81, 0x00, 0x00};
    init.length = 5;
    rus.push_back(init);
    // Another request on another flow with the same number: not the one answered.
    rus.push_back(ruOf(true, LU_EXP, LUA_RH0_SC | LUA_RH0_BCI | LUA_RH0_ECI, LUA_MESSAGE_TYPE_BIND, 1, 1500));
    // Shares flow and number 1 with the INITSELF but travels the other way, which is how an answer
    // finds its request. The BIND pushed between them has the same number on LU_EXP, so matching
    // on the number alone could pick the wrong one.
    FlowRu neg = ruOf(true, SSCP_NORM, LUA_RH0_RRI | LUA_RH0_FI, LUA_MESSAGE_TYPE_SSCP_DATA, 1, 2000);
    neg.rh[1] = LUA_RH1_RTI | LUA_RH1_DR1I;
    neg.sense = 0x08010000;
    neg.length = 7;
    rus.push_back(neg);
    EXPECT_EQ(ruName(rus[2]), "-RSP(SSCP_DATA) 0801 0000") << "before the answers are named";
    nameAnswers(rus);
    EXPECT_EQ(ruName(rus[2]), "-RSP(INITSELF) 0801 0000");
    EXPECT_EQ(noteText(rus[2]), "LUA_SENSE_NO_BUFFER, resource not available");
    EXPECT_EQ(senseMeaning(0x20020000), "LUA_SENSE_CHAIN_NO_BCI, chaining error");
    // A sense without a known meaning gives an empty string, not a made-up text.
    EXPECT_EQ(senseMeaning(0x7F7F0000), "");

    FlowInfo info;
    info.startUs = 1000;
    const std::vector<std::string> table = flowTable(rus, info);
    // Header and one line per RU (no bytes here): "chain" and the chain texts
    // start in the same column.
    const size_t col = table[0].find("chain");
    ASSERT_NE(col, std::string::npos);
    for (size_t i = 1; i < table.size(); ++i) {
        const std::string& l = table[i];
        if (l.rfind("        ", 0) == 0) continue;  // the RU's bytes (none collected here)
        // Asserted rather than expected, because substr below would throw on a line shorter than
        // the column.
        ASSERT_GT(l.size(), col + 3) << l;
        const std::string chain = l.substr(col, 3);
        // A response has no chain text but a dash, padded to three characters so that the columns
        // after it stay in place.
        EXPECT_TRUE(chain == "OIC" || chain == "-  ") << l;
    }
    EXPECT_NE(table.back().find("... 7 more bytes"), std::string::npos) << table.back();
    // The line before the byte count is the response itself. Its time is relative to the start and
    // in milliseconds: 2000 less 1000 microseconds prints as 1.000.
    EXPECT_NE(table[table.size() - 2].find("    1.000  host -> korvan"), std::string::npos) << table[table.size() - 2];
}

// Flow lines carry the RU's bytes as hex, ASCII and EBCDIC, as many as asked.
TEST(Flow, BytesFollowEachLine) {
    FlowRu ru = ruOf(false, LU_NORM, LUA_RH0_BCI | LUA_RH0_ECI, LUA_MESSAGE_TYPE_LU_DATA, 1, 0);
    ru.data = {0xC8, 0xC5, 0xD3, 0xD3, 0xD6, 0x21};  // "HELLO" in EBCDIC, then '!' in ASCII
    ru.length = 40;
    FlowInfo info;
    const std::vector<std::string> table = flowTable({ru}, info);
    // The four lines are the header, the RU, one row of bytes and the note on the rest. Only 6 of
    // the 40 bytes were collected, so the note says 34.
    ASSERT_EQ(table.size(), 4u);
    EXPECT_NE(table[2].find("0000  C8 C5 D3 D3 D6 21"), std::string::npos) << table[2];
    // The same bytes are shown twice, ASCII first and EBCDIC second, each padded to 16. A byte
    // readable in one is usually a dot in the other.
    EXPECT_NE(table[2].find("|.....!          |  |HELLO.          |"), std::string::npos) << table[2];
    EXPECT_NE(table[3].find("... 34 more bytes (--bytes 0 shows all)"), std::string::npos) << table[3];
}

// Each RU is tied to the SLI verb that caused it or that it completed.
TEST(Flow, RusAreTiedToTheirVerbs) {
    // The echo's first RU comes while the send is still out: it is the
    // receive's all the same, as the chain it begins.
    std::vector<VerbSpan> verbs = {{"SLI_OPEN", 100, 500}, {"SLI_SEND", 600, 700}, {"SLI_RECEIVE", 700, 1200},
                                   {"SLI_CLOSE", 1300, 2000}};
    // The last argument is the time that is set against the verb spans above. An RU from korvan is
    // tied to the verb open at that time; one from the host is tied to the verb it serves.
    std::vector<FlowRu> rus = {
        ruOf(false, SSCP_NORM, LUA_RH0_BCI | LUA_RH0_ECI, LUA_MESSAGE_TYPE_SSCP_DATA, 1, 110),  // INITSELF
        ruOf(true, LU_EXP, LUA_RH0_SC, LUA_MESSAGE_TYPE_SDT, 1, 400),                           // SDT
        ruOf(false, LU_EXP, LUA_RH0_RRI | LUA_RH0_SC, LUA_MESSAGE_TYPE_SDT, 1, 450),            // +RSP(SDT)
        ruOf(false, LU_NORM, LUA_RH0_BCI | LUA_RH0_ECI, LUA_MESSAGE_TYPE_LU_DATA, 1, 620),      // the send's RU
        ruOf(true, LU_NORM, LUA_RH0_BCI, LUA_MESSAGE_TYPE_LU_DATA, 1, 650),                     // echo, first
        ruOf(true, LU_NORM, LUA_RH0_ECI, LUA_MESSAGE_TYPE_LU_DATA, 2, 900),                     // echo, last
        ruOf(true, LU_EXP, LUA_RH0_SC, LUA_MESSAGE_TYPE_UNBIND, 2, 1900),                       // UNBIND
        ruOf(false, LU_NORM, LUA_RH0_RRI | LUA_RH0_DFC, LUA_MESSAGE_TYPE_BID, 2, 2500),         // after all verbs
        ruOf(true, LU_NORM, LUA_RH0_BCI | LUA_RH0_ECI, LUA_MESSAGE_TYPE_LU_DATA, 3, 2600),      // kept for...
    };
    // Starts after the host's data of time 2600, which no open verb could take, so that data
    // belongs to the next receive. The response korvan sent at 2500 is not held over in this way
    // and stays without a verb.
    verbs.push_back({"SLI_RECEIVE", 2700, 2750});                                               // ...this receive
    attributeVerbs(rus, verbs);
    // "completes" appears only where the host's RU lets the verb finish. The echo's first RU names
    // SLI_RECEIVE without it, as the chain ends only with the RU at 900.
    const char* want[] = {"SLI_OPEN",         "completes SLI_OPEN", "SLI_OPEN",           "SLI_SEND",
                          "SLI_RECEIVE",      "completes SLI_RECEIVE", "completes SLI_CLOSE", "-",
                          "completes SLI_RECEIVE"};
    for (size_t i = 0; i < rus.size(); ++i) EXPECT_EQ(verbText(rus[i]), want[i]) << "RU " << i + 1;
}

// The ladder's header, legend and the detail of every RU, and the script
// that shows it.
TEST(Flow, LadderShowsTheSessionAndEachRusDetail) {
    FlowRu bind = ruOf(true, LU_EXP, LUA_RH0_SC | LUA_RH0_BCI | LUA_RH0_ECI, LUA_MESSAGE_TYPE_BIND, 1, 2500);
    bind.head = {0x31, 0x01, 0x03, 0x03, 0xB1, 0x90, 0x30, 0x80, 0x00, 0x00, 0x85, 0x87};
    bind.data = bind.head;
    bind.length = 12;
    bind.th[0] = 0x2D;
    bind.verb = "SLI_OPEN";
    // The sizes come from the last two bytes, each a multiplier and a power of two: 0x85 is 8
    // times 2 to the 5th, 256, and 0x87 is 8 times 2 to the 7th, 1024. A zero byte gives 0, as the
    // next check shows.
    EXPECT_EQ(bindSummary(bind.head), "FM profile 3, TS profile 3, RU sizes: korvan sends 256, host sends 1024");
    EXPECT_EQ(ruSizeOf(0x00), 0u);
    FlowRu bad = ruOf(false, LU_NORM, LUA_RH0_BCI | LUA_RH0_ECI, LUA_MESSAGE_TYPE_LU_DATA, 7, 3000);
    // A non-empty text marks the RU as breaking a rule; the page must then carry the text in the
    // RU's detail.
    bad.violation = "data before SDT";
    FlowInfo info;
    info.lu = "LU1";
    info.sid = 0x00010001;
    info.date = "2026-12-21 10:00:00 UTC";
    info.startUs = 1000;
    const std::string page = ladderHtml({bind, bad}, info);
    // The fragments include markup, so changing a tag, class or id in the page means changing them
    // here. "negative response" has to come from the legend, since neither RU is one. The BIND's
    // 1.500 is 2500 less the start of 1000, in milliseconds.
    for (const char* part :
         {"<td>LU1</td>", "<td>0x00010001</td>", "<td>2026-12-21 10:00:00 UTC</td>",
          "FM profile 3, TS profile 3, RU sizes: korvan sends 256, host sends 1024", "negative response",
          "an SNA rule broken", ">1.500</text>", ">SLI_OPEN</text>", "<pre class=\"ru-detail\" id=\"d1\">",
          "TH  2D 00 00 00 00 01", "RH  63 00 00  REQ SC  OIC", "0000  31 01 03 03 B1 90 30 80  00 00 85 87",
          "rule broken: data before SDT", "stroke=\"#e67e00\"", "addEventListener('click'"})
        EXPECT_NE(page.find(part), std::string::npos) << part << " in\n" << page;
}
