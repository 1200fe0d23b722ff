#include "fuzz_support.h"

#include <poll.h>
#include <strings.h>
#include <sanitizer/asan_interface.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <dravik/host.h>
#include <peltrane/peltrane_capture.h>

#include "lock/library_lock.h"
#include "platform/os.h"
#include "platform/rui.h"
#include "entry/library_load.h"
#include "rui/dead_sessions.h"
#include "rui/machines.h"
#include "scb/scb.h"
#include "session/sessions.h"

namespace fz {

namespace {

constexpr unsigned kWait = 10000;

// Guards every Verb's counters and shadow, the record registry and the
// current run. Never held while an entry point of the library is called
// (a routine called inside that call takes it), so it cannot close a cycle
// with the library's own locks.
std::recursive_mutex& mx() {
    static auto* m = new std::recursive_mutex;  // outlives the library's threads
    return *m;
}
using Guard = std::lock_guard<std::recursive_mutex>;

Run* g_run = nullptr;
std::unordered_map<const void*, Verb*>* g_records = nullptr;
std::unordered_set<const void*>* g_freed = nullptr;  // records routines freed, this input
int g_wake = -1;  // written whenever a routine was called
KORVAN_WINDOW g_window = nullptr;
std::size_t g_page = 4096;

void wake() {
    const std::uint64_t one = 1;
    if (write(g_wake, &one, sizeof one) < 0) {
    }
}

std::uint64_t eventCount(int fd) {
    std::uint64_t n = 0;
    if (fd >= 0 && read(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) n = 0;
    return n;
}

bool nameIs(const void* name, const char* want) {
    char a[9] = {}, b[9] = {};
    std::memcpy(a, name, 8);
    std::snprintf(b, sizeof b, "%-8s", want);
    return strncasecmp(a, b, 8) == 0;
}

// Put in the codes of a BID a receive may re-arm: no final code has it.
constexpr std::uint16_t kUnarmed = 0xEEEE;

// Routines between counting their signal and the end of their follow-up:
// the run is not over while one is.
std::atomic<int> g_inRoutine{0};
thread_local int t_inRoutine = 0;  // this thread is in onSignal

void LUA_ENTRY onSignal(LUA_VERB_RECORD* vcb) {
    Verb* v = nullptr;
    Run* run = nullptr;
    {
        Guard g(mx());
        run = g_run;
        v = run ? run->fromRecord(vcb) : nullptr;
        if (v == nullptr) fail("a routine was called for a record of no verb under way");
        if (vcb->common.lua_prim_rc == LUA_IN_PROGRESS && !v->loose)
            fail("a verb was signalled with LUA_IN_PROGRESS", v);
        ++v->signals;
        g_inRoutine.fetch_add(1);
    }
    ++t_inRoutine;
    run->delivered(*v);
    --t_inRoutine;
    g_inRoutine.fetch_sub(1);
    wake();
}

// ---- the anchor -------------------------------------------------------------------

const char* const kAnchor = "FZANCHOR";
std::atomic<std::uint32_t> g_anchorSid{0};
std::atomic<int> g_anchorDone{0};
alignas(8) unsigned char g_anchorRec[kRecordBytes];

void LUA_ENTRY onAnchor(LUA_VERB_RECORD*) {
    g_anchorDone.fetch_add(1);
    wake();
}

bool waitFlag(std::atomic<int>& flag, int want, unsigned ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (flag.load() < want) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return false;
        pollfd p{g_wake, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count()) + 1);
        eventCount(g_wake);
    }
    return true;
}

// Runs one verb of the anchor through SLI_CALL and waits for it.
void anchorVerb(std::uint16_t opcode, std::uint32_t sid, unsigned char flag1) {
    std::memset(g_anchorRec, 0, sizeof g_anchorRec);
    auto* r = reinterpret_cast<LUA_VERB_RECORD*>(g_anchorRec);
    r->common.lua_verb = LUA_VERB;
    r->common.lua_opcode = opcode;
    r->common.lua_verb_length = opcode == SLI_OPEN ? LUA_OPEN_EXTENSION_OFFSET : LUA_COMMON_LENGTH;
    r->common.lua_sid = sid;
    r->common.lua_flag1 = flag1;
    r->common.lua_post_handle = reinterpret_cast<std::uintptr_t>(&onAnchor);
    setName(r->common, kAnchor);
    if (opcode == SLI_OPEN) r->specific.open.lua_init_type = LUA_INIT_TYPE_PRIM;
    g_anchorDone.store(0);
    SLI_CALL(r);
    SliEnterCritSec();
    const bool went = (r->common.lua_flag2 & LUA_FLAG2_IN_PROGRESS) != 0;
    SliExitCritSec();
    if (went && !waitFlag(g_anchorDone, 1, kWait)) fail("a verb of the anchor session never completed");
}

bool anchorOpen() {
    const std::uint32_t sid = g_anchorSid.load();
    if (sid == 0) return false;
    SliEnterCritSec();
    SCB* scb = scbFromHandle(sid);
    const bool open = scb != nullptr && scb->state == IN_SESSION;
    SliExitCritSec();
    return open && dravik_find_session(kAnchor) != 0;
}

// Closes what is left of the anchor (a session that failed, ended or is
// stuck) and opens it again.
void ensureAnchor() {
    if (anchorOpen()) return;
    for (int round = 0; round < 3; ++round) {
        SliEnterCritSec();
        SCB* scb = g_anchorSid.load() ? scbFromHandle(g_anchorSid.load()) : nullptr;
        const bool left = scb != nullptr || existSCB("FZANCHOR");
        SliExitCritSec();
        if (!left) break;
        anchorVerb(SLI_CLOSE, g_anchorSid.load(), LUA_FLAG1_CLOSE_ABEND);
        for (int i = 0; i < 1000 && librarySessions() > 0; ++i) {
            SliEnterCritSec();
            const bool gone = !existSCB("FZANCHOR");
            SliExitCritSec();
            if (gone) break;
            if (i < 200)
                std::this_thread::yield();
            else
                os::sleepMs(1);
        }
    }
    g_anchorSid.store(0);
    anchorVerb(SLI_OPEN, 0, 0);
    auto* r = reinterpret_cast<LUA_VERB_RECORD*>(g_anchorRec);
    if (r->common.lua_prim_rc != LUA_OK) fail("the anchor session did not open");
    g_anchorSid.store(r->common.lua_sid);
}

// ---- the second thread -------------------------------------------------------------

struct Second {
    std::mutex lock;
    std::condition_variable cv;
    Verb* job = nullptr;
    Run* run = nullptr;
    bool done = false;
};
Second& second() {
    static Second* s = [] {
        auto* p = new Second;
        std::thread([p] {
            for (;;) {
                Verb* v;
                Run* r;
                {
                    std::unique_lock<std::mutex> g(p->lock);
                    p->cv.wait(g, [p] { return p->job != nullptr; });
                    v = p->job;
                    r = p->run;
                }
                r->issue(*v, true);
                std::lock_guard<std::mutex> g(p->lock);
                p->job = nullptr;
                p->done = true;
                p->cv.notify_all();
            }
        }).detach();
        return p;
    }();
    return *s;
}

void drainWindow(Run& run) {
    KVQ_MESSAGE m;
    static const std::uint32_t id = kvq_message_id("Korvan");
    while (kvq_peek(g_window, &m, 1) == 1) {
        if (m.message != id) continue;
        Verb* v;
        {
            Guard g(mx());
            v = run.fromRecord(reinterpret_cast<const void*>(m.lparam));
            if (v == nullptr) fail("a window message for a record of no verb under way");
            if (!v->freed && v->size > 0 && v->rec->common.lua_prim_rc == LUA_IN_PROGRESS && !v->loose)
                fail("a verb was signalled with LUA_IN_PROGRESS", v);
            ++v->signals;
        }
        run.delivered(*v);
    }
}

}  // namespace

std::size_t Input::bytes(void* out, std::size_t k) {
    const std::size_t m = k < left() ? k : left();
    if (m) std::memcpy(out, p_ + i_, m);
    i_ += m;
    return m;
}

void fail(const char* what, const Verb* v) {
    if (v && v->rec && !v->freed && os::probeRead(v->rec, sizeof(LUA_COMMON)))
        std::fprintf(stderr, "korvan fuzz: %s (opcode %04X prim %04X sec %08X kind %d issues %d went %d signals %d)\n",
                     what, v->rec->common.lua_opcode, v->rec->common.lua_prim_rc, v->rec->common.lua_sec_rc, v->kind,
                     v->issues, v->wentCount, v->signals);
    else if (v)
        std::fprintf(stderr, "korvan fuzz: %s (kind %d issues %d went %d signals %d)\n", what, v->kind, v->issues,
                     v->wentCount, v->signals);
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
    static std::string last;
    if (last == text) return;
    int line = 0;
    if (dravik_host_load_text(text, &line) != DRAVIK_OK) fail("host text does not parse");
    last = text;
}

int librarySessions() {
    SliEnterCritSec();
    const int n = sessionCount;
    SliExitCritSec();
    return n;
}

const char* anchorName() { return kAnchor; }
std::uint32_t anchorSid() { return g_anchorSid.load(); }

void init() {
    static bool done = false;
    if (done) return;
    done = true;
    g_records = new std::unordered_map<const void*, Verb*>;
    g_freed = new std::unordered_set<const void*>;
    g_wake = eventfd(0, EFD_NONBLOCK);
    sliProcessAttach();
    KORVAN_STARTUP_DATA d;
    if (KorvanStartup(1, &d) != KORVAN_OK) fail("KorvanStartup");
    g_window = kvq_create();
    g_page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Event-log lines of failing sessions would drown libFuzzer's output.
    peltrane_capture_start(0);
    host("latency 0\ninit_wait 0\nbind_after_init yes\n");
    // At exit the anchor's state-machine thread is ended first, so that
    // LeakSanitizer's look at the process finds no thread halfway through.
    std::atexit([] {
        g_run = nullptr;
        KorvanCleanup();
        os::sleepMs(20);  // the thread returns just after the last session ended
    });
}

// Heap buffers of kBufferBytes, kept from one input to the next: a new one
// of that size costs its page faults and shadow memory every time (the
// sanitizer's quarantine hands out fresh memory). One an input is done
// with is poisoned until the next input takes it, so a touch of it in
// between is still reported as a use after free would be.
constexpr std::size_t kBufferBytes = 65536;
static std::vector<unsigned char*>& bufferPool() {
    static auto* pool = new std::vector<unsigned char*>;
    return *pool;
}
static unsigned char* takeBuffer() {
    auto& pool = bufferPool();
    if (pool.empty()) return new unsigned char[kBufferBytes]();
    unsigned char* b = pool.back();
    pool.pop_back();
    ASAN_UNPOISON_MEMORY_REGION(b, kBufferBytes);
    std::memset(b, 0, kBufferBytes);
    return b;
}
static void putBuffer(unsigned char* b) {
    ASAN_POISON_MEMORY_REGION(b, kBufferBytes);
    bufferPool().push_back(b);
}

// ---- the run ------------------------------------------------------------------------

Run::Run() {
    for (int i = 0; i < kLus; ++i) lus[i].name = kLuNames[i];
    // Only what inputs change in dravik is put back; its sessions and threads stay.
    dravik_clear_completions();
    dravik_link_lost(0);
    dravik_host_standard(1);
    ensureAnchor();
    peltrane_capture_start(0);
    eventCount(g_wake);
    Guard g(mx());
    g_records->clear();
    g_freed->clear();
    g_run = this;
}

Run::~Run() {
    {
        Guard g(mx());
        g_run = nullptr;
        g_records->clear();
    }
    for (Verb* v : verbs_) {
        if (v->fd >= 0) close(v->fd);
        if (!v->freed) delete[] v->owned;
        delete v;
    }
    for (std::size_t i = 0; i < mappings_.size(); ++i) munmap(mappings_[i], mappingSizes_[i]);
    for (unsigned char* b : buffers_) putBuffer(b);
}

KORVAN_WINDOW Run::window() const { return g_window; }

Verb* Run::fromRecord(const void* rec) {
    Guard g(mx());
    auto it = g_records->find(rec);
    return it == g_records->end() ? nullptr : it->second;
}

int Run::luIndex(const char* name) const {
    for (int i = 0; i < kLus; ++i)
        if (std::strcmp(lus[i].name, name) == 0) return i;
    return -1;
}

Verb& Run::make(std::uint16_t opcode, const char* lu) {
    Verb* v = new Verb;
    v->owned = new unsigned char[kRecordBytes]();
    v->size = kRecordBytes;
    v->rec = reinterpret_cast<LUA_VERB_RECORD*>(v->owned);
    v->lu = luIndex(lu);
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
    Guard g(mx());
    verbs_.push_back(v);
    (*g_records)[v->rec] = v;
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
    Guard g(mx());
    if (place == PLACE_HEAP) {
        // As long as any length field can claim: a heap buffer is never overrun.
        unsigned char* b = takeBuffer();
        if (len > kBufferBytes) len = kBufferBytes;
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
    if (place == PLACE_PAGE_END) v->size = len < g_page ? len : g_page;
    Guard g(mx());
    verbs_.push_back(v);
    if (v->rec) (*g_records)[v->rec] = v;
    return *v;
}

void Run::snapshot(Verb& v) {
    // A loose record is not checked for writes after hand-back: which
    // signal or return handed back the last of its verbs is unknown.
    if (v.size == 0 || v.freed || v.rec == nullptr || v.loose) return;
    std::memcpy(v.shadow, v.rec, v.size);
    v.shadowOk = true;
}

void Run::checkShadow(const Verb& v, const char* when) {
    if (!v.shadowOk || v.freed || v.size == 0) return;
    if (std::memcmp(v.shadow, v.rec, v.size) == 0) return;
    std::size_t at = 0;
    while (at < v.size && v.shadow[at] == reinterpret_cast<const unsigned char*>(v.rec)[at]) ++at;
    std::fprintf(stderr, "korvan fuzz: byte %zu of the record was %02X when handed back, now %02X (%s)\n", at,
                 v.shadow[at], reinterpret_cast<const unsigned char*>(v.rec)[at], when);
    fail("the library wrote a record after handing it back", &v);
}

void Run::delivered(Verb& v) {
    bool follow = false;
    {
        Guard g(mx());
        v.handedBack = true;
        snapshot(v);
        follow = v.follow.then != THEN_NOTHING;
    }
    if (follow) followUp(v);
}

int Run::luOf(const LUA_COMMON& c) const {
    if (c.lua_sid != 0)
        for (int i = 0; i < kLus; ++i)
            if (lus[i].sid.load() == c.lua_sid) return i;
    for (int i = 0; i < kLus; ++i)
        if (nameIs(c.lua_luname, lus[i].name)) return i;
    return -1;
}

// How the verb is signalled: its eventfd, the routine, or (Korvan) none in
// the record (the entry point puts the window there). Under mx().
static void setPostHandle(Verb& v) {
    LUA_COMMON& c = v.rec->common;
    if (v.kind == VIA_SLI) {
        if (v.fd < 0) v.fd = eventfd(0, EFD_NONBLOCK);
        if (v.checkSignals) c.lua_post_handle = static_cast<std::uintptr_t>(v.fd);
    } else if (v.kind == VIA_SLI_CALL) {
        if (v.checkSignals) c.lua_post_handle = reinterpret_cast<std::uintptr_t>(&onSignal);
    } else if (v.checkSignals) {
        c.lua_post_handle = 0;
    }
}

void Run::issue(Verb& v, bool asItCame) {
    LUA_VERB_RECORD* r = v.rec;
    const bool writable = r && os::probeReadWrite(r, sizeof(LUA_COMMON));
    int before = 0;
    Verb* rearmed = nullptr;  // the session's last SLI_BID, which this receive may re-arm
    std::uint16_t rearmedPrim = 0;
    int rearmedSignals = 0;
    std::uint16_t opcode = 0;
    // A receive may re-arm the last BID, which must then be the
    // application's: see whether its event or message has come.
    if (writable && r->common.lua_opcode == SLI_RECEIVE && (r->common.lua_flag1 & LUA_FLAG1_BID_ENABLE)) poll();
    {
        Guard g(mx());
        // An application never purges a receive it has freed.
        if (writable && r->common.lua_opcode == SLI_PURGE && g_freed->count(r->common.lua_data_ptr)) return;
        if (writable) {
            // The library owns the in-progress bit; a new record never has it.
            if (!asItCame) r->common.lua_flag2 = static_cast<unsigned char>(r->common.lua_flag2 & ~LUA_FLAG2_IN_PROGRESS);
            opcode = r->common.lua_opcode;
            v.lu = luOf(r->common);
            if (opcode == SLI_RECEIVE && (r->common.lua_flag1 & LUA_FLAG1_BID_ENABLE) && v.lu >= 0 &&
                lus[v.lu].lastBid != nullptr && (!lus[v.lu].lastBid->handedBack || lus[v.lu].lastBid->loose))
                // The application waits for its BID to come back (its routine
                // called, its event or message seen, or returned at once)
                // before it re-arms it, as before it issues any record again:
                // the library hands a record back before it sets the event or
                // posts the message, so until then a re-arming would take over
                // a verb whose signal is still on its way. Nor one two threads
                // issued: which of its calls' verbs is still to come is unknown.
                r->common.lua_flag1 = static_cast<unsigned char>(r->common.lua_flag1 & ~LUA_FLAG1_BID_ENABLE);
            if (opcode == SLI_RECEIVE && (r->common.lua_flag1 & LUA_FLAG1_BID_ENABLE) && v.lu >= 0 &&
                lus[v.lu].lastBid != nullptr && lus[v.lu].lastBid != &v && lus[v.lu].lastBid->handedBack &&
                !lus[v.lu].lastBid->freed && lus[v.lu].lastBid->size > 0) {
                // Whether the library takes the BID back (re-arms it) shows
                // in its codes: a mark of ours there survives only if not.
                rearmed = lus[v.lu].lastBid;
                rearmedPrim = rearmed->rec->common.lua_prim_rc;
                rearmedSignals = rearmed->signals;
                rearmed->rec->common.lua_prim_rc = kUnarmed;
                // Not the application's to issue again (from a routine on
                // another thread) while it carries our mark.
                rearmed->handedBack = false;
            }
            // A record issued as it came back keeps the post handle it had
            // (and one two threads issue at once is made ready before).
            if (!asItCame) setPostHandle(v);
        }
        ++v.issues;
        v.handedBack = false;
        v.shadowOk = false;
        before = v.signals;
    }
    if (v.kind == VIA_SLI) SLI(r);
    else if (v.kind == VIA_SLI_CALL) SLI_CALL(r);
    else Korvan(g_window, r);
    Guard g(mx());
    if (writable && !v.freed) {
        // A verb that names the anchor session disturbs it: it goes with this input.
        const std::uint32_t anchor = g_anchorSid.load();
        if ((anchor != 0 && r->common.lua_sid == anchor) || nameIs(r->common.lua_luname, kAnchor))
            touchedAnchor = true;
    }
    if (!writable) return;
    const std::uint16_t prim = v.freed ? 0 : r->common.lua_prim_rc;
    if (rearmed) {
        SliEnterCritSec();
        const std::uint16_t now = rearmed->rec->common.lua_prim_rc;
        if (now == kUnarmed) rearmed->rec->common.lua_prim_rc = rearmedPrim;
        SliExitCritSec();
        if (now != kUnarmed) {
            // Re-armed: in progress again, signalled once more (perhaps
            // already, during this call).
            ++rearmed->wentCount;
            if (rearmed->signals == rearmedSignals) {
                rearmed->handedBack = false;
                rearmed->shadowOk = false;
            }
        } else if (v.freed || v.signals > before || (r->common.lua_flag2 & LUA_FLAG2_IN_PROGRESS)) {
            // The receive went on after its call returned (on a state
            // machine's own thread): it may re-arm the BID yet.
            ++rearmed->allowed;
            rearmed->loose = true;
            rearmed->handedBack = false;
            rearmed->shadowOk = false;
        } else {
            rearmed->handedBack = true;  // as it was, our mark gone
        }
    }
    // The session remembers the last SLI_BID it took, also one that
    // returned a status at once.
    if (opcode == SLI_BID && v.lu >= 0 &&
        (v.freed || v.signals > before || (r->common.lua_flag2 & LUA_FLAG2_IN_PROGRESS) || prim == LUA_OK ||
         prim == LUA_STATUS))
        lus[v.lu].lastBid = &v;
    // Signalled since this issue (and perhaps freed or issued again by its
    // routine): it went in progress, whatever the record says now.
    if (v.freed || v.signals > before) {
        v.went = true;
        ++v.wentCount;
        return;
    }
    SliEnterCritSec();
    v.went = (r->common.lua_flag2 & LUA_FLAG2_IN_PROGRESS) != 0;
    const bool stillInProgress = !v.went && r->common.lua_prim_rc == LUA_IN_PROGRESS;
    SliExitCritSec();
    if (stillInProgress) fail("returned at once with LUA_IN_PROGRESS", &v);
    if (v.went) {
        ++v.wentCount;
    } else {
        v.handedBack = true;
        snapshot(v);
    }
}

void Run::reissue(Verb& v) {
    {
        Guard g(mx());
        // Only a record that is the application's again: returned, or
        // signalled for every time it went in progress.
        if (v.freed || !v.handedBack || v.signals < v.wentCount || !v.rec || v.size == 0 || v.loose) return;
        checkShadow(v, "before it was issued again");
        // Ours no longer: no other thread issues it again meanwhile.
        v.handedBack = false;
        v.shadowOk = false;
    }
    issue(v, true);
}

void Run::issueTwice(Verb& v) {
    Second& s = second();
    int wentBefore;
    {
        Guard g(mx());
        wentBefore = v.wentCount;
        v.loose = true;
        // Made ready once: neither call may write the record while the
        // other's verb may hold it (clearing the in-progress bit the
        // library has just set, say). And no BID re-arming: the marks that
        // tell whether a receive re-armed one cannot be shared by two calls.
        if (v.rec && os::probeReadWrite(v.rec, sizeof(LUA_COMMON))) {
            LUA_COMMON& c = v.rec->common;
            c.lua_flag2 = static_cast<unsigned char>(c.lua_flag2 & ~LUA_FLAG2_IN_PROGRESS);
            if (c.lua_opcode == SLI_RECEIVE) c.lua_flag1 = static_cast<unsigned char>(c.lua_flag1 & ~LUA_FLAG1_BID_ENABLE);
            setPostHandle(v);
        }
    }
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.job = &v;
        s.run = this;
        s.done = false;
        s.cv.notify_all();
    }
    issue(v, true);
    std::unique_lock<std::mutex> g(s.lock);
    if (!s.cv.wait_for(g, std::chrono::milliseconds(kWait), [&] { return s.done; }))
        fail("the second thread's issue never returned");
    // The two calls share one record, so neither can tell from it alone
    // whether it was the one that went in progress: a call refused because
    // the other holds the record finds that one's in-progress bit, and its
    // refusal codes are overwritten by that one's 0x3000 or final codes;
    // and a call that comes once the other's verb is done takes the record
    // again while that verb's signal may still be on its way, so that
    // signal may find the record in progress again (and that call's
    // dispatch, or its refusal, clears the in-progress bit the first call
    // has not read yet). So the pair is checked as a whole: if either call
    // saw the verb go (the bit, or a signal since it began), one verb of
    // the record did and is signalled; either call may have gone, so up to
    // two signals; and once every signal is in, the record holds final
    // codes (Run::finish).
    g.unlock();
    Guard h(mx());
    const int seen = v.wentCount - wentBefore > 0 ? 1 : 0;
    v.wentCount = wentBefore + seen;
    v.allowed += 2 - seen;
}

// A verb a follow-up (or a simple action) issues: `what` picks the verb,
// `arg` its details.
Verb* Run::simpleVerb(int lu, std::uint8_t what, std::uint8_t arg, Kind kind) {
    if (lu < 0 || lu >= kLus) return nullptr;
    static const std::uint16_t ops[] = {SLI_RECEIVE, SLI_SEND, SLI_BID, SLI_CLOSE, SLI_RECEIVE, SLI_SEND, SLI_PURGE};
    const std::uint16_t op = ops[what % 7];
    Verb& v = make(op, lus[lu].name);
    v.kind = kind;
    LUA_COMMON& c = v.rec->common;
    c.lua_sid = lus[lu].sid.load();
    switch (op) {
    case SLI_RECEIVE:
        c.lua_flag1 = static_cast<std::uint8_t>(arg & (LUA_FLOW_MASK | LUA_FLAG1_BID_ENABLE | LUA_FLAG1_NOWAIT));
        c.lua_max_length = static_cast<std::uint16_t>(arg & 0x80 ? 8 : 512);
        c.lua_data_ptr = buffer(PLACE_HEAP, c.lua_max_length);
        break;
    case SLI_SEND: {
        static const std::uint8_t types[] = {LUA_MESSAGE_TYPE_LU_DATA, LUA_MESSAGE_TYPE_SSCP_DATA,
                                             LUA_MESSAGE_TYPE_LU_DATA, LUA_MESSAGE_TYPE_LUSTAT_LU};
        c.lua_message_type = types[arg & 3];
        c.lua_flag1 = static_cast<std::uint8_t>(arg & 0x10 ? LUA_FLOW_LU_EXP : 0);
        if (arg & 0x20) c.lua_rh[1] = LUA_RH1_DR1I;
        const std::uint16_t len = static_cast<std::uint16_t>(arg & 0x40 ? 700 : 16);
        c.lua_data_ptr = buffer(PLACE_HEAP, len);
        for (std::uint16_t i = 0; i < len; ++i) c.lua_data_ptr[i] = static_cast<unsigned char>('A' + i % 26);
        c.lua_data_length = len;
        break;
    }
    case SLI_BID:
        c.lua_flag1 = static_cast<std::uint8_t>(arg & LUA_FLAG1_BID_ENABLE);
        break;
    case SLI_CLOSE:
        c.lua_flag1 = (arg & 1) ? LUA_FLAG1_CLOSE_ABEND : 0;
        break;
    case SLI_PURGE: {
        // The newest receive of the session that is still the application's.
        Guard g(mx());
        for (auto it = verbs_.rbegin(); it != verbs_.rend(); ++it)
            if ((*it)->lu == lu && !(*it)->freed && (*it)->rec && (*it)->owned &&
                (*it)->rec->common.lua_opcode == SLI_RECEIVE) {
                c.lua_data_ptr = reinterpret_cast<unsigned char*>((*it)->rec);
                break;
            }
        if (c.lua_data_ptr == nullptr) c.lua_data_ptr = buffer(PLACE_HEAP, 0);
        break;
    }
    default:
        break;
    }
    return &v;
}

// Whether the session of a verb that came back is still open: a routine
// the session's end called finds it gone.
static bool sessionStillOpen(std::uint32_t sid) {
    if (sid == 0) return false;
    SliEnterCritSec();
    const bool open = scbFromHandle(sid) != nullptr;
    SliExitCritSec();
    return open;
}

void Run::followUp(Verb& v) {
    Follow f;
    int lu;
    std::uint32_t sid = 0;
    std::uint16_t opcode = 0;
    {
        Guard g(mx());
        f = v.follow;
        v.follow = Follow{};  // once per verb: a reissued record does not loop for ever
        lu = v.lu;
        if (v.freed || !v.rec) return;
        sid = v.rec->common.lua_sid;
        opcode = v.rec->common.lua_opcode;
        if (opcode == SLI_OPEN && v.rec->common.lua_prim_rc == LUA_OK && lu >= 0) lus[lu].sid.store(sid);
    }
    const bool ended = !sessionStillOpen(sid);
    switch (f.then) {
    case THEN_REISSUE:
        if (opcode != SLI_OPEN && opcode != SLI_CLOSE) reissue(v);
        break;
    case THEN_SAME:
    case THEN_OTHER: {
        const int target = f.then == THEN_SAME ? lu : (lu + 1) % 2;
        Verb* n = simpleVerb(target, f.what, f.arg, static_cast<Kind>(f.arg % 3));
        if (n == nullptr) break;
        {
            Guard g(mx());
            n->follow.then = static_cast<std::uint8_t>(f.then2 % THEN_COUNT);
            n->follow.what = f.what2;
            n->follow.arg = f.arg2;
            if (n->follow.then == THEN_CLEANUP || n->follow.then == THEN_OPEN) n->follow.then = THEN_NOTHING;
        }
        issue(*n);
        break;
    }
    case THEN_OPEN: {
        if (closing.load()) break;
        // The session's own LU when it has ended (reconnect), else the spare one.
        int target = ended && lu >= 0 ? lu : 2;
        if (lus[target].sid.load() != 0 && sessionStillOpen(lus[target].sid.load())) break;
        Verb& o = make(SLI_OPEN, lus[target].name);
        o.kind = VIA_SLI_CALL;
        o.rec->specific.open.lua_init_type = LUA_INIT_TYPE_PRIM;
        issue(o);
        break;
    }
    case THEN_CLEANUP:
        if (closing.load()) break;
        // Outside a routine it waits for every session's end, and a session
        // ends only once the service has handed back what it holds (an
        // RUI_INIT held keeps its RUI_TERM back): the service lets go first,
        // as before the direct KorvanCleanup. A routine's call only starts
        // the ends.
        if (t_inRoutine == 0) {
            dravik_clear_completions();
            dravik_release_all(0);
        }
        // It ends the anchor too (whose RUI_TERM a rule may make fail): the
        // input's end deals with what is left of it.
        touchedAnchor = true;
        KorvanCleanup();
        break;
    case THEN_FREE: {
        Guard g(mx());
        // A BID stays: a receive may re-arm the session's last one. And a
        // record another thread has taken to issue again since it came
        // back (its reissue is under way) is that thread's now, as is one
        // two threads issued (the other call may still be in it).
        if (opcode == SLI_BID || v.owned == nullptr || !v.handedBack || v.loose) break;
        g_records->erase(v.rec);
        g_freed->insert(v.rec);
        delete[] v.owned;
        v.freed = true;
        v.shadowOk = false;
        break;
    }
    default:
        break;
    }
}

void Run::poll() {
    drainWindow(*this);
    std::vector<Verb*> seen;
    {
        Guard g(mx());
        for (Verb* v : verbs_) {
            if (v->kind != VIA_SLI || v->fd < 0) continue;
            const std::uint64_t n = eventCount(v->fd);
            if (n == 0) continue;
            if (!v->freed && v->size > 0 && v->rec->common.lua_prim_rc == LUA_IN_PROGRESS && !v->loose)
                fail("a verb was signalled with LUA_IN_PROGRESS", v);
            v->signals += static_cast<int>(n);
            seen.push_back(v);
        }
    }
    for (Verb* v : seen) delivered(*v);
}

bool Run::waitSignalled(Verb& v, unsigned ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        poll();
        {
            Guard g(mx());
            if (v.signals >= v.wentCount) return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return false;
        pollfd p[3] = {{g_wake, POLLIN, 0}, {kvq_fd(g_window), POLLIN, 0}, {v.fd, POLLIN, 0}};
        ::poll(p, v.fd >= 0 ? 3 : 2,
               static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count()) + 1);
        eventCount(g_wake);
    }
}

void nameExits(LUA_VERB_RECORD* open) {
    auto* e = reinterpret_cast<LUA_EXTENSION_ENTRY*>(open->specific.open.lua_open_extension);
    const unsigned char types[2] = {LUA_EXT_BIND, LUA_EXT_STSN};
    const char* const routines[2] = {"bindExit", "stsnExit"};
    for (int i = 0; i < 2; ++i) {
        std::memset(&e[i], 0, sizeof e[i]);
        e[i].lua_ext_type = types[i];
        std::snprintf(e[i].lua_ext_dll_name, sizeof e[i].lua_ext_dll_name, "fzexit");
        std::snprintf(e[i].lua_ext_routine_name, sizeof e[i].lua_ext_routine_name, "%s", routines[i]);
    }
    open->specific.open.lua_open_extension[2 * LUA_EXT_ENTRY_LENGTH] = LUA_EXT_END;
    open->common.lua_extension_list_offset = LUA_OPEN_EXTENSION_OFFSET;
    open->common.lua_verb_length = static_cast<std::uint16_t>(LUA_OPEN_EXTENSION_OFFSET + 2 * LUA_EXT_ENTRY_LENGTH + 1);
}

std::uint32_t Run::open(const char* lu, unsigned char initType, bool exits) {
    Verb& v = make(SLI_OPEN, lu);
    v.rec->specific.open.lua_init_type = initType;
    if (exits) nameExits(v.rec);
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
    const std::uint32_t sid = v.rec->common.lua_prim_rc == LUA_OK ? v.rec->common.lua_sid : 0;
    const int i = luIndex(lu);
    if (i >= 0) lus[i].sid.store(sid);
    return sid;
}

// Ends a leftover RUI session of dravik's the way the library would have.
static void termRuiSession(std::uint32_t rsid) {
    static std::atomic<int> done{0};
    struct Rec {
        LUA_VERB_RECORD r;
    };
    static Rec rec;
    std::memset(&rec, 0, sizeof rec);
    rec.r.common.lua_verb = LUA_VERB;
    rec.r.common.lua_verb_length = LUA_COMMON_LENGTH;
    rec.r.common.lua_opcode = RUI_TERM;
    rec.r.common.lua_sid = rsid;
    DRAVIK_VERB any;
    // Its LU name, from any verb still outstanding or the sessions' names.
    char name[9] = {};
    if (dravik_outstanding(rsid, &any, 1) > 0 && any.record)
        std::memcpy(name, any.record->common.lua_luname, 8);
    for (const char* n : kLuNames)
        if (name[0] == 0 && dravik_find_session(n) == rsid) std::snprintf(name, sizeof name, "%s", n);
    setName(rec.r.common, name[0] ? name : "X");
    rec.r.common.lua_post_handle = reinterpret_cast<std::uintptr_t>(+[](LUA_VERB_RECORD*) -> int {
        done.fetch_add(1);
        wake();
        return 0;
    });
    done.store(0);
    RUI_CALL(&rec.r);
    if (rec.r.common.lua_flag2 & LUA_FLAG2_IN_PROGRESS) waitFlag(done, 1, kWait);
}

void Run::finish() {
    closing = true;
    // A routine that looked before this may still open a session: the
    // sessions to close are counted once it is done.
    const auto routinesEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    while (g_inRoutine.load() != 0) {
        if (std::chrono::steady_clock::now() >= routinesEnd) fail("an application routine never returned");
        pollfd p{g_wake, POLLIN, 0};
        ::poll(&p, 1, 1);
        eventCount(g_wake);
    }
    const auto closeAll = [&](bool anchorToo) {
        std::vector<std::uint32_t> handles;
        SliEnterCritSec();
        if (openSessions != nullptr)
            for (std::int32_t i = 0; i < openSessions->itemCount; ++i) {
                const std::uint32_t h = static_cast<SCB*>(ListRead(openSessions, i))->handle;
                if (anchorToo || h != g_anchorSid.load()) handles.push_back(h);
            }
        SliExitCritSec();
        std::vector<Verb*> closes;
        for (std::uint32_t h : handles) {
            Verb& c = make(SLI_CLOSE, "X");
            c.rec->common.lua_sid = h;
            c.rec->common.lua_flag1 = LUA_FLAG1_CLOSE_ABEND;
            issue(c);
            closes.push_back(&c);
        }
        for (Verb* c : closes)
            if (c->went && !waitSignalled(*c, kWait / 3)) fail("an abnormal close never completed", c);
        return !handles.empty();
    };
    // Nothing the host or the rules still hold may keep a session alive.
    const bool anchorToo = touchedAnchor.load();
    const auto mineLeft = [&] {
        SliEnterCritSec();
        int n = 0;
        if (openSessions != nullptr)
            for (std::int32_t i = 0; i < openSessions->itemCount; ++i)
                if (anchorToo || static_cast<SCB*>(ListRead(openSessions, i))->handle != g_anchorSid.load()) ++n;
        SliExitCritSec();
        return n;
    };
    // What the service holds back goes now, also of a session that has
    // already ended: its memory is freed once the service hands back its
    // records.
    dravik_clear_completions();
    dravik_link_lost(0);
    dravik_release_all(0);
    for (int round = 0; round < 4 && mineLeft() > 0; ++round) {
        dravik_clear_completions();
        dravik_link_lost(0);
        // (an RUI_TERM held is no longer the session's in dravik's eyes: all of them)
        dravik_release_all(0);
        closeAll(anchorToo);
        // A session already ending refuses the close: wait for its end.
        for (int i = 0; i < 4000 && mineLeft() > 0; ++i) {
            if (i < 200)
                std::this_thread::yield();
            else
                os::sleepMs(1);
        }
    }
    const int mine = mineLeft();
    SliEnterCritSec();
    const int held = writesWaiting != nullptr ? writesWaiting->itemCount : 0;
    SliExitCritSec();
    if (mine != 0) {
        SliEnterCritSec();
        for (std::int32_t i = 0; openSessions != nullptr && i < openSessions->itemCount; ++i) {
            const SCB* scb = static_cast<SCB*>(ListRead(openSessions, i));
            std::fprintf(stderr, "korvan fuzz: session %.8s (%08X) left in %s%s\n", scb->luname, scb->handle,
                         sessionStateName(scb->state), scb->handle == g_anchorSid.load() ? ", the anchor" : "");
        }
        SliExitCritSec();
        DRAVIK_VERB out[32];
        const int k = dravik_outstanding(0, out, 32);
        for (int i = 0; i < k && i < 32; ++i)
            std::fprintf(stderr, "korvan fuzz: RUI verb %04X of %08X outstanding (flow %d, state %d)\n", out[i].opcode,
                         out[i].sid, out[i].flow, out[i].state);
        fail("a session did not end after an abnormal close");
    }

    // Every verb that went in progress is signalled once for each time it
    // went (a re-armed SLI_BID perhaps once more per re-arming), every verb
    // returned at once never.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    for (;;) {
        poll();
        const Verb* missing = nullptr;
        {
            Guard g(mx());
            for (Verb* v : verbs_) {
                if (!v->checkSignals || !v->rec) continue;
                if (v->signals > v->wentCount + v->allowed) fail("a verb was signalled more than once", v);
                if (v->wentCount == 0 && v->allowed == 0 && v->signals > 0)
                    fail("a verb returned at once was signalled too", v);
                if (v->signals < v->wentCount) missing = v;
            }
        }
        if (!missing && g_inRoutine.load() == 0) break;
        if (std::chrono::steady_clock::now() >= end) {
            if (!missing) fail("an application routine never returned");
            fail("a verb in progress was never signalled", missing);
        }
        pollfd p[2] = {{g_wake, POLLIN, 0}, {kvq_fd(g_window), POLLIN, 0}};
        ::poll(p, 2, 2);
        eventCount(g_wake);
    }
    {
        Guard g(mx());
        for (Verb* v : verbs_) {
            if (!v->checkSignals || !v->rec || v->freed) continue;
            if (v->wentCount > 0 && v->rec->common.lua_prim_rc == LUA_IN_PROGRESS && v->size > 0)
                fail("a signalled verb still reads LUA_IN_PROGRESS", v);
            checkShadow(*v, "when the input ended");
        }
    }
    if (held != 0) fail("a held write outlived its session");
    // The event log: no allocation failure (812), no SCB lock released after
    // its session ended (813 "2 ..."); no system resource fails here.
    for (int i = 0, n = peltrane_capture_count(); i < n; ++i) {
        int kind = 0;
        unsigned level = 0, number = 0;
        char text[64] = {};
        if (peltrane_capture_get(i, &kind, &level, &number, nullptr, 0, text, sizeof text) < 0) continue;
        if (kind != PELTRANE_KIND_LOG) continue;
        if (number == 812 || (number == 813 && std::strncmp(text, "2 ", 2) == 0)) {
            std::fprintf(stderr, "korvan fuzz: event log %u \"%s\"\n", number, text);
            fail("the event log shows a resource failure or a lock released twice");
        }
    }
    if (dravik_wait_idle(kWait) != DRAVIK_OK) fail("dravik never went idle");
    if (dravik_routine_nonzero_returns() != 0) fail("an RUI completion routine returned other than 0");

    // dravik's side: only the anchor's RUI session may be left. One an
    // RUI_TERM the input made fail left behind is ended here.
    std::uint32_t sids[16];
    const int n = dravik_sessions(sids, 16);
    const std::uint32_t anchorRsid = dravik_find_session(kAnchor);
    for (int i = 0; i < n && i < 16; ++i) {
        if (sids[i] == anchorRsid && !anchorToo) continue;
        if (!termMayFail) {
            DRAVIK_VERB out[16];
            const int k = dravik_outstanding(sids[i], out, 16);
            for (int j = 0; j < k && j < 16; ++j)
                std::fprintf(stderr, "korvan fuzz: RUI verb %04X of %08X outstanding (flow %d, state %d)\n",
                             out[j].opcode, out[j].sid, out[j].flow, out[j].state);
            for (const char* name : kLuNames)
                if (dravik_find_session(name) == sids[i]) std::fprintf(stderr, "korvan fuzz: RUI session of %s\n", name);
            fail("an RUI session outlived its library session");
        }
        termRuiSession(sids[i]);
    }
    if (dravik_wait_idle(kWait) != DRAVIK_OK) fail("dravik never went idle");
    // The memory of every ended session is freed once no frame of it is left
    // in the event pipe and the service holds none of its records.
    for (int i = 0; ipcDeadSessions() != 0; ++i) {
        if (i > 20000) {
            SliEnterCritSec();
            for (std::int32_t k = 0; deadScbs != nullptr && k < deadScbs->itemCount; ++k) {
                const SCB* d = static_cast<SCB*>(ListRead(deadScbs, k));
                std::fprintf(stderr, "korvan fuzz: ended session %.8s (%08X) kept: memory flags %02X, records at the service %05X\n",
                             d->luname, d->handle, d->memoryFlags, d->ruiAtService);
            }
            SliExitCritSec();
            DRAVIK_VERB out[32];
            const int k = dravik_outstanding(0, out, 32);
            for (int j = 0; j < k && j < 32; ++j)
                std::fprintf(stderr, "korvan fuzz: RUI verb %04X of %08X outstanding (flow %d, state %d)\n", out[j].opcode,
                             out[j].sid, out[j].flow, out[j].state);
            fail("an ended session's memory was never freed (a frame or record left)");
        }
        os::sleepMs(0);
        std::this_thread::yield();
        if (i > 100) os::sleepMs(1);
    }
}

}  // namespace fz
