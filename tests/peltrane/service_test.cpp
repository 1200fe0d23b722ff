// The trace service's own rules: defaults, level checks, the output line,
// configuration from the environment and from a file.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <platform/os.h>

#include "peltrane_env.h"

using namespace peltrane_test;

namespace {

PELTRANE_TRACE_CONTROL* control() {
    PELTRANE_TRACE_CONTROL* c = nullptr;
    sepdtrci(&c);
    return c;
}

// The three fields as the library reads them: by byte offset.
struct RawControl {
    bool verbTrace;
    unsigned logLevel;
    unsigned traceLevel;
};
RawControl raw() {
    const auto* b = reinterpret_cast<const unsigned char*>(control());
    return {(b[0] & 0x80) != 0, b[2], static_cast<unsigned>(b[6] | (b[7] << 8))};
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

bool anyLineContains(const std::vector<std::string>& lines, const char* part) {
    for (const auto& l : lines)
        if (contains(l, part))
            return true;
    return false;
}

TEST_F(ServiceTest, DefaultsWriteEventLogOnly) {
    const RawControl c = raw();
    EXPECT_FALSE(c.verbTrace);
    EXPECT_EQ(c.logLevel, 12u);
    EXPECT_GT(c.traceLevel, TRC_ERROR);

    Capture cap;
    for (std::uint16_t level : {TRC_PARAM, TRC_FLOW, TRC_RESOURCE, TRC_ERROR})
        seputrc_w("a line", level, "STMAC");
    LUA_VERB_RECORD r{};
    seputrlu(LUTRC_ENTRY, &r);
    sepulog_w("1", 12, 812);

    const auto e = cap.entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].kind, PELTRANE_KIND_LOG);
    EXPECT_EQ(e[0].number, 812u);
    EXPECT_EQ(e[0].text, "1");
}

TEST_F(ServiceTest, ControlFieldsAtTheirOffsets) {
    peltrane_set_control(1, 7, 0x1234);
    RawControl c = raw();
    EXPECT_TRUE(c.verbTrace);
    EXPECT_EQ(c.logLevel, 7u);
    EXPECT_EQ(c.traceLevel, 0x1234u);
    // A negative value leaves its field alone.
    peltrane_set_control(0, -1, -1);
    c = raw();
    EXPECT_FALSE(c.verbTrace);
    EXPECT_EQ(c.logLevel, 7u);
    EXPECT_EQ(c.traceLevel, 0x1234u);
}

TEST_F(ServiceTest, LevelRules) {
    struct {
        int traceLevel;
        std::uint16_t line;
        bool written;
    } const lines[] = {{10, 8, false}, {10, 10, true},  {10, 12, true},     {16, 12, false},
                       {16, 16, true}, {8, 8, true},    {0, 8, true},       {17, 16, false},
                       {0xFFFF, 16, false}};
    for (const auto& t : lines) {
        SCOPED_TRACE(testing::Message() << "trace level " << t.traceLevel << " line " << t.line);
        peltrane_set_control(-1, -1, t.traceLevel);
        Capture cap;
        seputrc_w("x", t.line, "oIdle");
        const auto e = cap.entries(PELTRANE_KIND_TRACE);
        ASSERT_EQ(e.size(), t.written ? 1u : 0u);
        if (t.written) {
            EXPECT_EQ(e[0].level, t.line);
            EXPECT_EQ(e[0].tag, "oIdle");
        }
    }

    struct {
        int logLevel;
        bool written;
    } const logs[] = {{0, true}, {11, true}, {12, true}, {13, false}, {255, false}};
    for (const auto& t : logs) {
        SCOPED_TRACE(testing::Message() << "log level " << t.logLevel);
        peltrane_set_control(-1, t.logLevel, -1);
        Capture cap;
        sepulog_w("3", 12, 813);
        EXPECT_EQ(cap.entries(PELTRANE_KIND_LOG).size(), t.written ? 1u : 0u);
    }

    LUA_VERB_RECORD r{};
    for (int on : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "verb trace " << on);
        peltrane_set_control(on, -1, -1);
        Capture cap;
        seputrlu(LUTRC_RETURN, &r);
        const auto e = cap.entries(PELTRANE_KIND_VERB);
        ASSERT_EQ(e.size(), on ? 1u : 0u);
        if (on) {
            EXPECT_EQ(e[0].level, static_cast<unsigned>(LUTRC_RETURN));
        }
    }
}

std::string utcDate() {
    std::time_t now = std::time(nullptr);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", std::gmtime(&now));
    return buf;
}

TEST_F(ServiceTest, FileLinesCarryTimeThreadTagAndText) {
    const std::string path = tempPath(".log");
    ASSERT_EQ(peltrane_set_output(path.c_str()), 0);
    peltrane_set_control(-1, -1, TRC_PARAM);

    const std::string before = utcDate();
    seputrc_w("Entry vcb=1", TRC_FLOW, "STMAC");
    sepulog_w("4 1F", 12, 813);
    seputrc_w("two\nlines", TRC_ERROR, "RSHUTD");
    seputrc_w(nullptr, TRC_ERROR, nullptr);
    const std::string after = utcDate();

    const auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 4u);
    const std::regex form(R"(^(\d{4}-\d\d-\d\d)T\d\d:[0-5]\d:[0-6]\d\.\d{3}Z tid=(\d+) (.*)$)");
    const char* rest[] = {"STMAC  [10] Entry vcb=1", "EVENTLOG 813 4 1F",
                          "RSHUTD [16] two.lines", "       [16] (null)"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, form));
        EXPECT_TRUE(m[1] == before || m[1] == after);
        EXPECT_EQ(std::stoul(m[2]), os::currentThreadId());
        EXPECT_EQ(m[3], rest[i]);
    }

    // An output that cannot be opened falls back to stderr.
    EXPECT_EQ(peltrane_set_output((path + ".missing/dir/x.log").c_str()), -1);
    seputrc_w("still alive", TRC_ERROR, "STMAC");
}

TEST_F(ServiceTest, OverlongTextIsCut) {
    Capture cap;
    peltrane_set_control(-1, -1, TRC_PARAM);
    const std::string big(10000, 'a');
    seputrc_w(big.c_str(), TRC_ERROR, "LONGTAGNAME12");
    const auto e = cap.entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_LT(e[0].text.size(), big.size());
    EXPECT_EQ(e[0].text.substr(0, 100), big.substr(0, 100));
    EXPECT_EQ(e[0].tag, "LONGTAGN");

    // The capture API cuts to the caller's buffers too.
    char tag[4], text[5];
    EXPECT_EQ(peltrane_capture_get(0, nullptr, nullptr, nullptr, tag, sizeof tag, text, sizeof text),
              static_cast<int>(e[0].text.size()));
    EXPECT_STREQ(tag, "LON");
    EXPECT_STREQ(text, "aaaa");
    EXPECT_EQ(peltrane_capture_get(1, nullptr, nullptr, nullptr, tag, sizeof tag, text, sizeof text), -1);
}

struct EnvCase {
    const char* var;
    const char* value;
    bool verbTrace;
    unsigned logLevel;
    unsigned traceLevel;
    bool warned;
};

TEST_F(ServiceTest, EnvironmentConfiguration) {
    const EnvCase cases[] = {
        {"PELTRANE_TRACE_LEVEL", "10", false, 12, 10, false},
        {"PELTRANE_TRACE_LEVEL", "0x10", false, 12, 16, false},
        {"PELTRANE_TRACE_LEVEL", "param", false, 12, 8, false},
        {"PELTRANE_TRACE_LEVEL", " ERROR ", false, 12, 16, false},
        {"PELTRANE_TRACE_LEVEL", "all", false, 12, 0, false},
        {"PELTRANE_TRACE_LEVEL", "abc", false, 12, 0xFFFF, true},
        {"PELTRANE_TRACE_LEVEL", "70000", false, 12, 0xFFFF, true},
        {"PELTRANE_TRACE_LEVEL", "12x", false, 12, 0xFFFF, true},
        {"PELTRANE_LOG_LEVEL", "13", false, 13, 0xFFFF, false},
        {"PELTRANE_LOG_LEVEL", "off", false, 255, 0xFFFF, false},
        {"PELTRANE_LOG_LEVEL", "-1", false, 12, 0xFFFF, true},
        {"PELTRANE_VERB_TRACE", "on", true, 12, 0xFFFF, false},
        {"PELTRANE_VERB_TRACE", "1", true, 12, 0xFFFF, false},
        {"PELTRANE_VERB_TRACE", "no", false, 12, 0xFFFF, false},
        {"PELTRANE_VERB_TRACE", "maybe", false, 12, 0xFFFF, true},
    };
    const std::string path = tempPath(".log");
    for (const EnvCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.var << "=" << c.value);
        peltrane_set_output(nullptr);  // an open file cannot be removed on Windows
        std::remove(path.c_str());
        clearConfigEnv();
        setEnv("PELTRANE_OUTPUT", path.c_str());
        setEnv(c.var, c.value);
        peltrane_reconfigure();
        const RawControl r = raw();
        EXPECT_EQ(r.verbTrace, c.verbTrace);
        EXPECT_EQ(r.logLevel, c.logLevel);
        EXPECT_EQ(r.traceLevel, c.traceLevel);
        EXPECT_EQ(anyLineContains(readLines(path), "bad value"), c.warned);
    }

    // The output named in the environment receives the lines.
    clearConfigEnv();
    setEnv("PELTRANE_OUTPUT", path.c_str());
    setEnv("PELTRANE_TRACE_LEVEL", "flow");
    peltrane_reconfigure();
    seputrc_w("to the file", TRC_FLOW, "ipcin");
    EXPECT_TRUE(anyLineContains(readLines(path), "ipcin  [10] to the file"));
}

TEST_F(ServiceTest, FileConfigurationWithEnvironmentOverride) {
    const std::string cfg = tempPath(".cfg");
    const std::string out = tempPath(".log");
    writeFile(cfg, "# trace settings\n"
                   "; a comment too\n"
                   "\n"
                   "  trace_level = flow  \n"
                   "VERB_TRACE=yes\r\n"
                   "log_level = 12\n"
                   "this line has no equals sign\n"
                   "colour = blue\n"
                   "output = " + out + "\n");
    setEnv("PELTRANE_CONFIG", cfg.c_str());
    setEnv("PELTRANE_TRACE_LEVEL", "error");  // the environment wins over the file
    peltrane_reconfigure();

    const RawControl r = raw();
    EXPECT_TRUE(r.verbTrace);
    EXPECT_EQ(r.logLevel, 12u);
    EXPECT_EQ(r.traceLevel, 16u);

    seputrc_w("from the file's output", TRC_ERROR, "BINDP");
    const auto lines = readLines(out);
    EXPECT_TRUE(anyLineContains(lines, "BINDP  [16] from the file's output"));
    EXPECT_TRUE(anyLineContains(lines, ":7: no '='"));
    EXPECT_TRUE(anyLineContains(lines, "unknown setting \"colour\""));

    // A configuration file that is missing leaves the defaults, with a warning.
    setEnv("PELTRANE_CONFIG", (cfg + ".missing").c_str());
    setEnv("PELTRANE_TRACE_LEVEL", nullptr);
    setEnv("PELTRANE_OUTPUT", out.c_str());
    peltrane_reconfigure();
    EXPECT_EQ(raw().traceLevel, 0xFFFFu);
    EXPECT_FALSE(raw().verbTrace);
    EXPECT_TRUE(anyLineContains(readLines(out), "cannot open configuration file"));
}

}  // namespace
