// Handing an error or a status to the first waiting verb that can carry
// it. 1 when one did, 0 when none waits (the caller keeps it for later).
#pragma once

#include "scb/scb.h"
#include "types.h"

u16 returnError(SCB* scb, u16 prim, u32 sec);
u16 returnStatus(SCB* scb);
