// The strict host: for each rule, a write that breaks it is caught with the
// rule's sense (and refused with a negative response when it asked for a
// response), and a correct write of the same kind is not.
#include "client.h"

#include <memory>

using namespace rt;

namespace {

// Runs the strict host against tables of requests and responses, then against single scenarios for
// a negotiable BIND, the unbind and off modes, a refused chain and the echo. Each table row resets
// dravik, loads a host description, brings a new LU up to the needed stage, sends one write and
// compares the recorded violation with the expected rule. The violation and write logs belong to
// the whole service, so the reset is what lets a row expect its violation at index 0. LUs stay in
// the fixture to the end of the test, and callers of bringUp must check HasFatalFailure before
// going on.
struct Step {
    int flow;
    uint8_t rh[3];
    std::vector<uint8_t> ru;
};

// How far bringUp takes the LU. At SSCP_ONLY a BIND may have arrived but is not answered, at BOUND
// the SDT has been read but not answered, and at IN_SESSION both are answered.
enum Stage { SSCP_ONLY, BOUND, IN_SESSION };

// One write to judge and what leads up to it. The host text is added after another line, so it
// must be whole lines ending in a newline. The writes in before must be correct, since the test
// stops if they cause a violation.
struct RequestCase {
    const char* name;
    const char* host;            // host description for the session
    Stage stage;
    const char* command;         // a host exchange first, answered by the LU (or null)
    std::vector<Step> before;    // correct writes first
    Step step;
    int rule;                    // 0: accepted
};

// Used by two rows: accepted after the host has refused the first INITSELF, and caught as
// DRAVIK_V_INIT_ACTIVE once the session is up.
const std::vector<uint8_t> kInitself = {0x01, 0x06, 0x81, 0x00, 0x01};

// RH bytes used below: FMD 03 (BCI ECI), 02 first, 00 middle, 01 last; DFC
// 4B (FI BCI ECI); SC 6B; byte 1 80 definite, 90 exception, 10 ERI alone.
const RequestCase kRequests[] = {
    // accepted
    {"DataExceptionResponse", "", IN_SESSION, nullptr, {}, {LU_NORM, {0x03, 0x90, 0}, {'a'}}, 0},
    {"DataDefiniteResponse", "", IN_SESSION, nullptr, {}, {LU_NORM, {0x03, 0x80, 0}, {'a'}}, 0},
    {"ChainEndsWithDefiniteAndCd", "", IN_SESSION, nullptr, {{LU_NORM, {0x02, 0x90, 0}, {'a'}}},
     {LU_NORM, {0x01, 0x80, 0x20}, {'b'}}, 0},
    {"CancelEndsAChain", "", IN_SESSION, nullptr, {{LU_NORM, {0x02, 0x90, 0}, {'a'}}},
     {LU_NORM, {0x4B, 0x80, 0}, {0x83}}, 0},
    {"Chase", "", IN_SESSION, nullptr, {}, {LU_NORM, {0x4B, 0x80, 0}, {0x84}}, 0},
    {"Signal", "", IN_SESSION, nullptr, {}, {LU_EXP, {0x4B, 0x80, 0}, {0xC9, 0x00, 0x01, 0x00, 0x00}}, 0},
    {"DataOfTheBindsSize", "bind send 256\n", IN_SESSION, nullptr, {},
     {LU_NORM, {0x03, 0x90, 0}, std::vector<uint8_t>(256, 7)}, 0},
    {"SscpDataOf256", "", IN_SESSION, nullptr, {}, {SSCP_NORM, {0x03, 0x80, 0}, std::vector<uint8_t>(256, 7)}, 0},
    {"InitselfAfterARefusal", "reject initself 08010000 1\n", SSCP_ONLY, nullptr, {},
     {SSCP_NORM, {0x0B, 0x80, 0}, kInitself}, 0},
    {"BeginBracket", "bind brackets on\n", IN_SESSION, nullptr, {}, {LU_NORM, {0x03, 0x90, 0x80}, {'a'}}, 0},
    {"FlipFlopLuFirst", "bind mode ff first lu\n", IN_SESSION, nullptr, {}, {LU_NORM, {0x03, 0x90, 0}, {'a'}}, 0},
    {"FlipFlopBackAfterTheEchosCd", "bind mode ff first lu\n", IN_SESSION, nullptr,
     {{LU_NORM, {0x03, 0x90, 0x20}, {'a'}}}, {LU_NORM, {0x03, 0x90, 0}, {'b'}}, 0},
    // broken
    {"NoSession", "", SSCP_ONLY, nullptr, {}, {LU_NORM, {0x03, 0x80, 0}, {'a'}}, DRAVIK_V_NO_SESSION},
    {"DataBeforeSdt", "", BOUND, nullptr, {}, {LU_NORM, {0x03, 0x80, 0}, {'a'}}, DRAVIK_V_TRAFFIC_RESET},
    {"DataAfterClear", "", IN_SESSION, "CLEAR", {}, {LU_NORM, {0x03, 0x80, 0}, {'a'}}, DRAVIK_V_TRAFFIC_RESET},
    {"FmdOnExpedited", "", IN_SESSION, nullptr, {}, {LU_EXP, {0x03, 0x80, 0}, {'a'}}, DRAVIK_V_CATEGORY},
    {"ScOnNormal", "", IN_SESSION, nullptr, {}, {LU_NORM, {0x6B, 0x80, 0}, {0xA0}}, DRAVIK_V_CATEGORY},
    {"ShutdFromTheLu", "", IN_SESSION, nullptr, {}, {LU_EXP, {0x4B, 0x80, 0}, {0xC0}}, DRAVIK_V_REQUEST_CODE},
    {"ChaseOnExpedited", "", IN_SESSION, nullptr, {}, {LU_EXP, {0x4B, 0x80, 0}, {0x84}}, DRAVIK_V_REQUEST_CODE},
    {"DfcWithoutFi", "", IN_SESSION, nullptr, {}, {LU_NORM, {0x43, 0x80, 0}, {0x84}}, DRAVIK_V_FI},
    {"DfcWithoutCode", "", IN_SESSION, nullptr, {}, {LU_NORM, {0x4B, 0x80, 0}, {}}, DRAVIK_V_RU_LENGTH},
    {"DataLongerThanTheBind", "bind send 256\n", IN_SESSION, nullptr, {},
     {LU_NORM, {0x03, 0x90, 0}, std::vector<uint8_t>(257, 7)}, DRAVIK_V_RU_LENGTH},
    {"SscpDataLongerThan256", "", IN_SESSION, nullptr, {},
     {SSCP_NORM, {0x03, 0x80, 0}, std::vector<uint8_t>(257, 7)}, DRAVIK_V_RU_LENGTH},
    {"ChaseAskingExceptionOnly", "", IN_SESSION, nullptr, {}, {LU_NORM, {0x4B, 0x90, 0}, {0x84}},
     DRAVIK_V_RESPONSE_FORM},
    {"EriAlone", "", IN_SESSION, nullptr, {}, {LU_NORM, {0x03, 0x10, 0}, {'a'}}, DRAVIK_V_RESPONSE_FORM},
    {"DfcNotAloneInItsChain", "", IN_SESSION, nullptr, {}, {LU_NORM, {0x4A, 0x80, 0}, {0x84}}, DRAVIK_V_CHAIN},
    {"MiddleWithoutFirst", "", IN_SESSION, nullptr, {}, {LU_NORM, {0x00, 0x90, 0}, {'a'}}, DRAVIK_V_CHAIN},
    {"FirstWhileChainOpen", "", IN_SESSION, nullptr, {{LU_NORM, {0x02, 0x90, 0}, {'a'}}},
     {LU_NORM, {0x02, 0x90, 0}, {'b'}}, DRAVIK_V_CHAIN},
    {"ChaseInsideAChain", "", IN_SESSION, nullptr, {{LU_NORM, {0x02, 0x90, 0}, {'a'}}},
     {LU_NORM, {0x4B, 0x80, 0}, {0x84}}, DRAVIK_V_CHAIN},
    {"ExpeditedNotAlone", "", IN_SESSION, nullptr, {}, {LU_EXP, {0x4A, 0x80, 0}, {0xC9, 0, 1, 0, 0}},
     DRAVIK_V_CHAIN},
    {"DefiniteOnAFirstRu", "", IN_SESSION, nullptr, {}, {LU_NORM, {0x02, 0x80, 0}, {'a'}}, DRAVIK_V_CHAIN_RQD},
    {"CdOnAFirstRu", "", IN_SESSION, nullptr, {}, {LU_NORM, {0x02, 0x90, 0x20}, {'a'}}, DRAVIK_V_CHAIN_CD},
    {"BbOnAMiddleRu", "", IN_SESSION, nullptr, {{LU_NORM, {0x02, 0x90, 0}, {'a'}}},
     {LU_NORM, {0x00, 0x90, 0x80}, {'b'}}, DRAVIK_V_CHAIN_BB},
    {"EbOnALastRu", "", IN_SESSION, nullptr, {{LU_NORM, {0x02, 0x90, 0}, {'a'}}},
     {LU_NORM, {0x01, 0x80, 0x40}, {'b'}}, DRAVIK_V_CHAIN_EB},
    {"EbTheBindDoesNotAllow", "bind brackets on\n", IN_SESSION, nullptr, {}, {LU_NORM, {0x03, 0x90, 0xC0}, {'a'}},
     DRAVIK_V_CHAIN_EB},
    {"NoBeginBracket", "bind brackets on\n", IN_SESSION, nullptr, {}, {LU_NORM, {0x03, 0x90, 0}, {'a'}},
     DRAVIK_V_BRACKET},
    {"BeginBracketInsideOne", "bind brackets on\necho off\n", IN_SESSION, nullptr, {{LU_NORM, {0x03, 0x90, 0x80}, {'a'}}},
     {LU_NORM, {0x03, 0x90, 0x80}, {'b'}}, DRAVIK_V_BRACKET},
    {"FlipFlopHostFirst", "bind mode ff\n", IN_SESSION, nullptr, {}, {LU_NORM, {0x03, 0x90, 0}, {'a'}},
     DRAVIK_V_DIRECTION},
    {"FlipFlopAfterGivingCd", "bind mode ff first lu\necho off\n", IN_SESSION, nullptr,
     {{LU_NORM, {0x03, 0x90, 0x20}, {'a'}}}, {LU_NORM, {0x03, 0x90, 0}, {'b'}}, DRAVIK_V_DIRECTION},
    {"SecondInitself", "", IN_SESSION, nullptr, {}, {SSCP_NORM, {0x0B, 0x80, 0}, kInitself}, DRAVIK_V_INIT_ACTIVE},
};

// Reads the first four bytes high byte first, so 20 02 00 00 gives 0x20020000. The casts keep a
// top byte of 0x80 or more from shifting into a sign bit. Fewer than four bytes give 0, which
// matches no real sense.
uint32_t senseBytes(const std::vector<uint8_t>& d) {
    return d.size() < 4 ? 0 : (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3];
}

// Takes the expected sense from dravik's own rule list, so a new rule needs no change here. It
// also means the tables cannot notice a wrong value in that list; the tests further down pin
// 0x20020000 and 0x40090000 as literals.
uint32_t ruleSense(int rule) {
    switch (rule) {
// Turns each entry of the list into a case label and its return; the number is not used. Two rules
// with the same value would not compile.
#define SENSE_(name, number, sense) case name: return sense;
        DRAVIK_STRICT_RULES(SENSE_)
#undef SENSE_
    default: return 0;
    }
}

class Strict : public DravikTest {
protected:
    // The last BIND that bringUp read, kept so that a test can answer it in its own way.
    Verb bind;
    // LUs live to the end of the test: the service may still hold their
    // records until TearDown's reset.
    std::vector<std::unique_ptr<Lu>> lus;
    // The vector holds pointers, so a returned reference stays good when later LUs make the vector
    // grow.
    Lu& newLu(const char* name) {
        lus.push_back(std::make_unique<Lu>(name));
        return *lus.back();
    }
    // The LU through INITSELF, the BIND and SDT, as far as the stage says.
    void bringUp(Lu& lu, Stage stage) {
        // A failed ASSERT leaves only this function, which is why callers test HasFatalFailure
        // afterwards.
        ASSERT_TRUE(lu.open());
        ASSERT_EQ(lu.initself(), LUA_OK);
        Verb rsp = lu.next(SSCP_NORM);
        ASSERT_EQ(rsp.c().lua_message_type, LUA_MESSAGE_TYPE_RSP);
        // Returns with bind unchanged. The row whose first INITSELF is refused relies on this to
        // go on and send a second one.
        if (rsp.c().lua_rh[1] & LUA_RH1_RTI) return;  // refused: no BIND comes
        bind = lu.next(LU_EXP);
        ASSERT_EQ(bind.c().lua_message_type, LUA_MESSAGE_TYPE_BIND);
        // The BIND has been read, so it is out of the way on LU_EXP, but without a response there
        // is no session yet.
        if (stage == SSCP_ONLY) return;
        ASSERT_EQ(lu.respond(LU_EXP, bind), LUA_OK);
        Verb sdt = lu.next(LU_EXP);
        ASSERT_EQ(sdt.c().lua_message_type, LUA_MESSAGE_TYPE_SDT);
        // The SDT is left unanswered, and data written in this state breaks
        // DRAVIK_V_TRAFFIC_RESET.
        if (stage == BOUND) return;
        ASSERT_EQ(lu.respond(LU_EXP, sdt), LUA_OK);
        // Lets the response to SDT take effect before the caller starts writing.
        ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    }
    // loadHost returns an error text, and an empty one means the description was accepted.
    void host(const std::string& text) { ASSERT_EQ(dravik::loadHost(text), ""); }
    // The host's request on a flow, answered positively.
    void answerNext(Lu& lu, int flow) {
        Verb r = lu.next(flow);
        ASSERT_NE(r.c().lua_message_type, 0) << "nothing came on flow " << flow;
        // Definite means a DR bit without ERI: 0x80 in RH byte 1 is answered, 0x90 and 0x00 are
        // not. A positive response to an exception-only request would itself be a violation.
        const bool definite = (r.c().lua_rh[1] & (LUA_RH1_DR1I | LUA_RH1_DR2I)) && !(r.c().lua_rh[1] & LUA_RH1_ERI);
        if (definite) {
            ASSERT_EQ(lu.respond(flow, r), LUA_OK);
        }
    }
};

TEST_F(Strict, EachRuleCatchesItsBreakAndPassesTheCorrectWrite) {
    int n = 0;
    for (const RequestCase& c : kRequests) {
        SCOPED_TRACE(c.name);
        // Drops the sessions and logs of the row before, so the counts below start from zero.
        dravik_reset();
        done().clear();
        // With bind_after_init no the BIND follows INITSELF, which is the order bringUp reads in.
        // The row's own lines come after it.
        host(std::string("bind_after_init no\n") + c.host);
        char name[16];
        // Gives LUST0000, LUST0001 and so on: eight characters, the length of an LU name, and a
        // new name for each row.
        std::snprintf(name, sizeof name, "LUST%04d", n++);
        Lu& lu = newLu(name);
        bringUp(lu, c.stage);
        if (HasFatalFailure()) return;
        if (c.command) {
            ASSERT_EQ(dravik_host_command(lu.sid, c.command), DRAVIK_OK);
            // Host data arrives on LU_NORM; the other command in the table, CLEAR, arrives on
            // LU_EXP.
            answerNext(lu, std::strncmp(c.command, "DATA", 4) == 0 ? LU_NORM : LU_EXP);
        }
        for (const Step& b : c.before) ASSERT_EQ(lu.request(b.flow, b.rh, b.ru), LUA_OK);
        ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
        // Without this check a violation in the lead-up could pass for the one the row is about.
        ASSERT_EQ(dravik_violation_count(), 0u) << dravik::violations();
        // The count before the write is the index the write will get in the log, so it must be
        // taken after the earlier writes have settled.
        const uint32_t at = dravik_write_count();
        ASSERT_EQ(lu.request(c.step.flow, c.step.rh, c.step.ru), LUA_OK);
        ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
        if (c.rule == 0) {
            EXPECT_EQ(dravik_violation_count(), 0u) << dravik::violations();
            DRAVIK_WRITE w;
            ASSERT_EQ(dravik_get_write(at, &w), DRAVIK_OK);
            EXPECT_EQ(w.violation, 0);
            continue;
        }
        ASSERT_EQ(dravik_violation_count(), 1u) << dravik::violations();
        DRAVIK_VIOLATION v;
        ASSERT_EQ(dravik_get_violation(0, &v), DRAVIK_OK);
        EXPECT_EQ(v.rule, c.rule) << dravik::violations();
        EXPECT_EQ(v.sense, ruleSense(c.rule));
        EXPECT_EQ(v.write_index, at);
        EXPECT_EQ(v.flow, c.step.flow);
        // Maps a write back to the index of its violation, which is 0 because it is the only one.
        EXPECT_EQ(dravik_write_violation(at), 0);
        DRAVIK_WRITE w;
        ASSERT_EQ(dravik_get_write(at, &w), DRAVIK_OK);
        EXPECT_EQ(w.violation, 1);
        // Exception-only requests count as asking too, since a refusal is a negative response:
        // both 0x80 and 0x90 are answered. EriAlone sends 0x10, with no DR bit, so its violation
        // is recorded but not answered.
        const bool asks = (c.step.rh[1] & (LUA_RH1_DR1I | LUA_RH1_DR2I)) != 0;
        EXPECT_EQ(v.answered, asks ? 1 : 0);
        if (asks) {
            Verb neg = lu.next(c.step.flow);
            EXPECT_EQ(neg.c().lua_message_type, LUA_MESSAGE_TYPE_RSP);
            EXPECT_NE(neg.c().lua_rh[1] & LUA_RH1_RTI, 0) << "refused with a negative response";
            EXPECT_EQ(senseBytes(neg.data()), ruleSense(c.rule));
            // The refusal carries the number of the refused request in TH bytes 4 and 5, which is
            // how the LU can tell which write it belongs to.
            EXPECT_EQ(neg.c().lua_th[4] * 256 + neg.c().lua_th[5], w.th[4] * 256 + w.th[5]);
        }
        violationsExpected = true;
    }
}

// The host's request comes first and the LU's response second. A row with twice set sends the same
// response two times, and only the second copy is judged.
struct ResponseCase {
    const char* name;
    int flow;
    uint8_t reqRh[3];            // the host's request
    std::vector<uint8_t> req;
    uint8_t rh[3];               // the LU's response to it
    std::vector<uint8_t> ru;
    int seq;                     // -1: the request's number
    bool twice;                  // the same response once correctly first
    int rule;
};

// A complete sense of four bytes. The row NegativeShortSense sends just two and is caught.
const std::vector<uint8_t> kSense = {0x08, 0x01, 0x00, 0x00};
// The response to this request must carry its first three bytes, 81 06 20, as the rows with and
// without the header show.
const std::vector<uint8_t> kNotify = {0x81, 0x06, 0x20, 0x00, 0x01};

// A response's first RH byte is the request's with 0x80 added: 03 becomes 83, 0B becomes 8B and 6B
// becomes EB. A negative one adds 0x04 as well, giving 87, and then needs sense data. The broken
// rows depart from this, for example 83 in answer to 0B drops FI, and 82 lacks ECI.
const ResponseCase kResponses[] = {
    // accepted
    {"PositiveToDefinite", LU_NORM, {0x03, 0x80, 0}, {'x'}, {0x83, 0x80, 0}, {}, -1, false, 0},
    {"NegativeToException", LU_NORM, {0x03, 0x90, 0}, {'x'}, {0x87, 0x90, 0}, kSense, -1, false, 0},
    {"NegativeWithTheRequestsStart", LU_NORM, {0x03, 0x80, 0}, {'x'}, {0x87, 0x90, 0}, {8, 1, 0, 0, 'x'}, -1, false,
     0},
    {"ScWithItsCode", LU_EXP, {0x6B, 0x80, 0}, {0xA0}, {0xEB, 0x80, 0}, {0xA0}, -1, false, 0},
    {"NsWithItsHeader", SSCP_NORM, {0x0B, 0x80, 0}, kNotify, {0x8B, 0x80, 0}, {0x81, 0x06, 0x20}, -1, false, 0},
    // broken
    {"ToNothing", LU_NORM, {0x03, 0x80, 0}, {'x'}, {0x83, 0x80, 0}, {}, 0x7777, false, DRAVIK_V_RSP_STRAY},
    {"Twice", LU_NORM, {0x03, 0x80, 0}, {'x'}, {0x83, 0x80, 0}, {}, -1, true, DRAVIK_V_RSP_STRAY},
    {"ToNoResponse", LU_NORM, {0x03, 0x00, 0}, {'x'}, {0x83, 0x00, 0}, {}, -1, false, DRAVIK_V_RSP_UNASKED},
    {"PositiveToException", LU_NORM, {0x03, 0x90, 0}, {'x'}, {0x83, 0x80, 0}, {}, -1, false, DRAVIK_V_RSP_UNASKED},
    {"FmdToSc", LU_EXP, {0x6B, 0x80, 0}, {0xA0}, {0x83, 0x80, 0}, {0xA0}, -1, false, DRAVIK_V_RSP_CATEGORY},
    {"FiDropped", SSCP_NORM, {0x0B, 0x80, 0}, kNotify, {0x83, 0x80, 0}, {0x81, 0x06, 0x20}, -1, false,
     DRAVIK_V_RSP_CATEGORY},
    {"NegativeWithoutSdi", LU_NORM, {0x03, 0x90, 0}, {'x'}, {0x83, 0x90, 0}, kSense, -1, false, DRAVIK_V_RSP_SENSE},
    {"NegativeShortSense", LU_NORM, {0x03, 0x90, 0}, {'x'}, {0x87, 0x90, 0}, {8, 1}, -1, false, DRAVIK_V_RSP_SENSE},
    {"PositiveWithSdi", LU_NORM, {0x03, 0x80, 0}, {'x'}, {0x87, 0x80, 0}, {}, -1, false, DRAVIK_V_RSP_SENSE},
    {"WithoutEci", LU_NORM, {0x03, 0x80, 0}, {'x'}, {0x82, 0x80, 0}, {}, -1, false, DRAVIK_V_RSP_CHAIN},
    {"DrBitsDropped", LU_NORM, {0x03, 0x80, 0}, {'x'}, {0x83, 0x00, 0}, {}, -1, false, DRAVIK_V_RSP_DR},
    {"ScWithoutItsCode", LU_EXP, {0x6B, 0x80, 0}, {0xA0}, {0xEB, 0x80, 0}, {}, -1, false, DRAVIK_V_RSP_DATA},
    {"ScWithAnotherCode", LU_EXP, {0x6B, 0x80, 0}, {0xA0}, {0xEB, 0x80, 0}, {0xA1}, -1, false, DRAVIK_V_RSP_DATA},
    {"NsWithoutItsHeader", SSCP_NORM, {0x0B, 0x80, 0}, kNotify, {0x8B, 0x80, 0}, {}, -1, false, DRAVIK_V_RSP_DATA},
};

TEST_F(Strict, ResponsesAreCheckedAgainstTheRequestAndIgnoredWhenWrong) {
    int n = 0;
    for (const ResponseCase& c : kResponses) {
        SCOPED_TRACE(c.name);
        dravik_reset();
        done().clear();
        // With the echo off the host sends no data of its own accord, so the last check on the
        // flow is not disturbed.
        host("bind_after_init no\necho off\n");
        char name[16];
        std::snprintf(name, sizeof name, "LURS%04d", n++);
        Lu& lu = newLu(name);
        bringUp(lu, IN_SESSION);
        if (HasFatalFailure()) return;
        ASSERT_EQ(dravik_send(lu.sid, c.flow, nullptr, c.reqRh, c.req.data(), static_cast<uint32_t>(c.req.size())),
                  DRAVIK_OK);
        Verb req = lu.next(c.flow);
        ASSERT_NE(req.c().lua_message_type, 0);
        uint8_t th[6] = {};
        // Normally the request's own number, which ties the response to it. Only ToNothing sets
        // another, 0x7777, which goes out as the bytes 77 77.
        const int seq = c.seq >= 0 ? c.seq : req.c().lua_th[4] * 256 + req.c().lua_th[5];
        th[4] = static_cast<uint8_t>(seq >> 8);
        th[5] = static_cast<uint8_t>(seq);
        Verb w;
        // The first copy is correct and settles the request, so the second one finds nothing left
        // to answer and is stray.
        if (c.twice) {
            write(w, lu.name, lu.sid, Lu::bit(c.flow), c.rh, c.ru, th);
            ASSERT_TRUE(finished(w));
        }
        // Taken after the first copy, so it is the index of the response being judged in both
        // kinds of row.
        const uint32_t at = dravik_write_count();
        Verb w2;
        write(w2, lu.name, lu.sid, Lu::bit(c.flow), c.rh, c.ru, th);
        ASSERT_TRUE(finished(w2));
        ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
        if (c.rule == 0) {
            EXPECT_EQ(dravik_violation_count(), 0u) << dravik::violations();
            continue;
        }
        ASSERT_EQ(dravik_violation_count(), 1u) << dravik::violations();
        DRAVIK_VIOLATION v;
        ASSERT_EQ(dravik_get_violation(0, &v), DRAVIK_OK);
        EXPECT_EQ(v.rule, c.rule) << dravik::violations();
        EXPECT_EQ(v.sense, ruleSense(c.rule));
        EXPECT_EQ(v.write_index, at);
        EXPECT_EQ(v.is_response, 1);
        EXPECT_EQ(v.answered, 0) << "nobody answers a response";
        // The LU's read on the flow is still waiting, so nothing arrived there.
        EXPECT_TRUE(lu.pending(c.flow)) << "the host sent nothing for it";
        violationsExpected = true;
    }
}

// A negotiable BIND is answered with the BIND image, which then sets the
// session's RU sizes; a bare +RSP is ignored and the host sends no SDT.
TEST_F(Strict, NegotiableBindIsAnsweredWithItsImage) {
    host("bind_after_init no\nbind negotiable yes send 512\n");
    // Both LUs use the same host without a reset, so violations add up: the image leaves one at
    // index 0 and the bare response adds the next.
    for (bool image : {true, false}) {
        SCOPED_TRACE(image ? "image" : "bare");
        Lu& lu = newLu(image ? "LUNEG1" : "LUNEG2");
        // Stopping here leaves the BIND unanswered and held in bind, ready for the two kinds of
        // answer.
        bringUp(lu, SSCP_ONLY);
        if (HasFatalFailure()) return;
        if (image) {
            std::vector<uint8_t> img = bind.data();
            // RU sizes in a BIND are coded as a mantissa times a power of two: 0x85 is 8 times 2
            // to the 5th, or 256.
            img[10] = 0x85;  // the LU accepts 256-byte RUs only
            Verb w;
            const uint8_t rh[3] = {0xEB, 0x80, 0};
            // Bytes 4 and 5 repeat the BIND's number, so that the host matches this response to
            // it.
            uint8_t th[6] = {0, 0, 0, 0, bind.c().lua_th[4], bind.c().lua_th[5]};
            write(w, lu.name, lu.sid, LUA_FLOW_LU_EXP, rh, img, th);
            ASSERT_TRUE(finished(w));
            Verb sdt = lu.next(LU_EXP);
            ASSERT_EQ(sdt.c().lua_message_type, LUA_MESSAGE_TYPE_SDT);
            ASSERT_EQ(lu.respond(LU_EXP, sdt), LUA_OK);
            const uint8_t data[3] = {0x03, 0x90, 0};
            // 300 bytes lie between the two sizes: allowed by the 512 the host offered, too long
            // for the 256 in the image. A violation therefore proves which one is in force.
            ASSERT_EQ(lu.request(LU_NORM, data, std::vector<uint8_t>(300, 1)), LUA_OK);
            ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
            ASSERT_EQ(dravik_violation_count(), 1u) << dravik::violations();
            DRAVIK_VIOLATION v;
            ASSERT_EQ(dravik_get_violation(0, &v), DRAVIK_OK);
            EXPECT_EQ(v.rule, DRAVIK_V_RU_LENGTH) << "the size of the image, not of the BIND sent";
        } else {
            Verb w;
            const uint8_t rh[3] = {0xEB, 0x80, 0};
            uint8_t th[6] = {0, 0, 0, 0, bind.c().lua_th[4], bind.c().lua_th[5]};
            const uint32_t before = dravik_violation_count();
            // The RU holds only the request code of BIND, with no image behind it.
            write(w, lu.name, lu.sid, LUA_FLOW_LU_EXP, rh, {0x31}, th);
            ASSERT_TRUE(finished(w));
            ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
            ASSERT_EQ(dravik_violation_count(), before + 1) << dravik::violations();
            DRAVIK_VIOLATION v;
            ASSERT_EQ(dravik_get_violation(before, &v), DRAVIK_OK);
            EXPECT_EQ(v.rule, DRAVIK_V_RSP_DATA);
            EXPECT_TRUE(lu.pending(LU_EXP)) << "no SDT after an ignored +RSP(BIND)";
        }
    }
    violationsExpected = true;
}

// strict unbind: the refusal, then UNBIND type X'FE' carrying the sense.
// strict off: the same write is taken as it is, and nothing is recorded.
TEST_F(Strict, UnbindEndsTheSessionAndOffChecksNothing) {
    // A middle RU with no chain open breaks the chaining rule, and 0x90 asks for an exception
    // response, so the refusal is sent.
    const uint8_t middle[3] = {0x00, 0x90, 0};
    host("bind_after_init no\nstrict unbind\n");
    {
        Lu& lu = newLu("LUUNB");
        bringUp(lu, IN_SESSION);
        if (HasFatalFailure()) return;
        ASSERT_EQ(lu.request(LU_NORM, middle, {'a'}), LUA_OK);
        // The refusal comes on the flow of the write and the UNBIND on LU_EXP, so they are read
        // from different flows.
        Verb neg = lu.next(LU_NORM);
        EXPECT_NE(neg.c().lua_rh[1] & LUA_RH1_RTI, 0);
        EXPECT_EQ(senseBytes(neg.data()), 0x20020000u);
        Verb unbind = lu.next(LU_EXP);
        EXPECT_EQ(unbind.c().lua_message_type, LUA_MESSAGE_TYPE_UNBIND);
        // 0x32 is the UNBIND code and 0xFE its type; the last four bytes repeat the sense of the
        // refusal above.
        EXPECT_EQ(unbind.data(), (std::vector<uint8_t>{0x32, 0xFE, 0x20, 0x02, 0x00, 0x00}));
        DRAVIK_VIOLATION v;
        ASSERT_EQ(dravik_get_violation(0, &v), DRAVIK_OK);
        EXPECT_EQ(v.unbound, 1);
        char text[512];
        ASSERT_GT(dravik_violation_text(0, text, sizeof text), 0);
        EXPECT_NE(std::strstr(text, "chaining (sense 20020000)"), nullptr) << text;
        EXPECT_NE(std::strstr(text, "LUUNB"), nullptr) << text;
        EXPECT_NE(std::strstr(text, "UNBIND"), nullptr) << text;
        EXPECT_STREQ(dravik_rule_name(DRAVIK_V_CHAIN), "chaining");
        // Zero is not a rule, which is what lets the tables use it for accepted writes.
        EXPECT_EQ(dravik_rule_name(0), nullptr);
    }
    // The violation from the first half has to go, because the second half expects a count of
    // zero.
    dravik_reset();
    done().clear();
    host("bind_after_init no\nstrict off\n");
    {
        Lu& lu = newLu("LUOFF");
        bringUp(lu, IN_SESSION);
        if (HasFatalFailure()) return;
        const uint8_t first[3] = {0x02, 0x80, 0};   // definite response on a first RU
        // The row DefiniteOnAFirstRu has the strict host catch this same kind of write; here it
        // must get a positive response.
        ASSERT_EQ(lu.request(LU_NORM, first, {'a'}), LUA_OK);
        Verb rsp = lu.next(LU_NORM);
        EXPECT_EQ(rsp.c().lua_message_type, LUA_MESSAGE_TYPE_RSP);
        EXPECT_EQ(rsp.c().lua_rh[1] & LUA_RH1_RTI, 0) << "answered as it asked";
        EXPECT_EQ(dravik_violation_count(), 0u);
    }
}

// The rest of a refused chain is dropped without a word; the next chain is
// checked afresh.
TEST_F(Strict, RestOfARefusedChainIsDropped) {
    // The echo is off so that the next thing on LU_NORM after the refusal is a response and not
    // returned data.
    host("bind_after_init no\necho off\n");
    Lu& lu = newLu("LUDROP");
    bringUp(lu, IN_SESSION);
    if (HasFatalFailure()) return;
    // The fault is the 0x20 in byte 2 of badFirst, which gives the direction away before the chain
    // has ended. The other headers would be correct if the chain had been accepted.
    const uint8_t badFirst[3] = {0x02, 0x90, 0x20}, middle[3] = {0x00, 0x90, 0}, last[3] = {0x01, 0x80, 0},
                  only[3] = {0x03, 0x80, 0};
    ASSERT_EQ(lu.request(LU_NORM, badFirst, {'a'}), LUA_OK);
    ASSERT_EQ(lu.request(LU_NORM, middle, {'b'}), LUA_OK);
    ASSERT_EQ(lu.request(LU_NORM, last, {'c'}), LUA_OK);
    ASSERT_EQ(lu.request(LU_NORM, only, {'d'}), LUA_OK);
    // Four writes lead to two responses. The last RU of the bad chain asks for a definite response
    // but gets none, so the second response read here belongs to the separate chain that follows.
    Verb neg = lu.next(LU_NORM);
    EXPECT_EQ(senseBytes(neg.data()), 0x40090000u);
    Verb pos = lu.next(LU_NORM);
    EXPECT_EQ(pos.c().lua_rh[1] & LUA_RH1_RTI, 0) << "the next chain is answered as usual";
    // One violation, not three: the middle and last RUs are not reported as lacking a first.
    EXPECT_EQ(dravik_violation_count(), 1u) << dravik::violations();
    violationsExpected = true;
}

// The host echoes in the RUs its BIND allows it, not in the library's.
TEST_F(Strict, EchoUsesTheHostsRuSize) {
    // The two sizes differ on purpose. The LU may send up to 512 bytes per RU, while the host has
    // to keep to 256.
    host("bind_after_init no\nbind send 512 recv 256\n");
    Lu& lu = newLu("LUECHO");
    bringUp(lu, IN_SESSION);
    if (HasFatalFailure()) return;
    const uint8_t first[3] = {0x02, 0x90, 0}, last[3] = {0x01, 0x80, 0x20};
    std::vector<uint8_t> a(512), b(300);
    // The two parts are filled with different patterns, so an RU lost or out of order shows up
    // when the data is compared.
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 3);
    ASSERT_EQ(lu.request(LU_NORM, first, a), LUA_OK);
    ASSERT_EQ(lu.request(LU_NORM, last, b), LUA_OK);
    // The definite response to the chain arrives before the echo and has to be read off the same
    // flow first.
    Verb rsp = lu.next(LU_NORM);
    ASSERT_EQ(rsp.c().lua_message_type, LUA_MESSAGE_TYPE_RSP);
    std::vector<uint8_t> all = a, got;
    all.insert(all.end(), b.begin(), b.end());
    std::vector<size_t> sizes;
    // Four RUs are expected. The bound of 8 ends the loop if no RU ever carries ECI, and the size
    // check then fails.
    for (int i = 0; i < 8; ++i) {
        Verb e = lu.next(LU_NORM);
        ASSERT_EQ(e.c().lua_message_type, LUA_MESSAGE_TYPE_LU_DATA);
        const std::vector<uint8_t> d = e.data();
        sizes.push_back(d.size());
        got.insert(got.end(), d.begin(), d.end());
        // Only the first RU may begin the chain, so the whole echo has to be one chain.
        EXPECT_EQ((e.c().lua_rh[0] & LUA_RH0_BCI) != 0, i == 0);
        if (e.c().lua_rh[0] & LUA_RH0_ECI) {
            EXPECT_NE(e.c().lua_rh[2] & LUA_RH2_CDI, 0) << "the last RU gives the direction back";
            break;
        }
        EXPECT_EQ(e.c().lua_rh[2] & LUA_RH2_CDI, 0);
    }
    // 512 and 300 bytes make 812, which is three full RUs of 256 and a remaining 44. The echo is
    // cut anew and does not keep the LU's own split.
    EXPECT_EQ(sizes, (std::vector<size_t>{256, 256, 256, 44}));
    EXPECT_EQ(got, all);
}

}  // namespace
