// The TI-92 memory backup that receives the kernel. The linker reads the ROM
// version text at offset 64, copies the kernel behind the system entry named
// "tblInput", sets the word at offset 730 from the kernel's position and
// closes the file with its own 16-bit checksum trailer. Every other byte is
// carried through unchanged and the file keeps its length.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "bytes/file_image.h"
#include "bytes/outcome.h"

namespace vul {

inline constexpr std::uint32_t VERSION_TEXT_OFFSET = 64;
inline constexpr std::uint32_t KERNEL_WORD_OFFSET = 730;
inline constexpr std::uint32_t RAM_TOP_128K = 0x20000;
inline constexpr std::uint32_t RAM_TOP_256K = 0x40000;

// What the backup's ROM version text says about the target calculator.
struct target_info {
    std::string version_text;               // as stored at offset 64, for the summary
    std::array<char, 12> rom_table_name{};  // "tios_" and the text's first 7 characters, space-padded
    std::uint32_t ram_top = RAM_TOP_128K;   // 0x40000 only for the exact text "2.1"
    std::int32_t version_code = 0;          // 0xF000 plus the version digits as nibbles
};

outcome<target_info> read_target_info(const file_image& backup);

// M + 16, where M is the first offset of "tblInput"; nullopt when the backup
// has no such entry.
std::optional<std::uint32_t> find_insertion_point(const file_image& backup);

// Sets the word at 730 and copies the payload behind "tblInput". Checks that
// the entry exists and that the payload stays clear of the trailer before it
// changes anything.
checked place_payload(file_image& backup, std::uint32_t ram_top, std::span<const std::uint8_t> payload);

// 16-bit sum of every byte but the last two.
std::uint16_t backup_checksum(std::span<const std::uint8_t> image);

// Writes the backup image back to the file it was loaded from; the seam
// through which the tests stand in for the disk.
using file_saver = std::function<checked(const file_image& backup)>;

// Puts the checksum trailer, high byte first, into the last two bytes of the
// image and hands the whole image to `save`.
checked write_backup(file_image& backup, const file_saver& save);

}  // namespace vul
