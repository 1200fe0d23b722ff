// Session start-up as the application and the host see it: the INITSELF or
// logon and how its write completes, a rejected one and its retry, the
// answer to the BIND, and the exit routines' verdicts.
#include "flow_harness.h"

#include <cstdio>
#include <ostream>

namespace flow {
namespace {

const Bytes kInitself = {0x01, 0x06, 0x81, 0x00, 0x01, 0x02, 0x03};
const Bytes kLogon = {'L', 'O', 'G', 'O', 'N', ' ', 'A', 'P', 'P', 'L'};

// Sense bytes as the library stores them in a secondary code: wire order.
uint32_t senseAsStored(uint32_t sense) {
    const Byte b[4] = {Byte(sense >> 24), Byte(sense >> 16), Byte(sense >> 8), Byte(sense)};
    uint32_t v;
    std::memcpy(&v, b, 4);
    return v;
}

class Startup : public Session {
protected:
    // The standard host, silent about data; a description of the test's
    // own follows it.
    void host(const std::string& more) {
        int line = 0;
        ASSERT_EQ(dravik_host_load_text(("echo off\n" + more).c_str(), &line), DRAVIK_OK) << "line " << line;
    }
    // An OPEN that starts the session from this side (init type 1 or 2),
    // with a retry wait; returned without waiting.
    Verb& openFrom(Byte initType, uint16_t wait = 0) {
        Verb& v = make(SLI_OPEN);
        v.c().lua_sid = 0;
        v.rec.specific.open.lua_init_type = initType;
        v.rec.specific.open.lua_wait = wait;
        const Bytes& d = initType == LUA_INIT_TYPE_SEC_IS ? kInitself : kLogon;
        std::memcpy(v.buffer, d.data(), d.size());
        v.c().lua_data_ptr = v.buffer;
        v.c().lua_data_length = static_cast<uint16_t>(d.size());
        issue(v);
        return v;
    }
    // After a successful OPEN: the session is the fixture's.
    void opened(Verb& open) {
        ASSERT_EQ(open.prim(), LUA_OK) << std::hex << open.sec();
        sid_ = open.c().lua_sid;
        rsid_ = dravik_find_session(lu_.c_str());
        ASSERT_NE(rsid_, 0u);
    }
    // After a failed OPEN: the RUI session is gone.
    void endedWith(Verb& open, uint16_t prim, uint32_t sec) {
        EXPECT_EQ(open.prim(), prim);
        EXPECT_EQ(open.sec(), sec) << std::hex << open.sec();
        EXPECT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
        EXPECT_EQ(dravik_find_session(lu_.c_str()), 0u) << "the RUI session was not ended";
        closed_ = true;
    }
    // The library's writes on the LU so far, from the first.
    std::vector<DRAVIK_WRITE> writesOf(const std::string& lu, int flow, int response) {
        std::vector<DRAVIK_WRITE> out;
        const uint32_t n = dravik_write_count();
        for (uint32_t i = 0; i < n; ++i) {
            DRAVIK_WRITE w;
            if (dravik_get_write(i, &w) != DRAVIK_OK || lu != w.luname) continue;
            if (w.flow == flow && w.is_response == response) out.push_back(w);
        }
        return out;
    }
    // Waits for the LU's n-th request on SSCP_NORM (from 1).
    bool waitSscpRequest(const std::string& lu, int n, uint32_t timeoutMs = kWait) {
        DRAVIK_MATCH m = DRAVIK_MATCH_ALL;
        m.luname = lu.c_str();
        m.flow = SSCP_NORM;
        m.response = 0;
        uint32_t from = 0;
        for (int k = 0; k < n; ++k) {
            const int idx = dravik_wait_write(&m, from, timeoutMs, nullptr);
            if (idx < 0) return false;
            from = static_cast<uint32_t>(idx) + 1;
        }
        return true;
    }
    // A rule of dravik for every session (the RUI session does not exist
    // yet when it must be set).
    void ruleForAll(uint16_t opcode, Byte flows, Byte mode, uint16_t prim = 0, uint32_t sec = 0) {
        DRAVIK_RULE r{};
        r.opcode = opcode;
        r.flows = flows;
        r.mode = mode;
        r.prim = prim;
        r.sec = sec;
        r.count = 1;
        ASSERT_EQ(dravik_set_completion(&r), DRAVIK_OK);
    }
};

// ---- the INITSELF or logon write and how it completes ----------------------------------

struct WriteCase {
    const char* name;
    Byte initType;
    Byte mode;               // how dravik completes the first SSCP_NORM write
    uint16_t prim;           // codes it completes with, when it fails
    uint32_t sec;
    uint16_t openPrim;       // what the OPEN ends with
    uint32_t openSec;
};

std::ostream& operator<<(std::ostream& o, const WriteCase& k) { return o << k.name; }

class StartupWrite : public Startup, public ::testing::WithParamInterface<WriteCase> {};

// Whatever way the start-up write completes, the OPEN ends: with the
// session up when it was written, with the write's own codes when it fails
// inside the call. One INITSELF or logon is written, and the host's answer
// to it gets no response. When the write never reached the host, the
// host's BIND still comes (after its wait): it must not keep the library
// busy.
TEST_P(StartupWrite, OpenEndsWhateverWayTheWriteCompletes) {
    const WriteCase& k = GetParam();
    host("");
    ruleForAll(RUI_WRITE, LUA_FLOW_SSCP_NORM, k.mode, k.prim, k.sec);
    Verb& open = openFrom(k.initType);
    if (returnedInProgress(&open.rec)) await(open);
    if (k.openPrim == LUA_OK) {
        opened(open);
        settle();
        EXPECT_EQ(writesOf(lu_, SSCP_NORM, 0).size(), 2u) << "INITSELF or logon written again";  // and the settle
        EXPECT_TRUE(writesOf(lu_, SSCP_NORM, 1).empty()) << "the host's response was answered";
    } else {
        endedWith(open, k.openPrim, k.openSec);
        EXPECT_TRUE(writesOf(lu_, SSCP_NORM, 1).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Completions, StartupWrite,
    ::testing::Values(
        WriteCase{"InitselfDoneInTheCall", LUA_INIT_TYPE_SEC_IS, DRAVIK_INSIDE, 0, 0, LUA_OK, 0},
        WriteCase{"LogonDoneInTheCall", LUA_INIT_TYPE_SEC_LOG, DRAVIK_INSIDE, 0, 0, LUA_OK, 0},
        WriteCase{"InitselfFailsInTheCall", LUA_INIT_TYPE_SEC_IS, DRAVIK_FAIL_INSIDE, LUA_SESSION_FAILURE,
                  0x12345678, LUA_SESSION_FAILURE, 0x12345678},
        WriteCase{"LogonRefusedInTheCall", LUA_INIT_TYPE_SEC_LOG, DRAVIK_DUPLICATE, LUA_UNSUCCESSFUL,
                  LUA_DUPLICATE_REFUSED_87, LUA_UNSUCCESSFUL, LUA_DUPLICATE_REFUSED_87},
        WriteCase{"InitselfFailsLater", LUA_INIT_TYPE_SEC_IS, DRAVIK_FAIL, LUA_SESSION_FAILURE, 0x12345678,
                  LUA_SESSION_FAILURE, LUA_UNEXPECTED_SNA_SEQUENCE}),
    [](const ::testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

// ---- a rejected INITSELF or logon ---------------------------------------------------------

struct RejectCase {
    const char* name;
    Byte initType;
    const char* kind;  // for the host's reject line
    uint32_t sense;
    uint16_t wait;
};

std::ostream& operator<<(std::ostream& o, const RejectCase& k) { return o << k.name; }

class StartupRejected : public Startup, public ::testing::WithParamInterface<RejectCase> {};
// (An open is awaited only when it went in progress: a start-up that fails
// at once may run whole on the state-machine thread before SLI_CALL
// returns, and the open then comes back with its codes, never signalled.)

// A rejection that is not retried fails the OPEN with the host's sense once
// the RUI session has ended, for a logon as for an INITSELF.
TEST_P(StartupRejected, OpenFailsWithTheSense) {
    const RejectCase& k = GetParam();
    char line[64];
    std::snprintf(line, sizeof line, "reject %s %08X\n", k.kind, unsigned(k.sense));
    host(line);
    Verb& open = openFrom(k.initType, k.wait);
    if (returnedInProgress(&open.rec)) await(open);
    endedWith(open, LUA_SESSION_FAILURE, senseAsStored(k.sense));
    EXPECT_EQ(writesOf(lu_, SSCP_NORM, 0).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Senses, StartupRejected,
    ::testing::Values(RejectCase{"Logon", LUA_INIT_TYPE_SEC_LOG, "LOGON", 0x08060000, 5},
                      RejectCase{"Initself", LUA_INIT_TYPE_SEC_IS, "INITSELF", 0x08060000, 5},
                      RejectCase{"LogonRetrySenseWithoutWait", LUA_INIT_TYPE_SEC_LOG, "LOGON", 0x08010000, 0}),
    [](const ::testing::TestParamInfo<RejectCase>& i) { return std::string(i.param.name); });

// ---- retry after lua_wait ----------------------------------------------------------------

// While one session waits to send its INITSELF again, another opens, sends,
// receives and closes; the waiting one is then closed, at once.
TEST_F(Startup, RetryWaitLeavesOtherSessionsWorking) {
    std::string other = lu_;
    other[0] = 'G';
    host("[lu " + lu_ + "]\nreject initself 0801 0000 always\n[lu " + other + "]\necho on\n");
    Verb& waiting = openFrom(LUA_INIT_TYPE_SEC_IS, 60);
    ASSERT_TRUE(waitSscpRequest(lu_, 1));
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);  // the rejection is with the library

    const std::string mine = lu_;
    lu_ = other;
    Verb& open = openFrom(LUA_INIT_TYPE_SEC_IS);
    if (returnedInProgress(&open.rec)) await(open);
    ASSERT_EQ(open.prim(), LUA_OK) << "another session could not open during the wait";
    sid_ = open.c().lua_sid;
    Verb& s = send(LUA_MESSAGE_TYPE_LU_DATA, {0x41, 0x42});
    run(s);
    EXPECT_EQ(s.prim(), LUA_OK);
    Verb& r = receive(LUA_FLOW_LU_NORM, 100);
    run(r);
    EXPECT_EQ(r.data(), (Bytes{0x41, 0x42}));
    Verb& close = make(SLI_CLOSE);
    run(close);
    EXPECT_EQ(close.prim(), LUA_OK);

    lu_ = mine;
    sid_ = waiting.c().lua_sid;
    ASSERT_NE(sid_, 0u);
    Verb& close2 = make(SLI_CLOSE);
    run(close2);
    EXPECT_EQ(close2.prim(), LUA_OK);
    ASSERT_TRUE(waitCompleted(&waiting.rec));
    EXPECT_EQ(waiting.prim(), LUA_CANCELLED);
    EXPECT_EQ(waiting.sec(), LUA_SESSION_TERMINATED);
    closed_ = true;
    EXPECT_EQ(writesOf(lu_, SSCP_NORM, 0).size(), 1u) << "INITSELF sent again before its wait was over";
}

// A retry after the wait: sent once more, and the session comes up; for a
// logon rejected by a NOTIFY-less 087D as for an INITSELF refused 0805.
TEST_F(Startup, RetriedAfterTheWaitThenAccepted) {
    struct {
        Byte type;
        const char* reject;
    } const cases[] = {{LUA_INIT_TYPE_SEC_IS, "reject initself 0805 0000 1\n"},
                       {LUA_INIT_TYPE_SEC_LOG, "reject logon 087D 0000 1\n"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.reject);
        lu_[0] = static_cast<char>(lu_[0] + 1);
        host(k.reject);
        Verb& open = openFrom(k.type, 1);
        if (returnedInProgress(&open.rec)) await(open);
        opened(open);
        EXPECT_EQ(writesOf(lu_, SSCP_NORM, 0).size(), 2u);
        Verb& close = make(SLI_CLOSE);
        run(close);
        EXPECT_EQ(close.prim(), LUA_OK);
        sid_ = 0;
    }
}

// The retry's write fails inside the call: the OPEN fails as a retry that
// cannot be made.
TEST_F(Startup, RetryWriteFailsInTheCall) {
    host("reject initself 0801 0000 1\n");
    Verb& open = openFrom(LUA_INIT_TYPE_SEC_IS, 1);
    ASSERT_TRUE(waitSscpRequest(lu_, 1));
    ruleForAll(RUI_WRITE, LUA_FLOW_SSCP_NORM, DRAVIK_FAIL_INSIDE, LUA_SESSION_FAILURE, 0x12345678);
    if (returnedInProgress(&open.rec)) await(open);
    endedWith(open, LUA_SESSION_FAILURE, LUA_LOGON_RETRY_FAILED);
}

// ---- the answer to the BIND ----------------------------------------------------------------

// A failed write of the +RSP(BIND) fails the OPEN, with SSCP access as
// without, whether it fails later or inside the call.
TEST_F(Startup, BindResponseWriteFails) {
    struct {
        Byte initType;
        Byte mode;
    } const cases[] = {{LUA_INIT_TYPE_PRIM, DRAVIK_FAIL},
                       {LUA_INIT_TYPE_PRIM_SSCP, DRAVIK_FAIL},
                       {LUA_INIT_TYPE_PRIM, DRAVIK_FAIL_INSIDE},
                       {LUA_INIT_TYPE_PRIM_SSCP, DRAVIK_FAIL_INSIDE}};
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "init type " << int(k.initType) << " mode " << int(k.mode));
        lu_[0] = static_cast<char>(lu_[0] + 1);
        host("bind_after_init yes\n");
        ruleForAll(RUI_WRITE, LUA_FLOW_LU_EXP, k.mode, LUA_SESSION_FAILURE, 0x12345678);
        Verb& open = startOpen(k.initType);
        // With the BIND right after RUI_INIT, the whole failed start-up may
        // run on the state-machine thread before SLI_CALL returns: the open
        // then comes back with its codes and is never signalled.
        if (returnedInProgress(&open.rec)) await(open);
        endedWith(open, LUA_UNSUCCESSFUL, LUA_RSP_WRITE_FAILED);
        dravik_clear_completions();
    }
}

// ---- exit routines ----------------------------------------------------------------------

extern "C" int FlowExitLoaded(void);

struct ExitCase {
    const char* name;
    const char* hostLine;
    int code;           // of the request refused
    uint32_t sense;     // the negative response's
    uint32_t openSec;
};

std::ostream& operator<<(std::ostream& o, const ExitCase& k) { return o << k.name; }

class StartupExit : public Startup, public ::testing::WithParamInterface<ExitCase> {
protected:
    void SetUp() override {
        ASSERT_EQ(FlowExitLoaded(), 1);
        Startup::SetUp();
        exits_ = {{LUA_EXT_BIND, "FlowBind"}, {LUA_EXT_STSN, "FlowStsn"}};
    }
};

// A routine that refuses may leave its sense where lua_data_ptr points when
// it returns, its own bytes; one whose pointer cannot be read still gets a
// negative response sent.
TEST_P(StartupExit, RefusalCarriesTheRoutinesSense) {
    const ExitCase& k = GetParam();
    host(k.hostLine);
    Verb& open = startOpen(LUA_INIT_TYPE_PRIM);
    if (returnedInProgress(&open.rec)) await(open);
    endedWith(open, LUA_SESSION_FAILURE, k.openSec);
    DRAVIK_MATCH m = DRAVIK_MATCH_ALL;
    m.luname = lu_.c_str();
    m.flow = LU_EXP;
    m.response = 1;
    m.code = k.code;
    DRAVIK_WRITE w;
    ASSERT_GE(dravik_wait_write(&m, 0, kWait, &w), 0);
    EXPECT_TRUE(w.negative);
    if (k.sense != 0) {
        EXPECT_EQ(w.sense, k.sense) << std::hex << w.sense;
    }
}

const char* const kBindOwnSense =
    "bind_image 31 01 03 03 B1 90 30 80 00 00 98 85 00 00 02 80 00 00 00 00 00 00 00 00 00 00 00 00\n";
const char* const kBindBadPointer =
    "bind_image 31 01 03 03 B1 90 30 80 00 00 97 85 00 00 02 80 00 00 00 00 00 00 00 00 00 00 00 00\n";

INSTANTIATE_TEST_SUITE_P(
    Routines, StartupExit,
    ::testing::Values(
        ExitCase{"BindOwnSense", kBindOwnSense, LUA_MESSAGE_TYPE_BIND, 0x0835000B, LUA_BIND_ROUTINE_FAILED},
        ExitCase{"StsnOwnSense", "stsn on 0x98\n", LUA_MESSAGE_TYPE_STSN, 0x08640001, LUA_STSN_ROUTINE_FAILED},
        ExitCase{"BindPointerUnreadable", kBindBadPointer, LUA_MESSAGE_TYPE_BIND, 0, LUA_BIND_ROUTINE_FAILED}),
    [](const ::testing::TestParamInfo<ExitCase>& i) { return std::string(i.param.name); });

// ---- the completion routine -----------------------------------------------------------------

// Every call of the library's RUI completion routine returns 0, through a
// whole session.
TEST_F(Startup, CompletionRoutineReturnsZero) {
    host("echo on\n");
    open();
    Verb& s = send(LUA_MESSAGE_TYPE_LU_DATA, pattern(600));
    run(s);
    Verb& r = receive(LUA_FLOW_LU_NORM, 1000);
    run(r);
    EXPECT_EQ(r.data(), pattern(600));
    Verb& close = make(SLI_CLOSE);
    run(close);
    closed_ = true;
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    EXPECT_EQ(dravik_routine_nonzero_returns(), 0u);
}

}  // namespace
}  // namespace flow
