// Random UUIDs (version 4) for operation identifiers.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace hourglade {

// Formats 16 random bytes as a version 4, variant 1 UUID: 36 lower-case hyphenated characters.
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);
// A fresh UUID v4 from the kernel's random source.
std::string random_uuid_v4();

}  // namespace hourglade
