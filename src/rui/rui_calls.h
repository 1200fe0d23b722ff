// The RUI issue layer: every RUI verb the library gives the RUI service.
// Every issuer takes a record from the session's pool (reads use the flow's
// own record). When the pool is empty nothing is issued and the session is
// marked; state_machine fails it with LUA_SESSION_FAILURE/LUA_SENSE_NO_BUFFER
// once the handler has returned. The pool is the session's
// (session/record_pool.h): the issue layer and the session call each other
// over it.
#pragma once

#include <korvan/luarec.h>

#include "scb/scb.h"
#include "types.h"

void issueRuiInit(SCB* scb, LUA_VERB_RECORD* openVcb);
// 1 when the INITSELF or logon went out: it completes later, or completed
// inside the call without error (or with the service's 0x00000D20) and its
// completion is on its way through the pipe. 0 when it did not: the write
// completed inside the call with an error, whose codes are put in *prim and
// *sec, or no record was free (the pass then fails the session).
u16 issueRuiUserInit(SCB* scb, LUA_VERB_RECORD* openVcb, u16* prim, u32* sec);
void issueRuiTerm(SCB* scb);
void issueRuiRead(SCB* scb, u16 flow);
void issueUserRuiRead(SCB* scb, unsigned char* buffer, u16 length, u16 flow);
void issueRuiPurge(SCB* scb, RuiVcb* readVcb);
// True when the write completes later or is held back (refused as a
// duplicate, sent again when another write completes); false when it
// completed inside the call. Decided before a held write can be sent again
// by another thread, so the caller never reads the record to learn it.
bool issueRuiWrite(RuiVcb* vcb, SCB* scb);
void issueRuiChase(SCB* scb);
void issueRuiRshutd(SCB* scb);
void issueRuiShutc(SCB* scb);
void issueRuiPosRsp(SCB* scb, LUA_VERB_RECORD* request, u16 flow, u32 origin);
// length bytes at data; up to kRuiSpareBytes are copied into the write's own
// record, longer data must live in the session until the write completes.
void issueRuiPosRspWithData(SCB* scb, LUA_VERB_RECORD* request, u16 flow, u32 origin,
                            u16 length, const unsigned char* data);
void issueRuiNegRsp(SCB* scb, LUA_VERB_RECORD* request, u32 sense, u16 flow, u32 origin);
void issueRuiNegotiableBind(SCB* scb, LUA_VERB_RECORD* request, u16 flow, u32 origin);
void buildRuiSdtRsp(SCB* scb, LUA_VERB_RECORD* request, u16 flow, u32 unused);
void checkForPendingWrites();
// Takes every held write of scb off writesWaiting (library lock held).
void dropPendingWrites(SCB* scb);
