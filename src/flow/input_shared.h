// What the input machine (input.cpp) and its handling of the host's
// session-control requests (host_requests.cpp) share; no other part uses
// these. The two call each other: a request arrives as a read of the input
// machine, and answering it moves the flow's input state.
#pragma once

#include <cstdint>

#include <korvan/luarec.h>

#include "scb/scb.h"
#include "types.h"

// ---- input.cpp ----

// The next read on a flow, continuing a chain or not (its read marks).
void readNext(SCB* scb, u16 flow, bool chain = false, bool dropped = false);
// Held responses of a flow that no receive will take.
void dropHeldResponses(SCB* scb, u16 flow);
void setInputState(SCB* scb, u16 flow, u16 state, const char* tag);
void clearBit(std::uint8_t& flags, std::uint8_t bit);
// Answers a request and reads on: the flow waits for the response's write.
void respondAndRead(SCB* scb, LUA_VERB_RECORD* request, u16 flow);
void postSessionWindow(SCB* scb, u32 msg);

// ---- host_requests.cpp ----

// A message type the input machine answers itself.
bool isInternalMessage(unsigned char type);
void sliIntMessageHandler(LUA_VERB_RECORD* vcb, SCB* scb, u16 flow);
// The LU_NORM buffer for a BIND's RU size, once no read can write into the
// old one; false when it cannot be had (the BIND, if request is given, is
// refused, and the session fails).
bool replaceLuNormBuffer(SCB* scb, LUA_VERB_RECORD* request, u16 flow, u16 size);
