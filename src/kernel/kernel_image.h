// The unlinked kernel vul.92p, a TI-92 program variable file. Its program
// data begins at DATA_BASE; every offset stored inside the file counts from
// there. The boot section ends at the first "TY" at or after file offset
// 3880, and the bytes from the payload offset to the end of the file are what
// reaches the backup.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "bytes/file_image.h"
#include "bytes/outcome.h"

namespace vul {

inline constexpr std::uint32_t DATA_BASE = 88;
inline constexpr std::uint32_t BOOT_OFFSET_WORD = 90;
inline constexpr std::uint32_t PAYLOAD_OFFSET_WORD = 100;
inline constexpr std::uint32_t BOOT_MARKER_SEARCH_START = 3880;

struct kernel_layout {
    std::int32_t boot_size = 0;
    std::int32_t kernel_size = 0;
    std::uint32_t kernel_start = 0;    // load address in calculator RAM
    std::uint32_t payload_offset = 0;  // file offset where the payload begins
};

// Computed from the image as loaded, before any link patch.
outcome<kernel_layout> read_kernel_layout(const file_image& kernel, std::uint32_t ram_top);

// The bytes from payload_offset to the end of the image; empty when the
// offset is at or past the end.
std::span<const std::uint8_t> kernel_payload(const file_image& kernel, const kernel_layout& layout);

// "Kernel file X is damaged: <what>\n", status 3.
failure kernel_damaged(const file_image& kernel, const std::string& what);

}  // namespace vul
