/*
 * Issues verbs for the reliability tests and keeps count of how each one is signalled. A record is
 * prepared by fill, which names onSignal as its routine, goes to the library through issue, and is
 * awaited by finish or waitSignal, which look at the count onSignal raised. Counts, the bad total
 * and the hook share one lock of their own, while the library's session state is read under the
 * library's lock. The fixture starts the library once per process and ends each test by cleaning
 * up and checking that nothing is left.
 */
#include "lock/library_lock.h"
#include "rel_support.h"
#include "entry/library_load.h"
#include "rui/dead_sessions.h"
#include "scb/scb.h"
#include "session/sessions.h"
#include "types.h"

#include <map>

namespace rel {

namespace {

// Counts are keyed by record address, so a reused record keeps its old count until fill,
// forgetSignals or resetSignals removes it.
struct Signals {
    os::CritSec* lock = os::critCreate();
    os::Event* changed = os::eventCreate(true, false);
    std::map<const LUA_VERB_RECORD*, int> count;
    int bad = 0;
    Hook hook = nullptr;
    void* hookArg = nullptr;
};
Signals& signals() {
    static Signals* s = new Signals;  // outlives the library's threads
    return *s;
}

bool g_started = false;

}  // namespace

void LUA_ENTRY onSignal(LUA_VERB_RECORD* vcb) {
    Signals& s = signals();
    os::critEnter(s.lock);
    int& n = s.count[vcb];
    ++n;
    // One call adds at most 1, even when it is both a repeat and still in progress.
    if (n > 1 || vcb->common.lua_prim_rc == LUA_IN_PROGRESS) ++s.bad;
    Hook hook = s.hook;
    void* arg = s.hookArg;
    os::critLeave(s.lock);
    // Called outside the lock because a hook may issue verbs, and fill and onSignal take the same
    // lock. The count is already raised, so waitSignal can return before the hook has finished.
    if (hook) hook(vcb, arg);
    os::eventSet(s.changed);
}

int signalsOf(const LUA_VERB_RECORD* vcb) {
    Signals& s = signals();
    os::critEnter(s.lock);
    auto it = s.count.find(vcb);
    const int n = it == s.count.end() ? 0 : it->second;
    os::critLeave(s.lock);
    return n;
}

int badSignals() {
    Signals& s = signals();
    os::critEnter(s.lock);
    const int n = s.bad;
    os::critLeave(s.lock);
    return n;
}

void resetSignals() {
    Signals& s = signals();
    os::critEnter(s.lock);
    s.count.clear();
    s.bad = 0;
    os::critLeave(s.lock);
}

void forgetSignals(const LUA_VERB_RECORD* vcb) {
    Signals& s = signals();
    os::critEnter(s.lock);
    // The bad total stays: a fault already seen still fails the test at TearDown.
    s.count.erase(vcb);
    os::critLeave(s.lock);
}

void setHook(Hook hook, void* arg) {
    Signals& s = signals();
    os::critEnter(s.lock);
    s.hook = hook;
    s.hookArg = arg;
    os::critLeave(s.lock);
}

bool waitSignal(const LUA_VERB_RECORD* vcb, unsigned ms) {
    Signals& s = signals();
    const std::uint64_t end = os::monotonicMs() + ms;
    for (;;) {
        // Reset before looking: a signal after the look sets it again.
        os::eventReset(s.changed);
        if (signalsOf(vcb) > 0) return true;
        const std::uint64_t now = os::monotonicMs();
        // The count is looked at before the time, so even a limit of 0 looks once.
        if (now >= end) return false;
        // Many threads wait on the one event: wake up now and then so that
        // a reset by another waiter cannot hide a signal for long.
        const std::uint64_t left = end - now;
        os::eventWait(s.changed, static_cast<os::u32>(left < 50 ? left : 50));
    }
}

void setName(LUA_COMMON& c, const char* name) {
    // The field is blank-padded and has no terminator: "REARM" becomes "REARM" and three blanks,
    // and a longer name is cut at 8.
    std::memset(c.lua_luname, ' ', 8);
    const std::size_t n = std::strlen(name);
    std::memcpy(c.lua_luname, name, n > 8 ? 8 : n);
}

void fill(Verb& v, std::uint16_t opcode, const char* lu, std::uint32_t sid) {
    // A new record may sit where a freed one was: its count starts afresh.
    Signals& s = signals();
    os::critEnter(s.lock);
    s.count.erase(&v.rec);
    os::critLeave(s.lock);
    LUA_COMMON& c = v.c();
    c.lua_verb = LUA_VERB;
    c.lua_opcode = opcode;
    c.lua_sid = sid;
    setName(c, lu);
    c.lua_post_handle = reinterpret_cast<std::uintptr_t>(&onSignal);
    // Only the lengths and the fields above are set; flags, data pointer and type keep their
    // values in a reused record.
    switch (opcode) {
    case SLI_OPEN: c.lua_verb_length = LUA_OPEN_EXTENSION_OFFSET; break;
    case SLI_SEND: c.lua_verb_length = LUA_SEND_LENGTH; break;
    case SLI_BID: c.lua_verb_length = LUA_BID_LENGTH; break;
    default: c.lua_verb_length = LUA_COMMON_LENGTH; break;
    }
}

void issue(Verb& v) {
    SLI_CALL(&v.rec);
    // Under the library lock: a verb in progress may be completed by the
    // state-machine thread at any moment; the in-progress bit stays.
    SliEnterCritSec();
    // Also true when the verb has already completed by now, so finish still waits for its signal.
    v.went = (v.c().lua_flag2 & LUA_FLAG2_IN_PROGRESS) != 0;
    const bool bad = !v.went && v.c().lua_prim_rc == LUA_IN_PROGRESS;
    SliExitCritSec();
    EXPECT_FALSE(bad) << "returned at once with LUA_IN_PROGRESS, opcode " << v.c().lua_opcode;
}

// True means the verb has ended, not that it succeeded; callers check the codes.
bool finish(Verb& v, unsigned ms) { return !v.went || waitSignal(&v.rec, ms); }

bool run(Verb& v, unsigned ms) {
    issue(v);
    return finish(v, ms);
}

int librarySessions() {
    SliEnterCritSec();
    const int n = sessionCount;
    SliExitCritSec();
    return n;
}

bool nothingLeft() {
    SliEnterCritSec();
    const bool none = sessionCount == 0 && openSessions == nullptr && writesWaiting == nullptr;
    SliExitCritSec();
    // Asked after the library lock is released, so the two answers are not one snapshot;
    // waitNothingLeft simply asks again.
    return none && ipcDeadSessions() == 0;
}

bool waitNothingLeft(unsigned ms) {
    const std::uint64_t end = os::monotonicMs() + ms;
    while (!nothingLeft()) {
        if (os::monotonicMs() >= end) return false;
        waitNoSessions(20);  // the library's own event for "no session left"
        // Without the sleep the loop could spin, since waitNoSessions has no session left to wait
        // for.
        if (librarySessions() == 0 && !nothingLeft()) os::sleepMs(1);  // retired memory going
    }
    return true;
}

std::uint32_t openSession(Verbs& verbs, const char* lu) {
    Verb& open = verbs.make(SLI_OPEN, lu);
    open.rec.specific.open.lua_init_type = LUA_INIT_TYPE_PRIM;
    if (!run(open)) {
        ADD_FAILURE() << "SLI_OPEN of " << lu << " never completed";
        return 0;
    }
    if (open.prim() != LUA_OK)
        ADD_FAILURE() << "SLI_OPEN of " << lu << " ended " << std::hex << open.prim() << "/" << open.sec();
    return open.prim() == LUA_OK ? open.c().lua_sid : 0;
}

void Fixture::SetUp() {
    if (!g_started) {
        // Set before the startup is tried, so a failed startup is not repeated by later tests.
        g_started = true;
        sliProcessAttach();
        KORVAN_STARTUP_DATA d;
        ASSERT_EQ(KorvanStartup(1, &d), KORVAN_OK);
    }
    dravik_reset();
    resetSignals();
    setHook(nullptr, nullptr);
}

void Fixture::TearDown() {
    // The hook goes first, as its argument may be a local of the test body that has just ended.
    // Rules, lost link and held verbs are then undone before KorvanCleanup, so that the sessions
    // can end.
    setHook(nullptr, nullptr);
    dravik_clear_completions();
    dravik_link_lost(0);
    dravik_release_all(0);
    KorvanCleanup();
    EXPECT_TRUE(waitNothingLeft()) << "sessions left behind";
    EXPECT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    EXPECT_EQ(badSignals(), 0) << "a verb signalled twice or with LUA_IN_PROGRESS";
    // The violations have to be read before the reset below.
    if (!violationsExpected) {
        EXPECT_EQ(dravik::violations(violationsAllowed), "");
    }
    dravik_reset();
}

void Fixture::host(const char* text) {
    int line = 0;
    ASSERT_EQ(dravik_host_load_text(text, &line), DRAVIK_OK) << "host text line " << line;
}

}  // namespace rel
