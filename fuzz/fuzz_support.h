// What the fuzz targets share: reading the input, verb records that stay
// valid until the end of the input (some placed flush with an unmapped
// page, some freed by their own routine), the three ways of being
// signalled, what an application does when a verb comes back (reissue the
// record as it is, issue the next verb, open again, clean up, free it), and
// the checks made when an input is over: every verb returned or signalled
// exactly once, never signalled with 0x3000, no record written by the
// library after it was handed back, and nothing left of the input's
// sessions in the library (sessions, ended sessions' memory, held writes)
// or in dravik (sessions, outstanding verbs).
//
// Speed: the library, dravik and the state-machine thread live across
// inputs. An anchor session, opened once and left alone by the inputs,
// keeps the state-machine thread running; an input that ends it anyway
// (KorvanCleanup, a lost link, a record that names it) gets it closed and
// the next input opens it again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <korvan/korvan.h>

namespace fz {

// Reads the fuzz input front to back; past its end everything reads 0.
class Input {
public:
    Input(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
    bool empty() const { return i_ >= n_; }
    std::size_t left() const { return i_ < n_ ? n_ - i_ : 0; }
    std::uint8_t u8() { return i_ < n_ ? p_[i_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::uint32_t u32() { return u16() | (static_cast<std::uint32_t>(u16()) << 16); }
    // Copies up to k bytes; returns how many there were.
    std::size_t bytes(void* out, std::size_t k);

private:
    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t i_ = 0;
};

enum Kind { VIA_SLI = 0, VIA_SLI_CALL = 1, VIA_KORVAN = 2 };

// Where a record or buffer is placed.
enum Place { PLACE_HEAP = 0, PLACE_PAGE_END = 1, PLACE_READ_ONLY = 2, PLACE_UNMAPPED = 3, PLACE_NULL = 4 };

// What the application does when a verb comes back to it (in its SLI_CALL
// routine, or when it sees the event or the window message).
enum Then : std::uint8_t {
    THEN_NOTHING = 0,
    THEN_REISSUE,   // the same record again, as it came back
    THEN_SAME,      // a new verb on the same session
    THEN_OTHER,     // a new verb on the other session
    THEN_OPEN,      // SLI_OPEN of a session that is not open (reconnect)
    THEN_CLEANUP,   // KorvanCleanup
    THEN_FREE,      // free the record at once
    THEN_COUNT
};
// A follow-up and the one of the verb it issues.
struct Follow {
    std::uint8_t then = THEN_NOTHING, what = 0, arg = 0;
    std::uint8_t then2 = THEN_NOTHING, what2 = 0, arg2 = 0;
};

constexpr std::size_t kRecordBytes = 512;

// A verb record and what happened to it. Counters and the shadow are
// guarded by the support's lock.
struct Verb {
    LUA_VERB_RECORD* rec = nullptr;  // in `owned` or placed by makeAt
    unsigned char* owned = nullptr;  // kRecordBytes on the heap, or null
    std::size_t size = 0;            // bytes of the record the shadow covers (0: none)
    Kind kind = VIA_SLI_CALL;
    int lu = -1;                     // index of its session's LU in the run, -1 none
    int fd = -1;                     // SLI: its eventfd
    bool went = false;               // its last issue returned LUA_IN_PROGRESS
    bool checkSignals = true;        // false: the post handle was made invalid on purpose
    bool freed = false;              // its routine freed the record
    bool loose = false;              // which of its verbs is still to come is not known
                                     // (issued by two threads at once, or an SLI_BID a
                                     // receive may re-arm after returning): its signals
                                     // are bounded, its writes after hand-back unchecked
    int issues = 0;                  // issued through an entry point
    int wentCount = 0;               // ... of which went in progress
    int allowed = 0;                 // signals allowed beyond wentCount (re-armed SLI_BID)
    int signals = 0;                 // routine calls, events, messages seen
    bool handedBack = true;          // not held by the library
    bool shadowOk = false;           // shadow holds the record as handed back
    unsigned char shadow[kRecordBytes];
    Follow follow;
};

// The LUs the inputs' sessions use.
constexpr const char* kLuNames[3] = {"FZA", "FZB", "FZC"};

// One LU an input's sessions use.
struct Lu {
    const char* name = "";
    std::atomic<std::uint32_t> sid{0};  // library session id, 0 when not open
    Verb* lastBid = nullptr;            // the last SLI_BID the session took
};

// One input's worth of verbs. Records live until finish() has seen every
// session of the input end, so the library never touches freed memory of
// ours (except records an application routine freed on purpose).
class Run {
public:
    Run();
    ~Run();
    // A zeroed record for an opcode, SLI_CALL, with a common header filled.
    Verb& make(std::uint16_t opcode, const char* lu);
    // A record of len bytes whose last byte is the last of a mapped page
    // (copied from src), or at a read-only / unmapped address.
    Verb& makeAt(Place place, const void* src, std::size_t len);
    // A buffer of len bytes at a place; null for PLACE_NULL.
    unsigned char* buffer(Place place, std::size_t len, const void* src = nullptr);
    // Issues the verb through its kind's entry point and records whether it
    // went in progress. A verb that returned at once must not be 0x3000.
    // asItCame: the record is issued again as it came back (in-progress bit
    // and all), else the in-progress bit is cleared first.
    void issue(Verb& v, bool asItCame = false);
    // Reissues a record that came back, as an application would: only the
    // fields the next verb needs are changed (none here). Checks first that
    // the library did not write it since it was handed back.
    void reissue(Verb& v);
    // Ends every session of the input (abnormal close), waits, and checks
    // the invariants; aborts on a violation.
    void finish();
    // Waits up to ms for a verb that went in progress to be signalled.
    bool waitSignalled(Verb& v, unsigned ms);
    // Opens lu (the host must be able to start it) and waits for the
    // OPEN; the session handle, or 0 when the OPEN failed.
    // exits: the OPEN names the BIND and STSN routines of the exit library.
    std::uint32_t open(const char* lu, unsigned char initType, bool exits = false);
    // Sees the signals that have come (events, window messages) and runs
    // their follow-ups.
    void poll();

    // The LUs of the input's sessions (fuzz_host uses them for follow-ups).
    static constexpr int kLus = 3;
    Lu lus[kLus];
    int luIndex(const char* name) const;
    // The LU a record names (by session id, else by name), -1 none of them.
    int luOf(const LUA_COMMON& c) const;
    // Builds a verb for a follow-up or a simple action: opcode chosen by
    // `what`, details by `arg`, on LU index lu.
    Verb* simpleVerb(int lu, std::uint8_t what, std::uint8_t arg, Kind kind);
    // Runs v's follow-up (called when v comes back).
    void followUp(Verb& v);
    // The same record from a second thread while this one issues it.
    void issueTwice(Verb& v);

    KORVAN_WINDOW window() const;
    // Set when the input made dravik refuse or fail an RUI_TERM: dravik then
    // keeps its session although the library has ended its own.
    bool termMayFail = false;
    // A verb named the anchor session: close it with the input's sessions.
    std::atomic<bool> touchedAnchor{false};
    // No follow-up opens a session or cleans up any more (finish runs).
    std::atomic<bool> closing{false};

    Verb* fromRecord(const void* rec);
    void delivered(Verb& v);

private:
    void snapshot(Verb& v);
    void checkShadow(const Verb& v, const char* when);
    std::vector<Verb*> verbs_;
    std::vector<void*> mappings_;
    std::vector<std::size_t> mappingSizes_;
    std::vector<unsigned char*> buffers_;
};

// Process set-up: library attach, KorvanStartup, quiet tracing, the anchor.
// Names the exit library's BIND and STSN routines in an SLI_OPEN record.
void nameExits(LUA_VERB_RECORD* open);
void init();
// Reports a broken invariant and aborts, so libFuzzer records the input.
[[noreturn]] void fail(const char* what, const Verb* v = nullptr);
// Sets the LU name field, blank padded.
void setName(LUA_COMMON& c, const char* name);
// Loads a host description (when it differs from the last one) or fails.
void host(const char* text);
// The library's open session count, read under its lock.
int librarySessions();
// The anchor's LU name and session id (0 while it is not open).
const char* anchorName();
std::uint32_t anchorSid();

}  // namespace fz
