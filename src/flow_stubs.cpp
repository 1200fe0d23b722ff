// Stand-ins for the flow state machines until they exist: data verbs are
// refused with LUA_STATE_CHECK, completions meant for them are dropped.
#include "sli.h"

void outputStateMachine(LUA_VERB_RECORD* vcb, SCB* scb) {
    if (!(vcb->common.lua_opcode & LUA_OPCODE_RUI)) postErrorSCB(vcb, LUA_STATE_CHECK, 0, scb);
}

void inputStateMachine(LUA_VERB_RECORD* vcb, SCB* scb) {
    if (!(vcb->common.lua_opcode & LUA_OPCODE_RUI)) postErrorSCB(vcb, LUA_STATE_CHECK, 0, scb);
}

void sliIntMessageHandler(LUA_VERB_RECORD*, SCB*, u16) {}

void sdtRspPending(SCB*) {}
