// What loading a file is on every platform: its messages, and reading a
// file whole into an image over a callable each platform supplies.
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

// "Can't open file P\n", -1: missing, not a regular file, or refused.
failure cant_open_file(const std::string& path);
// "File P is too large: N bytes, and calculator files are under 4 GiB\n", 3.
failure file_too_large(const std::string& path, std::uint64_t size);
// "Can't read file P: reason\n", -1.
failure cant_read_file(const std::string& path, const std::string& reason);

// Reads a file of `size` bytes (as the system reported it when the file was
// opened) whole into an image named `path`. `read` fills the start of the
// span it is given and returns how much it filled, 0 at the end of the file,
// or why it failed.
// A file of 4 GiB or more is refused before anything is read; one that ends
// early is a read failure.
outcome<file_image> read_whole_file(const std::string& path, std::uint64_t size,
                                    const std::function<io_count(std::span<std::uint8_t> into)>& read);

}  // namespace vul
