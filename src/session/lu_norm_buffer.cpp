// The LU_NORM receive buffer: the flow's own 256 bytes until a BIND asks
// for larger RUs, then one of that size.
#include "session/lu_norm_buffer.h"

#include <util/mem.h>

#include "trace/trace.h"

// A new buffer of size bytes as the flow's; the old one is already gone.
static u16 takeNewBuffer(SCB* scb, u16 size, const char* tag) {
    void* p = MemAlloc(size);
    if (p == nullptr) {
        SLI_TRACE(TRC_ERROR, tag, "Failed to allocate a LU Normal Buffer");
        return 0;
    }
    scb->bufferPtr[LU_NORM] = static_cast<unsigned char*>(p);
    scb->bufferSize[LU_NORM] = size;
    return 1;
}

u16 allocateLuNormBuffer(SCB* scb, u16 size) { return takeNewBuffer(scb, size, "ALNBF"); }

u16 reallocateLuNormBuffer(SCB* scb, u16 size) {
    if (scb->bufferSize[LU_NORM] >= size) {
        scb->luNormRuSize = size;
        return 1;
    }
    deallocateLuNormBuffer(scb);
    if (!takeNewBuffer(scb, size, "RLNBF")) return 0;
    scb->luNormRuSize = size;
    return 1;
}

void deallocateLuNormBuffer(SCB* scb) {
    if (scb->bufferPtr[LU_NORM] != nullptr) MemFree(scb->bufferPtr[LU_NORM]);
    scb->bufferPtr[LU_NORM] = nullptr;  // none until the BIND gives the size
    scb->bufferSize[LU_NORM] = 0;
    scb->luNormRuSize = kFlowBufferSize;
}
