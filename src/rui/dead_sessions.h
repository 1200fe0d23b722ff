// The memory of ended SCBs, and frames no pipe write could deliver.
#pragma once

#include "scb/scb.h"

// The memory of an ended SCB outlives it until nothing can reach its RUI
// records any more: no frame for them left in the pipe (a notice queued
// behind them has been read) and none of them still with the RUI service.
// ipcNoteDead: the SCB has left openSessions (library lock held).
// ipcRetireSCB: its resources are released; the notice goes into the pipe.
void ipcNoteDead(SCB* scb);
void ipcRetireSCB(SCB* scb);
// Marks a record as handed to the RUI service, or back from it (takes the
// library lock).
void ruiToService(SCB* scb, const RuiVcb* r);
void ruiFromService(SCB* scb, const RuiVcb* r);
// Ended SCBs whose memory is still kept (takes the library lock).
int ipcDeadSessions();
// Forgets undeliverable frames of scb's records, and those waiting for their
// time (library lock held).
void ipcDropLost(SCB* scb);
