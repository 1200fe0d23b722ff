#include "util/mem.h"

#include <cstdlib>

#include "platform/os.h"

void* MemAlloc(std::uint16_t size) {
    // Every allocation is a fault-injection step, so tests can walk each
    // caller's out-of-memory path.
    if (os::faultPoint()) {
        os::setLastError(os::kErrNoMemory);
        return nullptr;
    }
    // A zero-byte request still gets a block of its own: null means only
    // that the heap had no room.
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) os::setLastError(os::kErrNoMemory);
    return p;
}

int MemFree(void* p) {
    if (p != nullptr) std::free(p);
    return 1;
}
