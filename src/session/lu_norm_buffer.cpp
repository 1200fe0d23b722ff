// The LU_NORM receive buffer: the flow's own 256 bytes until a BIND asks
// for larger RUs, then one of that size.
#include "session/lu_norm_buffer.h"

#include <util/mem.h>

#include "trace/trace.h"

u16 allocateLuNormBuffer(SCB* scb, u16 size) {
    void* p = MemAlloc(size);
    if (p == nullptr) {
        SLI_TRACE(TRC_ERROR, "ALNBF", "Failed to allocate a LU Normal Buffer");
        return 0;
    }
    scb->bufferPtr[LU_NORM] = static_cast<unsigned char*>(p);
    scb->bufferSize[LU_NORM] = size;
    return 1;
}

u16 reallocateLuNormBuffer(SCB* scb, u16 size) {
    if (scb->bufferSize[LU_NORM] >= size) {
        scb->luNormRuSize = size;
        return 1;
    }
    deallocateLuNormBuffer(scb);
    void* p = MemAlloc(size);
    if (p == nullptr) {
        SLI_TRACE(TRC_ERROR, "RLNBF", "Failed to allocate a LU Normal Buffer");
        return 0;
    }
    scb->bufferPtr[LU_NORM] = static_cast<unsigned char*>(p);
    scb->bufferSize[LU_NORM] = size;
    scb->luNormRuSize = size;
    return 1;
}

void deallocateLuNormBuffer(SCB* scb) {
    if (scb->bufferPtr[LU_NORM] != nullptr) MemFree(scb->bufferPtr[LU_NORM]);
    scb->bufferPtr[LU_NORM] = nullptr;  // none until the BIND gives the size
    scb->bufferSize[LU_NORM] = 0;
    scb->luNormRuSize = kFlowBufferSize;
}
