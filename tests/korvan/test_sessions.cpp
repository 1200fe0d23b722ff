// Session scenarios through the entry points, with dravik playing the host:
// opening with each init type and each way of signalling, the ways an
// SLI_OPEN fails, the abnormal close, the end of the last session and the
// start of a new first one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <dravik/host.h>
#include <dravik/host.hpp>
#include <korvan/korvan.h>

#include "lock/library_lock.h"
#include "posting/completion.h"
#include "entry/library_load.h"
#include "rui/dead_sessions.h"
#include "rui/event_pipe.h"
#include "rui/state_machines.h"
#include "scb/scb.h"
#include "session/record_pool.h"
#include "session/scb_lock.h"
#include "session/sessions.h"
#include "session_support.h"

extern "C" {
void kvexit_configure(int bind, int stsn, int hold);
int kvexit_bind_calls();
int kvexit_stsn_calls();
int kvexit_wait_entered(unsigned ms);
void kvexit_release();
void kvexit_on_bind(void (*fn)(const LUA_VERB_RECORD*));
}

using namespace kt;


namespace {

constexpr unsigned kWait = 10000;

// ---- verbs and their signals --------------------------------------------------

class Verb;
os::CritSec* registryLock = nullptr;
std::vector<Verb*> registry;

void LUA_ENTRY onRoutine(LUA_VERB_RECORD* vcb);

class Verb {
public:
    Record rec;
    explicit Verb(Kind k = VIA_SLI_CALL) : kind(k) {
        os::critEnter(registryLock);
        registry.push_back(this);
        os::critLeave(registryLock);
    }
    ~Verb() {
        os::critEnter(registryLock);
        for (auto it = registry.begin(); it != registry.end(); ++it)
            if (*it == this) {
                registry.erase(it);
                break;
            }
        os::critLeave(registryLock);
    }
    LUA_COMMON& c() { return rec.c(); }
    LUA_VERB_RECORD* r() { return rec.r(); }

    // Issues the verb through the entry point of its kind.
    void issue(Window* w = nullptr) {
        if (kind == VIA_SLI) {
            c().lua_post_handle = ev.handle();
            SLI(r());
        } else if (kind == VIA_SLI_CALL) {
            c().lua_post_handle = reinterpret_cast<std::uintptr_t>(&onRoutine);
            SLI_CALL(r());
        } else {
            window = w;
            c().lua_post_handle = 0;
            korvanResult = Korvan(w->handle(), r());
        }
    }
    // Read under the library lock: once a verb has gone in progress the
    // state-machine thread may store its final codes at any moment.
    bool inProgress() {
        SliEnterCritSec();
        const bool p = c().lua_prim_rc == LUA_IN_PROGRESS && (c().lua_flag2 & LUA_FLAG2_IN_PROGRESS);
        SliExitCritSec();
        return p;
    }
    // Waits for the verb's signal; true once it has come.
    bool waitSignal(unsigned ms = kWait) {
        if (signals > 0) return true;
        if (kind == VIA_SLI) {
            signals += ev.wait(ms);
        } else if (kind == VIA_SLI_CALL) {
            if (waitUntil([this] { return routineCalls.load() > 0; }, ms)) signals = routineCalls.load();
        } else {
            Window::Msg m;
            if (window->take(uiPostMessage, &m, ms, reinterpret_cast<std::intptr_t>(r()), false)) {
                ++signals;
                wparam = m.wparam;
            }
        }
        return signals > 0;
    }
    // Signals that came without waiting (for checks that none came).
    int signalsNow() {
        if (kind == VIA_SLI) signals += ev.wait(0);
        if (kind == VIA_SLI_CALL) signals = routineCalls.load();
        if (kind == VIA_KORVAN && window != nullptr)
            while (window->take(uiPostMessage, nullptr, 0, reinterpret_cast<std::intptr_t>(r()), false)) ++signals;
        return signals;
    }
    // Whether dispatch left it in progress (the bit stays once set).
    bool wentInProgress() {
        SliEnterCritSec();
        const bool p = (c().lua_flag2 & LUA_FLAG2_IN_PROGRESS) != 0;
        SliExitCritSec();
        return p;
    }
    // Done: returned at once (another thread may complete a verb before
    // dispatch decides), or signalled later.
    bool finish(unsigned ms = kWait) { return !wentInProgress() || waitSignal(ms); }

    Kind kind;
    AppEvent ev;
    std::atomic<int> routineCalls{0};
    int signals = 0;
    Window* window = nullptr;
    int32_t korvanResult = 0;
    std::uintptr_t wparam = 99;
};

void LUA_ENTRY onRoutine(LUA_VERB_RECORD* vcb) {
    os::critEnter(registryLock);
    Verb* v = nullptr;
    for (Verb* x : registry)
        if (x->r() == vcb) v = x;
    os::critLeave(registryLock);
    if (v == nullptr) return;
    ++v->routineCalls;
}

struct Environment : ::testing::Environment {
    void SetUp() override {
        sliProcessAttach();
        registryLock = os::critCreate();
        KORVAN_STARTUP_DATA d;
        ASSERT_EQ(KorvanStartup(1, &d), KORVAN_OK);
    }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new Environment);

// ---- records -----------------------------------------------------------------

unsigned char kInitSelf[] = {0x01, 0x06, 0x81, 0x00, 0x01, 0x02};
unsigned char kLogon[] = "LOGON APPLID(TSO)";

void makeOpen(Verb& v, const char* lu, int initType, std::uint16_t wait = 0) {
    LUA_COMMON& c = v.c();
    c.lua_verb = LUA_VERB;
    c.lua_verb_length = LUA_OPEN_EXTENSION_OFFSET;
    c.lua_opcode = SLI_OPEN;
    setName(c, lu);
    v.r()->specific.open.lua_init_type = static_cast<unsigned char>(initType);
    v.r()->specific.open.lua_wait = wait;
    if (initType == LUA_INIT_TYPE_SEC_IS) {
        c.lua_data_ptr = kInitSelf;
        c.lua_data_length = sizeof kInitSelf;
    } else if (initType == LUA_INIT_TYPE_SEC_LOG) {
        c.lua_data_ptr = kLogon;
        c.lua_data_length = static_cast<std::uint16_t>(std::strlen(reinterpret_cast<char*>(kLogon)));
    }
}

struct ExitEntry {
    int type;
    const char* dll;
    const char* routine;
};

// Puts an exit list right behind lua_wait.
void addExits(Verb& v, const std::vector<ExitEntry>& entries, bool terminate = true) {
    unsigned char* p = v.rec.bytes + LUA_OPEN_EXTENSION_OFFSET;
    for (const auto& e : entries) {
        p[0] = static_cast<unsigned char>(e.type);
        std::strncpy(reinterpret_cast<char*>(p + 1), e.dll, 9);
        std::strncpy(reinterpret_cast<char*>(p + 10), e.routine, 33);
        p += LUA_EXT_ENTRY_LENGTH;
    }
    if (terminate) *p++ = 0;
    v.c().lua_extension_list_offset = LUA_OPEN_EXTENSION_OFFSET;
    v.c().lua_verb_length = static_cast<std::uint16_t>(p - v.rec.bytes);
}

void makeClose(Verb& v, const char* lu, bool abend, std::uint32_t sid = 0) {
    LUA_COMMON& c = v.c();
    c.lua_verb = LUA_VERB;
    c.lua_verb_length = LUA_CLOSE_LENGTH;
    c.lua_opcode = SLI_CLOSE;
    setName(c, lu);
    c.lua_sid = sid;
    if (abend) c.lua_flag1 = LUA_FLAG1_CLOSE_ABEND;
}

void makeBid(Verb& v, const char* lu) {
    LUA_COMMON& c = v.c();
    c.lua_verb = LUA_VERB;
    c.lua_verb_length = LUA_BID_LENGTH;
    c.lua_opcode = SLI_BID;
    setName(c, lu);
}

// An SLI_PURGE naming a record that no receive holds.
void makePurge(Verb& v, const char* lu, LUA_VERB_RECORD* target) {
    LUA_COMMON& c = v.c();
    c.lua_verb = LUA_VERB;
    c.lua_verb_length = LUA_PURGE_LENGTH;
    c.lua_opcode = SLI_PURGE;
    setName(c, lu);
    c.lua_data_ptr = reinterpret_cast<unsigned char*>(target);
}

std::uint32_t senseBytes(std::uint32_t sense) {
    const unsigned char b[4] = {static_cast<unsigned char>(sense >> 24), static_cast<unsigned char>(sense >> 16),
                                static_cast<unsigned char>(sense >> 8), static_cast<unsigned char>(sense)};
    std::uint32_t v;
    std::memcpy(&v, b, 4);
    return v;
}

// ---- looking inside --------------------------------------------------------------

bool noSessionsLeft() {
    SliEnterCritSec();
    const bool none = sessionCount == 0 && openSessions == nullptr && writesWaiting == nullptr;
    SliExitCritSec();
    return none;
}

// Runs fn with the session of a handle held, as a pass would.
bool withSession(std::uint32_t handle, const std::function<void(SCB*)>& fn) {
    SliEnterCritSec();
    SCB* scb = scbFromHandle(handle);
    SliExitCritSec();
    if (scb == nullptr) return false;
    scb = locateOpenSCB(scb);
    if (scb == nullptr) return false;
    fn(scb);
    LUA_VERB_RECORD* calls[kMaxDeferredCalls];
    const int n = takeDeferredCalls(scb, calls);
    releaseSCB(scb);
    callDeferred(calls, n);
    return true;
}

int stateOf(std::uint32_t handle) {
    int state = -1;
    withSession(handle, [&](SCB* scb) { state = scb->state; });
    return state;
}

DRAVIK_MATCH match(const char* lu, int flow, int response, int code, int negative = DRAVIK_ANY) {
    DRAVIK_MATCH m = DRAVIK_MATCH_ALL;
    m.luname = lu;
    m.flow = flow;
    m.response = response;
    m.code = code;
    m.negative = negative;
    return m;
}

std::vector<unsigned char> writeData(const DRAVIK_WRITE& w) {
    std::vector<unsigned char> d(w.length);
    if (w.length) dravik_write_data(w.index, d.data(), w.length);
    return d;
}

const unsigned char kScRh[3] = {LUA_RH0_SC | LUA_RH0_FI | LUA_RH0_BCI | LUA_RH0_ECI, LUA_RH1_DR1I, 0};
const unsigned char kFmdRh[3] = {LUA_RH0_FI | LUA_RH0_BCI | LUA_RH0_ECI, LUA_RH1_DR1I, 0};

std::vector<unsigned char> bindRu(unsigned char fm = 3, unsigned char ts = 3) {
    std::vector<unsigned char> b(26, 0);
    b[0] = 0x31;
    b[1] = 0x01;
    b[2] = fm;
    b[3] = ts;
    b[10] = 0x85;
    b[11] = 0x87;
    return b;
}

// ---- fixture -----------------------------------------------------------------------

class Sessions : public ::testing::Test {
protected:
    void SetUp() override {
        dravik_reset();
        dravik_host_standard(1);
        kvexit_configure(0, 0, 0);
    }
    void TearDown() override {
        dravik_clear_completions();
        dravik_release_all(0);
        KorvanCleanup();
        EXPECT_TRUE(waitUntil(noSessionsLeft)) << "sessions left behind";
        dravik_wait_idle(kWait);
        if (!violationsExpected) {
            EXPECT_EQ(dravik_violation_count(), 0u) << dravik::violations();
        }
        dravik_reset();
    }
    // Set by a test that makes the library break a strict-host rule on purpose.
    bool violationsExpected = false;
    void host(const char* text) {
        int line = 0;
        ASSERT_EQ(dravik_host_load_text(text, &line), DRAVIK_OK) << "line " << line;
    }
    // Opens lu with the standard host and returns the session handle.
    std::uint32_t openSession(const char* lu, int initType = LUA_INIT_TYPE_PRIM, Kind k = VIA_SLI_CALL) {
        Verb open(k);
        makeOpen(open, lu, initType);
        open.issue(&window);
        EXPECT_TRUE(open.finish());
        EXPECT_EQ(open.c().lua_prim_rc, LUA_OK);
        EXPECT_EQ(open.c().lua_sec_rc, 0u);
        return open.c().lua_sid;
    }
    void abendClose(const char* lu) {
        Verb close;
        makeClose(close, lu, true);
        close.issue();
        ASSERT_TRUE(close.finish());
        EXPECT_EQ(close.c().lua_prim_rc, LUA_OK);
    }
    // Plays the host for an SLI_OPEN of type 3: waits for the session and
    // for its read on LU_EXP, where the BIND goes.
    std::uint32_t hostSession(const char* lu) {
        const std::uint32_t sid = dravik_wait_session(lu, kWait);
        EXPECT_NE(sid, 0u);
        DRAVIK_VERB v;
        EXPECT_EQ(dravik_wait_outstanding(sid, RUI_READ, DRAVIK_STATE_WAITING, kWait, &v), DRAVIK_OK);
        return sid;
    }
    void sendBind(std::uint32_t sid, const std::vector<unsigned char>& ru) {
        ASSERT_GE(dravik_send(sid, LU_EXP, nullptr, kScRh, ru.data(), static_cast<std::uint32_t>(ru.size())), 0);
    }
    Window window;
};

// ---- opening ---------------------------------------------------------------------------

class OpenByInitType : public Sessions, public ::testing::WithParamInterface<int> {};

TEST_P(OpenByInitType, ReachesInSessionAndEndsWithAbnormalClose) {
    const int type = GetParam();
    const char* lu = "LUINIT";
    if (type == LUA_INIT_TYPE_PRIM_SSCP) host("BIND_AFTER_INIT NO\n");
    Verb open;
    makeOpen(open, lu, type);
    open.issue();
    // SSCP access waits for the BIND; the other types may have started
    // completely on the service's threads before SLI_CALL returned, and are
    // then returned at once, not signalled.
    if (type == LUA_INIT_TYPE_PRIM_SSCP) {
        ASSERT_TRUE(open.inProgress());
    }

    if (type == LUA_INIT_TYPE_PRIM_SSCP) {
        // SSCP access: the application is told LUA_INIT_COMPLETE first.
        Verb bid;
        makeBid(bid, lu);
        bid.issue();
        ASSERT_TRUE(bid.finish());
        EXPECT_EQ(bid.c().lua_prim_rc, LUA_STATUS);
        EXPECT_EQ(bid.c().lua_sec_rc, LUA_INIT_COMPLETE);
        EXPECT_FALSE(open.waitSignal(0));
        ASSERT_EQ(dravik_host_command(dravik_find_session(lu), "BIND"), DRAVIK_OK);
    }
    ASSERT_TRUE(open.finish());
    EXPECT_EQ(open.c().lua_prim_rc, LUA_OK);
    EXPECT_EQ(open.c().lua_sec_rc, 0u);
    EXPECT_EQ(open.routineCalls.load(), open.wentInProgress() ? 1 : 0);
    const std::uint32_t sid = open.c().lua_sid;
    EXPECT_NE(sid, 0u);
    EXPECT_EQ(stateOf(sid), IN_SESSION);

    // What went to the host: the initiation request for types 1 and 2 only,
    // and positive responses to BIND and SDT.
    DRAVIK_WRITE w;
    const bool initiates = type == LUA_INIT_TYPE_SEC_IS || type == LUA_INIT_TYPE_SEC_LOG;
    auto ssReq = match(lu, SSCP_NORM, 0, DRAVIK_ANY);
    EXPECT_EQ(dravik_wait_write(&ssReq, 0, initiates ? kWait : 0, &w) >= 0, initiates);
    if (initiates) {
        EXPECT_EQ((w.rh[0] & LUA_RH0_FI) != 0, type == LUA_INIT_TYPE_SEC_IS);
    }
    auto bindRsp = match(lu, DRAVIK_ANY, 1, LUA_MESSAGE_TYPE_BIND, 0);
    EXPECT_GE(dravik_wait_write(&bindRsp, 0, kWait, nullptr), 0);
    auto sdtRsp = match(lu, DRAVIK_ANY, 1, LUA_MESSAGE_TYPE_SDT, 0);
    EXPECT_GE(dravik_wait_write(&sdtRsp, 0, kWait, nullptr), 0);

    Verb close;
    makeClose(close, lu, true);
    close.issue();
    ASSERT_TRUE(close.finish());
    EXPECT_EQ(close.c().lua_prim_rc, LUA_OK);
    EXPECT_EQ(dravik_find_session(lu), 0u);
    EXPECT_TRUE(waitUntil(noSessionsLeft));
}

INSTANTIATE_TEST_SUITE_P(Types, OpenByInitType,
                         ::testing::Values(LUA_INIT_TYPE_SEC_IS, LUA_INIT_TYPE_SEC_LOG, LUA_INIT_TYPE_PRIM,
                                           LUA_INIT_TYPE_PRIM_SSCP),
                         [](const auto& info) { return "Type" + std::to_string(info.param); });

// Each entry point: a verb completed inside the call returns its codes and
// is not signalled; one left in progress is signalled once, later.
class Signalling : public Sessions, public ::testing::WithParamInterface<Kind> {};

TEST_P(Signalling, SynchronousReturnIsNeverSignalledLaterOneIsSignalledOnce) {
    const Kind k = GetParam();
    const char* lu = "LUSIG";
    Verb open(k);
    makeOpen(open, lu, LUA_INIT_TYPE_PRIM);
    open.issue(&window);
    EXPECT_EQ(open.korvanResult, KORVAN_OK);
    ASSERT_TRUE(open.inProgress());
    ASSERT_TRUE(open.finish());
    EXPECT_EQ(open.c().lua_prim_rc, LUA_OK);
    if (k == VIA_KORVAN) {
        EXPECT_EQ(open.c().lua_post_handle, 0u);
        EXPECT_EQ(open.wparam, 0u);
    }

    Verb purge(k);
    Record nothing;
    makePurge(purge, lu, nothing.r());
    purge.issue(&window);
    EXPECT_EQ(purge.c().lua_prim_rc, LUA_STATE_CHECK);
    EXPECT_EQ(purge.c().lua_sec_rc, LUA_NO_RECEIVE_TO_PURGE);
    EXPECT_FALSE(purge.c().lua_flag2 & LUA_FLAG2_IN_PROGRESS);

    Verb close(k);
    makeClose(close, lu, true);
    close.issue(&window);
    ASSERT_TRUE(close.finish());
    EXPECT_EQ(close.c().lua_prim_rc, LUA_OK);
    ASSERT_TRUE(waitUntil(noSessionsLeft));
    dravik_wait_idle(kWait);
    EXPECT_EQ(purge.signalsNow(), 0);
    EXPECT_EQ(open.signalsNow(), 1);
    // The close may have ended before dispatch decided (its RUI_TERM is
    // quick); then it was returned, not signalled.
    EXPECT_EQ(close.signalsNow(), close.wentInProgress() ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Signalling, ::testing::Values(VIA_SLI, VIA_SLI_CALL, VIA_KORVAN),
                         [](const auto& info) { return std::string(kindName(info.param)) == "SLI_CALL"
                                                           ? std::string("SLI_CALL")
                                                           : std::string(kindName(info.param)); });

TEST_F(Sessions, SecondOpenOfTheSameLuInAnyCaseIsRefused) {
    openSession("LUDUP");
    for (const char* name : {"LUDUP", "ludup", "LuDuP"}) {
        Verb again;
        makeOpen(again, name, LUA_INIT_TYPE_PRIM);
        again.issue();
        EXPECT_EQ(again.c().lua_prim_rc, LUA_UNSUCCESSFUL) << name;
        EXPECT_EQ(again.c().lua_sec_rc, LUA_SESSION_ALREADY_OPEN) << name;
    }
    SliEnterCritSec();
    EXPECT_EQ(sessionCount, 1);
    SliExitCritSec();
}

// Sessions are found by name among many as they open and end, in any
// letter case: names that sort next to each other, closes out of order.
TEST_F(Sessions, ManySessionsAreFoundByNameAsTheyComeAndGo) {
    host("bind_after_init yes\n");
    constexpr int kCount = 40;
    auto name = [](int i, bool lower) {
        char n[9];
        std::snprintf(n, sizeof n, lower ? "lunm%02u%c" : "LUNM%02u%c", static_cast<unsigned>(i % 100),
                      (lower ? 'a' : 'A') + i % 3);
        return std::string(n);
    };
    std::vector<std::uint32_t> sid(kCount);
    for (int i = 0; i < kCount; ++i) sid[i] = openSession(name(i, i % 2 == 1).c_str());
    // Closed by name, in the other letter case, every third from the top down.
    for (int i = kCount - 1; i >= 0; --i)
        if (i % 3 == 0) abendClose(name(i, i % 2 == 0).c_str());
    ASSERT_TRUE(waitUntil([&] {
        SliEnterCritSec();
        const bool done = sessionCount == kCount - (kCount + 2) / 3;
        SliExitCritSec();
        return done;
    }));
    for (int i = 0; i < kCount; ++i) {
        if (i % 3 == 0) {
            EXPECT_EQ(stateOf(sid[i]), -1) << name(i, false);
            sid[i] = openSession(name(i, true).c_str());
        } else {
            EXPECT_EQ(stateOf(sid[i]), IN_SESSION) << name(i, false);
            Verb again;
            makeOpen(again, name(i, i % 2 == 0).c_str(), LUA_INIT_TYPE_PRIM);
            again.issue();
            EXPECT_EQ(again.c().lua_sec_rc, LUA_SESSION_ALREADY_OPEN) << name(i, false);
        }
    }
    for (int i = 0; i < kCount; ++i) {
        abendClose(name(i, false).c_str());
        EXPECT_EQ(stateOf(sid[i]), -1) << name(i, false);
        for (int j = i + 1; j < kCount && j < i + 3; ++j) EXPECT_EQ(stateOf(sid[j]), IN_SESSION) << name(j, false);
    }
}

TEST_F(Sessions, VerbWithoutSessionOrWithStaleIdentifier) {
    Verb none;
    makeClose(none, "NOSUCH", false);
    none.issue();
    EXPECT_EQ(none.c().lua_prim_rc, LUA_STATE_CHECK);
    EXPECT_EQ(none.c().lua_sec_rc, LUA_NO_SLI_SESSION);

    const std::uint32_t old = openSession("LUSTALE");
    abendClose("LUSTALE");
    ASSERT_TRUE(waitUntil(noSessionsLeft));
    // The same LU opened again has a new identifier; the old one names nothing.
    const std::uint32_t fresh = openSession("LUSTALE");
    EXPECT_NE(fresh, old);
    Verb stale;
    makeClose(stale, "LUSTALE", true, old);
    stale.issue();
    EXPECT_EQ(stale.c().lua_prim_rc, LUA_PARAMETER_CHECK);
    EXPECT_EQ(stale.c().lua_sec_rc, LUA_BAD_SESSION_ID);
    EXPECT_EQ(stateOf(fresh), IN_SESSION);
    // With no session at all the same is true.
    abendClose("LUSTALE");
    ASSERT_TRUE(waitUntil(noSessionsLeft));
    Verb stale2;
    makeClose(stale2, "OTHER", false, fresh);
    stale2.issue();
    EXPECT_EQ(stale2.c().lua_prim_rc, LUA_PARAMETER_CHECK);
    EXPECT_EQ(stale2.c().lua_sec_rc, LUA_BAD_SESSION_ID);
}

TEST_F(Sessions, LastSessionEndsAndANewFirstSessionStartsAgain) {
    for (int round = 0; round < 3; ++round) {
        openSession("LUAGAIN");
        SliEnterCritSec();
        EXPECT_EQ(sessionCount, 1);
        EXPECT_NE(openSessions, nullptr);
        SliExitCritSec();
        abendClose("LUAGAIN");
        ASSERT_TRUE(waitUntil(noSessionsLeft)) << "round " << round;
    }
    // Two sessions: the first to end leaves the pipe and thread to the other.
    openSession("LUONE");
    const std::uint32_t two = openSession("LUTWO");
    abendClose("LUONE");
    EXPECT_EQ(stateOf(two), IN_SESSION);
    abendClose("LUTWO");
}

// ---- failures of the start-up ----------------------------------------------------------

struct InitFailure {
    std::uint8_t mode;
    const char* name;
};

class FailingRuiInit : public Sessions, public ::testing::WithParamInterface<InitFailure> {};

TEST_P(FailingRuiInit, OpenGetsTheRuiInitCodesAndNothingRemains) {
    DRAVIK_RULE rule{};
    rule.opcode = RUI_INIT;
    rule.mode = GetParam().mode;
    rule.prim = LUA_SESSION_FAILURE;
    rule.sec = 0x12000000;
    dravik_set_completion(&rule);
    Verb open;
    makeOpen(open, "LUFAIL", LUA_INIT_TYPE_PRIM);
    open.issue();
    ASSERT_TRUE(open.finish());
    EXPECT_EQ(open.c().lua_prim_rc, LUA_SESSION_FAILURE);
    EXPECT_EQ(open.c().lua_sec_rc, 0x12000000u);
    EXPECT_TRUE(waitUntil(noSessionsLeft));
}

INSTANTIATE_TEST_SUITE_P(Modes, FailingRuiInit,
                         ::testing::Values(InitFailure{DRAVIK_FAIL, "Later"}, InitFailure{DRAVIK_FAIL_INSIDE, "Inside"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadBind {
    const char* hostText;
    std::uint32_t sense;
};

class BadBindProfile : public Sessions, public ::testing::WithParamInterface<BadBind> {};

TEST_P(BadBindProfile, NegativeResponseAndOpenFailsOnlyAfterRuiTerm) {
    host(GetParam().hostText);
    Verb open;
    makeOpen(open, "LUBIND", LUA_INIT_TYPE_PRIM);
    open.issue();
    DRAVIK_WRITE w;
    auto neg = match("LUBIND", DRAVIK_ANY, 1, LUA_MESSAGE_TYPE_BIND, 1);
    ASSERT_GE(dravik_wait_write(&neg, 0, kWait, &w), 0);
    EXPECT_EQ(w.sense, GetParam().sense);
    ASSERT_TRUE(open.finish());
    EXPECT_EQ(dravik_find_session("LUBIND"), 0u);  // RUI_TERM was done first
    EXPECT_EQ(open.c().lua_prim_rc, LUA_SESSION_FAILURE);
    EXPECT_EQ(open.c().lua_sec_rc, senseBytes(GetParam().sense));
    EXPECT_EQ(open.routineCalls.load(), open.wentInProgress() ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Profiles, BadBindProfile,
                         ::testing::Values(BadBind{"BIND FM 2\n", 0x08350002}, BadBind{"BIND TS 7\n", 0x08350003},
                                           BadBind{"BIND SEND 0x05\n", 0x0835000A}));

TEST_F(Sessions, BindTooShortForItsChecksIsRejected) {
    dravik_host_standard(0);
    Verb open;
    makeOpen(open, "LUSHORT", LUA_INIT_TYPE_PRIM);
    open.issue();
    const std::uint32_t sid = hostSession("LUSHORT");
    const std::vector<unsigned char> shortBind = {0x31, 0x01, 0x03, 0x03, 0xB1};
    sendBind(sid, shortBind);
    DRAVIK_WRITE w;
    auto neg = match("LUSHORT", LU_EXP, 1, DRAVIK_ANY, 1);
    ASSERT_GE(dravik_wait_write(&neg, 0, kWait, &w), 0);
    EXPECT_EQ(w.sense, 0x10020000u);
    ASSERT_TRUE(open.finish());
    EXPECT_EQ(open.c().lua_prim_rc, LUA_SESSION_FAILURE);
}

TEST_F(Sessions, CrvAndUnbindInSdtPendingFailTheOpen) {
    struct Case {
        std::vector<unsigned char> ru;
        std::uint16_t prim;
        std::uint32_t sec;
        bool negativeResponse;
    };
    const Case cases[] = {{{0xD0, 0x00}, LUA_UNSUCCESSFUL, LUA_CRV_REJECTED, true},
                          {{0x32, 0x01}, LUA_SESSION_FAILURE, LUA_UNBIND_RECEIVED, false}};
    dravik_host_standard(0);
    for (const Case& c : cases) {
        const std::uint32_t before = dravik_write_count();
        Verb open;
        makeOpen(open, "LUSDT", LUA_INIT_TYPE_PRIM);
        open.issue();
        const std::uint32_t sid = hostSession("LUSDT");
        sendBind(sid, bindRu());
        auto bindRsp = match("LUSDT", LU_EXP, 1, LUA_MESSAGE_TYPE_BIND, 0);
        ASSERT_GE(dravik_wait_write(&bindRsp, before, kWait, nullptr), 0);
        ASSERT_GE(dravik_send(sid, LU_EXP, nullptr, kScRh, c.ru.data(), static_cast<std::uint32_t>(c.ru.size())), 0);
        ASSERT_TRUE(open.finish());
        EXPECT_EQ(open.c().lua_prim_rc, c.prim);
        EXPECT_EQ(open.c().lua_sec_rc, c.sec);
        ASSERT_EQ(dravik_wait_session_end(sid, kWait), DRAVIK_OK);
        DRAVIK_WRITE w;
        auto neg = match("LUSDT", LU_EXP, 1, DRAVIK_ANY, 1);
        const bool negSent = dravik_wait_write(&neg, before, 0, &w) >= 0;
        EXPECT_EQ(negSent, c.negativeResponse);
        if (negSent) {
            EXPECT_EQ(w.sense, 0x08010000u);
        }
        ASSERT_TRUE(waitUntil(noSessionsLeft));
    }
}

TEST_F(Sessions, LogonRetriedAfterWaitAndFailedWithoutOne) {
    host("REJECT LOGON 08050000 1\n");
    Verb retry;
    makeOpen(retry, "LURETRY", LUA_INIT_TYPE_SEC_LOG, 1);
    const std::uint64_t start = os::monotonicMs();
    retry.issue();
    ASSERT_TRUE(retry.finish(3 * kWait));
    EXPECT_EQ(retry.c().lua_prim_rc, LUA_OK);
    EXPECT_GE(os::monotonicMs() - start, 900u);
    DRAVIK_WRITE first, second;
    auto logon = match("LURETRY", SSCP_NORM, 0, DRAVIK_ANY);
    const int i = dravik_wait_write(&logon, 0, 0, &first);
    ASSERT_GE(i, 0);
    ASSERT_GE(dravik_wait_write(&logon, static_cast<std::uint32_t>(i) + 1, 0, &second), 0);
    EXPECT_EQ(writeData(first), writeData(second));
    abendClose("LURETRY");
    ASSERT_TRUE(waitUntil(noSessionsLeft));

    Verb noRetry;
    makeOpen(noRetry, "LURETRY", LUA_INIT_TYPE_SEC_LOG, 0);
    noRetry.issue();
    ASSERT_TRUE(noRetry.finish());
    EXPECT_EQ(noRetry.c().lua_prim_rc, LUA_SESSION_FAILURE);
    EXPECT_EQ(noRetry.c().lua_sec_rc, senseBytes(0x08050000));
}

// ---- exit routines ------------------------------------------------------------------------

TEST_F(Sessions, BindRoutineThatRejectsFailsTheOpen) {
    kvexit_configure(1, 0, 0);
    Verb open;
    makeOpen(open, "LUEXIT", LUA_INIT_TYPE_PRIM);
    addExits(open, {{LUA_EXT_BIND, "kvexit", "bindExit"}});
    open.issue();
    DRAVIK_WRITE w;
    auto neg = match("LUEXIT", DRAVIK_ANY, 1, LUA_MESSAGE_TYPE_BIND, 1);
    ASSERT_GE(dravik_wait_write(&neg, 0, kWait, &w), 0);
    EXPECT_EQ(w.sense, 0x08350002u);
    ASSERT_TRUE(open.finish());
    EXPECT_EQ(open.c().lua_prim_rc, LUA_SESSION_FAILURE);
    EXPECT_EQ(open.c().lua_sec_rc, LUA_BIND_ROUTINE_FAILED);
    EXPECT_EQ(kvexit_bind_calls(), 1);
}

// A BIND routine runs while the library holds its session: a verb it issues
// on that same session is refused at once (the session cannot take it now)
// instead of waiting for that hold for ever, and a KorvanCleanup it calls
// does not wait for its own session. The open goes on as before.
namespace exitverb {
int action = 0;  // 0 SLI_BID, 1 SLI_CLOSE, 2 KorvanCleanup
std::atomic<int> prim{-1};
std::atomic<std::uint32_t> sec{0};
std::atomic<bool> wentOn{false};
void fromBind(const LUA_VERB_RECORD* exitRec) {
    if (action == 2) {
        KorvanCleanup();
    } else {
        Verb v;
        if (action == 0) makeBid(v, "LUEXV");
        else makeClose(v, "LUEXV", true);
        v.c().lua_sid = exitRec->common.lua_sid;
        v.issue();
        prim = v.c().lua_prim_rc;
        sec = v.c().lua_sec_rc;
    }
    wentOn = true;
}
}  // namespace exitverb

TEST_F(Sessions, VerbOfABindRoutineOnItsOwnSessionIsRefusedNotWaitedFor) {
    for (int action : {0, 1, 2}) {
        SCOPED_TRACE(action);
        exitverb::action = action;
        exitverb::prim = -1;
        exitverb::wentOn = false;
        kvexit_on_bind(exitverb::fromBind);
        Verb open;
        makeOpen(open, "LUEXV", LUA_INIT_TYPE_PRIM);
        addExits(open, {{LUA_EXT_BIND, "kvexit", "bindExit"}});
        open.issue();
        ASSERT_TRUE(open.finish());
        kvexit_on_bind(nullptr);
        EXPECT_TRUE(exitverb::wentOn.load());
        EXPECT_EQ(open.c().lua_prim_rc, LUA_OK);
        if (action != 2) {
            EXPECT_EQ(exitverb::prim.load(), LUA_STATE_CHECK);
            EXPECT_EQ(exitverb::sec.load(), LUA_NO_SLI_SESSION);
        }
        abendClose("LUEXV");
    }
}

TEST_F(Sessions, BindRoutineEditsANegotiableBind) {
    host("BIND NEGOTIABLE ON\n");
    kvexit_configure(2, 0, 0);
    Verb open;
    makeOpen(open, "LUNEGO", LUA_INIT_TYPE_PRIM);
    // A type-2 entry between them is skipped; both routines are loaded.
    addExits(open, {{LUA_EXT_BIND, "kvexit", "bindExit"}, {LUA_EXT_IGNORED, "", ""}, {LUA_EXT_STSN, "kvexit", "stsnExit"}});
    open.issue();
    ASSERT_TRUE(open.finish());
    EXPECT_EQ(open.c().lua_prim_rc, LUA_OK);
    DRAVIK_WRITE w;
    auto rsp = match("LUNEGO", DRAVIK_ANY, 1, LUA_MESSAGE_TYPE_BIND, 0);
    ASSERT_GE(dravik_wait_write(&rsp, 0, kWait, &w), 0);
    const auto data = writeData(w);
    ASSERT_GT(data.size(), 11u);
    EXPECT_EQ(data[0], 0x31);
    EXPECT_EQ(data[1], 0x00);  // negotiable
    EXPECT_EQ(data[5], 0xAB);  // the routine's edit
    // A response of its own chain, SC with FI as the BIND.
    EXPECT_EQ(w.rh[0], LUA_RH0_RRI | LUA_RH0_SC | LUA_RH0_FI | LUA_RH0_BCI | LUA_RH0_ECI);
    EXPECT_EQ(kvexit_bind_calls(), 1);
}

TEST_F(Sessions, StsnAnsweredWithAndWithoutRoutine) {
    host("STSN ON\n");
    for (bool routine : {false, true}) {
        kvexit_configure(0, routine ? 2 : 0, 0);
        const std::uint32_t before = dravik_write_count();
        Verb open(VIA_KORVAN);
        makeOpen(open, "LUSTSN", LUA_INIT_TYPE_PRIM);
        if (routine) addExits(open, {{LUA_EXT_STSN, "kvexit", "stsnExit"}});
        open.issue(&window);
        ASSERT_TRUE(open.finish()) << routine;
        EXPECT_EQ(open.c().lua_prim_rc, LUA_OK);
        DRAVIK_WRITE w;
        auto rsp = match("LUSTSN", DRAVIK_ANY, 1, LUA_MESSAGE_TYPE_STSN, 0);
        ASSERT_GE(dravik_wait_write(&rsp, before, kWait, &w), 0);
        const auto data = writeData(w);
        ASSERT_GE(data.size(), 2u);
        EXPECT_EQ(data[0], LUA_MESSAGE_TYPE_STSN);
        if (routine) {
            EXPECT_EQ(data[1], 0x20);  // as the routine left it
            EXPECT_EQ(kvexit_stsn_calls(), 1);
        } else {
            EXPECT_EQ(data.size(), 6u);
            EXPECT_EQ(data[1], 0x00);
        }
        // A Korvan session hears of the BIND and the STSN.
        EXPECT_TRUE(window.take(uiPostMessageBind, nullptr, kWait));
        EXPECT_TRUE(window.take(uiPostMessageStsn, nullptr, kWait));
        Verb close(VIA_KORVAN);
        makeClose(close, "LUSTSN", true);
        close.issue(&window);
        ASSERT_TRUE(close.finish());
        ASSERT_TRUE(waitUntil(noSessionsLeft));
    }
}

struct BadList {
    const char* name;
    std::vector<ExitEntry> entries;
    bool terminated;
    std::uint16_t prim;
    std::uint32_t sec;
};

class BadExitList : public Sessions, public ::testing::WithParamInterface<BadList> {};

TEST_P(BadExitList, OpenFailsAndNoSessionRemains) {
    const BadList& p = GetParam();
    Verb open;
    makeOpen(open, "LULIST", LUA_INIT_TYPE_PRIM);
    addExits(open, p.entries, p.terminated);
    open.issue();
    EXPECT_FALSE(open.inProgress());
    EXPECT_EQ(open.c().lua_prim_rc, p.prim);
    EXPECT_EQ(open.c().lua_sec_rc, p.sec);
    EXPECT_TRUE(noSessionsLeft());
    EXPECT_EQ(dravik_session_count(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, BadExitList,
    ::testing::Values(
        BadList{"MissingLibrary", {{LUA_EXT_BIND, "nosuchlb", "bindExit"}}, true, LUA_SYSTEM_ERROR, 126},
        BadList{"MissingRoutine", {{LUA_EXT_STSN, "kvexit", "noSuchRoutine"}}, true, LUA_SYSTEM_ERROR, 127},
        BadList{"UnknownType", {{7, "kvexit", "bindExit"}}, true, LUA_PARAMETER_CHECK, LUA_USER_DLL_OPEN_FAILED},
        BadList{"NoEndByte", {{LUA_EXT_IGNORED, "", ""}}, false, LUA_PARAMETER_CHECK, LUA_VERB_LENGTH_INVALID},
        BadList{"NameFillsItsField", {{LUA_EXT_BIND, "kvexitxyz", "bindExit"}}, true, LUA_PARAMETER_CHECK,
                LUA_USER_DLL_OPEN_FAILED}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- failures in running sessions -----------------------------------------------------------

TEST_F(Sessions, FailureWithNoVerbWaitsInErrorPending) {
    const std::uint32_t sid = openSession("LUERR");
    // The link goes: the session's reads fail while no verb is outstanding.
    dravik_link_lost(1);
    ASSERT_TRUE(waitUntil([sid] { return stateOf(sid) == ERROR_PENDING; }));
    dravik_link_lost(0);
    // The next verb, even a close, carries the failure; the session then ends.
    Verb close;
    makeClose(close, "LUERR", false);
    close.issue();
    EXPECT_EQ(close.c().lua_prim_rc, LUA_SESSION_FAILURE);
    EXPECT_EQ(close.c().lua_sec_rc, LUA_NO_SESION);
    EXPECT_TRUE(waitUntil(noSessionsLeft));
}

TEST_F(Sessions, EmptyRecordPoolFailsTheSessionWithAClearCode) {
    // Every write is held, so each response to an SSCP message keeps its
    // record; the thirteenth has none.
    host("BIND_AFTER_INIT NO\nECHO OFF\n");
    Verb open;
    makeOpen(open, "LUPOOL", LUA_INIT_TYPE_PRIM);
    open.issue();
    const std::uint32_t sid = dravik_wait_session("LUPOOL", kWait);
    ASSERT_NE(sid, 0u);
    DRAVIK_RULE hold{};
    hold.opcode = RUI_WRITE;
    hold.mode = DRAVIK_HOLD;
    dravik_set_completion(&hold);
    const unsigned char text[] = {0xC1, 0xC2};
    for (int i = 0; i < kRuiPoolSize + 1; ++i)
        ASSERT_GE(dravik_send(sid, SSCP_NORM, nullptr, kFmdRh, text, sizeof text), 0);
    ASSERT_TRUE(open.finish());
    EXPECT_EQ(open.c().lua_prim_rc, LUA_SESSION_FAILURE);
    EXPECT_EQ(open.c().lua_sec_rc, LUA_SENSE_NO_BUFFER);
}

// Two threads on one session wait for each other; another session does not
// wait for either.
TEST_F(Sessions, OneSessionSerialisesItsVerbsOthersRunFreely) {
    openSession("LUFREE");
    kvexit_configure(0, 0, 1);
    Verb open;
    makeOpen(open, "LUBUSY", LUA_INIT_TYPE_PRIM);
    addExits(open, {{LUA_EXT_BIND, "kvexit", "bindExit"}});
    open.issue();
    // The BIND routine now holds LUBUSY on the state-machine thread.
    ASSERT_TRUE(kvexit_wait_entered(kWait));
    SCB* busy = nullptr;
    SliEnterCritSec();
    for (std::int32_t i = 0; i < openSessions->itemCount; ++i) {
        auto* s = static_cast<SCB*>(ListRead(openSessions, i));
        if (std::memcmp(s->luname, "LUBUSY", 6) == 0) busy = s;
    }
    SliExitCritSec();
    ASSERT_NE(busy, nullptr);

    Record nothing;
    Verb blocked;
    makePurge(blocked, "LUBUSY", nothing.r());
    std::atomic<bool> returned{false};
    os::Thread* t = nullptr;
    struct Arg {
        Verb* v;
        std::atomic<bool>* returned;
    } arg{&blocked, &returned};
    ASSERT_EQ(os::threadCreate(
                  [](void* a) {
                      auto* p = static_cast<Arg*>(a);
                      p->v->issue();
                      p->returned->store(true);
                  },
                  &arg, 0, &t),
              0u);
    // The purge waits in the SCB lock behind the routine's pass.
    ASSERT_TRUE(waitUntil([&] {
        SliEnterCritSec();
        const bool waiting = busy->useCount == 2;
        SliExitCritSec();
        return waiting;
    }));
    Verb freePurge;
    makePurge(freePurge, "LUFREE", nothing.r());
    freePurge.issue();
    EXPECT_EQ(freePurge.c().lua_sec_rc, LUA_NO_RECEIVE_TO_PURGE);
    EXPECT_FALSE(returned.load());

    kvexit_release();
    os::threadJoin(t);
    EXPECT_EQ(blocked.c().lua_prim_rc, LUA_STATE_CHECK);
    EXPECT_EQ(blocked.c().lua_sec_rc, LUA_NO_RECEIVE_TO_PURGE);
    ASSERT_TRUE(open.finish());
    EXPECT_EQ(open.c().lua_prim_rc, LUA_OK);
}

// Threads taking one SCB in turn: never two holders at once, no hold lost,
// and once nobody waits the lock's event is clear (a release with no
// waiter sets nothing, so the next holder takes the SCB without a wait).
TEST_F(Sessions, ThreadsContendingForOneSessionEachHoldItAlone) {
    const std::uint32_t sid = openSession("LURACE");
    SliEnterCritSec();
    SCB* scb = scbFromHandle(sid);
    SliExitCritSec();
    ASSERT_NE(scb, nullptr);
    struct Shared {
        SCB* scb;
        std::atomic<int> inside{0};
        std::atomic<int> twice{0};
        std::atomic<int> lost{0};
        long holds = 0;  // written only by the holder
    } shared;
    shared.scb = scb;
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    os::Thread* t[kThreads] = {};
    for (auto& th : t)
        ASSERT_EQ(os::threadCreate(
                      [](void* a) {
                          auto* s = static_cast<Shared*>(a);
                          for (int i = 0; i < kRounds; ++i) {
                              SCB* held = locateOpenSCB(s->scb);
                              if (held == nullptr) {
                                  s->lost.fetch_add(1);
                                  continue;
                              }
                              if (s->inside.fetch_add(1) != 0) s->twice.fetch_add(1);
                              ++s->holds;
                              if (i % 64 == 0) os::sleepMs(0);
                              s->inside.fetch_sub(1);
                              releaseSCB(held);
                          }
                      },
                      &shared, 0, &th),
                  0u);
    for (auto* th : t) os::threadJoin(th);
    EXPECT_EQ(shared.twice.load(), 0);
    EXPECT_EQ(shared.lost.load(), 0);
    EXPECT_EQ(shared.holds, long(kThreads) * kRounds);
    SliEnterCritSec();
    EXPECT_EQ(scb->useCount, 0);
    EXPECT_EQ(os::eventWait(scb->lockEvent, 0), os::Wait::Timeout);
    SliExitCritSec();
    // The session still works after all of it.
    EXPECT_EQ(stateOf(sid), IN_SESSION);
}

// The session ends while threads wait for its SCB: each waiter comes back,
// with the SCB if it got it before the end or with none after it, and the
// SCB's memory goes only once the last of them has let go of it.
TEST_F(Sessions, SessionEndingWhileThreadsWaitForItsScb) {
    for (int round = 0; round < 4; ++round) {
        const std::uint32_t sid = openSession("LUENDW");
        SliEnterCritSec();
        SCB* scb = scbFromHandle(sid);
        SliExitCritSec();
        ASSERT_NE(scb, nullptr);
        std::uint32_t ruiSid = 0;
        ASSERT_TRUE(withSession(sid, [&](SCB* s) { ruiSid = s->sessid; }));
        DRAVIK_RULE hold{};
        hold.opcode = RUI_TERM;
        hold.mode = DRAVIK_HOLD;
        dravik_set_completion(&hold);
        Verb close;
        makeClose(close, "LUENDW", true);
        close.issue();
        DRAVIK_VERB term;
        ASSERT_EQ(dravik_wait_outstanding(ruiSid, RUI_TERM, DRAVIK_STATE_HELD, kWait, &term), DRAVIK_OK)
            << "round " << round;
        // This thread holds the SCB; the waiters and then the RUI_TERM's
        // pass (the one that ends the session) queue behind it.
        SCB* held = locateOpenSCB(scb);
        ASSERT_EQ(held, scb) << "round " << round;
        // While this thread holds the SCB the count only grows (other
        // passes of the close may queue too).
        auto count = [&] {
            SliEnterCritSec();
            const int n = scb->useCount;
            SliExitCritSec();
            return n;
        };
        const int before = count();
        struct Waiter {
            SCB* scb;
            std::atomic<int> result{-1};  // 1 got it, 0 found the session ended
        } waiters[3];
        os::Thread* t[3] = {};
        for (int i = 0; i < 3; ++i) {
            waiters[i].scb = scb;
            ASSERT_EQ(os::threadCreate(
                          [](void* a) {
                              auto* w = static_cast<Waiter*>(a);
                              SCB* got = locateOpenSCB(w->scb);
                              if (got != nullptr) releaseSCB(got);
                              w->result.store(got != nullptr ? 1 : 0);
                          },
                          &waiters[i], 0, &t[i]),
                      0u);
        }
        ASSERT_TRUE(waitUntil([&] { return count() >= before + 3; })) << "round " << round;
        dravik_clear_completions();
        dravik_release(term.token);
        // Its pass queues on the state-machine thread, perhaps behind
        // another of the session's that is already waiting here.
        os::sleepMs(20);
        releaseSCB(held);
        for (auto* th : t) os::threadJoin(th);
        for (auto& w : waiters) EXPECT_NE(w.result.load(), -1) << "round " << round;
        ASSERT_TRUE(close.finish());
        EXPECT_EQ(close.c().lua_prim_rc, LUA_OK);
        ASSERT_TRUE(waitUntil(noSessionsLeft)) << "round " << round;
    }
}

// The record pool exists only while a record is in use: an open, idle
// session has none; a write the host holds brings it back, and it goes
// again once the write has completed.
TEST_F(Sessions, RecordPoolIsHeldOnlyWhileARecordIsInUse) {
    const std::uint32_t sid = openSession("LUPOOL2");
    auto hasPool = [sid] {
        SliEnterCritSec();
        SCB* scb = scbFromHandle(sid);
        const bool has = scb != nullptr && scb->pool != nullptr;
        SliExitCritSec();
        return has;
    };
    ASSERT_TRUE(waitUntil([&] { return !hasPool(); }));
    DRAVIK_RULE hold{};
    hold.opcode = RUI_WRITE;
    hold.mode = DRAVIK_HOLD;
    dravik_set_completion(&hold);
    static unsigned char data[] = {0xC1, 0xC2, 0xC3};
    for (int round = 0; round < 2; ++round) {
        Verb send;
        LUA_COMMON& c = send.c();
        c.lua_verb = LUA_VERB;
        c.lua_verb_length = LUA_SEND_LENGTH;
        c.lua_opcode = SLI_SEND;
        setName(c, "LUPOOL2");
        c.lua_sid = sid;
        c.lua_message_type = LUA_MESSAGE_TYPE_LU_DATA;
        c.lua_data_ptr = data;
        c.lua_data_length = sizeof data;
        send.issue();
        std::uint32_t ruiSid = 0;
        ASSERT_TRUE(withSession(sid, [&](SCB* scb) { ruiSid = scb->sessid; }));
        DRAVIK_VERB held;
        ASSERT_EQ(dravik_wait_outstanding(ruiSid, RUI_WRITE, DRAVIK_STATE_HELD, kWait, &held), DRAVIK_OK);
        EXPECT_TRUE(hasPool()) << "round " << round;
        ASSERT_EQ(dravik_release(held.token), DRAVIK_OK);
        ASSERT_TRUE(send.finish()) << "round " << round;
        EXPECT_EQ(send.c().lua_prim_rc, LUA_OK) << "round " << round;
        EXPECT_TRUE(waitUntil([&] { return !hasPool(); })) << "round " << round;
    }
    dravik_clear_completions();
    EXPECT_EQ(stateOf(sid), IN_SESSION);
}

// An SLI_SEND on an open session whose every allocation from the n-th on
// may fail (the record pool first among them): the send completes, with
// its data sent or with an error, the session ends or goes on, and the
// next session opens and sends as if nothing had happened.
TEST_F(Sessions, SendFailingAtEveryAllocationCompletesCleanly) {
    static unsigned char data[] = {0xC1, 0xC2, 0xC3};
    auto makeSend = [](Verb& send, std::uint32_t sid) {
        LUA_COMMON& c = send.c();
        c.lua_verb = LUA_VERB;
        c.lua_verb_length = LUA_SEND_LENGTH;
        c.lua_opcode = SLI_SEND;
        setName(c, "LUSNDF");
        c.lua_sid = sid;
        c.lua_message_type = LUA_MESSAGE_TYPE_LU_DATA;
        c.lua_data_ptr = data;
        c.lua_data_length = sizeof data;
    };
    int failed = 0;
    long n = 1;
    for (; n < 40; ++n) {
        const std::uint32_t sid = openSession("LUSNDF");
        // The open's last write has completed and the pool has gone.
        ASSERT_TRUE(waitUntil([sid] {
            SliEnterCritSec();
            SCB* scb = scbFromHandle(sid);
            const bool idle = scb != nullptr && scb->useCount == 0 && scb->pool == nullptr;
            SliExitCritSec();
            return idle;
        })) << "step " << n;
        Verb send;
        makeSend(send, sid);
        os::faultArm(n, os::kErrNoMemory);
        send.issue();
        ASSERT_TRUE(send.finish()) << "step " << n;
        const long steps = os::faultSteps();
        os::faultDisarm();
        if (send.c().lua_prim_rc != LUA_OK) ++failed;
        KorvanCleanup();
        ASSERT_TRUE(waitUntil(noSessionsLeft)) << "step " << n;
        dravik_wait_idle(kWait);
        if (steps < n) break;  // the armed step was never reached
    }
    EXPECT_GT(failed, 0);
    EXPECT_LT(n, 40);
    // A session after all of that gets a pool of its own.
    const std::uint32_t sid = openSession("LUSNDF");
    Verb send;
    makeSend(send, sid);
    send.issue();
    ASSERT_TRUE(send.finish());
    EXPECT_EQ(send.c().lua_prim_rc, LUA_OK);
}

// A first SLI_OPEN that fails at any platform step or allocation leaves
// nothing behind; one that survives completes once.
TEST_F(Sessions, FirstOpenFailingAtEveryStepLeavesNothingBehind) {
    int failedAtOnce = 0;
    long n = 1;
    for (; n < 200; ++n) {
        Verb open;
        makeOpen(open, "LUFAULT", LUA_INIT_TYPE_PRIM);
        os::faultArm(n, os::kErrNoMemory);
        open.issue();
        const bool sync = !open.wentInProgress();
        if (sync) {
            os::faultDisarm();
            ++failedAtOnce;
            EXPECT_NE(open.c().lua_prim_rc, LUA_OK) << "step " << n;
            EXPECT_TRUE(noSessionsLeft()) << "step " << n;
            continue;
        }
        ASSERT_TRUE(open.finish()) << "step " << n;
        const long steps = os::faultSteps();
        os::faultDisarm();
        EXPECT_EQ(open.routineCalls.load(), 1) << "step " << n;
        KorvanCleanup();
        ASSERT_TRUE(waitUntil(noSessionsLeft)) << "step " << n;
        dravik_wait_idle(kWait);
        if (steps < n) break;  // the armed step was never reached
    }
    EXPECT_GT(failedAtOnce, 0);
    EXPECT_LT(n, 200);
}


TEST_F(Sessions, ExitEntryCutByTheRecordLengthIsNotRead) {
    Verb open;
    makeOpen(open, "LUCUT", LUA_INIT_TYPE_PRIM);
    addExits(open, {{LUA_EXT_BIND, "kvexit", "bindExit"}});
    // The record ends inside the entry: its names lie outside what was given.
    open.c().lua_verb_length = static_cast<std::uint16_t>(LUA_OPEN_EXTENSION_OFFSET + 12);
    open.issue();
    EXPECT_EQ(open.c().lua_prim_rc, LUA_PARAMETER_CHECK);
    EXPECT_EQ(open.c().lua_sec_rc, LUA_VERB_LENGTH_INVALID);
    EXPECT_EQ(kvexit_bind_calls(), 0);
    EXPECT_TRUE(noSessionsLeft());
}

struct RuSizes {
    const char* hostText;
    std::uint16_t send;
    std::uint16_t receive;
};

class BindRuSizes : public Sessions, public ::testing::WithParamInterface<RuSizes> {};

TEST_P(BindRuSizes, SetTheSessionsSizesAndLuNormalBuffer) {
    host(GetParam().hostText);
    const std::uint32_t sid = openSession("LUSIZE");
    ASSERT_TRUE(withSession(sid, [](SCB* scb) {
        EXPECT_EQ(scb->maxSendRuSize, GetParam().send);
        EXPECT_EQ(scb->luNormRuSize, GetParam().receive);
        EXPECT_EQ(scb->bufferSize[LU_NORM], GetParam().receive);
        EXPECT_NE(scb->bufferPtr[LU_NORM], nullptr);
    }));
}

// A size byte of 0 takes DEFAULT_RU_SIZE, 0xFFFF when LUMECFG.INI has none.
INSTANTIATE_TEST_SUITE_P(Sizes, BindRuSizes,
                         ::testing::Values(RuSizes{"BIND SEND 0x85 RECV 0x87\n", 256, 1024},
                                           RuSizes{"BIND SEND 0 RECV 0\n", 0xFFFF, 0xFFFF}));

// What the SSCP sends before the BIND, cut short, is never read past its end.
TEST_F(Sessions, ShortSscpTrafficBeforeTheBind) {
    dravik_host_standard(0);
    const unsigned char negRh[3] = {LUA_RH0_RRI | LUA_RH0_BCI | LUA_RH0_ECI, LUA_RH1_RTI, 0};
    const unsigned char oneByte[] = {0x08};
    const unsigned char twoBytes[] = {0x08, 0x05};
    const unsigned char notifyStart[] = {0x81, 0x06};
    Verb open;
    makeOpen(open, "LUCUTRU", LUA_INIT_TYPE_PRIM);
    open.issue();
    const std::uint32_t sid = hostSession("LUCUTRU");
    // A negative response of one byte: read on. An RU too short for the
    // NOTIFY prefix: answered, read on, no logon retry.
    ASSERT_GE(dravik_send(sid, SSCP_NORM, nullptr, negRh, oneByte, 1), 0);
    ASSERT_GE(dravik_send(sid, SSCP_NORM, nullptr, kFmdRh, notifyStart, 2), 0);
    auto posRsp = match("LUCUTRU", SSCP_NORM, 1, DRAVIK_ANY, 0);
    ASSERT_GE(dravik_wait_write(&posRsp, 0, kWait, nullptr), 0);
    EXPECT_TRUE(open.inProgress());
    // Two sense bytes 08 05 with no retry asked: the OPEN fails with them.
    ASSERT_GE(dravik_send(sid, SSCP_NORM, nullptr, negRh, twoBytes, 2), 0);
    ASSERT_TRUE(open.finish());
    EXPECT_EQ(open.c().lua_prim_rc, LUA_SESSION_FAILURE);
    EXPECT_EQ(open.c().lua_sec_rc, senseBytes(0x08050000));
}

// Several SLI_CALL verbs ended in one pass each get their routine once.
TEST_F(Sessions, EveryRoutineCompletedInOnePassIsCalledOnce) {
    host("BIND_AFTER_INIT NO\n");
    const char* lu = "LUMANY";
    Verb open;
    makeOpen(open, lu, LUA_INIT_TYPE_PRIM_SSCP);
    open.issue();
    Verb first;
    makeBid(first, lu);
    first.issue();
    ASSERT_TRUE(first.finish());
    EXPECT_EQ(first.c().lua_sec_rc, LUA_INIT_COMPLETE);
    Verb waiting;
    makeBid(waiting, lu);
    waiting.issue();
    EXPECT_TRUE(waiting.inProgress());
    // The close fails the OPEN at once; the RUI_TERM pass then ends the BID
    // and the close together.
    Verb close;
    makeClose(close, lu, true);
    close.issue();
    ASSERT_TRUE(open.finish());
    ASSERT_TRUE(waiting.finish());
    ASSERT_TRUE(close.finish());
    EXPECT_EQ(open.c().lua_prim_rc, LUA_CANCELLED);
    EXPECT_EQ(waiting.c().lua_prim_rc, LUA_CANCELLED);
    EXPECT_EQ(waiting.c().lua_sec_rc, LUA_SESSION_TERMINATED);
    EXPECT_EQ(close.c().lua_prim_rc, LUA_OK);
    ASSERT_TRUE(waitUntil(noSessionsLeft));
    // A routine runs for a verb that went in progress, never for one
    // returned at once.
    EXPECT_EQ(open.routineCalls.load(), open.wentInProgress() ? 1 : 0);
    EXPECT_EQ(waiting.routineCalls.load(), 1);
    EXPECT_EQ(close.routineCalls.load(), close.wentInProgress() ? 1 : 0);
}

// A read handed back to the pipe (one that waits for the library's response
// on its flow) may still be there when its session ends; it is dropped
// without being read, and a write the service refused as a duplicate leaves
// the queue with its session.
TEST_F(Sessions, LeftoversOfAnEndedSessionAreDropped) {
    const std::uint32_t other = openSession("LUSTAYS");
    const std::uint32_t handle = openSession("LUGONE");
    const std::uint32_t sid = dravik_find_session("LUGONE");
    ASSERT_NE(sid, 0u);
    dravik_host_standard(0);
    // The response to the host's SHUTD stays with the service, so the flow
    // waits for it: a read that completes meanwhile goes back into the
    // pipe, again and again, until the session has moved on.
    DRAVIK_RULE hold{};
    hold.opcode = RUI_WRITE;
    hold.flows = LUA_FLOW_LU_EXP;
    hold.mode = DRAVIK_HOLD;
    hold.sid = sid;
    hold.count = 1;
    dravik_set_completion(&hold);
    const unsigned char dfcRh[3] = {LUA_RH0_DFC | LUA_RH0_FI | LUA_RH0_BCI | LUA_RH0_ECI, LUA_RH1_DR1I, 0};
    const unsigned char shutd[] = {0xC0};
    ASSERT_GE(dravik_send(sid, LU_EXP, nullptr, dfcRh, shutd, sizeof shutd), 0);
    DRAVIK_VERB held;
    ASSERT_EQ(dravik_wait_outstanding(sid, RUI_WRITE, DRAVIK_STATE_HELD, kWait, &held), DRAVIK_OK);
    const unsigned char lustat[] = {0x04, 0, 0, 0, 0};
    ASSERT_GE(dravik_send(sid, LU_EXP, nullptr, dfcRh, lustat, sizeof lustat), 0);
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);  // the read's completion is with the library
    // An SLI_SEND's write is refused as a duplicate and held.
    DRAVIK_RULE dup{};
    dup.opcode = RUI_WRITE;
    dup.mode = DRAVIK_DUPLICATE;
    dup.sid = sid;
    dup.count = 1;
    dravik_set_completion(&dup);
    static unsigned char data[] = {0xC1, 0xC2};
    Verb send;
    LUA_COMMON& c = send.c();
    c.lua_verb = LUA_VERB;
    c.lua_verb_length = LUA_SEND_LENGTH;
    c.lua_opcode = SLI_SEND;
    setName(c, "LUGONE");
    c.lua_sid = handle;
    c.lua_message_type = LUA_MESSAGE_TYPE_LU_DATA;
    c.lua_data_ptr = data;
    c.lua_data_length = sizeof data;
    send.issue();
    ASSERT_TRUE(waitUntil([] {
        SliEnterCritSec();
        const bool heldWrite = writesWaiting != nullptr && writesWaiting->itemCount == 1;
        SliExitCritSec();
        return heldWrite;
    }));
    Verb close;
    makeClose(close, "LUGONE", true);
    close.issue();
    ASSERT_TRUE(close.finish());
    EXPECT_EQ(close.c().lua_prim_rc, LUA_OK);
    ASSERT_TRUE(send.finish());
    EXPECT_EQ(send.c().lua_prim_rc, LUA_CANCELLED);
    SliEnterCritSec();
    EXPECT_EQ(writesWaiting->itemCount, 0);
    EXPECT_EQ(sessionCount, 1);
    SliExitCritSec();
    EXPECT_EQ(stateOf(other), IN_SESSION);
}

// An RUI_TERM completion the state does not expect: IN_SESSION logs it and
// goes on; BIND_PENDING fails the OPEN. Either way the SCB is released.
TEST_F(Sessions, UnexpectedRuiTermCompletionNeverLeavesTheSessionLocked) {
    auto inject = [](std::uint32_t handle) {
        ASSERT_TRUE(withSession(handle, [](SCB* scb) {
            RuiVcb* r = allocateRUI(scb);
            ASSERT_NE(r, nullptr);
            r->common.lua_opcode = RUI_TERM;
            std::memcpy(r->common.lua_luname, scb->luname, 8);
            ipcInput(r);
        }));
    };
    auto idle = [](std::uint32_t handle) {
        return waitUntil([handle] {
            SliEnterCritSec();
            SCB* scb = scbFromHandle(handle);
            const bool free = scb == nullptr || (scb->useCount == 0 && scb->pool == nullptr);
            SliExitCritSec();
            return free;
        });
    };
    const std::uint32_t sid = openSession("LUTERM");
    inject(sid);
    ASSERT_TRUE(idle(sid));
    EXPECT_EQ(stateOf(sid), IN_SESSION);

    dravik_host_standard(0);
    Verb open;
    makeOpen(open, "LUTERM2", LUA_INIT_TYPE_PRIM);
    open.issue();
    hostSession("LUTERM2");
    ASSERT_TRUE(waitUntil([&] { return stateOf(open.c().lua_sid) == BIND_PENDING; }));
    inject(open.c().lua_sid);
    ASSERT_TRUE(open.finish());
    EXPECT_EQ(open.c().lua_prim_rc, LUA_SESSION_FAILURE);
    EXPECT_EQ(open.c().lua_sec_rc, LUA_UNEXPECTED_RUI_VERB);
}

// A window that is gone is not posted to again and again: the session goes
// on without it.
TEST_F(Sessions, GoneWindowDoesNotStopTheSession) {
    auto* gone = new Window;
    Verb open(VIA_KORVAN);
    makeOpen(open, "LUNOWIN", LUA_INIT_TYPE_PRIM);
    open.issue(gone);
    ASSERT_TRUE(open.inProgress());
    delete gone;
    ASSERT_TRUE(waitUntil([&] { return !open.inProgress(); }));
    EXPECT_EQ(open.c().lua_prim_rc, LUA_OK);
    const std::uint32_t sid = open.c().lua_sid;
    ASSERT_TRUE(waitUntil([&] { return stateOf(sid) == IN_SESSION; }));
    abendClose("LUNOWIN");
}

// KorvanCleanup ends every session, and a session already ending gets no
// second RUI_TERM.
TEST_F(Sessions, CleanupEndsEverySessionOnceEach) {
    EXPECT_EQ(KorvanCleanup(), 1);  // nothing open: at once
    openSession("LUOLDER");
    openSession("LUNEWER");
    const std::uint32_t newer = dravik_find_session("LUNEWER");
    const std::uint32_t older = dravik_find_session("LUOLDER");
    DRAVIK_RULE hold{};
    hold.opcode = RUI_TERM;
    hold.mode = DRAVIK_HOLD;
    dravik_set_completion(&hold);
    Verb close;
    makeClose(close, "LUNEWER", true);
    close.issue();
    DRAVIK_VERB v;
    ASSERT_EQ(dravik_wait_outstanding(newer, RUI_TERM, DRAVIK_STATE_HELD, kWait, &v), DRAVIK_OK);
    os::Thread* t = nullptr;
    ASSERT_EQ(os::threadCreate([](void*) { KorvanCleanup(); }, nullptr, 0, &t), 0u);
    // The newer session is first in the list: once the older one has its
    // RUI_TERM, the newer one has been passed over.
    ASSERT_EQ(dravik_wait_outstanding(older, RUI_TERM, DRAVIK_STATE_HELD, kWait, &v), DRAVIK_OK);
    DRAVIK_VERB all[32];
    const int n = dravik_outstanding(0, all, 32);
    int terms = 0;
    for (int i = 0; i < n && i < 32; ++i) terms += all[i].opcode == RUI_TERM;
    EXPECT_EQ(terms, 2);  // one for each session
    dravik_clear_completions();
    dravik_release_all(0);
    os::threadJoin(t);
    EXPECT_TRUE(noSessionsLeft());
    ASSERT_TRUE(close.finish());
    EXPECT_EQ(close.c().lua_prim_rc, LUA_OK);
}

// A pipe write that fails once is written again; the completion arrives.
TEST_F(Sessions, FailedPipeWriteIsRetried) {
    const std::uint32_t sid = openSession("LUPIPE");
    auto poolFull = [sid] {
        SliEnterCritSec();
        SCB* scb = scbFromHandle(sid);
        const bool full = scb != nullptr && scb->useCount == 0 && scb->pool == nullptr;
        SliExitCritSec();
        return full;
    };
    ASSERT_TRUE(waitUntil(poolFull));
    ASSERT_TRUE(withSession(sid, [](SCB* scb) {
        RuiVcb* r = allocateRUI(scb);
        ASSERT_NE(r, nullptr);
        r->common.lua_opcode = RUI_PURGE;  // a completion IN_SESSION only takes back
        os::faultArm(1, os::kErrBrokenPipe);
        EXPECT_EQ(ipcInput(r), 1);
        EXPECT_GE(os::faultSteps(), 2);  // the failed write and the one after it
        os::faultDisarm();
    }));
    // Handled means its record is back in the pool.
    EXPECT_TRUE(waitUntil(poolFull));
}

// A completion that reaches the event pipe as the machine's last session
// ends: its writer has loaded the pipe and not yet written (held there
// until the close has completed, or a while has passed). The end closes the
// pipe only once that writer is done with it, so the write goes into the
// pipe, not into freed memory or a closed (perhaps reused) descriptor.
namespace late {
std::atomic<bool> writing{false};
std::atomic<bool> closed{false};
void holdTheWrite() {
    writing = true;
    for (int i = 0; i < 300 && !closed.load(); ++i) os::sleepMs(1);
}
}  // namespace late

TEST_F(Sessions, PipeOutlivesAWriteAsItsLastSessionEnds) {
    const std::uint32_t sid = openSession("LULATE");
    RuiVcb* r = nullptr;
    ASSERT_TRUE(withSession(sid, [&](SCB* scb) {
        r = allocateRUI(scb);
        ASSERT_NE(r, nullptr);
        r->common.lua_opcode = RUI_PURGE;  // a completion IN_SESSION only takes back
    }));
    late::writing = false;
    late::closed = false;
    struct Write {
        RuiVcb* r;
        std::atomic<int> result{-1};
    } w{r};
    os::Thread* t = nullptr;
    ASSERT_EQ(os::threadCreate(
                  [](void* a) {
                      auto* w = static_cast<Write*>(a);
                      os::faultArmPause(1, late::holdTheWrite);  // the pipe write is the first step
                      w->result = ipcInput(w->r);
                  },
                  &w, 0, &t),
              0u);
    ASSERT_TRUE(waitUntil([] { return late::writing.load(); }));
    os::faultDisarm();
    abendClose("LULATE");
    late::closed = true;
    os::threadJoin(t);
    EXPECT_EQ(w.result.load(), 1) << "the write did not go into the pipe";
    EXPECT_TRUE(waitUntil(noSessionsLeft));
}

// An RUI_TERM that fails still ends the session, but the service keeps its
// reads: their later completions are dropped, and the memory goes with the last.
TEST_F(Sessions, FailedRuiTermEndsTheSessionAndLateCompletionsAreDropped) {
    openSession("LUKEEP");
    DRAVIK_RULE fail{};
    fail.opcode = RUI_TERM;
    fail.mode = DRAVIK_FAIL;
    fail.prim = LUA_UNSUCCESSFUL;
    fail.sec = 0x12345678;
    dravik_set_completion(&fail);
    Verb close;
    makeClose(close, "LUKEEP", true);
    close.issue();
    ASSERT_TRUE(close.finish());
    EXPECT_EQ(close.c().lua_prim_rc, LUA_UNSUCCESSFUL);  // the RUI_TERM's own codes
    EXPECT_EQ(close.c().lua_sec_rc, 0x12345678u);
    ASSERT_TRUE(waitUntil(noSessionsLeft));
    const std::uint32_t sid = dravik_find_session("LUKEEP");
    ASSERT_NE(sid, 0u);  // the service still has it, with its reads
    EXPECT_EQ(ipcDeadSessions(), 1);
    // Now the reads complete, into records of a session that has ended.
    dravik_link_lost(1);
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    EXPECT_TRUE(waitUntil([] { return ipcDeadSessions() == 0; }));
    dravik_link_lost(0);
}

// ---- state machines: completions on the service's thread, sessions on N machines ----

// A receive issued through SLI_CALL again and again from its own routine
// (on whatever thread runs the routine), checking that the numbered RUs of
// its session come in order, and how many of the library's routines run at
// once.
struct Receiver {
    alignas(8) LUA_VERB_RECORD rec{};
    unsigned char buf[64]{};
    char lu[9]{};
    std::atomic<int> got{0};
    std::atomic<bool> inOrder{true};
    int until = 0;                       // receives to take
    bool closeAtEnd = false;             // the last routine closes the session
    alignas(8) LUA_VERB_RECORD close{};
    std::atomic<bool> closed{false};
    void issue() {
        std::memset(&rec, 0, sizeof rec);
        LUA_COMMON& c = rec.common;
        c.lua_verb = LUA_VERB;
        c.lua_verb_length = LUA_RECEIVE_LENGTH;
        c.lua_opcode = SLI_RECEIVE;
        setName(c, lu);
        c.lua_flag1 = LUA_FLOW_LU_NORM;
        c.lua_max_length = sizeof buf;
        c.lua_data_ptr = buf;
        c.lua_post_handle = reinterpret_cast<std::uintptr_t>(&routine);
        SLI_CALL(&rec);
        // Taken at once (the RU was there): the routine's work, done here.
        if (!(c.lua_flag2 & LUA_FLAG2_IN_PROGRESS)) took();
    }
    static std::atomic<int> inside;
    static std::atomic<int> mostAtOnce;
    static void LUA_ENTRY routine(LUA_VERB_RECORD* r);
    static void LUA_ENTRY closeRoutine(LUA_VERB_RECORD* r) {
        reinterpret_cast<Receiver*>(reinterpret_cast<char*>(r) - offsetof(Receiver, close))->closed = true;
    }
    void took() {
        if (rec.common.lua_prim_rc != LUA_OK) {
            inOrder = false;
            return;
        }
        const int n = got.load();
        if (rec.common.lua_data_length != 1 || buf[0] != static_cast<unsigned char>(n)) inOrder = false;
        got = n + 1;
        if (n + 1 < until) {
            issue();
        } else if (closeAtEnd) {
            std::memset(&close, 0, sizeof close);
            makeCloseRecord();
            SLI_CALL(&close);
            if (!(close.common.lua_flag2 & LUA_FLAG2_IN_PROGRESS)) closed = true;
        }
    }
    void makeCloseRecord() {
        LUA_COMMON& c = close.common;
        c.lua_verb = LUA_VERB;
        c.lua_verb_length = LUA_CLOSE_LENGTH;
        c.lua_opcode = SLI_CLOSE;
        setName(c, lu);
        c.lua_flag1 = LUA_FLAG1_CLOSE_ABEND;
        c.lua_post_handle = reinterpret_cast<std::uintptr_t>(&closeRoutine);
    }
};
std::atomic<int> Receiver::inside{0};
std::atomic<int> Receiver::mostAtOnce{0};

void LUA_ENTRY Receiver::routine(LUA_VERB_RECORD* r) {
    const int now = ++inside;
    for (int m = mostAtOnce.load(); now > m && !mostAtOnce.compare_exchange_weak(m, now);) {
    }
    reinterpret_cast<Receiver*>(r)->took();
    --inside;
}

class Machines : public Sessions {
protected:
    void SetUp() override {
        Sessions::SetUp();
        host("ECHO OFF\n");
        Receiver::inside = 0;
        Receiver::mostAtOnce = 0;
    }
    // Sends n numbered one-byte RUs to lu on LU_NORM.
    static void sendNumbered(const char* lu, int n) {
        const std::uint32_t sid = dravik_find_session(lu);
        ASSERT_NE(sid, 0u);
        for (int i = 0; i < n; ++i) {
            const unsigned char b = static_cast<unsigned char>(i);
            ASSERT_GE(dravik_send(sid, LU_NORM, nullptr, kFmdRh, &b, 1), 0);
        }
    }
};

// Several sessions, their RUs sent at once from one thread while their
// routines issue the next receive: completions find the machine now idle,
// now busy, and either way every session's RUs come in order, and with
// one state machine no two routines ever run at once.
TEST_F(Machines, CompletionsKeepEachSessionsOrderAndRoutinesOneAtATime) {
    constexpr int kSessions = 4, kRus = 200;
    Receiver rx[kSessions];
    for (int i = 0; i < kSessions; ++i) {
        std::snprintf(rx[i].lu, sizeof rx[i].lu, "LUORD%d", i);
        openSession(rx[i].lu);
        rx[i].until = kRus;
        rx[i].issue();
    }
    // Twenty at a time to each session in turn.
    std::uint32_t sids[kSessions];
    for (int i = 0; i < kSessions; ++i) sids[i] = dravik_find_session(rx[i].lu);
    for (int n = 0; n < kRus; n += 20) {
        for (int i = 0; i < kSessions; ++i) {
            for (int k = n; k < n + 20; ++k) {
                const unsigned char b = static_cast<unsigned char>(k);
                ASSERT_GE(dravik_send(sids[i], LU_NORM, nullptr, kFmdRh, &b, 1), 0);
            }
        }
    }
    for (int i = 0; i < kSessions; ++i) {
        EXPECT_TRUE(waitUntil([&] { return rx[i].got.load() == kRus; })) << rx[i].lu << " got " << rx[i].got.load();
        EXPECT_TRUE(rx[i].inOrder.load()) << rx[i].lu;
    }
    if (ipcMachineCount() == 1) {
        EXPECT_EQ(Receiver::mostAtOnce.load(), 1);
    }
}

// A routine (run on the service's thread when the machine was idle) that
// closes its session: the close completes and the session ends.
TEST_F(Machines, RoutineThatClosesItsSessionEndsIt) {
    Receiver rx;
    std::snprintf(rx.lu, sizeof rx.lu, "LUCLOSE");
    openSession(rx.lu);
    rx.until = 3;
    rx.closeAtEnd = true;
    rx.issue();
    sendNumbered(rx.lu, 3);
    ASSERT_TRUE(waitUntil([&] { return rx.closed.load(); }));
    EXPECT_EQ(rx.close.common.lua_prim_rc, LUA_OK);
    EXPECT_TRUE(rx.inOrder.load());
    EXPECT_TRUE(waitUntil(noSessionsLeft));
    EXPECT_TRUE(waitUntil([] { return ipcDeadSessions() == 0; }));
}

// Sessions go to the machine with the fewest; routines of sessions on two
// machines run at the same time only when there are two machines: the
// first routine waits (a bounded while) for the second to start.
TEST_F(Machines, SessionsSpreadAndRoutinesOfTwoMachinesOverlapOnlyWithTwo) {
    const int n = ipcMachineCount();
    const char* lus[] = {"LUSPR0", "LUSPR1", "LUSPR2", "LUSPR3", "LUSPR4", "LUSPR5", "LUSPR6", "LUSPR7"};
    for (const char* lu : lus) openSession(lu);
    std::vector<int> per(static_cast<std::size_t>(n), 0);
    SliEnterCritSec();
    for (std::int32_t i = 0; i < openSessions->itemCount; ++i) {
        auto* scb = static_cast<SCB*>(ListRead(openSessions, i));
        ASSERT_LT(int(scb->machine), n);
        ++per[scb->machine];
    }
    SliExitCritSec();
    for (int c : per) EXPECT_LE(c, (8 + n - 1) / n) << "spread";

    static std::atomic<int> entered, inside;
    static std::atomic<bool> overlapped;
    entered = 0;
    inside = 0;
    overlapped = false;
    struct Waiter {
        static void LUA_ENTRY routine(LUA_VERB_RECORD*) {
            ++entered;
            if (++inside == 2) overlapped = true;
            waitUntil([] { return entered.load() >= 2; }, 1500);
            --inside;
        }
    };
    // LUSPR0 and LUSPR1 were opened one after the other: on two machines when there are two.
    Receiver a, b;
    std::snprintf(a.lu, sizeof a.lu, "LUSPR0");
    std::snprintf(b.lu, sizeof b.lu, "LUSPR1");
    for (Receiver* r : {&a, &b}) {
        LUA_COMMON& c = r->rec.common;
        c.lua_verb = LUA_VERB;
        c.lua_verb_length = LUA_RECEIVE_LENGTH;
        c.lua_opcode = SLI_RECEIVE;
        setName(c, r->lu);
        c.lua_flag1 = LUA_FLOW_LU_NORM;
        c.lua_max_length = sizeof r->buf;
        c.lua_data_ptr = r->buf;
        c.lua_post_handle = reinterpret_cast<std::uintptr_t>(&Waiter::routine);
        SLI_CALL(&r->rec);
        ASSERT_TRUE(c.lua_flag2 & LUA_FLAG2_IN_PROGRESS);
    }
    sendNumbered("LUSPR0", 1);
    sendNumbered("LUSPR1", 1);
    ASSERT_TRUE(waitUntil([] { return entered.load() == 2; }));
    EXPECT_EQ(overlapped.load(), n > 1);
    // Cleanup with sessions on every machine: all end, and the machines
    // serve new sessions afterwards.
    EXPECT_EQ(KorvanCleanup(), 1);
    EXPECT_TRUE(waitUntil(noSessionsLeft));
    EXPECT_TRUE(waitUntil([] { return ipcDeadSessions() == 0; }));
    Receiver again;
    std::snprintf(again.lu, sizeof again.lu, "LUSPR0");
    openSession(again.lu);
    again.until = 2;
    again.issue();
    sendNumbered(again.lu, 2);
    EXPECT_TRUE(waitUntil([&] { return again.got.load() == 2; }));
}

}  // namespace


// A close, or KorvanCleanup, while RUI_INIT is still with the service: the
// RUI session has no identifier yet, so RUI_TERM waits for the RUI_INIT and
// then ends the RUI session it opened (no RUI_TERM naming no session goes
// out meanwhile); KorvanCleanup waits as the close does. Nothing is left
// behind and the LU opens again.
TEST_F(Sessions, EndWhileRuiInitIsOutstandingEndsTheRuiSessionItOpens) {
    for (bool cleanup : {false, true}) {
        SCOPED_TRACE(cleanup ? "KorvanCleanup" : "SLI_CLOSE");
        dravik::complete(RUI_INIT, DRAVIK_HOLD);
        Verb open;
        makeOpen(open, "LUEARLY", LUA_INIT_TYPE_PRIM);
        open.issue();
        ASSERT_TRUE(open.wentInProgress());
        DRAVIK_VERB init;
        ASSERT_EQ(dravik_wait_outstanding(0, RUI_INIT, DRAVIK_STATE_HELD, kWait, &init), DRAVIK_OK);

        Verb close;
        static std::atomic<bool> returned;
        returned = false;
        os::Thread* t = nullptr;
        if (cleanup) {
            ASSERT_EQ(os::threadCreate([](void*) { KorvanCleanup(); returned = true; }, nullptr, 0, &t), 0u);
            os::sleepMs(100);
            EXPECT_FALSE(returned.load()) << "KorvanCleanup returned with the session still open";
        } else {
            makeClose(close, "LUEARLY", true);
            close.issue();
            EXPECT_TRUE(close.wentInProgress()) << "the close waits for the RUI_INIT";
        }
        DRAVIK_VERB all[8];
        const int n = dravik_outstanding(0, all, 8);
        for (int i = 0; i < n && i < 8; ++i) EXPECT_NE(all[i].opcode, RUI_TERM) << "an RUI_TERM naming no session";
        EXPECT_EQ(dravik_release(init.token), DRAVIK_OK);
        if (cleanup) {
            os::threadJoin(t);
            EXPECT_TRUE(returned.load());
        } else {
            ASSERT_TRUE(close.finish());
            EXPECT_EQ(close.c().lua_prim_rc, LUA_OK);
            EXPECT_EQ(close.c().lua_sec_rc, 0u);
        }
        ASSERT_TRUE(open.finish());
        EXPECT_EQ(open.c().lua_prim_rc, LUA_CANCELLED);
        EXPECT_EQ(open.c().lua_sec_rc, LUA_SESSION_TERMINATED);
        ASSERT_TRUE(waitUntil(noSessionsLeft));
        ASSERT_TRUE(waitUntil([] { return dravik_session_count() == 0; })) << "RUI session left open";

        openSession("LUEARLY");
        abendClose("LUEARLY");
    }
}
