// What the fuzz targets share: reading the input, verb records that stay
// valid until the end of the input (some placed flush with an unmapped
// page), the three ways of being signalled, and the checks made when an
// input is over: every verb returned or signalled exactly once, never
// signalled with 0x3000, every session of the library and of dravik gone.
#pragma once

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

// A verb record and what happened to it.
struct Verb {
    LUA_VERB_RECORD* rec = nullptr;  // in `storage` or flush with a guard page
    Kind kind = VIA_SLI_CALL;
    int fd = -1;                     // SLI: its eventfd
    bool went = false;               // returned LUA_IN_PROGRESS
    bool checkSignals = true;        // false: the post handle was made invalid on purpose
    int allowed = 1;                 // signals allowed: an SLI_BID re-armed by receives gets more
    alignas(8) unsigned char storage[512];
};

// Where a record or buffer is placed.
enum Place { PLACE_HEAP = 0, PLACE_PAGE_END = 1, PLACE_READ_ONLY = 2, PLACE_UNMAPPED = 3, PLACE_NULL = 4 };

// One input's worth of verbs. Records live until finish() has seen every
// session end, so the library never touches freed memory of ours.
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
    void issue(Verb& v);
    // Ends every open session (abnormal close), waits, and checks the
    // invariants; aborts on a violation.
    void finish();
    // Waits up to ms for a verb that went in progress to be signalled.
    bool waitSignalled(Verb& v, unsigned ms);
    // Opens lu (the host must be able to start it) and waits for the
    // OPEN; the session handle, or 0 when the OPEN failed.
    std::uint32_t open(const char* lu, unsigned char initType);

    KORVAN_WINDOW window() const;
    // Set when the input made dravik refuse or fail an RUI_TERM: dravik then
    // keeps its session although the library has ended its own.
    bool termMayFail = false;

private:
    std::vector<Verb*> verbs_;
    std::vector<void*> mappings_;
    std::vector<std::size_t> mappingSizes_;
    std::vector<unsigned char*> buffers_;
};

// Process set-up: library attach, KorvanStartup, quiet tracing.
void init();
// Reports a broken invariant and aborts, so libFuzzer records the input.
[[noreturn]] void fail(const char* what, const Verb* v = nullptr);
// Sets the LU name field, blank padded.
void setName(LUA_COMMON& c, const char* name);
// Loads a host description or fails.
void host(const char* text);
// The library's open session count, read under its lock.
int librarySessions();

}  // namespace fz
