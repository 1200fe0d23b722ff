// RU sizes as a BIND encodes them: one byte, mantissa in the high four
// bits, power of two in the low four; 0 means default_ru_size.
#pragma once

#include <cstdint>

#include "types.h"

u16 getRuSize(std::uint8_t b);
