#include "fuzz_support.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <dravik/host.h>
#include <peltrane/peltrane_capture.h>

#include "platform/os.h"
#include "sli.h"

namespace fz {

namespace {

constexpr unsigned kWait = 10000;

struct Signals {
    std::mutex lock;
    std::condition_variable changed;
    std::map<const LUA_VERB_RECORD*, int> calls;
    const LUA_VERB_RECORD* badCode = nullptr;  // signalled while still 0x3000
};
Signals& signals() {
    static Signals* s = new Signals;  // outlives the library's threads
    return *s;
}

void LUA_ENTRY onSignal(LUA_VERB_RECORD* vcb) {
    Signals& s = signals();
    std::lock_guard<std::mutex> g(s.lock);
    ++s.calls[vcb];
    if (vcb->common.lua_prim_rc == LUA_IN_PROGRESS) s.badCode = vcb;
    s.changed.notify_all();
}

int routineCalls(const LUA_VERB_RECORD* vcb) {
    Signals& s = signals();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.calls.find(vcb);
    return it == s.calls.end() ? 0 : it->second;
}

KORVAN_WINDOW g_window = nullptr;
std::map<const LUA_VERB_RECORD*, int> g_posted;  // Korvan messages per record
std::size_t g_page = 4096;

void drainWindow() {
    KVQ_MESSAGE m;
    static const std::uint32_t id = kvq_message_id("Korvan");
    while (kvq_peek(g_window, &m, 1) == 1)
        if (m.message == id) ++g_posted[reinterpret_cast<const LUA_VERB_RECORD*>(m.lparam)];
}

std::uint64_t eventCount(int fd) {
    std::uint64_t n = 0;
    if (fd >= 0 && read(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) n = 0;
    return n;
}

}  // namespace

std::size_t Input::bytes(void* out, std::size_t k) {
    const std::size_t m = k < left() ? k : left();
    if (m) std::memcpy(out, p_ + i_, m);
    i_ += m;
    return m;
}

void fail(const char* what, const Verb* v) {
    if (v && v->rec && os::probeRead(v->rec, sizeof(LUA_COMMON)))
        std::fprintf(stderr, "korvan fuzz: %s (opcode %04X prim %04X sec %08X kind %d)\n", what,
                     v->rec->common.lua_opcode, v->rec->common.lua_prim_rc, v->rec->common.lua_sec_rc, v->kind);
    else
        std::fprintf(stderr, "korvan fuzz: %s\n", what);
    std::abort();
}

void setName(LUA_COMMON& c, const char* name) {
    std::memset(c.lua_luname, ' ', 8);
    const std::size_t n = std::strlen(name);
    std::memcpy(c.lua_luname, name, n > 8 ? 8 : n);
}

void host(const char* text) {
    int line = 0;
    if (dravik_host_load_text(text, &line) != DRAVIK_OK) fail("host text does not parse");
}

int librarySessions() {
    SliEnterCritSec();
    const int n = sessionCount;
    SliExitCritSec();
    return n;
}

void init() {
    static bool done = false;
    if (done) return;
    done = true;
    sliProcessAttach();
    KORVAN_STARTUP_DATA d;
    if (KorvanStartup(1, &d) != KORVAN_OK) fail("KorvanStartup");
    g_window = kvq_create();
    g_page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Event-log lines of failing sessions would drown libFuzzer's output.
    peltrane_capture_start(0);
}

Run::Run() {
    dravik_reset();
    std::lock_guard<std::mutex> g(signals().lock);
    signals().calls.clear();
    signals().badCode = nullptr;
    g_posted.clear();
}

Run::~Run() {
    for (Verb* v : verbs_) {
        if (v->fd >= 0) close(v->fd);
        delete v;
    }
    for (std::size_t i = 0; i < mappings_.size(); ++i) munmap(mappings_[i], mappingSizes_[i]);
    for (unsigned char* b : buffers_) delete[] b;
}

KORVAN_WINDOW Run::window() const { return g_window; }

Verb& Run::make(std::uint16_t opcode, const char* lu) {
    Verb* v = new Verb;
    std::memset(v->storage, 0, sizeof v->storage);
    v->rec = reinterpret_cast<LUA_VERB_RECORD*>(v->storage);
    LUA_COMMON& c = v->rec->common;
    c.lua_verb = LUA_VERB;
    c.lua_opcode = opcode;
    setName(c, lu);
    switch (opcode) {
    case SLI_OPEN: c.lua_verb_length = LUA_OPEN_EXTENSION_OFFSET; break;
    case SLI_SEND: c.lua_verb_length = LUA_SEND_LENGTH; break;
    case SLI_BID: c.lua_verb_length = LUA_BID_LENGTH; break;
    default: c.lua_verb_length = LUA_COMMON_LENGTH; break;
    }
    verbs_.push_back(v);
    return *v;
}

// Three pages: [0] read-write, [1] none, [2] read-only. Something placed at
// the end of page 0 runs into the unmapped page on its next byte.
static unsigned char* guardPages(std::vector<void*>& maps, std::vector<std::size_t>& sizes) {
    const std::size_t len = 3 * g_page;
    void* m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) fail("mmap");
    auto* p = static_cast<unsigned char*>(m);
    mprotect(p + g_page, g_page, PROT_NONE);
    maps.push_back(m);
    sizes.push_back(len);
    return p;
}

unsigned char* Run::buffer(Place place, std::size_t len, const void* src) {
    if (place == PLACE_NULL) return nullptr;
    if (place == PLACE_HEAP) {
        // As long as any length field can claim: a heap buffer is never overrun.
        auto* b = new unsigned char[65536]();
        if (len > 65536) len = 65536;
        if (src && len) std::memcpy(b, src, len);
        buffers_.push_back(b);
        return b;
    }
    if (len > g_page) len = g_page;
    unsigned char* p = guardPages(mappings_, mappingSizes_);
    // Aligned as a record must be, and running up to the page's last byte.
    unsigned char* at = p + ((g_page - len) & ~static_cast<std::size_t>(7));  // PLACE_PAGE_END
    if (src && len) std::memcpy(at, src, len);
    if (place == PLACE_UNMAPPED) return p + g_page;
    if (place == PLACE_READ_ONLY) {
        at = p + 2 * g_page;
        if (src && len) std::memcpy(at, src, len);
        mprotect(p + 2 * g_page, g_page, PROT_READ);
    }
    return at;
}

Verb& Run::makeAt(Place place, const void* src, std::size_t len) {
    Verb* v = new Verb;
    v->rec = reinterpret_cast<LUA_VERB_RECORD*>(buffer(place, len, src));
    verbs_.push_back(v);
    return *v;
}

void Run::issue(Verb& v) {
    LUA_VERB_RECORD* r = v.rec;
    const bool writable = r && os::probeReadWrite(r, sizeof(LUA_COMMON));
    if (writable) {
        // The library owns the in-progress bit; an application never sets it.
        r->common.lua_flag2 = static_cast<unsigned char>(r->common.lua_flag2 & ~LUA_FLAG2_IN_PROGRESS);
        if (v.kind == VIA_SLI) {
            if (v.fd < 0) v.fd = eventfd(0, EFD_NONBLOCK);
            if (v.checkSignals) r->common.lua_post_handle = static_cast<std::uintptr_t>(v.fd);
        } else if (v.kind == VIA_SLI_CALL) {
            if (v.checkSignals) r->common.lua_post_handle = reinterpret_cast<std::uintptr_t>(&onSignal);
        } else if (v.checkSignals) {
            r->common.lua_post_handle = 0;
        }
    }
    if (v.kind == VIA_SLI) SLI(r);
    else if (v.kind == VIA_SLI_CALL) SLI_CALL(r);
    else Korvan(g_window, r);
    if (!writable) return;
    SliEnterCritSec();
    v.went = (r->common.lua_flag2 & LUA_FLAG2_IN_PROGRESS) != 0;
    const bool stillInProgress = !v.went && r->common.lua_prim_rc == LUA_IN_PROGRESS;
    SliExitCritSec();
    if (stillInProgress) fail("returned at once with LUA_IN_PROGRESS", &v);
}

bool Run::waitSignalled(Verb& v, unsigned ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (v.kind == VIA_SLI_CALL) {
        Signals& s = signals();
        std::unique_lock<std::mutex> g(s.lock);
        return s.changed.wait_until(g, end, [&] { return s.calls.count(v.rec) > 0; });
    }
    if (v.kind == VIA_SLI) {
        pollfd p{v.fd, POLLIN, 0};
        return poll(&p, 1, static_cast<int>(ms)) == 1;
    }
    for (;;) {
        drainWindow();
        if (g_posted.count(v.rec)) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return false;
        KVQ_MESSAGE m;
        const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
        if (kvq_peek(g_window, &m, 0) != 1) {
            pollfd p{kvq_fd(g_window), POLLIN, 0};
            poll(&p, 1, left);
        }
    }
}

std::uint32_t Run::open(const char* lu, unsigned char initType) {
    Verb& v = make(SLI_OPEN, lu);
    v.rec->specific.open.lua_init_type = initType;
    static unsigned char initSelf[] = {0x01, 0x06, 0x81, 0x00, 0x01, 0x02};
    static unsigned char logon[] = "LOGON APPLID(TSO)";
    if (initType == LUA_INIT_TYPE_SEC_IS) {
        v.rec->common.lua_data_ptr = initSelf;
        v.rec->common.lua_data_length = sizeof initSelf;
    } else if (initType == LUA_INIT_TYPE_SEC_LOG) {
        v.rec->common.lua_data_ptr = logon;
        v.rec->common.lua_data_length = sizeof logon - 1;
    }
    issue(v);
    if (v.went && !waitSignalled(v, kWait)) fail("SLI_OPEN never completed", &v);
    return v.rec->common.lua_prim_rc == LUA_OK ? v.rec->common.lua_sid : 0;
}

void Run::finish() {
    // Nothing the host or the rules still hold may keep a session alive.
    for (int round = 0; round < 3 && librarySessions() > 0; ++round) {
        dravik_clear_completions();
        dravik_link_lost(0);
        dravik_release_all(0);
        std::vector<std::uint32_t> handles;
        SliEnterCritSec();
        if (openSessions != nullptr)
            for (std::int32_t i = 0; i < openSessions->itemCount; ++i)
                handles.push_back(static_cast<SCB*>(ListRead(openSessions, i))->handle);
        SliExitCritSec();
        for (std::uint32_t h : handles) {
            Verb& c = make(SLI_CLOSE, "X");
            c.rec->common.lua_sid = h;
            c.rec->common.lua_flag1 = LUA_FLAG1_CLOSE_ABEND;
            issue(c);
        }
        waitNoSessions(kWait / 3);
    }
    if (librarySessions() != 0) fail("a session did not end after an abnormal close");

    // Every verb that went in progress is signalled exactly once, every verb
    // returned at once never.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    std::map<const Verb*, std::uint64_t> events;
    for (;;) {
        drainWindow();
        const Verb* missing = nullptr;
        for (Verb* v : verbs_) {
            if (!v->checkSignals || !v->rec || !os::probeRead(v->rec, sizeof(LUA_COMMON))) continue;
            if (v->kind == VIA_SLI) events[v] += eventCount(v->fd);
            const std::uint64_t n = v->kind == VIA_SLI ? events[v]
                                    : v->kind == VIA_SLI_CALL ? static_cast<std::uint64_t>(routineCalls(v->rec))
                                                              : static_cast<std::uint64_t>(g_posted[v->rec]);
            // A re-armed SLI_BID goes in progress again after it returned.
            if (!v->went && n > 0 && v->allowed == 1) fail("a verb returned at once was signalled too", v);
            if (n > static_cast<std::uint64_t>(v->allowed)) fail("a verb was signalled more than once", v);
            if (v->went && n == 0) missing = v;
        }
        if (!missing) break;
        if (std::chrono::steady_clock::now() >= end) fail("a verb in progress was never signalled", missing);
        std::unique_lock<std::mutex> g(signals().lock);
        signals().changed.wait_for(g, std::chrono::milliseconds(5));
    }
    {
        std::lock_guard<std::mutex> g(signals().lock);
        if (signals().badCode) fail("a verb was signalled with LUA_IN_PROGRESS");
    }
    for (Verb* v : verbs_)
        if (v->went && v->checkSignals && v->rec->common.lua_prim_rc == LUA_IN_PROGRESS)
            fail("a signalled verb still reads LUA_IN_PROGRESS", v);
    if (dravik_wait_idle(kWait) != DRAVIK_OK) fail("dravik never went idle");
    if (!termMayFail && dravik_session_count() != 0) fail("an RUI session outlived its library session");
}

}  // namespace fz
