/*
 * Stores what the shutdown handlers ask of the session layer instead of doing it. Calls that would
 * send append an entry to wire, completions write their codes into the record and append to posts,
 * and failure codes go to failures. The lists are global and grow until reset() empties them, so
 * each scenario has to start with a reset. Ending the session also moves the SCB to
 * RUI_TERM_PENDING, and goodReturn and findRuiFlow work out real answers from the record.
 */
#include "fake_session.h"

#include <cstdio>

namespace fake {

std::vector<Wire> wire;
std::vector<Post> posts;
std::vector<u32> failures;

void reset() {
    wire.clear();
    posts.clear();
    failures.clear();
}

std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& w : wire)
        out.push_back(w.what);
    return out;
}

static std::string typeName(std::uint8_t type) {
    switch (type) {
#define FAKE_TYPE_NAME_(name, value, text) \
    case value: return text;
        LUA_MESSAGE_TYPES(FAKE_TYPE_NAME_)
#undef FAKE_TYPE_NAME_
    default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%02X", type);
        return buf;
    }
    }
}

}  // namespace fake

using fake::wire;

const char* sessionStateName(unsigned state) {
    static const char* const names[] = {
#define FAKE_STATE_NAME_(name, value) #name,
        KORVAN_SESSION_STATES(FAKE_STATE_NAME_)
#undef FAKE_STATE_NAME_
    };
    return state < kSessionStateCount ? names[state] : "?";
}

void issueRuiRead(SCB*, u16 flow) { wire.push_back({"READ " + std::to_string(flow), flow, 0, 0}); }
void issueRuiChase(SCB*) { wire.push_back({"CHASE", LU_NORM, 0, 0}); }
void issueRuiRshutd(SCB*) { wire.push_back({"RSHUTD", LU_EXP, 0, 0}); }
void issueRuiShutc(SCB*) { wire.push_back({"SHUTC", LU_EXP, 0, 0}); }
// Nothing of the output side is sent here: no held writes to drop.
void cutOutboundChains(SCB*, bool) {}
void issueRuiPosRsp(SCB*, LUA_VERB_RECORD* request, u16 flow, u32 origin) {
    wire.push_back({"+RSP " + fake::typeName(request->common.lua_message_type), flow, origin, 0});
}
void issueRuiNegRsp(SCB*, LUA_VERB_RECORD* request, u32 sense, u16 flow, u32 origin) {
    wire.push_back({"-RSP " + fake::typeName(request->common.lua_message_type), flow, origin, sense});
}
void sdtRspPending(SCB* scb) {
    wire.push_back({"SDT_RSP", LU_EXP, ORIGIN_INPUT, 0});
    // With both bits cleared the SCB counts as ready, so a close that had to release the held
    // response can go on to RSHUTD.
    scb->statusFlags &= static_cast<std::uint8_t>(~(SF_NOT_READY | SF_SDT_RSP_HELD));
}

void postCompleteSCB(LUA_VERB_RECORD* vcb, SCB* scb) { postErrorSCB(vcb, 0, 0, scb); }
void postErrorSCB(LUA_VERB_RECORD* vcb, u16 prim, u32 sec, SCB*) {
    vcb->common.lua_prim_rc = prim;
    vcb->common.lua_sec_rc = sec;
    fake::posts.push_back({vcb, prim, sec});
}
void sessionShutdown(SCB* scb) {
    // A second call records nothing, so RUI_TERM appears once even when sessionFailure follows a
    // shutdown.
    if (scb->state == RUI_TERM_PENDING)
        return;
    scb->state = RUI_TERM_PENDING;
    wire.push_back({"RUI_TERM", 0, 0, 0});
}
void sessionFailure(SCB* scb, u32 sec) {
    fake::failures.push_back(sec);
    sessionShutdown(scb);
}

// As the session layer defines them: the handlers' decisions rest on these.
u16 goodReturn(const LUA_VERB_RECORD* vcb) {
    // Tested before the primary code, because truncated data counts as a good return even with a
    // nonzero primary code.
    if (vcb->common.lua_sec_rc == LUA_DATA_TRUNCATED)
        return 1;
    return vcb->common.lua_prim_rc == 0 && vcb->common.lua_sec_rc == 0;
}
u16 findRuiFlow(const LUA_VERB_RECORD* vcb) {
    // A bit in lua_flag2 wins over one in lua_flag1; a record with lua_flag2 zero, such as a
    // test's written(), is placed by lua_flag1.
    for (std::uint8_t bits : {vcb->common.lua_flag2, vcb->common.lua_flag1}) {
        if (bits & LUA_FLOW_SSCP_EXP) return SSCP_EXP;
        if (bits & LUA_FLOW_LU_EXP) return LU_EXP;
        if (bits & LUA_FLOW_SSCP_NORM) return SSCP_NORM;
        if (bits & LUA_FLOW_LU_NORM) return LU_NORM;
    }
    return NO_FLOW;
}
