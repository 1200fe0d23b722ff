// peltrane: the trace and event-log service. One trace control per process,
// configured at first use from an optional file and the environment; one
// output (a file or stderr) written a whole entry at a time under one lock,
// so lines of different threads never interleave.
//
// Nothing throws or passes library objects across the exported entries: each
// entry catches everything and gives up quietly, since a failing trace must
// never take its caller down.
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <platform/os.h>
#include <platform/trace.h>

#include "lutrace.h"
#include "peltrane_capture.h"

namespace {

// Receives trace lines, event-log entries and verb records, filters them by the levels and flags
// in g_control, and writes them with a time and thread prefix. An entry point takes the lock
// through Locked, has ensureConfigured load the settings on first use, applies its filter, then
// offers the text to capture, which decides whether writePrefixed also writes it. Settings from
// the file and the environment pass through apply, and the output is opened after the last of
// them. The capture, control and output hooks work on the same shared state, and the internal
// helpers expect the lock to be held already.
constexpr std::uint16_t kTraceOff = 0xFFFF;  // above every level used: no lines
constexpr std::uint8_t kLogDefault = PELTRANE_LOG_LEVEL;
constexpr std::uint8_t kLogOff = 0xFF;
constexpr std::size_t kTextMax = 4096;  // characters of one caller's text written

// sepdtrci hands out the address of this object, so it must stay in place for the life of the
// process; reconfiguring changes its fields and never replaces it. Until the first configuration
// tracing is off and the log level is the default.
PELTRANE_TRACE_CONTROL g_control = {0, 0, kLogDefault, 0, 0, kTraceOff};
// Bytes of a verb's data buffer the LU verb trace dumps, 0 = all.
std::size_t g_dumpBytes = peltrane::kDumpBytesDefault;

// Created on demand by lockSection and not deleted once published, so a thread may use it at any
// time up to process exit.
std::atomic<os::CritSec*> g_lock{nullptr};

// Everything below is used only under g_lock.
bool g_configured = false;
std::FILE* g_out = nullptr;  // null: stderr
bool g_capturing = false;
bool g_echo = false;
// Entries that met a full capture since the last peltrane_capture_start.
unsigned long g_dropped = 0;

// One kept entry. For a verb record, level holds the event code passed to seputrlu; number is the
// event number of a log entry and 0 for the other kinds.
struct Captured {
    int kind;
    unsigned level;
    unsigned number;
    char tag[PELTRANE_TAG_MAX + 1];
    std::string text;
};
struct State {
    std::vector<std::string> warnings;
    std::vector<Captured> captured;
};
// Allocated at first use and never freed: a thread that still traces while
// the process runs its exit-time destructors must not meet destroyed objects.
State* g_state = nullptr;
State& state() {
    if (g_state == nullptr)
        g_state = new State;
    return *g_state;
}

// Creates the lock without needing another one. Threads that arrive together may each create a
// section, but the compare-exchange publishes a single one; the losers delete theirs and return
// the winner's, which the failed exchange has stored in expected. The result is null only if
// creation failed and no other thread has published a section.
os::CritSec* lockSection() {
    os::CritSec* cs = g_lock.load(std::memory_order_acquire);
    if (cs != nullptr)
        return cs;
    os::CritSec* mine = os::critCreate();
    if (mine == nullptr)
        return g_lock.load(std::memory_order_acquire);
    os::CritSec* expected = nullptr;
    if (g_lock.compare_exchange_strong(expected, mine, std::memory_order_acq_rel,
                                       std::memory_order_acquire))
        return mine;
    os::critDelete(mine);
    return expected;
}

// Holds the section for the lifetime of the object, so each return and each exception releases it.
// If no section could be created it holds nothing and tests false; entries that write or configure
// check this first.
class Locked {
public:
    Locked() : cs_(lockSection()) {
        if (cs_)
            os::critEnter(cs_);
    }
    ~Locked() {
        if (cs_)
            os::critLeave(cs_);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    explicit operator bool() const { return cs_ != nullptr; }

private:
    os::CritSec* cs_;
};

// Evaluated at each write, so closing g_out and setting it to null is all it takes to fall back to
// stderr.
std::FILE* out() { return g_out ? g_out : stderr; }

// ---- configuration --------------------------------------------------------

std::string lower(std::string s) {
    // The cast is needed because tolower is undefined for negative values, which a plain char
    // above 0x7F may have.
    for (char& ch : s)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

// A whole decimal or 0x-hex number no larger than max.
bool parseNumber(const std::string& s, unsigned long max, unsigned long& value) {
    if (s.empty())
        return false;
    // Needs a digit after the prefix, so a bare "0x" is not hex and fails later at the 'x'.
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char* p = s.c_str() + (hex ? 2 : 0);
    // strtoul itself would accept leading blanks and a sign and would turn "-1" into a huge
    // number; requiring a digit first rules these out. In decimal, a letter passes here but stops
    // the conversion and is refused by the end test.
    if (!std::isxdigit(static_cast<unsigned char>(*p)))
        return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(p, &end, hex ? 16 : 10);
    // An overflowing number comes back as ULONG_MAX and so fails the limit too.
    if (*end != '\0' || v > max)
        return false;
    value = v;
    return true;
}

// Takes a name or a number up to 0xFFFF. The level is a threshold: "all" is 0 because no level
// lies below it, and 65535 has the same effect as "off". On failure level is left as it was, which
// apply relies on.
bool parseTraceLevel(const std::string& raw, std::uint16_t& level) {
    const std::string s = lower(raw);
    static const struct {
        const char* name;
        std::uint16_t level;
    } names[] = {{"off", kTraceOff}, {"none", kTraceOff}, {"all", 0},
                 {"param", TRC_PARAM}, {"flow", TRC_FLOW}, {"resource", TRC_RESOURCE},
                 {"error", TRC_ERROR}};
    for (const auto& n : names)
        if (s == n.name) {
            level = n.level;
            return true;
        }
    unsigned long v;
    if (!parseNumber(s, 0xFFFF, v))
        return false;
    level = static_cast<std::uint16_t>(v);
    return true;
}

// "on" restores the default threshold, "off" sets 255, and a number is used directly, so "0" lets
// every event through and "255" equals "off".
bool parseLogLevel(const std::string& raw, std::uint8_t& level) {
    const std::string s = lower(raw);
    if (s == "on") {
        level = kLogDefault;
        return true;
    }
    if (s == "off") {
        level = kLogOff;
        return true;
    }
    unsigned long v;
    if (!parseNumber(s, 0xFF, v))
        return false;
    level = static_cast<std::uint8_t>(v);
    return true;
}

bool parseSwitch(const std::string& raw, bool& on) {
    const std::string s = lower(raw);
    if (s == "1" || s == "on" || s == "yes" || s == "true") {
        on = true;
        return true;
    }
    if (s == "0" || s == "off" || s == "no" || s == "false") {
        on = false;
        return true;
    }
    return false;
}

// The output name is only collected here. Opening it at once would create the file's choice of
// output even when the environment then names another.
struct Settings {
    std::string output;  // empty: stderr
};

// One setting, from the file (key as written there) or the environment.
void apply(const std::string& key, const std::string& value, const std::string& where,
           Settings& st) {
    // Keys match in any case, while value keeps its spelling because it may be a path. A refused
    // value leaves the earlier setting in force and queues a warning.
    const std::string k = lower(key);
    bool ok = true;
    if (k == "trace_level") {
        ok = parseTraceLevel(value, g_control.trace_level);
    } else if (k == "log_level") {
        ok = parseLogLevel(value, g_control.log_level);
    } else if (k == "verb_trace") {
        bool on = false;
        ok = parseSwitch(value, on);
        // Changes just the verb-trace bit and keeps the other flags.
        if (ok)
            g_control.flags = static_cast<std::uint8_t>(on ? (g_control.flags | PELTRANE_VERB_TRACE)
                                                           : (g_control.flags & ~PELTRANE_VERB_TRACE));
    } else if (k == "dump_bytes") {
        const std::string v = lower(value);
        char* end = nullptr;
        const unsigned long n = std::strtoul(v.c_str(), &end, 10);
        // Both "all" and "0" store 0, which decodeRecord takes as no limit. Only decimal works
        // here: "0x40" stops at the 'x' and is refused. The test for '-' is needed because strtoul
        // accepts a sign.
        if (v == "all") g_dumpBytes = 0;
        else if (!v.empty() && *end == '\0' && v[0] != '-' && n <= 65535) g_dumpBytes = n;
        else ok = false;
    } else if (k == "output") {
        const std::string v = lower(value);
        // An empty value selects stderr as well, so setting PELTRANE_OUTPUT to nothing overrides
        // an output named in the file.
        st.output = (v == "stderr" || v == "-") ? std::string() : value;
    } else {
        state().warnings.push_back(where + ": unknown setting \"" + key + "\" ignored");
        return;
    }
    if (!ok)
        state().warnings.push_back(where + ": bad value \"" + value + "\" for " + k + " ignored");
}

void readFile(const char* path, Settings& st) {
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        state().warnings.push_back(std::string("cannot open configuration file \"") + path + "\"");
        return;
    }
    char buf[1024];
    int lineNo = 0;
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
        ++lineNo;
        std::string line(buf);
        // A full buffer without a newline means the line continues. The end-of-file test spares a
        // last line that merely lacks its newline. With 1024 bytes, the longest line accepted has
        // 1022 characters plus the newline.
        if (!line.empty() && line.back() != '\n' && !std::feof(f)) {
            // Overlong line: skip the rest of it.
            int ch;
            // The rest must be consumed, or the next fgets would return the tail as if it were a
            // line of its own.
            while ((ch = std::fgetc(f)) != EOF && ch != '\n') {
            }
            state().warnings.push_back(std::string(path) + ":" + std::to_string(lineNo) +
                                 ": line too long, ignored");
            continue;
        }
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        // Splits at the first '=', so a value may contain more of them: "output = a=b.log" gives
        // the value "a=b.log".
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            state().warnings.push_back(std::string(path) + ":" + std::to_string(lineNo) +
                                 ": no '=' in line, ignored");
            continue;
        }
        apply(trim(line.substr(0, eq)), trim(line.substr(eq + 1)),
              std::string(path) + ":" + std::to_string(lineNo), st);
    }
    std::fclose(f);
}

// Resets g_out so that out() cannot return a closed stream; stderr is not held in g_out and so is
// not closed here.
void closeOutput() {
    if (g_out != nullptr) {
        std::fclose(g_out);
        g_out = nullptr;
    }
}

// Closes the old output before trying the new one, so after a failure the output is stderr, not
// the previous file. An empty path asks for stderr and succeeds. Append mode keeps what the file
// already holds.
bool openOutput(const std::string& path) {
    closeOutput();
    if (path.empty())
        return true;
    g_out = std::fopen(path.c_str(), "a");
    return g_out != nullptr;
}

void writePrefixed(const char* mark, const std::string& text);

// Warnings are queued during configuration because their destination is not known until the output
// is open. They bypass the level filters and the capture.
void flushWarnings() {
    for (const std::string& w : state().warnings)
        writePrefixed("PELTRANE", w);
    state().warnings.clear();
}

// Defaults, then the file named by PELTRANE_CONFIG, then the environment.
void configure() {
    // Starts again from the defaults, so a reconfiguration also discards what peltrane_set_control
    // and peltrane_set_output changed. A running capture is not affected.
    g_control.flags = 0;
    g_control.log_level = kLogDefault;
    g_control.trace_level = kTraceOff;
    g_dumpBytes = peltrane::kDumpBytesDefault;
    state().warnings.clear();
    Settings st;
    if (const char* file = std::getenv("PELTRANE_CONFIG"); file != nullptr && *file != '\0')
        readFile(file, st);
    static const struct {
        const char* var;
        const char* key;
    } vars[] = {{"PELTRANE_TRACE_LEVEL", "trace_level"},
                {"PELTRANE_VERB_TRACE", "verb_trace"},
                {"PELTRANE_LOG_LEVEL", "log_level"},
                {"PELTRANE_DUMP_BYTES", "dump_bytes"},
                {"PELTRANE_OUTPUT", "output"}};
    // Applied after the file, so the environment wins. A variable that is set but empty still
    // counts as a setting: for a level it produces a bad-value warning.
    for (const auto& v : vars)
        if (const char* value = std::getenv(v.var); value != nullptr)
            apply(v.key, trim(value), v.var, st);
    if (!openOutput(st.output))
        state().warnings.push_back("cannot open output \"" + st.output + "\", writing to stderr");
    // Set only after the settings are in place: if an exception ends the work earlier, the next
    // entry configures again.
    g_configured = true;
    flushWarnings();
}

// The caller must hold the lock, as the flag and all that configure changes are plain shared data.
void ensureConfigured() {
    if (!g_configured)
        configure();
}

// ---- output -----------------------------------------------------------------

// "2026-12-21T10:00:09.123Z tid=1234 " in UTC.
void appendPrefix(std::string& line) {
    using namespace std::chrono;
    const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    long long ms = now % 1000, secs = now / 1000;
    // Division truncates towards zero, so a clock before 1970 gives negative remainders; borrowing
    // one second, and below one day, brings them back into range.
    if (ms < 0) {
        ms += 1000;
        --secs;
    }
    long long days = secs / 86400, sod = secs % 86400;
    if (sod < 0) {
        sod += 86400;
        --days;
    }
    // Civil date from a day count (proleptic Gregorian).
    const long long z = days + 719468;
    // Counts from 1 March of year 0 in 400-year eras of 146097 days; with years starting in March,
    // the leap day comes last. Example: 2026-12-21 is day 20808, so z is 740276, era 5, doe 9791,
    // yoe 26, doy 295 and mp 9, which gives day 21, month 12 and year 2026.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March as 0, so 10 and 11 are January and February, which belong to the
    // next calendar year; hence the 1 added below.
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    const long long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ tid=%lu ", y,
                  m, d, sod / 3600, sod / 60 % 60, sod % 60, ms,
                  static_cast<unsigned long>(os::currentThreadId()));
    line += buf;
}

// A caller's text, bounded, with control characters shown as '.' so that
// one entry stays one line.
std::string cleanText(const char* text) {
    if (text == nullptr)
        return "(null)";
    std::string s;
    std::size_t i = 0;
    for (; i < kTextMax && text[i] != '\0'; ++i) {
        unsigned char ch = static_cast<unsigned char>(text[i]);
        s += (ch < 0x20 || ch == 0x7F) ? '.' : static_cast<char>(ch);
    }
    // Marks a cut text. A text of exactly 4096 characters ends here with its NUL and gets no dots.
    if (i == kTextMax && text[i] != '\0')
        s += "...";
    return s;
}

// Stricter than cleanText: blanks and bytes above 0x7E also become '.', so a tag stays one word. A
// null tag gives an empty string, and a longer one is cut to PELTRANE_TAG_MAX characters.
void cleanTag(const char* tag, char (&out)[PELTRANE_TAG_MAX + 1]) {
    std::size_t i = 0;
    if (tag != nullptr)
        for (; i < PELTRANE_TAG_MAX && tag[i] != '\0'; ++i) {
            unsigned char ch = static_cast<unsigned char>(tag[i]);
            out[i] = (ch <= 0x20 || ch >= 0x7F) ? '.' : static_cast<char>(ch);
        }
    out[i] = '\0';
}

// Each line of text (split at '\n') after one prefix and the mark; the whole
// block in one write.
void writePrefixed(const char* mark, const std::string& text) {
    std::string block;
    std::size_t start = 0;
    // The loop runs at least once, so an empty text still gives a line. "a\nb" gives two lines,
    // and a trailing newline would give an extra empty one.
    do {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        // Every line gets its own prefix, so the times within one block may differ slightly.
        appendPrefix(block);
        block += mark;
        block += ' ';
        block.append(text, start, nl - start);
        block += '\n';
        start = nl + 1;
    } while (start <= text.size());
    std::FILE* f = out();
    std::fwrite(block.data(), 1, block.size(), f);
    // Flushed while the lock is still held, so a finished entry does not wait in the stdio buffer.
    std::fflush(f);
}

// Keeps the entry when a capture runs; true when it must also be written.
bool capture(int kind, unsigned level, unsigned number, const char* tag, const std::string& text) {
    if (!g_capturing)
        return true;
    // A full capture keeps its oldest entries and just counts the new ones; echo still applies to
    // those.
    if (state().captured.size() >= PELTRANE_CAPTURE_MAX) {
        ++g_dropped;
    } else {
        Captured c{kind, level, number, {}, text};
        cleanTag(tag, c.tag);
        state().captured.push_back(std::move(c));
    }
    return g_echo;
}

}  // namespace

// ---- the service's entries -------------------------------------------------

extern "C" {

// Hands out the control even if the lock could not be created; the caller then sees the values it
// holds without a configuration. Going through ensureConfigured first lets a caller that checks
// levels itself see the configured ones.
PELTRANE_EXPORT void LUA_ENTRY sepdtrci(PELTRANE_TRACE_CONTROL** ptrc) {
    try {
        Locked lock;
        if (lock)
            ensureConfigured();
        if (ptrc != nullptr)
            *ptrc = &g_control;
    } catch (...) {
    }
}

PELTRANE_EXPORT void LUA_ENTRY seputrc_w(const char* text, std::uint16_t level, const char* tag) {
    try {
        Locked lock;
        if (!lock)
            return;
        ensureConfigured();
        // With trace_level 4, levels 0 to 3 are dropped and 4 and above go on. The filter comes
        // before the capture, so a capture sees only what would have been traced.
        if (level < g_control.trace_level)
            return;
        const std::string t = cleanText(text);
        if (!capture(PELTRANE_KIND_TRACE, level, 0, tag, t))
            return;
        char tg[PELTRANE_TAG_MAX + 1];
        cleanTag(tag, tg);
        char mark[PELTRANE_TAG_MAX + 16];
        // The tag is padded to six characters so that short tags line up. The 16 extra bytes cover
        // the padding, the brackets and a five-digit level.
        std::snprintf(mark, sizeof mark, "%-6s [%u]", tg, static_cast<unsigned>(level));
        writePrefixed(mark, t);
    } catch (...) {
    }
}

PELTRANE_EXPORT void LUA_ENTRY sepulog_w(const char* text, std::uint16_t level,
                                         std::uint16_t number) {
    try {
        Locked lock;
        if (!lock)
            return;
        ensureConfigured();
        // The same threshold rule as for traces: an event below log_level is dropped, one equal to
        // it is kept.
        if (g_control.log_level > level)
            return;
        const std::string t = cleanText(text);
        if (!capture(PELTRANE_KIND_LOG, level, number, nullptr, t))
            return;
        char mark[32];
        std::snprintf(mark, sizeof mark, "EVENTLOG %u", static_cast<unsigned>(number));
        writePrefixed(mark, t);
    } catch (...) {
    }
}

PELTRANE_EXPORT void LUA_ENTRY seputrlu(int code, const LUA_VERB_RECORD* vcb) {
    try {
        Locked lock;
        if (!lock)
            return;
        ensureConfigured();
        // Tested before decoding, so the record and its data buffer are not touched while the verb
        // trace is off.
        if ((g_control.flags & PELTRANE_VERB_TRACE) == 0)
            return;
        // The result keeps its newlines, and writePrefixed turns each into a separate prefixed
        // line; a capture stores the whole text as one entry.
        const std::string t = peltrane::decodeRecord(code, vcb, g_dumpBytes);
        if (!capture(PELTRANE_KIND_VERB, static_cast<unsigned>(code), 0, "LUVERB", t))
            return;
        writePrefixed("LUVERB", t);
    } catch (...) {
    }
}

// ---- test hooks --------------------------------------------------------------

PELTRANE_EXPORT void peltrane_capture_start(int flags) {
    try {
        Locked lock;
        if (!lock)
            return;
        ensureConfigured();
        // Starting again discards the entries and the dropped count of the previous capture.
        // Without PELTRANE_CAPTURE_ECHO, entries are kept but not written while the capture runs.
        state().captured.clear();
        g_dropped = 0;
        g_echo = (flags & PELTRANE_CAPTURE_ECHO) != 0;
        g_capturing = true;
    } catch (...) {
    }
}

// Ends the collecting but leaves the entries, so they can still be counted and fetched until the
// next start.
PELTRANE_EXPORT void peltrane_capture_stop(void) {
    Locked lock;
    g_capturing = false;
}

PELTRANE_EXPORT int peltrane_capture_count(void) {
    try {
        Locked lock;
        return static_cast<int>(state().captured.size());
    } catch (...) {
        return 0;
    }
}

PELTRANE_EXPORT unsigned long peltrane_capture_dropped(void) {
    Locked lock;
    return g_dropped;
}

// Returns the full length of the text whatever textlen is, so a result of textlen or more means it
// was cut. Null pointers skip their field, which allows a first call just to learn the size. An
// index out of range gives -1 and stores nothing.
PELTRANE_EXPORT int peltrane_capture_get(int index, int* kind, unsigned* level, unsigned* number,
                                         char* tag, size_t taglen, char* text, size_t textlen) {
    try {
        Locked lock;
        const std::vector<Captured>& all = state().captured;
        if (index < 0 || static_cast<std::size_t>(index) >= all.size())
            return -1;
        const Captured& c = all[static_cast<std::size_t>(index)];
        if (kind)
            *kind = c.kind;
        if (level)
            *level = c.level;
        if (number)
            *number = c.number;
        // Copies at most len - 1 bytes and terminates them: "hello" into 4 bytes stores "hel",
        // while the function still returns 5.
        auto copy = [](char* dst, std::size_t len, const char* src, std::size_t n) {
            if (dst == nullptr || len == 0)
                return;
            if (n >= len)
                n = len - 1;
            std::memcpy(dst, src, n);
            dst[n] = '\0';
        };
        copy(tag, taglen, c.tag, std::strlen(c.tag));
        copy(text, textlen, c.text.data(), c.text.size());
        return static_cast<int>(c.text.size());
    } catch (...) {
        return -1;
    }
}

// A negative argument leaves its setting alone. Values too large for the field are capped instead
// of wrapping, and the caps, 255 and 65535, equal the "off" thresholds.
PELTRANE_EXPORT void peltrane_set_control(int verb_trace, int log_level, int trace_level) {
    Locked lock;
    if (!lock)
        return;
    try {
        ensureConfigured();  // so that a later first use does not overwrite these
    } catch (...) {
    }
    if (verb_trace >= 0)
        g_control.flags = static_cast<std::uint8_t>(verb_trace ? (g_control.flags | PELTRANE_VERB_TRACE)
                                                               : (g_control.flags & ~PELTRANE_VERB_TRACE));
    if (log_level >= 0)
        g_control.log_level = static_cast<std::uint8_t>(log_level > 0xFF ? 0xFF : log_level);
    if (trace_level >= 0)
        g_control.trace_level = static_cast<std::uint16_t>(trace_level > 0xFFFF ? 0xFFFF : trace_level);
}

// Reads the file and the environment again and reopens the output, even if the service was already
// configured.
PELTRANE_EXPORT void peltrane_reconfigure(void) {
    try {
        Locked lock;
        if (lock)
            configure();
    } catch (...) {
    }
}

PELTRANE_EXPORT int peltrane_set_output(const char* path) {
    try {
        Locked lock;
        if (!lock)
            return -1;
        // Must come first: otherwise the first use afterwards would configure the service and
        // replace the output chosen here.
        ensureConfigured();
        // Null and "" both select stderr. After -1 from a failed open, the former file is closed
        // and lines go to stderr.
        if (openOutput(path ? path : ""))
            return 0;
        return -1;
    } catch (...) {
        return -1;
    }
}

PELTRANE_EXPORT void peltrane_flush(void) {
    Locked lock;
    std::fflush(out());
}

}  // extern "C"
