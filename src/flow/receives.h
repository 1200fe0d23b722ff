// Received data into the application's records, and receives taken off
// their flows.
#pragma once

#include <korvan/luarec.h>

#include "scb/scb.h"
#include "types.h"

void processBidData(LUA_VERB_RECORD* bid, const LUA_VERB_RECORD* read);
// 1 when some of the RU did not fit the receive (or was lost before).
u16 copyReceiveData(LUA_VERB_RECORD* recv, const LUA_VERB_RECORD* read, SCB* scb);
// Takes the receive off one flow (the flow waits for none again).
void purgeSliRecv(SCB* scb, u16 flow);
// SLI_PURGE: the receive it names is purged (and completes LUA_PURGED); 0
// when no flow holds it.
u16 purgeSliRecvs(LUA_VERB_RECORD* purge, SCB* scb);
// The session ends: every receive completes LUA_CANCELLED.
void cancelSliRecvs(SCB* scb);
