// Names of the session, output and input states, for traces and tests.
#include "scb/scb.h"

// The cases are expanded from the KORVAN_SESSION_STATES table that also makes the enum, so a state
// added there gets its name here.
const char* sessionStateName(unsigned state) {
    switch (state) {
#define KORVAN_STATE_NAME_(name, value) \
    case value: return #name;
        KORVAN_SESSION_STATES(KORVAN_STATE_NAME_)
#undef KORVAN_STATE_NAME_
    default: return "?";
    }
}
const char* outputStateName(unsigned state) {
    // Indexed by state value: the names must stay in enum order, one for each value below
    // kOutputStateCount.
    static const char* const names[] = {"IDLE", "OUTPUT_MIDDLE_CHAIN", "END_CHAIN_PENDING"};
    return state < kOutputStateCount ? names[state] : "?";
}
const char* inputStateName(unsigned state) {
    static const char* const names[] = {"RUI_OUT_NO_SLI", "RUI_PENDING_NO_SLI", "SLI_PENDING_NO_RUI",
                                        "INPUT_MIDDLE_CHAIN", "INPUT_RSP_PENDING"};
    return state < kInputStateCount ? names[state] : "?";
}
