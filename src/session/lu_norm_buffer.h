// The LU_NORM receive buffer, sized by the BIND's RU size. 1 done, 0 no
// memory (the old buffer is then gone too for reallocate).
#pragma once

#include "scb/scb.h"
#include "types.h"

u16 allocateLuNormBuffer(SCB* scb, u16 size);
u16 reallocateLuNormBuffer(SCB* scb, u16 size);
// Back to the flow's own buffer (and RU size).
void deallocateLuNormBuffer(SCB* scb);
