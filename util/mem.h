// Allocation with a 16-bit size, as every block of the library is sized.
#pragma once

#include <cstdint>

// size bytes from the process heap, not cleared; null when the heap has no
// room (or, in fault-injection builds, when the armed step is reached).
void* MemAlloc(std::uint16_t size);
// Frees p unless it is null. Always returns 1.
int MemFree(void* p);
