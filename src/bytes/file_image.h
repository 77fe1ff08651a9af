// A calculator file held whole in memory. The linker reads the backup, the
// kernel and the ROM table once each and works on them only through these
// images, so every offset taken from a file is checked against its length.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "bytes/outcome.h"

namespace vul {

struct file_image {
    std::string path;  // as given, for messages
    std::unique_ptr<std::uint8_t[]> storage;
    std::uint32_t length = 0;

    std::span<std::uint8_t> bytes() { return {storage.get(), length}; }
    std::span<const std::uint8_t> bytes() const { return {storage.get(), length}; }
};

// Lengths and offsets in the calculator files are 32-bit.
inline constexpr std::uint64_t MAX_IMAGE_LENGTH = 0xFFFFFFFFu;

// An image holding a copy of `content`, named `path`.
file_image make_image(std::string path, std::span<const std::uint8_t> content);

}  // namespace vul
