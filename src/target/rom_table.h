// The ROM address table romtbl.o: one section of ROM routine addresses for
// every supported calculator ROM version. A section is a 12-byte name such as
// "tios_2.1    ", 6 bytes the linker passes over, then 6-byte records (16-bit
// slot, 32-bit address) ended by the word 0xFFFF.
#pragma once

#include <array>
#include <cstdint>

#include "bytes/file_image.h"
#include "bytes/outcome.h"

namespace vul {

inline constexpr std::uint32_t ROM_SLOT_COUNT = 970;

// Calculator address for each ROM slot; 0 means no address is provided.
using rom_slot_table = std::array<std::uint32_t, ROM_SLOT_COUNT>;

// Copies the section named `rom_table_name` into `slots`. On a 128 KB
// calculator (ram_top 0x20000) addresses above 0x200000 are reduced by
// 0x200000. A missing section is an unsupported ROM version (status -1).
checked fill_rom_slot_table(const file_image& rom_table, const std::array<char, 12>& rom_table_name,
                            std::uint32_t ram_top, rom_slot_table& slots);

}  // namespace vul
