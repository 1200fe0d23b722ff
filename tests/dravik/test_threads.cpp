// Sessions on different service threads going through the service at the
// same time: each session's order, ends racing completions, and what is
// shared between sessions (names, records) with callers on many threads.
#include "client.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace rt;

namespace {

// Waits for a verb's completion without relying on the shared event: with
// several threads waiting, one thread can take the wake meant for another.
bool waitDone(Verb& x, uint32_t timeoutMs = kWait) {
    if (!x.inProgress()) return true;
    const uint64_t end = os::monotonicMs() + timeoutMs;
    while (done().count(x.rec()) == 0) {
        if (os::monotonicMs() >= end) return false;
        os::eventWait(done().changed, 2);
    }
    return true;
}

// Where each record's (single) completion is in the order of all of them.
long positionOf(const std::vector<LUA_VERB_RECORD*>& order, LUA_VERB_RECORD* r) {
    for (size_t i = 0; i < order.size(); ++i)
        if (order[i] == r) return static_cast<long>(i);
    return -1;
}

constexpr int kPerDriver = 2;   // sessions per application thread
constexpr int kBurst = 4;       // writes in flight at once per session

// One application thread and its sessions.
struct Driver {
    int index = 0;
    int rounds = 0;
    char name[kPerDriver][9] = {};
    uint32_t sid[kPerDriver] = {};
    Verb w[kPerDriver][kBurst];
    Verb r[kPerDriver];
    std::string fault;   // the first thing that went wrong

    void fail(const std::string& why) {
        if (fault.empty()) fault = why;
    }
};

// Opens the sessions of n drivers, named prefix, driver, session.
void openDrivers(Driver* drivers, int n, int rounds, const char* prefix) {
    for (int i = 0; i < n; ++i) {
        Driver& d = drivers[i];
        d.index = i;
        d.rounds = rounds;
        for (int s = 0; s < kPerDriver; ++s) {
            std::snprintf(d.name[s], sizeof d.name[s], "%.2s%u%u", prefix, static_cast<unsigned>(i) % 10u,
                          static_cast<unsigned>(s) % 10u);
            d.sid[s] = open(d.name[s]);
            ASSERT_NE(d.sid[s], 0u) << d.name[s];
        }
    }
}

const uint8_t kLuData[3] = {0x03, 0x90, 0x00};   // FMD, only chain element

std::vector<uint8_t> payload(int driver, int session, int round, int k) {
    return bytes({driver, session, round & 0xFF, k});
}

// Each round: a burst of writes on both sessions, then the host's echoes
// read back one by one. The writes must complete in the order issued and
// the echoes arrive in the order written, whatever the other threads do.
void drive(void* arg) {
    auto* d = static_cast<Driver*>(arg);
    for (int round = 0; round < d->rounds && d->fault.empty(); ++round) {
        for (int s = 0; s < kPerDriver; ++s)
            for (int k = 0; k < kBurst; ++k)
                write(d->w[s][k], d->name[s], d->sid[s], LUA_FLOW_LU_NORM, kLuData, payload(d->index, s, round, k));
        for (int s = 0; s < kPerDriver && d->fault.empty(); ++s) {
            for (int k = 0; k < kBurst; ++k) {
                read(d->r[s], d->name[s], d->sid[s], LUA_FLOW_LU_NORM);
                if (!waitDone(d->r[s])) return d->fail(std::string(d->name[s]) + ": no echo");
                if (d->r[s].c().lua_prim_rc != LUA_OK || d->r[s].data() != payload(d->index, s, round, k))
                    return d->fail(std::string(d->name[s]) + ": echo out of order in round " + std::to_string(round));
            }
            for (int k = 0; k < kBurst; ++k)
                if (!waitDone(d->w[s][k]) || d->w[s][k].c().lua_prim_rc != LUA_OK)
                    return d->fail(std::string(d->name[s]) + ": write not completed");
            const auto order = done().snapshot();
            for (int k = 1; k < kBurst; ++k)
                if (!(positionOf(order, d->w[s][k - 1].rec()) < positionOf(order, d->w[s][k].rec())))
                    return d->fail(std::string(d->name[s]) + ": writes completed out of order in round " +
                                   std::to_string(round));
        }
    }
}

// Asks the host API about everything while the drivers run: it takes every
// service thread's lock while they take one each.
struct Watcher {
    std::atomic<bool> stop{false};
    int looks = 0;
};

void watch(void* arg) {
    auto* w = static_cast<Watcher*>(arg);
    DRAVIK_VERB verbs[64];
    while (!w->stop.load()) {
        dravik_outstanding(0, verbs, 64);
        dravik_write_count();
        dravik_session_count();
        DRAVIK_MATCH m = matchAll();
        DRAVIK_WRITE got;
        dravik_wait_write(&m, dravik_write_count(), 1, &got);
        ++w->looks;
    }
}

TEST_F(DravikTest, SessionsOnManyThreadsKeepTheirOwnOrder) {
    ASSERT_EQ(dravik_host_load_text("bind_after_init no\nstrict off\n", nullptr), DRAVIK_OK);
    constexpr int kDrivers = 8;
    auto drivers = std::make_unique<Driver[]>(kDrivers);
    openDrivers(drivers.get(), kDrivers, 25, "LT");
    if (HasFatalFailure()) return;
    Watcher watcher;
    os::Thread* wt = nullptr;
    ASSERT_EQ(os::threadCreate(watch, &watcher, 0, &wt), 0u);
    os::Thread* threads[kDrivers] = {};
    for (int i = 0; i < kDrivers; ++i) ASSERT_EQ(os::threadCreate(drive, &drivers[i], 0, &threads[i]), 0u);
    for (os::Thread* t : threads) os::threadJoin(t);
    watcher.stop = true;
    os::threadJoin(wt);
    for (int i = 0; i < kDrivers; ++i) EXPECT_EQ(drivers[i].fault, "") << "driver " << i;
    EXPECT_GT(watcher.looks, 0);
    // Every write was logged once, under an index of its own.
    EXPECT_EQ(dravik_write_count(), static_cast<uint32_t>(kDrivers * kPerDriver * kBurst * 25));
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    EXPECT_EQ(dravik_outstanding(0, nullptr, 0), 0);
}

// A session ended while its verbs are being completed: each of them is
// completed exactly once and the RUI_TERM after all of them, with sessions
// on other service threads doing the same at the same moment.
struct Ender {
    int index = 0;
    std::string fault;
};

void openAndEnd(void* arg) {
    auto* e = static_cast<Ender*>(arg);
    for (int round = 0; round < 20 && e->fault.empty(); ++round) {
        Lu lu("");
        char name[9];
        std::snprintf(name, sizeof name, "LE%d", e->index);
        lu.name = name;
        if (!lu.open()) return void(e->fault = "open failed");
        Verb w[kBurst];
        for (int k = 0; k < kBurst; ++k) write(w[k], name, lu.sid, LUA_FLOW_LU_NORM, kLuData, bytes({k}));
        Verb t;
        term(t, name, lu.sid);
        if (!waitDone(t) || t.c().lua_prim_rc != LUA_OK) return void(e->fault = "the TERM did not complete");
        if (dravik_wait_session_end(lu.sid, kWait) != DRAVIK_OK) return void(e->fault = "session stays");
        const auto order = done().snapshot();
        const long termAt = positionOf(order, t.rec());
        std::vector<LUA_VERB_RECORD*> mine;
        for (Verb& x : w) mine.push_back(x.rec());
        for (Verb& x : lu.rd) mine.push_back(x.rec());
        for (LUA_VERB_RECORD* r : mine) {
            if (done().count(r) != 1) return void(e->fault = "a verb completed " + std::to_string(done().count(r)) + " times");
            if (positionOf(order, r) > termAt) return void(e->fault = "a verb completed after its session's TERM");
        }
        if (done().count(t.rec()) != 1) return void(e->fault = "the TERM completed twice");
    }
}

TEST_F(DravikTest, EndingSessionsRaceTheirCompletions) {
    ASSERT_EQ(dravik_host_load_text("bind_after_init no\nstrict off\n", nullptr), DRAVIK_OK);
    constexpr int kEnders = 6;
    Ender enders[kEnders];
    os::Thread* threads[kEnders] = {};
    for (int i = 0; i < kEnders; ++i) {
        enders[i].index = i;
        ASSERT_EQ(os::threadCreate(openAndEnd, &enders[i], 0, &threads[i]), 0u);
    }
    for (os::Thread* t : threads) os::threadJoin(t);
    for (int i = 0; i < kEnders; ++i) EXPECT_EQ(enders[i].fault, "") << "thread " << i;
    EXPECT_EQ(dravik_session_count(), 0);
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    EXPECT_EQ(dravik_outstanding(0, nullptr, 0), 0);
}

// Two RUI_INITs of one LU name at the same moment: session ids are given
// in turn, so the two would be served by different service threads. One
// opens the session and the other is refused as a second open.
struct Twin {
    os::Event* go = nullptr;
    Verb init;
};

void initTwin(void* arg) {
    auto* t = static_cast<Twin*>(arg);
    os::eventWait(t->go, kWait);
    init(t->init, "LUTWIN");
}

TEST_F(DravikTest, OneNameOpenedFromTwoThreadsAtOnceOpensOnce) {
    serviceOnly();
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        Twin a, b;
        a.go = os::eventCreate(true, false);
        b.go = a.go;
        os::Thread *ta = nullptr, *tb = nullptr;
        ASSERT_EQ(os::threadCreate(initTwin, &a, 0, &ta), 0u);
        ASSERT_EQ(os::threadCreate(initTwin, &b, 0, &tb), 0u);
        os::eventSet(a.go);
        os::threadJoin(ta);
        os::threadJoin(tb);
        os::eventClose(a.go);
        ASSERT_TRUE(waitDone(a.init));
        ASSERT_TRUE(waitDone(b.init));
        Verb* opened = a.init.c().lua_prim_rc == LUA_OK ? &a.init : &b.init;
        Verb* refused = opened == &a.init ? &b.init : &a.init;
        EXPECT_EQ(opened->c().lua_prim_rc, LUA_OK);
        EXPECT_FALSE(refused->inProgress());
        EXPECT_EQ(refused->c().lua_prim_rc, LUA_UNSUCCESSFUL);
        EXPECT_EQ(refused->c().lua_sec_rc, LUA_SESSION_ALREADY_OPEN);
        EXPECT_EQ(dravik_session_count(), 1);
        const uint32_t sid = opened->c().lua_sid;
        EXPECT_EQ(dravik_find_session("LUTWIN"), sid);
        Verb t;
        term(t, "LUTWIN", sid);
        ASSERT_TRUE(waitDone(t));
        ASSERT_EQ(dravik_wait_session_end(sid, kWait), DRAVIK_OK);
        EXPECT_EQ(dravik_find_session("LUTWIN"), 0u);
    }
}

// A record is one verb wherever it is: outstanding on one session it is
// refused on another (on another service thread), and a session cannot
// purge another session's read.
TEST_F(DravikTest, RecordsOfOneSessionAreNoOtherSessions) {
    serviceOnly();
    const uint32_t a = open("LURA");
    const uint32_t b = open("LURB");
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    ASSERT_NE(a, b);
    Verb r;
    read(r, "LURA", a, LUA_FLOW_LU_NORM);
    ASSERT_TRUE(r.inProgress());
    // The same record, as B's read.
    r.c().lua_sid = b;
    std::memcpy(r.c().lua_luname, "LURB    ", 8);
    RUI_CALL(r.rec());
    EXPECT_EQ(r.c().lua_prim_rc, LUA_STATE_CHECK);
    EXPECT_EQ(r.c().lua_sec_rc, LUA_UNEXPECTED_RUI_VERB);
    Verb p;
    purge(p, "LURB", b, r);
    EXPECT_FALSE(p.inProgress());
    EXPECT_EQ(p.c().lua_prim_rc, LUA_PARAMETER_CHECK);
    EXPECT_EQ(p.c().lua_sec_rc, LUA_NO_RECEIVE_TO_PURGE);
    EXPECT_EQ(done().count(r.rec()), 0u) << "A's read is still outstanding";
    // A's own purge ends it.
    Verb q;
    purge(q, "LURA", a, r);
    ASSERT_TRUE(waitDone(q));
    ASSERT_TRUE(done().waitFor(r.rec()));
    EXPECT_EQ(q.c().lua_prim_rc, LUA_OK);
    EXPECT_EQ(r.c().lua_prim_rc, LUA_CANCELLED);
}

#if !defined(_WIN32)
// The child of a fork made while other threads are inside the service, any
// of its locks held, has a service of its own that works. The child keeps
// off this program's completion list, whose lock a parent thread may have
// held at the fork.
std::atomic<int> g_childDone{0};
void LUA_ENTRY onChildDone(LUA_VERB_RECORD*) { g_childDone.fetch_add(1); }

// Issues a verb in the child; false when it went in progress and did not
// complete in time.
bool childCall(Verb& x, uint16_t op, uint32_t sid, int& expected) {
    std::memset(&x.v, 0, sizeof x.v);
    LUA_COMMON& c = x.c();
    c.lua_verb = LUA_VERB;
    c.lua_verb_length = LUA_RUI_LENGTH;
    c.lua_opcode = op;
    std::memcpy(c.lua_luname, "LUCHILD ", 8);
    c.lua_sid = sid;
    c.lua_post_handle = reinterpret_cast<uintptr_t>(&onChildDone);
    c.lua_flag1 = LUA_FLOW_LU_NORM;
    c.lua_data_ptr = x.buf;
    if (op == RUI_READ) c.lua_max_length = sizeof x.buf;
    if (op == RUI_WRITE) {
        std::memcpy(c.lua_rh, kLuData, 3);
        x.buf[0] = 0x42;
        c.lua_data_length = 1;
    }
    RUI_CALL(x.rec());
    if (c.lua_flag2 & LUA_FLAG2_IN_PROGRESS) ++expected;
    return true;
}

bool childWait(int expected) {
    for (int waited = 0; g_childDone.load() < expected; ++waited) {
        if (waited > 10000) return false;
        os::sleepMs(1);
    }
    return true;
}

int childBody() {
    int expected = 0;
    Verb init, rd, w, t;
    childCall(init, RUI_INIT, 0, expected);
    if (!childWait(expected) || init.c().lua_prim_rc != LUA_OK) return 1;
    const uint32_t sid = init.c().lua_sid;
    childCall(rd, RUI_READ, sid, expected);
    childCall(w, RUI_WRITE, sid, expected);
    // The write and the read that takes its echo.
    if (!childWait(expected) || w.c().lua_prim_rc != LUA_OK) return 2;
    if (rd.c().lua_prim_rc != LUA_OK || rd.data() != bytes({0x42})) return 3;
    childCall(t, RUI_TERM, sid, expected);
    if (!childWait(expected) || t.c().lua_prim_rc != LUA_OK) return 4;
    return 0;
}

TEST_F(DravikTest, ForkWhileSessionsRunGivesTheChildAWorkingService) {
#if defined(__SANITIZE_ADDRESS__)
    // This toolchain's address sanitizer has no fork handler: its allocator's
    // locks are not taken across a fork, so a child forked while other
    // threads allocate can inherit one held, and its own threads then stall
    // in the sanitizer (seen about once in forty runs).
    GTEST_SKIP() << "the address sanitizer's allocator is not fork-safe here";
#endif
    ASSERT_EQ(dravik_host_load_text("bind_after_init no\nstrict off\n", nullptr), DRAVIK_OK);
    constexpr int kDrivers = 4;
    auto drivers = std::make_unique<Driver[]>(kDrivers);
    openDrivers(drivers.get(), kDrivers, 40, "LF");
    if (HasFatalFailure()) return;
    os::Thread* threads[kDrivers] = {};
    for (int i = 0; i < kDrivers; ++i) ASSERT_EQ(os::threadCreate(drive, &drivers[i], 0, &threads[i]), 0u);
    int forks = 0;
    for (int k = 0; k < 5; ++k) {
        os::sleepMs(2);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(childBody());
        int status = 0;
        pid_t got = 0;
        for (int waited = 0; (got = waitpid(child, &status, WNOHANG)) == 0 && waited < 20000; waited += 5)
            os::sleepMs(5);
        if (got == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        ASSERT_EQ(got, child) << "the child hangs";
        ASSERT_TRUE(WIFEXITED(status)) << "the child died, status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "step " << WEXITSTATUS(status) << " failed in the child";
        ++forks;
    }
    for (os::Thread* t : threads) os::threadJoin(t);
    for (int i = 0; i < kDrivers; ++i) EXPECT_EQ(drivers[i].fault, "") << "driver " << i;
    EXPECT_EQ(forks, 5);
}
#endif

}  // namespace
