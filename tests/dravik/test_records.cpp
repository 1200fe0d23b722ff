// Bad records come back at once with clear codes, never reach a routine,
// and the service keeps working afterwards.
#include "client.h"

#include <functional>

using namespace rt;

namespace {

// Passes a table of spoiled records to RUI_CALL and checks that each comes back from the call
// itself with its primary and secondary code. One session and one outstanding read are set up
// first and must survive the whole table. At the end the host sends data for that read and a good
// write is issued, which shows that both the read and the service still work.
const char* kLu = "LUBAD";

// make fills the record and spoils it; it is handed the open session's id and the outstanding
// read. prim and sec are the codes expected in the record after the call.
struct BadCase {
    const char* what;
    std::function<void(Verb&, uint32_t sid, Verb& busy)> make;
    uint16_t prim;
    uint32_t sec;
};

// Fills a valid read without issuing it, so that a case can spoil a single field before the call.
void readOn(Verb& v, uint32_t sid, uint8_t bits) {
    fill(v, RUI_READ, kLu, sid);
    v.c().lua_flag1 = bits;
    v.c().lua_data_ptr = v.buf;
    v.c().lua_max_length = 16;
}

TEST_F(DravikTest, BadRecordsGetCodesAndTheServiceGoesOn) {
    serviceOnly();
    uint32_t sid = open(kLu);
    ASSERT_NE(sid, 0u);
    // This id was once valid. Using it later gives LUA_SESSION_FAILURE, while a number that fits
    // no session, such as 3, gives LUA_BAD_SESSION_ID.
    uint32_t ended = open("LUGONE");
    Verb t;
    term(t, "LUGONE", ended);
    ASSERT_TRUE(finished(t));
    Verb busy;   // an outstanding read on LU_EXP
    // It stays outstanding because nothing is sent on LU_EXP until the table is done; the case
    // with a second read on a flow needs it there.
    readOn(busy, sid, LUA_FLOW_LU_EXP);
    call(busy);
    ASSERT_TRUE(busy.inProgress());

    const BadCase cases[] = {
        {"verb code", [](Verb& v, uint32_t s, Verb&) { readOn(v, s, 1); v.c().lua_verb = 0x51; },
         LUA_INVALID_VERB_RECORD, 0},
        {"opcode RUI_BID", [](Verb& v, uint32_t s, Verb&) { fill(v, RUI_BID, kLu, s); }, LUA_INVALID_VERB, 0},
        {"opcode SLI_OPEN", [](Verb& v, uint32_t s, Verb&) { fill(v, SLI_OPEN, kLu, s); }, LUA_INVALID_VERB, 0},
        {"no routine", [](Verb& v, uint32_t s, Verb&) { readOn(v, s, 1); v.c().lua_post_handle = 0; },
         LUA_PARAMETER_CHECK, LUA_INVALID_POST_HANDLE},
        {"routine not in memory", [](Verb& v, uint32_t s, Verb&) { readOn(v, s, 1); v.c().lua_post_handle = 16; },
         LUA_PARAMETER_CHECK, LUA_INVALID_POST_HANDLE},
        {"small sid", [](Verb& v, uint32_t, Verb&) { readOn(v, 3, 1); }, LUA_PARAMETER_CHECK, LUA_BAD_SESSION_ID},
        {"sid 0", [](Verb& v, uint32_t, Verb&) { fill(v, RUI_TERM, kLu, 0); }, LUA_PARAMETER_CHECK,
         LUA_BAD_SESSION_ID},
        {"ended session", [ended](Verb& v, uint32_t, Verb&) { fill(v, RUI_TERM, "LUGONE", ended); },
         LUA_SESSION_FAILURE, LUA_NO_SESION},
        {"other LU's name", [](Verb& v, uint32_t s, Verb&) { readOn(v, s, 1); std::memcpy(v.c().lua_luname, "LUOTHER ", 8); },
         LUA_PARAMETER_CHECK, LUA_INVALID_LUNAME},
        {"no flow", [](Verb& v, uint32_t s, Verb&) { readOn(v, s, 0); }, LUA_PARAMETER_CHECK, LUA_INVALID_FLOW},
        {"two flows", [](Verb& v, uint32_t s, Verb&) { readOn(v, s, 3); }, LUA_PARAMETER_CHECK, LUA_INVALID_FLOW},
        {"read without buffer", [](Verb& v, uint32_t s, Verb&) { readOn(v, s, 1); v.c().lua_data_ptr = nullptr; },
         LUA_PARAMETER_CHECK, LUA_BAD_DATA_PTR},
        {"second read on a flow", [](Verb& v, uint32_t s, Verb&) { readOn(v, s, LUA_FLOW_LU_EXP); },
         LUA_PARAMETER_CHECK, LUA_RECEIVE_ALREADY_ACTIVE},
        {"write without data", [](Verb& v, uint32_t s, Verb&) {
             fill(v, RUI_WRITE, kLu, s);
             v.c().lua_flag1 = 1;
             // A length of 5 with the data pointer left unset is what makes this write bad.
             v.c().lua_data_length = 5;
         }, LUA_PARAMETER_CHECK, LUA_BAD_DATA_PTR},
        {"purge of nothing", [](Verb& v, uint32_t s, Verb&) {
             fill(v, RUI_PURGE, kLu, s);
             // The pointer is valid memory, but no outstanding read has its record there.
             v.c().lua_data_ptr = v.buf;
         }, LUA_PARAMETER_CHECK, LUA_NO_RECEIVE_TO_PURGE},
        {"purge of a null record", [](Verb& v, uint32_t s, Verb&) { fill(v, RUI_PURGE, kLu, s); },
         LUA_PARAMETER_CHECK, LUA_NO_RECEIVE_TO_PURGE},
        {"init without a name", [](Verb& v, uint32_t, Verb&) { fill(v, RUI_INIT, "", 0); }, LUA_PARAMETER_CHECK,
         LUA_INVALID_LUNAME},
        {"init of an open LU", [](Verb& v, uint32_t, Verb&) { fill(v, RUI_INIT, kLu, 0); }, LUA_UNSUCCESSFUL,
         LUA_SESSION_ALREADY_OPEN},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The record can live in the loop body because a refused verb is finished when the call
        // returns.
        Verb v;
        c.make(v, sid, busy);
        call(v);
        EXPECT_FALSE(v.inProgress());
        EXPECT_EQ(v.c().lua_prim_rc, c.prim);
        EXPECT_EQ(v.c().lua_sec_rc, c.sec);
    }
    // The outstanding read passed again is refused without losing it.
    call(busy);
    EXPECT_EQ(busy.c().lua_prim_rc, LUA_STATE_CHECK);
    // There is no record to put a code in here, so the check is simply that the call returns.
    RUI_CALL(nullptr);
    RUI_CALL(reinterpret_cast<LUA_VERB_RECORD*>(static_cast<uintptr_t>(16)));

    // Let the service settle first, so that a completion posted wrongly would already be in the
    // log when it is counted.
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    EXPECT_EQ(done().count(busy.rec()), 0u);
    // The log already holds earlier completions, so the last check looks for growth by two: the
    // outstanding read and the write.
    size_t before = done().size();
    const uint8_t rh[3] = {0x6B, 0x80, 0};
    ASSERT_EQ(dravik_send(sid, LU_EXP, nullptr, rh, "\xA0", 1), DRAVIK_OK);
    ASSERT_TRUE(done().waitFor(busy.rec()));
    EXPECT_EQ(busy.data(), bytes({0xA0}));
    Verb w;
    write(w, kLu, sid, LUA_FLOW_LU_NORM, rh, bytes({0x84}));
    ASSERT_TRUE(finished(w));
    EXPECT_EQ(w.c().lua_prim_rc, LUA_OK);
    EXPECT_EQ(done().size(), before + 2) << "only the good verbs reached a routine";
}

}  // namespace
