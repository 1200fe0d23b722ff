// The library lock: one lock for the whole process, guarding the session
// list, the handles, who holds an application's record, and the few SCB
// fields more than one thread writes.
#include "lock/library_lock.h"

#include <platform/os.h>

#include "trace/trace.h"

static os::CritSec* sliCritSem = nullptr;

void sliLockCreate() {
    if (sliCritSem == nullptr) sliCritSem = os::critCreate();
}
void sliLockDelete() {
    if (sliCritSem != nullptr) os::critDelete(sliCritSem);
    sliCritSem = nullptr;
}

void sliLockRenewInChild() {
    // The parent's lock may have been held by a thread the child does not have.
    if (sliCritSem != nullptr) sliCritSem = os::critCreate();
}

void SliEnterCritSec() {
    SLI_TRACE(TRC_PARAM, "SECS1", "Requesting Critical Section");
    os::critEnter(sliCritSem);
    SLI_TRACE(TRC_PARAM, "SECS1", "Entered Critical Section");
}

void SliExitCritSec() {
    SLI_TRACE(TRC_PARAM, "SECS2", "Leaving Critical Section");
    os::critLeave(sliCritSem);
}
