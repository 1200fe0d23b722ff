// Shutdown scenarios through the public entry points, with dravik as the
// host: what went over the wire, in which order, and when the application's
// verbs complete.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <korvan/korvan.h>

#include "dravik/host.h"
#include "dravik/host.hpp"
#include "lock/library_lock.h"
#include "platform/os.h"
#include "entry/library_load.h"
#include "scb/scb.h"
#include "session/scb_lock.h"
#include "session/sessions.h"
#include "types.h"

namespace {

// An upper bound and not a delay: the waits end as soon as their condition is met, so a large
// value costs time only when something is missing.
constexpr os::u32 kWait = 10000;  // ms; generous for Wine and the sanitizers
const char kLu[] = "SHUTLU01";

// ---- the application side ----------------------------------------------------------

// Every SLI_CALL routine call, in order.
struct Calls {
    // Guards order, because the routine may run on a library thread while the test thread counts.
    os::CritSec* lock = os::critCreate();
    os::Event* changed = os::eventCreate(false, false);
    std::vector<LUA_VERB_RECORD*> order;

    // Stores the record's address only and does not read the record. The event is set after the
    // lock is left, so the woken test thread does not run straight into a lock that is still held.
    void add(LUA_VERB_RECORD* v) {
        os::critEnter(lock);
        order.push_back(v);
        os::critLeave(lock);
        os::eventSet(changed);
    }
    int count(LUA_VERB_RECORD* v) {
        os::critEnter(lock);
        int n = 0;
        for (auto* x : order) n += x == v;
        os::critLeave(lock);
        return n;
    }
    void clear() {
        os::critEnter(lock);
        order.clear();
        os::critLeave(lock);
    }
    // Waits until the record has been signalled at least once. The count is checked before the
    // first wait, so a signal that came earlier is found. The event is shared by all verbs, so a
    // wake may be for another one and the loop counts again. The deadline is fixed once: after
    // 4000 ms of such wakes the next wait is for at most 6000 ms. False means the time ran out.
    bool waitFor(LUA_VERB_RECORD* v) {
        const std::uint64_t end = os::monotonicMs() + kWait;
        while (count(v) == 0) {
            const std::uint64_t now = os::monotonicMs();
            if (now >= end) return false;
            os::eventWait(changed, static_cast<os::u32>(end - now));
        }
        return true;
    }
};
Calls& calls() {
    // Allocated once and not deleted, so a routine call that comes late, even while the process is
    // ending, still finds a live object.
    static Calls* c = new Calls;
    return *c;
}
void LUA_ENTRY onVerb(LUA_VERB_RECORD* v) { calls().add(v); }

// One verb as the application owns it: the record and its data buffer. The record's address
// identifies the verb in Calls, and the library writes to the record while the verb is
// outstanding, so the object must stay in place until finished() has returned.
struct Verb {
    LUA_VERB_RECORD v{};
    unsigned char buf[512]{};
    bool pending = false;  // went in progress; the record is the library's until signalled
    LUA_COMMON& c() { return v.common; }
    LUA_VERB_RECORD* rec() { return &v; }
};

// Prepares the record for a new verb. It leaves x.pending and x.buf alone; issue() sets pending. A
// close is normal unless the caller sets lua_flag1 afterwards, and a send needs its message type,
// data pointer and data length from the caller.
void fill(Verb& x, u16 opcode, const char* lu) {
    std::memset(&x.v, 0, sizeof x.v);
    x.c().lua_verb = LUA_VERB;
    x.c().lua_opcode = opcode;
    // The LU name is a field of eight characters, padded with blanks and without a terminator:
    // "SHUTLUA" gets one blank, "SHUTLU01" fills it, and a longer name is cut.
    std::memset(x.c().lua_luname, ' ', 8);
    std::memcpy(x.c().lua_luname, lu, std::min<std::size_t>(std::strlen(lu), 8));
    x.c().lua_post_handle = reinterpret_cast<std::uintptr_t>(&onVerb);
    switch (opcode) {
    case SLI_OPEN:
        x.c().lua_verb_length = static_cast<u16>(LUA_SPECIFIC_OFFSET + 4);
        x.v.specific.open.lua_init_type = LUA_INIT_TYPE_PRIM;
        break;
    case SLI_BID: x.c().lua_verb_length = LUA_BID_LENGTH; break;
    case SLI_SEND: x.c().lua_verb_length = LUA_SEND_LENGTH; break;
    default: x.c().lua_verb_length = LUA_COMMON_LENGTH; break;
    }
    if (opcode == SLI_RECEIVE) {
        // Receives listen on the LU normal flow unless the caller replaces the flag after fill().
        x.c().lua_flag1 = LUA_FLOW_LU_NORM;
        x.c().lua_data_ptr = x.buf;
        x.c().lua_max_length = sizeof x.buf;
    }
}

// Issues the verb through SLI_CALL; true when it is still outstanding.
bool issue(Verb& x) {
    SLI_CALL(x.rec());
    // Kept in the Verb because the record changes when the verb completes, while finished() and
    // signalsOf() must still know later how SLI_CALL returned.
    x.pending = (x.c().lua_flag2 & LUA_FLAG2_IN_PROGRESS) != 0;
    return x.pending;
}

// A verb that went in progress has been signalled (one that came back
// complete counts at once).
::testing::AssertionResult finished(Verb& x) {
    // A verb that came back complete gets no signal, so waiting for one would use up the whole of
    // kWait and then fail.
    if (!x.pending || calls().waitFor(x.rec())) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "verb " << x.c().lua_opcode << " never completed";
}

// A verb is signalled once if it went in progress, never if it came back complete.
int signalsOf(const Verb& x) { return x.pending ? 1 : 0; }

::testing::AssertionResult codes(Verb& x, u16 prim, u32 sec) {
    // Both codes must match. On failure the message shows the actual pair first, in hex, primary
    // before secondary.
    if (x.c().lua_prim_rc == prim && x.c().lua_sec_rc == sec) return ::testing::AssertionSuccess();
    char buf[96];
    std::snprintf(buf, sizeof buf, "codes %04X/%08X, expected %04X/%08X", x.c().lua_prim_rc,
                  static_cast<unsigned>(x.c().lua_sec_rc), prim, static_cast<unsigned>(sec));
    return ::testing::AssertionFailure() << buf;
}

// ---- the host side -------------------------------------------------------------------

const char* codeName(std::uint8_t code) {
    // The cases come from the LUA_MESSAGE_TYPES list, which applies the macro to each of its
    // entries. A type added to the list is named here without further work; a code outside it
    // gives "?", which then shows up in the compared strings.
    switch (code) {
#define SHUT_NAME_(name, value, text) \
    case value: return text;
        LUA_MESSAGE_TYPES(SHUT_NAME_)
#undef SHUT_NAME_
    default: return "?";
    }
}

// The session's writes from index `from` on: "RSHUTD", "+RSP CLEAR",
// "-RSP UNBIND 08390000".
std::vector<std::string> writesOf(std::uint32_t sid, std::uint32_t from) {
    std::vector<std::string> out;
    // The number of writes is read once, so a write logged while the loop runs is left out.
    // Callers therefore compare the list after the close has finished or the session has ended.
    // Indexes run over the writes of all sessions, which is why the sid is filtered here and not
    // in `from`.
    const std::uint32_t n = dravik_write_count();
    for (std::uint32_t i = from; i < n; ++i) {
        DRAVIK_WRITE w;
        if (dravik_get_write(i, &w) != DRAVIK_OK || w.sid != sid) continue;
        std::string s = w.is_response ? (w.negative ? "-RSP " : "+RSP ") : "";
        s += codeName(w.code);
        if (w.negative) {
            char sense[16];
            std::snprintf(sense, sizeof sense, " %08X", static_cast<unsigned>(w.sense));
            s += sense;
        }
        out.push_back(s);
    }
    return out;
}

// Waits for the session's next write of this kind; its index, or -1.
int waitWrite(std::uint32_t sid, std::uint32_t from, int response, int code) {
    // Starts from a match for everything and narrows it by session, kind and code. `response` is 0
    // for a request and 1 for a response. The sign of a response is not looked at, so a caller
    // that cares checks it through writesOf().
    DRAVIK_MATCH m = DRAVIK_MATCH_ALL;
    m.sid = sid;
    m.response = response;
    m.code = code;
    return dravik_wait_write(&m, from, kWait, nullptr);
}

// Sends a raw request from the host, bypassing its standard behaviour. The first byte of ru is the
// request code: 0xA1 is CLEAR, 0x32 is UNBIND and is followed by its type byte. A failed assertion
// here leaves this helper only; the calling test goes on.
void hostSends(std::uint32_t sid, std::vector<unsigned char> ru) {
    const std::uint8_t rh[3] = {0x6B, 0x80, 0x00};  // SC request, definite response
    ASSERT_EQ(dravik_send(sid, LU_EXP, nullptr, rh, ru.data(), static_cast<std::uint32_t>(ru.size())),
              DRAVIK_OK);
}

// Makes the host keep matching verbs outstanding until they are released. With the defaults the
// rule covers every session without a limit. With count 1 it catches the next match only, so the
// moment it is set decides which write is held.
void hold(u16 opcode, std::uint32_t sid = 0, std::uint32_t count = 0) {
    DRAVIK_RULE r{};
    r.opcode = opcode;
    r.mode = DRAVIK_HOLD;
    r.sid = sid;
    r.count = count;
    ASSERT_EQ(dravik_set_completion(&r), DRAVIK_OK);
}

// Counts the session's outstanding verbs with this opcode; the state is not examined. The array
// takes 64 entries, and the result is cut to that, so the loop cannot run past the array if more
// are reported.
int heldCount(std::uint32_t sid, u16 opcode) {
    DRAVIK_VERB v[64];
    const int n = std::min(dravik_outstanding(sid, v, 64), 64);
    int held = 0;
    for (int i = 0; i < n; ++i) held += v[i].opcode == opcode;
    return held;
}

// The library's own view: no session, no list left.
::testing::AssertionResult libraryEmpty() {
    // The three globals are read in one stay in the library's critical section, so they belong to
    // the same moment. The message is built after leaving it, to keep the section short.
    SliEnterCritSec();
    const unsigned count = sessionCount;
    const bool lists = openSessions != nullptr || writesWaiting != nullptr;
    SliExitCritSec();
    if (count == 0 && !lists) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "sessionCount " << count << (lists ? ", lists left" : "");
}

// A session whose close completed before its RUI_TERM is freed once the
// RUI_TERM's completion has been through the library; nothing signals that
// to the application, so the library's own view is watched.
::testing::AssertionResult waitLibraryEmpty() {
    const std::uint64_t end = os::monotonicMs() + kWait;
    // Nobody sets this event; waiting on it is just a 5 ms pause between two looks at the library.
    os::Event* tick = os::eventCreate(false, false);
    while (!libraryEmpty() && os::monotonicMs() < end)
        os::eventWait(tick, 5);
    os::eventClose(tick);
    // Looked at once more, so that a timeout returns the failure text with the current count.
    return libraryEmpty();
}

// ---- fixture -----------------------------------------------------------------------

class Scenario : public ::testing::Test {
protected:
    // Runs once before the first test of the fixture, so the tests share one attached library.
    // That is why each test has to leave it without sessions.
    static void SetUpTestSuite() { sliProcessAttach(); }

    void SetUp() override {
        int line = 0;
        ASSERT_EQ(freshHost(&line), DRAVIK_OK) << line;
    }
    // A new standard host that sends the BIND at once, and no routine calls
    // counted: each case of a table starts from it.
    static int freshHost(int* line = nullptr) {
        dravik_reset();
        // Signals are counted by record address, and the Verb objects of a loop's next pass can
        // lie at the same stack addresses. An old entry would then make waitFor() return at once
        // for a verb that has not completed.
        calls().clear();
        return dravik_host_load_text("bind_after_init yes\n", line);
    }
    // Also runs after a failed assertion, so it must cope with verbs still held and sessions still
    // open. The host is made to answer again before KorvanCleanup, which otherwise could wait for
    // replies from a silent host. The violation count is read before dravik_reset.
    void TearDown() override {
        // The rules go before the release: a verb that the library issues in reaction to a
        // released one would otherwise be held again by a rule still in force.
        dravik_clear_completions();
        dravik_release_all(0);
        if (!libraryEmpty()) {
            dravik_host_standard(1);
            KorvanCleanup();
        }
        EXPECT_TRUE(libraryEmpty());
        if (!violationsExpected) {
            EXPECT_EQ(dravik_violation_count(), 0u) << dravik::violations();
        }
        dravik_reset();
        calls().clear();
    }
    // Set by a case that makes the library break a strict-host rule on purpose.
    bool violationsExpected = false;

    // Opens kLu with the standard host (BIND, SDT) and leaves the host
    // silent unless `standard`; returns the RUI session id.
    std::uint32_t openSession(Verb& open, bool standard = false, const char* lu = kLu) {
        // Uses EXPECT since a fatal assertion is not possible in a function that returns a value.
        // Callers must check that the session id is not 0 before going on.
        fill(open, SLI_OPEN, lu);
        issue(open);
        EXPECT_TRUE(finished(open));
        EXPECT_TRUE(codes(open, LUA_OK, 0));
        // Changed only after the open has completed, because the BIND and SDT come from the
        // standard host. The setting is the host's and not the session's, so it also applies to
        // sessions opened earlier.
        dravik_host_standard(standard ? 1 : 0);
        return dravik_find_session(lu);
    }

    // SLI_CLOSE (normal unless abend). It usually goes in progress, but the
    // state-machine thread may finish the whole exchange before dispatch
    // decides, and then the close is rightly returned complete.
    void closeSession(Verb& close, bool abend = false, const char* lu = kLu) {
        // Does not wait and does not check whether the verb is outstanding. Callers use
        // finished(), which covers both ways a close can return, and signalsOf() for the number of
        // signals to expect.
        fill(close, SLI_CLOSE, lu);
        if (abend) close.c().lua_flag1 = LUA_FLAG1_CLOSE_ABEND;
        issue(close);
    }
};

// ---- application close ---------------------------------------------------------------

TEST_F(Scenario, StandardHostAnswersAnApplicationClose) {
    Verb open, close;
    const std::uint32_t sid = openSession(open, true);
    ASSERT_NE(sid, 0u);
    // Taken after the open, so the responses to BIND and SDT are not part of the compared list.
    const std::uint32_t from = dravik_write_count();
    closeSession(close);
    ASSERT_TRUE(finished(close));
    EXPECT_TRUE(codes(close, LUA_OK, 0));
    EXPECT_EQ(writesOf(sid, from), (std::vector<std::string>{"RSHUTD", "+RSP CLEAR", "+RSP UNBIND"}));
    EXPECT_EQ(dravik_session_count(), 0);
    EXPECT_TRUE(libraryEmpty());
}

TEST_F(Scenario, RuiTermWaitsForTheUnbindResponseAndTheCloseForRuiTerm) {
    Verb open, close;
    const std::uint32_t sid = openSession(open);
    ASSERT_NE(sid, 0u);
    const std::uint32_t from = dravik_write_count();
    closeSession(close);

    // The host is silent here, so the test sends each answer itself and can stop the exchange
    // between two steps.
    const int rshutd = waitWrite(sid, from, 0, LUA_MESSAGE_TYPE_RSHUTD);
    ASSERT_GE(rshutd, 0);
    ASSERT_EQ(dravik_respond(static_cast<std::uint32_t>(rshutd), 0), DRAVIK_OK);
    hostSends(sid, {0xA1});
    ASSERT_GE(waitWrite(sid, from, 1, LUA_MESSAGE_TYPE_CLEAR), 0);

    // Set only now that the CLEAR response has been written. With a count of 1, an earlier rule
    // would have caught the RSHUTD or the CLEAR response instead.
    hold(RUI_WRITE, sid, 1);  // the UNBIND response's write
    hold(RUI_TERM);
    hostSends(sid, {0x32, 0x01});
    DRAVIK_VERB w;
    ASSERT_EQ(dravik_wait_outstanding(sid, RUI_WRITE, DRAVIK_STATE_HELD, kWait, &w), DRAVIK_OK);
    EXPECT_EQ(heldCount(sid, RUI_TERM), 0);  // not while the response is with the host
    EXPECT_NE(dravik_find_session(kLu), 0u);

    // Completing the held write is what lets the library go on to RUI_TERM, which the second rule
    // then holds, so the state before its completion can be examined without a race.
    ASSERT_EQ(dravik_release(w.token), DRAVIK_OK);
    DRAVIK_VERB term;
    ASSERT_EQ(dravik_wait_outstanding(sid, RUI_TERM, DRAVIK_STATE_HELD, kWait, &term), DRAVIK_OK);
    EXPECT_EQ(calls().count(close.rec()), 0);  // RUI_TERM has not completed yet
    EXPECT_EQ(close.c().lua_prim_rc, LUA_IN_PROGRESS);

    ASSERT_EQ(dravik_release(term.token), DRAVIK_OK);
    ASSERT_TRUE(finished(close));
    EXPECT_TRUE(codes(close, LUA_OK, 0));
    // Counted after the close has finished: 1 if it went in progress, 0 if not. A plain "at least
    // once" would miss a doubled signal.
    EXPECT_EQ(calls().count(close.rec()), signalsOf(close));
    EXPECT_EQ(writesOf(sid, from), (std::vector<std::string>{"RSHUTD", "+RSP CLEAR", "+RSP UNBIND"}));
    EXPECT_TRUE(libraryEmpty());
}

TEST_F(Scenario, UnbindStraightAfterRshutd) {
    // The type is the second byte of the UNBIND. Type 1 is accepted, type 2 is refused with sense
    // 08390000; the close succeeds in both cases.
    struct Case {
        std::uint8_t type;
        const char* answer;
    } cases[] = {{1, "+RSP UNBIND"}, {2, "-RSP UNBIND 08390000"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Verb open, close;
        const std::uint32_t sid = openSession(open);
        ASSERT_NE(sid, 0u);
        const std::uint32_t from = dravik_write_count();
        closeSession(close);
        ASSERT_GE(waitWrite(sid, from, 0, LUA_MESSAGE_TYPE_RSHUTD), 0);
        hostSends(sid, {0x32, c.type});
        ASSERT_TRUE(finished(close));
        EXPECT_TRUE(codes(close, LUA_OK, 0));
        EXPECT_EQ(writesOf(sid, from), (std::vector<std::string>{"RSHUTD", c.answer}));
        EXPECT_TRUE(libraryEmpty());
        // Gives the next type a new host and an empty signal list, before its Verb objects come
        // into being.
        freshHost();
    }
}

TEST_F(Scenario, NegativeResponseToRshutdFailsTheCloseBeforeRuiTerm) {
    Verb open, close;
    const std::uint32_t sid = openSession(open);
    ASSERT_NE(sid, 0u);
    const std::uint32_t from = dravik_write_count();
    closeSession(close);
    const int rshutd = waitWrite(sid, from, 0, LUA_MESSAGE_TYPE_RSHUTD);
    ASSERT_GE(rshutd, 0);
    // Held before the response is sent. If the close finishes while RUI_TERM cannot complete, its
    // result must have come from the negative response.
    hold(RUI_TERM);
    ASSERT_EQ(dravik_respond(static_cast<std::uint32_t>(rshutd), 0x08130000), DRAVIK_OK);
    ASSERT_TRUE(finished(close));
    EXPECT_TRUE(codes(close, LUA_SESSION_FAILURE, LUA_NEG_RSP_TO_RSHUTD));
    DRAVIK_VERB term;
    EXPECT_EQ(dravik_wait_outstanding(sid, RUI_TERM, DRAVIK_STATE_HELD, kWait, &term), DRAVIK_OK);
    dravik_release_all(0);
    ASSERT_EQ(dravik_wait_session_end(sid, kWait), DRAVIK_OK);
    // The count below is only meaningful once the RUI_TERM completion has been processed; before
    // that, a second signal could still be on its way.
    ASSERT_TRUE(waitLibraryEmpty());
    EXPECT_EQ(calls().count(close.rec()), signalsOf(close));  // signalled once, not again by the RUI_TERM
}

// ---- after the host's SHUTD ------------------------------------------------------------

// The host asks for the end; the library answers the SHUTD.
void hostShutd(std::uint32_t sid) {
    // Read before the command, so that a very quick response still has an index at or after it.
    const std::uint32_t from = dravik_write_count();
    ASSERT_EQ(dravik_host_command(sid, "SHUTD"), DRAVIK_OK);
    ASSERT_GE(waitWrite(sid, from, 1, LUA_MESSAGE_TYPE_SHUTD), 0);
}

// Having answered SHUTD, the library ends the session with CHASE and SHUTC where it would
// otherwise send RSHUTD.
TEST_F(Scenario, CloseAfterShutdRunsChaseAndShutc) {
    Verb open, close;
    const std::uint32_t sid = openSession(open, true);
    ASSERT_NE(sid, 0u);
    hostShutd(sid);
    const std::uint32_t from = dravik_write_count();
    closeSession(close);
    ASSERT_TRUE(finished(close));
    EXPECT_TRUE(codes(close, LUA_OK, 0));
    EXPECT_EQ(writesOf(sid, from), (std::vector<std::string>{"CHASE", "SHUTC", "+RSP CLEAR", "+RSP UNBIND"}));
    EXPECT_TRUE(libraryEmpty());
}

TEST_F(Scenario, NegativeResponsesEndTheCloseWithTheirCodes) {
    // `host` is a script line that makes the host refuse one request, and `shutd` says whether
    // SHUTD must come first, as CHASE and SHUTC are sent only after it. `sent` ends with the
    // refused request, since nothing more may be written after it. A refused SHUTC gives a
    // different primary code from the other two.
    struct Case {
        const char* host;
        bool shutd;
        u16 prim;
        u32 sec;
        std::vector<std::string> sent;
    } cases[] = {
        {"reject CHASE 08130000\n", true, LUA_SESSION_FAILURE, LUA_NEG_RSP_TO_CHASE, {"CHASE"}},
        {"reject SHUTC 08130000\n", true, LUA_UNSUCCESSFUL, LUA_NEG_RSP_TO_SHUTC, {"CHASE", "SHUTC"}},
        {"reject RSHUTD 08130000\n", false, LUA_SESSION_FAILURE, LUA_NEG_RSP_TO_RSHUTD, {"RSHUTD"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        dravik_reset();
        calls().clear();
        // Does the work of freshHost() by hand, because the refusal has to be in the host's script
        // along with bind_after_init.
        ASSERT_EQ(dravik_host_load_text((std::string("bind_after_init yes\n") + c.host).c_str(), nullptr),
                  DRAVIK_OK);
        Verb open, close;
        const std::uint32_t sid = openSession(open, true);
        ASSERT_NE(sid, 0u);
        if (c.shutd) hostShutd(sid);
        const std::uint32_t from = dravik_write_count();
        closeSession(close);
        ASSERT_TRUE(finished(close));
        EXPECT_TRUE(codes(close, c.prim, c.sec));
        // The close completes before its RUI_TERM here, so the session may still exist when
        // finished() returns.
        ASSERT_EQ(dravik_wait_session_end(sid, kWait), DRAVIK_OK);  // RUI_TERM follows
        EXPECT_EQ(writesOf(sid, from), c.sent);
        ASSERT_TRUE(waitLibraryEmpty());
        EXPECT_EQ(calls().count(close.rec()), signalsOf(close));
    }
}

TEST_F(Scenario, UnbindInsteadOfTheAwaitedResponse) {
    // Hosts do this; the close must still complete.
    for (bool answerChase : {false, true}) {
        SCOPED_TRACE(answerChase ? "SHUTC_PENDING" : "CHASE_PENDING");
        freshHost();
        Verb open, close;
        const std::uint32_t sid = openSession(open, true);
        ASSERT_NE(sid, 0u);
        hostShutd(sid);
        // Silenced after the SHUTD exchange and before the close. A standard host would answer the
        // CHASE itself, and the close would run past the state under test.
        dravik_host_standard(0);
        const std::uint32_t from = dravik_write_count();
        closeSession(close);
        const int chase = waitWrite(sid, from, 0, LUA_MESSAGE_TYPE_CHASE);
        ASSERT_GE(chase, 0);
        // Grows with the path taken: CHASE and the UNBIND response without an answer to CHASE, and
        // SHUTC between them with one.
        std::vector<std::string> expected{"CHASE"};
        if (answerChase) {
            ASSERT_EQ(dravik_respond(static_cast<std::uint32_t>(chase), 0), DRAVIK_OK);
            ASSERT_GE(waitWrite(sid, from, 0, LUA_MESSAGE_TYPE_SHUTC), 0);
            expected.push_back("SHUTC");
        }
        hostSends(sid, {0x32, 0x01});
        ASSERT_TRUE(finished(close));
        EXPECT_TRUE(codes(close, LUA_OK, 0));
        expected.push_back("+RSP UNBIND");
        EXPECT_EQ(writesOf(sid, from), expected);
        EXPECT_TRUE(libraryEmpty());
    }
}

// ---- not ready when the application closes ------------------------------------------------

// Waits until the library holds an SDT response for the LU: the session's
// own view, taken under its lock as a pass would.
bool waitSdtHeld(const char* lu) {
    // Never issued. It serves only to carry the LU name in the form in which locateSCB looks it
    // up.
    Verb probe;
    fill(probe, SLI_CLOSE, lu);
    const std::uint64_t end = os::monotonicMs() + kWait;
    os::Event* tick = os::eventCreate(false, false);
    bool held = false;
    while (!held && os::monotonicMs() < end) {
        // May find nothing yet, and then the loop tries again. A block that was found must be
        // given back through releaseSCB on every pass, and the flag has to be read before that.
        if (SCB* scb = locateSCB(probe.rec())) {
            held = (scb->statusFlags & SF_SDT_RSP_HELD) != 0;
            releaseSCB(scb);
        }
        if (!held) os::eventWait(tick, 5);
    }
    os::eventClose(tick);
    return held;
}

TEST_F(Scenario, CloseWhileNotReady) {
    // Without an SDT the RSHUTD waits for it; with the SDT's response held
    // it is sent first. Either way the host sees the SDT answered, then RSHUTD.
    for (bool sdtHeld : {false, true}) {
        SCOPED_TRACE(sdtHeld ? "SDT held" : "no SDT yet");
        freshHost();
        Verb open, close;
        const std::uint32_t sid = openSession(open, true);
        ASSERT_NE(sid, 0u);
        std::uint32_t from = dravik_write_count();
        ASSERT_EQ(dravik_host_command(sid, sdtHeld ? "CLEAR SDT" : "CLEAR"), DRAVIK_OK);
        ASSERT_GE(waitWrite(sid, from, 1, LUA_MESSAGE_TYPE_CLEAR), 0);
        if (sdtHeld) {
            // The CLEAR response says nothing about the SDT that follows it, so the library is
            // watched until it holds the response. Closing earlier could run the other case of the
            // loop.
            ASSERT_TRUE(waitSdtHeld(kLu));
        }

        // Moved past the CLEAR response, so both cases compare against the same list.
        from = dravik_write_count();
        closeSession(close);
        if (!sdtHeld) {
            EXPECT_EQ(dravik_write_count(), from);  // nothing yet
            ASSERT_EQ(dravik_host_command(sid, "SDT"), DRAVIK_OK);
        }
        ASSERT_TRUE(finished(close));
        EXPECT_TRUE(codes(close, LUA_OK, 0));
        EXPECT_EQ(writesOf(sid, from),
                  (std::vector<std::string>{"+RSP SDT", "RSHUTD", "+RSP CLEAR", "+RSP UNBIND"}));
        EXPECT_TRUE(libraryEmpty());
    }
}

TEST_F(Scenario, BindDuringRshutdPending) {
    {
        SCOPED_TRACE("ready: refused, the session ends and the close completes");
        // A silent host leaves the RSHUTD unanswered, so the BIND arrives while the library is
        // still waiting for that response.
        Verb open, close;
        const std::uint32_t sid = openSession(open);
        ASSERT_NE(sid, 0u);
        const std::uint32_t from = dravik_write_count();
        closeSession(close);
        ASSERT_GE(waitWrite(sid, from, 0, LUA_MESSAGE_TYPE_RSHUTD), 0);
        ASSERT_EQ(dravik_host_command(sid, "BIND"), DRAVIK_OK);
        ASSERT_TRUE(finished(close));
        EXPECT_TRUE(codes(close, LUA_OK, 0));
        EXPECT_EQ(writesOf(sid, from), (std::vector<std::string>{"RSHUTD", "-RSP BIND 08390000"}));
        EXPECT_TRUE(libraryEmpty());
    }
    {
        SCOPED_TRACE("not ready: the announced BIND is taken, SDT brings RSHUTD");
        freshHost();
        Verb open, close;
        const std::uint32_t sid = openSession(open);
        ASSERT_NE(sid, 0u);
        std::uint32_t from = dravik_write_count();
        ASSERT_EQ(dravik_host_command(sid, "UNBIND 2"), DRAVIK_OK);
        ASSERT_GE(waitWrite(sid, from, 1, LUA_MESSAGE_TYPE_UNBIND), 0);
        // Starts the list after the UNBIND response, so it begins with the response to the new
        // BIND.
        from = dravik_write_count();
        closeSession(close);
        ASSERT_EQ(dravik_host_command(sid, "BIND"), DRAVIK_OK);
        ASSERT_GE(waitWrite(sid, from, 1, LUA_MESSAGE_TYPE_BIND), 0);
        // Needed from here on: the RSHUTD that follows the SDT must be answered, and CLEAR and
        // UNBIND sent, for the close to complete.
        dravik_host_standard(1);
        ASSERT_EQ(dravik_host_command(sid, "SDT"), DRAVIK_OK);
        ASSERT_TRUE(finished(close));
        EXPECT_TRUE(codes(close, LUA_OK, 0));
        EXPECT_EQ(writesOf(sid, from), (std::vector<std::string>{"+RSP BIND", "+RSP SDT", "RSHUTD", "+RSP CLEAR",
                                                                 "+RSP UNBIND"}));
        EXPECT_TRUE(libraryEmpty());
    }
}

// ---- verbs during the exchange -------------------------------------------------------

TEST_F(Scenario, SecondCloseAndOtherVerbsDuringTheExchange) {
    Verb open, close;
    const std::uint32_t sid = openSession(open);
    ASSERT_NE(sid, 0u);
    const std::uint32_t from = dravik_write_count();
    // The silent host keeps the exchange open at RSHUTD, so the verbs below meet a fixed state.
    closeSession(close);
    ASSERT_GE(waitWrite(sid, from, 0, LUA_MESSAGE_TYPE_RSHUTD), 0);

    // Each comes back at once, without a signal.
    Verb receive, second;
    fill(receive, SLI_RECEIVE, kLu);
    EXPECT_FALSE(issue(receive));
    EXPECT_TRUE(codes(receive, LUA_CANCELLED, LUA_SESSION_TERMINATED));
    fill(second, SLI_CLOSE, kLu);
    EXPECT_FALSE(issue(second));
    EXPECT_TRUE(codes(second, LUA_STATE_CHECK, LUA_SESSION_TERMINATING));

    // An abnormal close takes over: the first close is cancelled, RUI_TERM
    // goes out and the new close completes with it.
    hold(RUI_TERM);
    Verb abend;
    closeSession(abend, true);
    ASSERT_TRUE(finished(close));
    EXPECT_TRUE(codes(close, LUA_CANCELLED, LUA_SESSION_TERMINATED));
    DRAVIK_VERB term;
    ASSERT_EQ(dravik_wait_outstanding(sid, RUI_TERM, DRAVIK_STATE_HELD, kWait, &term), DRAVIK_OK);

    // While RUI_TERM is pending every verb is refused as terminating.
    Verb late, lateClose;
    fill(late, SLI_RECEIVE, kLu);
    EXPECT_FALSE(issue(late));
    EXPECT_TRUE(codes(late, LUA_STATE_CHECK, LUA_SESSION_TERMINATING));
    fill(lateClose, SLI_CLOSE, kLu);
    lateClose.c().lua_flag1 = LUA_FLAG1_CLOSE_ABEND;
    EXPECT_FALSE(issue(lateClose));
    EXPECT_TRUE(codes(lateClose, LUA_STATE_CHECK, LUA_SESSION_TERMINATING));

    ASSERT_EQ(dravik_release(term.token), DRAVIK_OK);
    ASSERT_TRUE(finished(abend));
    EXPECT_TRUE(codes(abend, LUA_OK, 0));
    EXPECT_EQ(calls().count(close.rec()), signalsOf(close));
    // Exactly 1 and not signalsOf(): the held RUI_TERM means this close cannot have come back
    // complete.
    EXPECT_EQ(calls().count(abend.rec()), 1);
    // The abnormal close adds no request of its own; the list still holds just the RSHUTD of the
    // first close.
    EXPECT_EQ(writesOf(sid, from), (std::vector<std::string>{"RSHUTD"}));
    EXPECT_TRUE(libraryEmpty());
}

TEST_F(Scenario, RuiTermCancelsOutstandingVerbsOnceAndReportsItsError) {
    Verb open, bid, receive, send, close;
    const std::uint32_t sid = openSession(open);
    ASSERT_NE(sid, 0u);
    fill(bid, SLI_BID, kLu);
    ASSERT_TRUE(issue(bid));  // nothing to report: it waits
    fill(receive, SLI_RECEIVE, kLu);
    receive.c().lua_flag1 = LUA_FLOW_LU_EXP;  // nothing comes there
    ASSERT_TRUE(issue(receive));
    // The count of 1 is used up by the send, so the RSHUTD and the UNBIND response can still
    // complete. The wait below makes sure that it was the send that was caught.
    hold(RUI_WRITE, sid, 1);  // the send's only RU stays with the host
    fill(send, SLI_SEND, kLu);
    send.c().lua_message_type = LUA_MESSAGE_TYPE_LU_DATA;
    send.c().lua_data_ptr = send.buf;
    send.c().lua_data_length = 3;
    ASSERT_TRUE(issue(send));
    ASSERT_EQ(dravik_wait_outstanding(sid, RUI_WRITE, DRAVIK_STATE_HELD, kWait, nullptr), DRAVIK_OK);

    // Makes RUI_TERM complete with chosen codes. The secondary code 0x12345678 is easy to
    // recognise, and the close must report it unchanged, which shows that it takes its result from
    // RUI_TERM.
    DRAVIK_RULE fail{};
    fail.opcode = RUI_TERM;
    fail.mode = DRAVIK_FAIL;
    fail.prim = LUA_UNSUCCESSFUL;
    fail.sec = 0x12345678;
    ASSERT_EQ(dravik_set_completion(&fail), DRAVIK_OK);
    const std::uint32_t from = dravik_write_count();
    closeSession(close);
    ASSERT_GE(waitWrite(sid, from, 0, LUA_MESSAGE_TYPE_RSHUTD), 0);
    hostSends(sid, {0x32, 0x01});

    ASSERT_TRUE(finished(close));
    EXPECT_TRUE(codes(close, LUA_UNSUCCESSFUL, 0x12345678));
    // The three verbs wait for different things: data to announce, data on the expedited flow, and
    // a write at the host. Each must be cancelled with one signal, although the close itself ends
    // with the RUI_TERM error.
    for (Verb* v : {&bid, &receive, &send}) {
        SCOPED_TRACE(v->c().lua_opcode);
        ASSERT_TRUE(finished(*v));
        EXPECT_TRUE(codes(*v, LUA_CANCELLED, LUA_SESSION_TERMINATED));
        EXPECT_EQ(calls().count(v->rec()), 1);
    }
    EXPECT_TRUE(libraryEmpty());
}

TEST_F(Scenario, CompletedBidIsLeftAlone) {
    Verb open, bid, close;
    const std::uint32_t sid = openSession(open, true);
    ASSERT_NE(sid, 0u);
    fill(bid, SLI_BID, kLu);
    // The result is not checked, because finished() accepts the bid whether or not it went in
    // progress.
    issue(bid);
    ASSERT_EQ(dravik_host_command(sid, "DATA hello"), DRAVIK_OK);
    ASSERT_TRUE(finished(bid));
    ASSERT_TRUE(codes(bid, LUA_OK, 0));
    // The count before the close, 0 or 1. Comparing with it afterwards shows that ending the
    // session neither signals the completed bid again nor turns its LUA_OK into a cancellation.
    const int signals = calls().count(bid.rec());
    closeSession(close);
    ASSERT_TRUE(finished(close));
    EXPECT_TRUE(codes(close, LUA_OK, 0));
    EXPECT_TRUE(codes(bid, LUA_OK, 0));
    EXPECT_EQ(calls().count(bid.rec()), signals);
    EXPECT_TRUE(libraryEmpty());
}

// ---- a failed write of the library at each step ------------------------------------------

TEST_F(Scenario, FailedWriteAtEachStepEndsTheClose) {
    enum Step { Rshutd, Chase, Shutc, ClearRsp, UnbindRsp };
    // `failing` names the write that is made to fail, and prim and sec are what the close must
    // then return. The codes depend on the step, so they are listed for each one.
    struct Case {
        const char* name;
        Step failing;
        u16 prim;
        u32 sec;
    } cases[] = {
        {"RSHUTD", Rshutd, LUA_SESSION_FAILURE, LUA_UNEXPECTED_SNA_SEQUENCE},
        {"CHASE", Chase, LUA_UNSUCCESSFUL, LUA_UNEXPECTED_SNA_SEQUENCE},
        {"SHUTC", Shutc, LUA_UNSUCCESSFUL, LUA_RSP_WRITE_FAILED},
        {"CLEAR response", ClearRsp, LUA_UNSUCCESSFUL, LUA_RSP_WRITE_FAILED},
        {"UNBIND response", UnbindRsp, LUA_UNSUCCESSFUL, LUA_RSP_WRITE_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshHost();
        Verb open, close;
        // CHASE and SHUTC belong to the path after the host's SHUTD; the other three steps belong
        // to the RSHUTD path. The standard host is needed only until the SHUTD has been answered.
        const bool shutd = c.failing == Chase || c.failing == Shutc;
        const std::uint32_t sid = openSession(open, shutd);
        ASSERT_NE(sid, 0u);
        if (shutd) {
            hostShutd(sid);
            dravik_host_standard(0);
        }
        DRAVIK_RULE fail{};
        fail.opcode = RUI_WRITE;
        fail.mode = DRAVIK_FAIL;
        fail.sid = sid;
        fail.prim = LUA_SESSION_FAILURE;
        fail.sec = 0x01000000;
        // The rule hits the next RUI_WRITE of the session, whatever it carries. The step that
        // fails is therefore chosen only by when the rule is set: it must be after the previous
        // write has gone out and before the event that causes the next one.
        fail.count = 1;
        const std::uint32_t from = dravik_write_count();
        // These are the first writes of the close, so the rule has to be in place before the close
        // is issued.
        if (c.failing == Rshutd || c.failing == Chase) {
            ASSERT_EQ(dravik_set_completion(&fail), DRAVIK_OK);
        }
        closeSession(close);
        if (shutd && c.failing != Chase) {
            const int chase = waitWrite(sid, from, 0, LUA_MESSAGE_TYPE_CHASE);
            ASSERT_GE(chase, 0);
            // Before the response to CHASE, because that response makes the library write SHUTC,
            // possibly before dravik_respond has returned.
            ASSERT_EQ(dravik_set_completion(&fail), DRAVIK_OK);
            ASSERT_EQ(dravik_respond(static_cast<std::uint32_t>(chase), 0), DRAVIK_OK);
        } else if (!shutd && c.failing != Rshutd) {
            const int rshutd = waitWrite(sid, from, 0, LUA_MESSAGE_TYPE_RSHUTD);
            ASSERT_GE(rshutd, 0);
            ASSERT_EQ(dravik_respond(static_cast<std::uint32_t>(rshutd), 0), DRAVIK_OK);
            // The CLEAR response has to get through first; otherwise it would use up the rule in
            // place of the UNBIND response.
            if (c.failing == UnbindRsp) {
                hostSends(sid, {0xA1});
                ASSERT_GE(waitWrite(sid, from, 1, LUA_MESSAGE_TYPE_CLEAR), 0);
            }
            ASSERT_EQ(dravik_set_completion(&fail), DRAVIK_OK);
            hostSends(sid, c.failing == ClearRsp ? std::vector<unsigned char>{0xA1}
                                                 : std::vector<unsigned char>{0x32, 0x01});
        }
        ASSERT_TRUE(finished(close));
        EXPECT_TRUE(codes(close, c.prim, c.sec));
        ASSERT_TRUE(waitLibraryEmpty());
        EXPECT_EQ(calls().count(close.rec()), signalsOf(close));
    }
}

TEST_F(Scenario, LinkLostDuringTheExchange) {
    // In RSHUTD_PENDING the failed reads fail the session, and the close
    // carries the read's code. With the UNBIND answered the failed reads are
    // dropped, not read again, and the session ends on the response's write.
    for (bool unbindAnswered : {false, true}) {
        SCOPED_TRACE(unbindAnswered ? "UNBIND_RSP_PENDING" : "RSHUTD_PENDING");
        freshHost();
        Verb open, close;
        const std::uint32_t sid = openSession(open);
        ASSERT_NE(sid, 0u);
        const std::uint32_t from = dravik_write_count();
        closeSession(close);
        ASSERT_GE(waitWrite(sid, from, 0, LUA_MESSAGE_TYPE_RSHUTD), 0);
        if (unbindAnswered) {
            // Keeps the UNBIND response at the host, so the link is lost while that write is still
            // outstanding. Set after the RSHUTD has been written, which the rule would otherwise
            // catch.
            hold(RUI_WRITE, sid, 1);
            hostSends(sid, {0x32, 0x01});
            ASSERT_EQ(dravik_wait_outstanding(sid, RUI_WRITE, DRAVIK_STATE_HELD, kWait, nullptr), DRAVIK_OK);
        }
        dravik_link_lost(1);
        ASSERT_TRUE(finished(close));
        if (unbindAnswered)
            EXPECT_TRUE(codes(close, LUA_UNSUCCESSFUL, LUA_RSP_WRITE_FAILED));
        else
            EXPECT_TRUE(codes(close, LUA_SESSION_FAILURE, LUA_NO_SESION));
        ASSERT_TRUE(waitLibraryEmpty());
        EXPECT_EQ(calls().count(close.rec()), signalsOf(close));
        // Restores the link before the next pass opens its session.
        dravik_link_lost(0);
    }
}

// ---- KorvanCleanup over sessions in every stage ------------------------------------------

struct CleanupRun {
    os::Event* done = os::eventCreate(true, false);
    int result = 0;
    ~CleanupRun() { os::eventClose(done); }
    static void body(void* arg) {
        auto* self = static_cast<CleanupRun*>(arg);
        self->result = KorvanCleanup();
        os::eventSet(self->done);
    }
};

TEST_F(Scenario, CleanupEndsSessionsInEveryStageWithOneRuiTermEach) {
    // Opened in this order, so the library's list holds them newest first:
    // starting, ending, closing, inSession.
    Verb openA, openB, openC, openD;
    const std::uint32_t inSession = openSession(openA, true, "SHUTLUA");
    const std::uint32_t closing = openSession(openB, true, "SHUTLUB");
    // The silent session comes last of the three: from here on the host answers nothing by itself,
    // which the closing and starting stages below rely on.
    const std::uint32_t ending = openSession(openC, false, "SHUTLUC");
    ASSERT_NE(inSession, 0u);
    ASSERT_NE(closing, 0u);
    ASSERT_NE(ending, 0u);

    // One rule for the RUI_TERM of every session, set before the first close, so each of them can
    // be counted while it is held.
    hold(RUI_TERM);
    // Ending: RUI_TERM already issued and held.
    Verb closeC;
    // Shared by both waits for an RSHUTD below; the session id keeps the two apart.
    const std::uint32_t from = dravik_write_count();
    closeSession(closeC, false, "SHUTLUC");
    ASSERT_GE(waitWrite(ending, from, 0, LUA_MESSAGE_TYPE_RSHUTD), 0);
    hostSends(ending, {0x32, 0x01});
    ASSERT_EQ(dravik_wait_outstanding(ending, RUI_TERM, DRAVIK_STATE_HELD, kWait, nullptr), DRAVIK_OK);
    // Closing: RSHUTD sent, the host stays silent.
    Verb closeB;
    closeSession(closeB, false, "SHUTLUB");
    ASSERT_GE(waitWrite(closing, from, 0, LUA_MESSAGE_TYPE_RSHUTD), 0);
    // Starting: no BIND comes.
    Verb openE;
    // Filled and issued by hand, since openSession() would wait for an open that cannot complete
    // without a BIND.
    fill(openE, SLI_OPEN, "SHUTLUE");
    ASSERT_TRUE(issue(openE));
    const std::uint32_t starting = dravik_wait_session("SHUTLUE", kWait);
    ASSERT_NE(starting, 0u);
    // Its RUI_INIT has come back to the library: it reads, waiting for a BIND.
    ASSERT_EQ(dravik_wait_outstanding(starting, RUI_READ, DRAVIK_STATE_WAITING, kWait, nullptr), DRAVIK_OK);

    CleanupRun run;
    os::Thread* t = nullptr;
    ASSERT_EQ(os::threadCreate(&CleanupRun::body, &run, 0, &t), 0u);
    // The list is walked newest first, so once the oldest session has its
    // RUI_TERM every session has been dealt with.
    ASSERT_EQ(dravik_wait_outstanding(inSession, RUI_TERM, DRAVIK_STATE_HELD, kWait, nullptr), DRAVIK_OK);
    // One RUI_TERM each. For `ending` it is the one its close had already issued, so the cleanup
    // must not have added another; for the other three it comes from the cleanup.
    for (std::uint32_t sid : {starting, ending, closing, inSession})
        EXPECT_EQ(heldCount(sid, RUI_TERM), 1) << (sid == starting ? "starting" : sid == ending ? "ending" : sid == closing ? "closing" : "in session");
    // A timeout of 0 only looks at the event. With the four RUI_TERMs held, a cleanup that had
    // already returned would have left sessions behind.
    EXPECT_EQ(os::eventWait(run.done, 0), os::Wait::Timeout);  // still waiting for them

    dravik_clear_completions();
    dravik_release_all(0);
    ASSERT_EQ(os::eventWait(run.done, kWait), os::Wait::Signalled);
    // Joined before run and its event are destroyed at the end of the test.
    os::threadJoin(t);
    EXPECT_EQ(run.result, 1);

    for (Verb* v : {&openE, &closeB, &closeC})
        EXPECT_TRUE(finished(*v));
    // The open never got its session and is cancelled, while both closes succeed because the end
    // they asked for has come about, even for the one whose RSHUTD was never answered.
    EXPECT_TRUE(codes(openE, LUA_CANCELLED, LUA_SESSION_TERMINATED));
    EXPECT_TRUE(codes(closeB, LUA_OK, 0));
    EXPECT_TRUE(codes(closeC, LUA_OK, 0));
    EXPECT_EQ(dravik_session_count(), 0);
    EXPECT_TRUE(libraryEmpty());
}

}  // namespace
