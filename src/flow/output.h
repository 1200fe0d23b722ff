// The output flow machine: an SLI_SEND turned into RUI_WRITEs on its flow,
// chained by the send RU size. Like the input machine it calls back into
// the session that runs it (its end, its RUI record pool).
#pragma once

#include <korvan/luarec.h>

#include "scb/scb.h"

// An SLI_SEND, or a completed write of the output side.
void outputStateMachine(LUA_VERB_RECORD* vcb, SCB* scb);
// The host reset data traffic (CLEAR) or unbound the LU-LU session (UNBIND
// type 2): the outbound chains and held writes of the LU flows end here.
// endSends false (the session is ending anyway): only the held writes go,
// and the sends stay for the session's end to cancel.
void cutOutboundChains(SCB* scb, bool endSends = true);
