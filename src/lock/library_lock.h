// The library lock (one per process). Held only for short stretches: no
// application routine, event or window message runs under it.
#pragma once

void SliEnterCritSec();
void SliExitCritSec();
void sliLockCreate();
void sliLockDelete();
// In a forked child (one thread): a new lock, since the parent's may have
// been held by a thread the child does not have.
void sliLockRenewInChild();
