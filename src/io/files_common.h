// Reading a file whole into an image, on every platform, over a callable
// each platform supplies.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "bytes/file_image.h"
#include "bytes/outcome.h"
#include "io/write_back.h"

namespace vul {

// --- Loading -----------------------------------------------------------------

// Reads a file of `size` bytes (as the system reported it when the file was
// opened) whole into an image named `path`. `read` fills the start of the
// span it is given and returns how much it filled, 0 at the end of the file,
// or why it failed.
// A file of 4 GiB or more is refused before anything is read; one that ends
// early is a read failure.
outcome<file_image> read_whole_file(const std::string& path, std::uint64_t size,
                                    const std::function<io_count(std::span<std::uint8_t> into)>& read);

}  // namespace vul
