// The SCB lock: the thread that found a session (locateSCB, locateOpenSCB)
// holds its SCB until releaseSCB.
#pragma once

#include "scb/scb.h"

void releaseSCB(SCB* scb);
