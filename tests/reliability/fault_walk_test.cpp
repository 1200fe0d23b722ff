// Every allocation and system call of four moments fails in turn: a first
// SLI_OPEN, a later SLI_OPEN, an in-session BIND (the host's UNBIND type 2
// and new BIND) and a close. Each run must end: its verbs returned or
// signalled once, with success or the system-error codes, only event-log
// messages 810, 812 and 813 in their forms, nothing of the session left
// (no SCB, no thread, no pipe, no descriptor or handle), and the next
// SLI_OPEN works.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <peltrane/peltrane_capture.h>

#include "rel_support.h"

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

namespace {

using namespace rel;

constexpr long kMaxSteps = 3000;

// Threads and descriptors (handles) of the process.
struct Resources {
    int threads = 0;
    int handles = 0;
    bool operator==(const Resources& o) const { return threads == o.threads && handles == o.handles; }
};

#if defined(_WIN32)
Resources resources() {
    Resources r;
    DWORD n = 0;
    GetProcessHandleCount(GetCurrentProcess(), &n);
    r.handles = static_cast<int>(n);
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 te;
    te.dwSize = sizeof te;
    if (snap != INVALID_HANDLE_VALUE) {
        for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
            r.threads += te.th32OwnerProcessID == GetCurrentProcessId();
        CloseHandle(snap);
    }
    return r;
}
#else
int entries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}
Resources resources() { return {entries("/proc/self/task"), entries("/proc/self/fd")}; }
#endif

// Threads end a moment after they have said so: wait for the count to fall.
bool backTo(const Resources& base) {
    const std::uint64_t end = os::monotonicMs() + kWait;
    for (;;) {
        const Resources now = resources();
        if (now.threads <= base.threads && now.handles <= base.handles) return true;
        if (os::monotonicMs() >= end) {
            ADD_FAILURE() << "threads " << now.threads << " (was " << base.threads << "), handles " << now.handles
                          << " (was " << base.handles << ")";
            return false;
        }
        os::sleepMs(1);
    }
}

// The codes a verb may end with when an allocation or system call failed
// with error 8 somewhere below it.
bool allowed(const Verb& v) {
    switch (v.prim()) {
    case LUA_OK: return v.sec() == 0;
    case LUA_SYSTEM_ERROR: return v.sec() == os::kErrNoMemory;
    case LUA_SESSION_FAILURE: return true;  // the secondary names what failed
    case LUA_CANCELLED: return v.sec() == LUA_SESSION_TERMINATED;
    case LUA_STATUS: return true;
    default: return false;
    }
}

// Event-log entries of the run: only 810, 812 and 813, in their forms.
void checkLog(long step, int* logged) {
    for (const auto& e : peltrane_test::captured(PELTRANE_KIND_LOG)) {
        ++*logged;
        bool ok = false;
        char tail = 0;
        unsigned a = 0, b = 0;
        if (e.number == 812) ok = e.text == "1";
        else if (e.number == 813) ok = std::sscanf(e.text.c_str(), "%u %X%c", &a, &b, &tail) == 2 && a >= 1 && a <= 5;
        else if (e.number == 810) ok = std::sscanf(e.text.c_str(), "%x%c", &a, &tail) == 1;
        EXPECT_TRUE(ok) << "step " << step << ": event-log " << e.number << " \"" << e.text << "\"";
    }
}

struct Walk {
    long runs = 0;
    long failedCodes = 0;   // verbs that ended with 0x11F0 or 0x0F00
    long systemErrors = 0;  // runs with a 0x11F0
    int logged = 0;
};

class FaultWalk : public Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        host("latency 1\ninit_wait 0\nbind_after_init yes\n");
        peltrane_set_control(-1, PELTRANE_LOG_LEVEL, -1);
        // Dravik's and the trace service's threads exist from here on.
        openAndClose("FWWARM");
        ASSERT_TRUE(waitNothingLeft());
        ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
        base_ = resources();
    }
    void TearDown() override {
        os::faultDisarm();
        Fixture::TearDown();
    }

    void openAndClose(const char* lu) {
        Verbs v;
        const std::uint32_t sid = openSession(v, lu);
        ASSERT_NE(sid, 0u) << "SLI_OPEN after the failures does not work";
        Verb& close = v.make(SLI_CLOSE, lu, sid);
        close.c().lua_flag1 = LUA_FLAG1_CLOSE_ABEND;
        ASSERT_TRUE(run(close));
        ASSERT_TRUE(waitNothingLeft());
    }

    // Runs `body` with step n armed until a run no longer reaches its armed
    // step. body returns the verbs whose outcome counts.
    Walk walk(const char* name, const std::function<void(Verbs&)>& prepare,
              const std::function<std::vector<Verb*>(Verbs&)>& body) {
        Walk w;
        long n = 1;
        for (; n <= kMaxSteps; ++n) {
            Verbs verbs;
            resetSignals();
            prepare(verbs);
            if (::testing::Test::HasFatalFailure()) return w;
            peltrane_capture_start(0);
            os::faultArm(n, os::kErrNoMemory);
            std::vector<Verb*> watched = body(verbs);
            bool systemError = false;
            const long steps = os::faultSteps();
            os::faultDisarm();
            for (Verb* v : watched) {
                EXPECT_TRUE(finish(*v)) << name << " step " << n << ": opcode " << v->c().lua_opcode
                                        << " never completed";
                EXPECT_TRUE(allowed(*v)) << name << " step " << n << ": opcode " << v->c().lua_opcode << " ended "
                                         << std::hex << v->prim() << "/" << v->sec();
                if (v->prim() == LUA_SYSTEM_ERROR || v->prim() == LUA_SESSION_FAILURE) ++w.failedCodes;
                systemError = systemError || v->prim() == LUA_SYSTEM_ERROR;
            }
            // Whatever is left ends now.
            dravik_clear_completions();
            dravik_release_all(0);
            KorvanCleanup();
            EXPECT_TRUE(waitNothingLeft()) << name << " step " << n;
            EXPECT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
            EXPECT_EQ(dravik_session_count(), 0) << name << " step " << n;
            peltrane_capture_stop();
            checkLog(n, &w.logged);
            w.systemErrors += systemError;
            EXPECT_EQ(badSignals(), 0) << name << " step " << n << ": a verb signalled twice or left in progress";
            for (std::size_t i = 0; i < verbs.size(); ++i)
                EXPECT_LE(signalsOf(&verbs[i].rec), 1) << name << " step " << n;
            EXPECT_TRUE(backTo(base_)) << name << " step " << n;
            openAndClose("FWNEXT");
            ++w.runs;
            if (::testing::Test::HasFailure()) return w;  // one broken step tells enough
            if (steps < n) break;                          // the armed step was never reached
        }
        EXPECT_LE(n, kMaxSteps) << name << ": the walk did not end";
        std::printf("[ fault walk ] %s: %ld runs, %ld verbs failed (%ld runs with 0x11F0), %d event-log entries\n",
                    name, w.runs, w.failedCodes, w.systemErrors, w.logged);
        return w;
    }

    static Verb& openVerb(Verbs& verbs, const char* lu) {
        Verb& open = verbs.make(SLI_OPEN, lu);
        open.rec.specific.open.lua_init_type = LUA_INIT_TYPE_PRIM;
        return open;
    }

    Resources base_;
};

TEST_F(FaultWalk, FirstOpen) {
    const Walk w = walk(
        "first SLI_OPEN", [](Verbs&) {},
        [](Verbs& verbs) {
            Verb& open = openVerb(verbs, "FWFIRST");
            issue(open);
            finish(open);
            return std::vector<Verb*>{&open};
        });
    EXPECT_GT(w.systemErrors, 0);
    EXPECT_GT(w.logged, 0);
}

TEST_F(FaultWalk, LaterOpen) {
    const Walk w = walk(
        "later SLI_OPEN", [](Verbs& verbs) { ASSERT_NE(openSession(verbs, "FWBASE"), 0u); },
        [](Verbs& verbs) {
            Verb& open = openVerb(verbs, "FWLATER");
            issue(open);
            finish(open);
            return std::vector<Verb*>{&open};
        });
    EXPECT_GT(w.failedCodes, 0);
}

TEST_F(FaultWalk, InSessionBind) {
    walk(
        "in-session BIND",
        [](Verbs& verbs) {
            const std::uint32_t sid = openSession(verbs, "FWBIND");
            ASSERT_NE(sid, 0u);
            ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
            // A receive that learns what the UNBIND and the new BIND did.
            Verb& r = verbs.make(SLI_RECEIVE, "FWBIND", sid);
            r.c().lua_flag1 = LUA_FLOW_LU_NORM;
            r.c().lua_max_length = sizeof r.buffer;
            r.c().lua_data_ptr = r.buffer;
            issue(r);
            ASSERT_TRUE(r.went);
        },
        [](Verbs& verbs) {
            const std::uint32_t from = dravik_write_count();
            const std::uint32_t rsid = dravik_find_session("FWBIND");
            EXPECT_EQ(dravik_host_command(rsid, "UNBIND 2"), DRAVIK_OK);
            // The library answers the new BIND, or the session fails first.
            DRAVIK_MATCH m = DRAVIK_MATCH_ALL;
            m.sid = rsid;
            m.response = 1;
            m.code = LUA_MESSAGE_TYPE_BIND;
            Verb& r = verbs[1];
            const std::uint64_t end = os::monotonicMs() + kWait;
            while (dravik_wait_write(&m, from, 20, nullptr) < 0 && signalsOf(&r.rec) == 0 &&
                   os::monotonicMs() < end) {
            }
            dravik_wait_idle(kWait);
            return std::vector<Verb*>{&r};
        });
}

TEST_F(FaultWalk, Close) {
    const Walk w = walk(
        "close", [](Verbs& verbs) { ASSERT_NE(openSession(verbs, "FWCLOSE"), 0u); },
        [](Verbs& verbs) {
            Verb& close = verbs.make(SLI_CLOSE, "FWCLOSE", verbs[0].c().lua_sid);
            issue(close);
            finish(close);
            EXPECT_TRUE(waitNothingLeft()) << "the session did not end after its close";
            return std::vector<Verb*>{&close};
        });
    EXPECT_GT(w.runs, 1);
}

}  // namespace
