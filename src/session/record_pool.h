// The RUI record pool of a session, which also holds its BIND image.
#pragma once

#include "scb/scb.h"

// A free pool record (the pool allocated first if the session has none);
// null when none is free or the pool cannot be allocated.
RuiVcb* allocateRUI(SCB* scb);
void freeRUI(RuiVcb* vcb, SCB* scb);
// The session's BIND image (in its pool, allocated if need be); null when
// the pool cannot be allocated.
unsigned char* bindImage(SCB* scb);
// Frees the pool of an SCB whose memory goes (library lock).
void freeRuiPool(SCB* scb);
