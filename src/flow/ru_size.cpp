// RU sizes as a BIND encodes them.
#include "flow/ru_size.h"

#include "scb/scb.h"

// A size beyond 65,535 (up to 15 x 2^15) allows every RU a record can
// carry, so it is 65,535, never its low 16 bits.
u16 getRuSize(std::uint8_t b) {
    if (b == 0) return default_ru_size;
    const std::uint32_t mantissa = (b >> 4) & 0x0F;
    const std::uint32_t exponent = b & 0x0F;
    const std::uint32_t size = mantissa << exponent;
    return size > 0xFFFF ? static_cast<u16>(0xFFFF) : static_cast<u16>(size);
}
