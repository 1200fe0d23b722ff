// korvan's tracing helpers over the real trace service.
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <platform/os.h>

#include "peltrane_env.h"
#include "trace/trace.h"

using namespace peltrane_test;

namespace {

// SetUp leaves ptrc on the service's control block. A test may therefore overwrite ptrc, as
// NothingWithoutControl does, without spoiling the next one.
class SliTraceTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        sliTraceInit();
    }
    void TearDown() override {
        sliTraceInit();
        ServiceTest::TearDown();
    }
};

TEST_F(SliTraceTest, InitHandsOutTheServiceControl) {
    PELTRANE_TRACE_CONTROL* c = nullptr;
    sepdtrci(&c);
    ASSERT_NE(ptrc, nullptr);
    // Both must be the same address, not equal copies: the level changes below take effect without
    // another sliTraceInit.
    EXPECT_EQ(ptrc, c);
    // The arguments are the verb trace switch, the log level and the trace level, in that order.
    peltrane_set_control(1, 3, TRC_RESOURCE);
    EXPECT_TRUE(sliVerbTraceOn());
    EXPECT_TRUE(sliLogOn());
    EXPECT_FALSE(sliTraceOn(TRC_FLOW));
    EXPECT_TRUE(sliTraceOn(TRC_RESOURCE));
}

TEST_F(SliTraceTest, NothingWithoutControl) {
    peltrane_set_control(1, 0, 0);  // the service itself would write everything
    ptrc = nullptr;
    Capture cap;
    int evaluated = 0;
    LUA_VERB_RECORD r{};
    SLI_TRACE(TRC_ERROR, "STMAC", "%d", ++evaluated);
    SLI_LOG(SLI_MSG_NO_MEMORY, "%d", ++evaluated);
    // The comma expression counts the evaluation and still hands the macro a record pointer.
    SLI_TRACE_VERB(LUTRC_ENTRY, (++evaluated, &r));
    // Zero shows that each macro tests ptrc before it touches its arguments, so an argument's side
    // effects vanish when there is no control.
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(peltrane_capture_count(), 0);
}

TEST_F(SliTraceTest, TraceLevelTestedBeforeArguments) {
    // A line is written when its own level is at least the trace level. With the trace level at
    // TRC_FLOW, a TRC_PARAM line is dropped and a TRC_FLOW line passes; 0xFFFF shuts out even
    // TRC_ERROR.
    struct {
        int traceLevel;
        unsigned line;
        bool written;
    } const cases[] = {{TRC_FLOW, TRC_PARAM, false}, {TRC_FLOW, TRC_FLOW, true},
                       {TRC_ERROR, TRC_RESOURCE, false}, {TRC_ERROR, TRC_ERROR, true},
                       {0xFFFF, TRC_ERROR, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "trace level " << c.traceLevel << " line " << c.line);
        peltrane_set_control(-1, -1, c.traceLevel);
        // A fresh capture for each case, since the entry count below must be exactly 0 or 1.
        Capture cap;
        int evaluated = 0;
        SLI_TRACE(c.line, "LoSCB", "scb %d state %s", ++evaluated, "IN_SESSION");
        EXPECT_EQ(evaluated, c.written ? 1 : 0);
        const auto e = cap.entries();
        // Fatal on a mismatch, because e[0] is read next.
        ASSERT_EQ(e.size(), c.written ? 1u : 0u);
        if (c.written) {
            EXPECT_EQ(e[0].kind, PELTRANE_KIND_TRACE);
            EXPECT_EQ(e[0].tag, "LoSCB");
            EXPECT_EQ(e[0].level, c.line);
            EXPECT_EQ(e[0].text, "scb 1 state IN_SESSION");
        }
    }
}

TEST_F(SliTraceTest, EventLogMessages) {
    peltrane_set_control(-1, PELTRANE_LOG_LEVEL, -1);
    {
        Capture cap;
        SLI_LOG(SLI_MSG_UNEXPECTED, "%d", 3);
        SLI_LOG(SLI_MSG_UNEXPECTED, "%x", 0x6Du);
        SLI_LOG(SLI_MSG_NO_MEMORY, "%d", 1);
        SLI_LOG(SLI_MSG_SYSTEM, "%d %X", SLI_SYS_REGISTER_MESSAGE, 0x5Au);
        const auto e = cap.entries();
        // Message number and formatted text of each entry in call order. The last one is
        // SLI_SYS_REGISTER_MESSAGE printed as decimal 4, then 0x5A in upper-case hex.
        const std::pair<unsigned, const char*> expected[] = {
            {810, "3"}, {810, "6d"}, {812, "1"}, {813, "4 5A"}};
        ASSERT_EQ(e.size(), 4u);
        for (std::size_t i = 0; i < e.size(); ++i) {
            EXPECT_EQ(e[i].kind, PELTRANE_KIND_LOG);
            EXPECT_EQ(e[i].level, PELTRANE_LOG_LEVEL);
            EXPECT_EQ(e[i].number, expected[i].first);
            EXPECT_EQ(e[i].text, expected[i].second);
        }
    }
    // One step above PELTRANE_LOG_LEVEL is enough to silence the log, and the arguments are then
    // left unevaluated.
    peltrane_set_control(-1, PELTRANE_LOG_LEVEL + 1, -1);
    Capture cap;
    int evaluated = 0;
    SLI_LOG(SLI_MSG_SYSTEM, "%d %X", ++evaluated, 0u);
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(peltrane_capture_count(), 0);
}

TEST_F(SliTraceTest, VerbTraceOnlyWithTheBit) {
    LUA_VERB_RECORD r{};
    // The opcode gives the formatted record a verb name that the test can look for.
    r.common.lua_opcode = SLI_CLOSE;
    for (int on : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "verb trace " << on);
        // The trace level is 0 in both rounds, so the switch alone decides whether the verb record
        // appears.
        peltrane_set_control(on, -1, 0);
        Capture cap;
        int evaluated = 0;
        SLI_TRACE_VERB(LUTRC_ASYNC, (++evaluated, &r));
        EXPECT_EQ(evaluated, on);
        const auto e = cap.entries();
        ASSERT_EQ(e.size(), on ? 1u : 0u);
        if (on) {
            EXPECT_EQ(e[0].kind, PELTRANE_KIND_VERB);
            EXPECT_EQ(e[0].level, static_cast<unsigned>(LUTRC_ASYNC));
            EXPECT_NE(e[0].text.find("SLI_CLOSE"), std::string::npos);
        }
    }
}

TEST_F(SliTraceTest, OverlongTextIsCutToTheBuffer) {
    peltrane_set_control(-1, PELTRANE_LOG_LEVEL, 0);
    const std::string big(3000, 'x');
    // One byte of the buffer is kept for the terminating null, so the longest text is one
    // character shorter than the buffer.
    const std::string cut(SLI_TRACE_BUFFER_SIZE - 1, 'x');
    Capture cap;
    SLI_TRACE(TRC_ERROR, "STMAC", "%s%s", big.c_str(), big.c_str());
    EXPECT_EQ(com_str[SLI_TRACE_BUFFER_SIZE - 1], '\0');
    // A width of 100000 puts 99999 blanks before the 7. The cut falls inside the padding, so the
    // expected text is blanks alone.
    SLI_TRACE(TRC_ERROR, "STMAC", "%*d", 100000, 7);
    // The log formats into com_logstr, not com_str, so its limit needs a check of its own.
    SLI_LOG(SLI_MSG_SYSTEM, "%s %X", big.c_str(), 1u);
    EXPECT_EQ(com_logstr[SLI_TRACE_BUFFER_SIZE - 1], '\0');
    const auto e = cap.entries();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].text, cut);
    EXPECT_EQ(e[1].text, std::string(SLI_TRACE_BUFFER_SIZE - 1, ' '));
    EXPECT_EQ(e[2].text, cut);
}

// The compiler checks the formats as C99 ones; the formatter must agree on
// every target (a C runtime of its own would print "zu" or cut at 32 bits).
TEST_F(SliTraceTest, FormatsAsChecked) {
    peltrane_set_control(-1, -1, 0);
    Capture cap;
    // 1 << 40 is 1099511627776, which needs more than 32 bits. %08lX pads 1234 to eight digits,
    // and the bar makes the blank added by %-3s visible.
    SLI_TRACE(TRC_ERROR, "FMT", "%zu %llu %lld %X %08lX %-3s|", sizeof(int[3]), 1ull << 40, -5ll,
              0xABu, 0x1234ul, "ab");
    const auto e = cap.entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].text, "12 1099511627776 -5 AB 00001234 ab |");
}

// ---- many threads at once ----------------------------------------------------
// The writers start together behind one gate; in a fresh process (each test
// case is one on Linux) they also race to the first use of crit_dlbtrc.

constexpr int kThreads = 8;
constexpr int kLines = 250;

// Thread argument, borrowed by the thread: the record and the event must both live until the join.
struct Writer {
    int index;
    os::Event* go;
};

// Writer 0 fills with 'a' and writer 7 with 'h', so a line mixed from two writers shows up as a
// wrong letter.
char fillFor(int t) { return static_cast<char>('a' + t); }

void writeLines(void* arg) {
    auto* w = static_cast<Writer*>(arg);
    os::eventWait(w->go, 10000);
    const std::string fill(60, fillFor(w->index));
    // The id goes into the text so that it can be compared with the one the service puts in the
    // line's prefix.
    const unsigned long tid = os::currentThreadId();
    for (int i = 0; i < kLines; ++i)
        SLI_TRACE(TRC_ERROR, "MTHRD", "tid %lu writer %d line %d %s", tid, w->index, i,
                  fill.c_str());
}

TEST_F(SliTraceTest, ManyThreadsWriteWholeLines) {
    const std::string path = tempPath(".log");
    ASSERT_EQ(peltrane_set_output(path.c_str()), 0);
    peltrane_set_control(-1, -1, TRC_ERROR);

    // Manual reset, so that one eventSet releases all eight writers; an auto-reset event would let
    // a single one through.
    os::Event* go = os::eventCreate(true, false);
    ASSERT_NE(go, nullptr);
    Writer writers[kThreads];
    os::Thread* threads[kThreads] = {};
    // With echo, lines go to the output file as well as to the capture, and both are checked
    // below.
    Capture cap(PELTRANE_CAPTURE_ECHO);
    for (int t = 0; t < kThreads; ++t) {
        writers[t] = {t, go};
        ASSERT_EQ(os::threadCreate(writeLines, &writers[t], 0, &threads[t]), 0u);
    }
    os::eventSet(go);
    for (os::Thread* th : threads)
        os::threadJoin(th);
    // The gate may be closed only after the joins, because the writers wait on it.
    os::eventClose(go);
    peltrane_capture_stop();

    const std::regex text(R"(tid (\d+) writer (\d) line (\d+) ([a-z]+))");
    const std::regex line(R"(^\S+ tid=(\d+) MTHRD  \[16\] (.*)$)");
    // A failed ASSERT here leaves only the lambda, so the remaining lines are still checked.
    // prefixTid is null for captured entries, whose text has no prefix.
    auto check = [&](const std::string& t, const std::string* prefixTid,
                     std::set<std::pair<int, int>>& seen) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(t, m, text)) << t;
        const int writer = std::stoi(m[2]);
        if (prefixTid) {
            EXPECT_EQ(*prefixTid, m[1].str()) << t;
        }
        EXPECT_EQ(m[4].str(), std::string(60, fillFor(writer))) << t;
        // insert reports false for a pair already present. Together with the final set size of 8 *
        // 250 = 2000, this rules out both repeated and lost lines.
        EXPECT_TRUE(seen.insert({writer, std::stoi(m[3])}).second) << "twice: " << t;
    };

    std::set<std::pair<int, int>> fromCapture, fromFile;
    for (const Entry& e : cap.entries())
        check(e.text, nullptr, fromCapture);
    for (const std::string& l : readLines(path)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        const std::string tid = m[1].str(), rest = m[2].str();
        check(rest, &tid, fromFile);
    }
    EXPECT_EQ(fromCapture.size(), static_cast<std::size_t>(kThreads * kLines));
    EXPECT_EQ(fromFile.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
