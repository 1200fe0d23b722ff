// Test hooks of the trace service: capture trace lines, event-log entries and
// LU verb traces in memory, set the trace control at run time, re-read the
// configuration. Plain C types only, so it works across the library boundary.
//
// While a capture runs, every entry that passes the service's own level
// checks is kept in memory (up to PELTRANE_CAPTURE_MAX entries; later ones
// are counted as dropped). With PELTRANE_CAPTURE_ECHO it is also written to
// the output as usual; without, the output stays quiet.
#pragma once

#include <stddef.h>
#include <platform/trace.h>

#ifdef __cplusplus
#include <string>
#include <vector>
extern "C" {
#endif

#define PELTRANE_KIND_TRACE 1   /* seputrc_w: level = line level, tag = the tag */
#define PELTRANE_KIND_LOG   2   /* sepulog_w: level = 12, number = message number */
#define PELTRANE_KIND_VERB  3   /* seputrlu: level = code (1, 2, 3), text = decoded record */

#define PELTRANE_CAPTURE_ECHO 1
#define PELTRANE_CAPTURE_MAX  65536
#define PELTRANE_TAG_MAX      8  /* characters of a tag kept; the rest is cut */

/* Starts (or restarts) a capture with no entries. */
PELTRANE_EXPORT void peltrane_capture_start(int flags);
/* Ends the capture; the entries stay readable until the next start. */
PELTRANE_EXPORT void peltrane_capture_stop(void);
PELTRANE_EXPORT int peltrane_capture_count(void);
PELTRANE_EXPORT unsigned long peltrane_capture_dropped(void);
/* Copies entry index. tag needs taglen bytes (PELTRANE_TAG_MAX + 1 holds any
 * tag), text textlen bytes; both are cut to fit and NUL-terminated. Null
 * out-pointers are skipped. Returns the full length of the entry's text, or
 * -1 when there is no such entry. */
PELTRANE_EXPORT int peltrane_capture_get(int index, int* kind, unsigned* level, unsigned* number,
                                         char* tag, size_t taglen, char* text, size_t textlen);

/* Sets the trace control's fields; a negative value leaves a field as it is.
 * verb_trace: 0 off, else on. */
PELTRANE_EXPORT void peltrane_set_control(int verb_trace, int log_level, int trace_level);
/* Returns to the defaults, then reads the configuration file and the
 * environment again (as at first use) and reopens the output. */
PELTRANE_EXPORT void peltrane_reconfigure(void);
/* Sends output to a file (appended) or, for null, to stderr. Returns 0, or
 * -1 when the file cannot be opened (output is then stderr). */
PELTRANE_EXPORT int peltrane_set_output(const char* path);
/* Flushes the output. */
PELTRANE_EXPORT void peltrane_flush(void);

#ifdef __cplusplus
}

namespace peltrane_test {

struct Entry {
    int kind = 0;
    unsigned level = 0;
    unsigned number = 0;
    std::string tag;
    std::string text;
};

inline std::vector<Entry> captured() {
    std::vector<Entry> out;
    const int n = peltrane_capture_count();
    for (int i = 0; i < n; ++i) {
        Entry e;
        char tag[PELTRANE_TAG_MAX + 1];
        int len = peltrane_capture_get(i, &e.kind, &e.level, &e.number, tag, sizeof tag, nullptr, 0);
        if (len < 0)
            break;
        std::string text(static_cast<size_t>(len) + 1, '\0');
        peltrane_capture_get(i, nullptr, nullptr, nullptr, nullptr, 0, text.data(), text.size());
        text.resize(static_cast<size_t>(len));
        e.tag = tag;
        e.text = std::move(text);
        out.push_back(std::move(e));
    }
    return out;
}

inline std::vector<Entry> captured(int kind) {
    std::vector<Entry> all = captured();
    std::vector<Entry> out;
    for (auto& e : all)
        if (e.kind == kind)
            out.push_back(std::move(e));
    return out;
}

// A capture for the length of a scope.
class Capture {
public:
    explicit Capture(int flags = 0) { peltrane_capture_start(flags); }
    ~Capture() { peltrane_capture_stop(); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<Entry> entries() const { return captured(); }
    std::vector<Entry> entries(int kind) const { return captured(kind); }
};

}  // namespace peltrane_test
#endif
