// The integer names the library's internal interfaces use.
#pragma once

#include <cstdint>

using u16 = std::uint16_t;
using u32 = std::uint32_t;
