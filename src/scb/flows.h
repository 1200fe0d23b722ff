// Flow numbers (LU_NORM .. SSCP_EXP) and the flow bits of records.
#pragma once

#include <cstdint>

#include <korvan/luarec.h>

#include "scb/scb.h"
#include "types.h"

// Flow bit (LUA_FLOW_*) of a flow number; 0 for NO_FLOW.
std::uint8_t flowBit(u16 flow);
// The flow an RUI record names (lua_flag2, else lua_flag1); NO_FLOW if none.
u16 findRuiFlow(const LUA_VERB_RECORD* vcb);
// The highest flow of a receive's flow bits whose data waits; NO_FLOW if none.
u16 findPendingFlow(const LUA_VERB_RECORD* vcb, const SCB* scb);
// The highest flow whose waiting data no BID has been told of yet.
u16 findBidPendingFlow(const SCB* scb);
void setFlag1Flow(LUA_VERB_RECORD* vcb, u16 flow);
void setFlag2Flow(LUA_VERB_RECORD* vcb, u16 flow);
// Adds (or, with replace, puts in place of the old ones) the flow bits of
// an application's record, under the library lock.
void setFlag2FlowBits(LUA_VERB_RECORD* vcb, std::uint8_t flowBits, bool replace);
// Bid flags by the flow bits of a record. The state-machine thread passes
// the RUI read the data came in: the application's record may still be in
// its entry point, which writes the same byte.
void setBidState(const LUA_VERB_RECORD* vcb, SCB* scb);
void resetBidState(const LUA_VERB_RECORD* vcb, SCB* scb);
