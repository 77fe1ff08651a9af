// The kernel's link tables, from file offset 114: a header word that must be
// 0, the ROM-call import table, the symbol table and the self-relocation
// list. Every patch adds into a big-endian field of the image.
#pragma once

#include <cstdint>

#include "bytes/file_image.h"
#include "bytes/outcome.h"
#include "kernel/kernel_image.h"
#include "target/rom_table.h"

namespace vul {

inline constexpr std::uint32_t HEADER_WORD = 114;
inline constexpr std::uint16_t SYM_KERNEL_START = 0xF01;
inline constexpr std::uint16_t SYM_KERNEL_COUNT = 0xF02;
inline constexpr std::uint16_t SYM_VERSION_CODE = 0xF03;

// Walks the tables in order and patches the image in place. A header word
// other than 0 is "Internal error 001" (status 1); an imported ROM slot with
// no address is "Internal error 002" (status 2); a table or field that leaves
// the image, or a slot or symbol outside the known ones, is a damaged kernel.
checked link_kernel(file_image& kernel, const kernel_layout& layout, std::int32_t version_code,
                    const rom_slot_table& slots);

}  // namespace vul
