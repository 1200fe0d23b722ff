// What sessions.cpp, scb_lock.cpp and record_pool.cpp (session/) share of
// each other's; no other part includes it.
#pragma once

#include "scb/scb.h"

// record_pool.cpp: the open SCBs that have a pool, sorted by the pool's
// address (library lock), and how many SCBs of it start at or below p.
extern SCB* scbByPool[kMaxSessions];
extern unsigned scbByPoolCount;
unsigned poolsAtOrBelow(const void* p);
void unindexPool(SCB* scb);
// Allocates the pool of an SCB that has none; false: no memory.
bool ensurePool(SCB* scb);
// Frees the pool of a session whose records are all back and idle.
void dropIdlePool(SCB* scb);

// scb_lock.cpp: takes the hold of scb, entered with the library lock held
// once and leaving it; null when the SCB was ended meanwhile, or (ownPass
// set) when a pass on this thread holds it already.
SCB* holdSCB(SCB* scb, bool* ownPass = nullptr);
