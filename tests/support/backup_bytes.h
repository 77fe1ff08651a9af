// Stand-in backups for the write-back's tests: bytes that differ from one
// place to the next, and the same bytes changed where a link changes a
// backup (the word at 730, the kernel's range, the checksum trailer), so a
// rewrite in place makes three writes and can fail between any two. Plain
// C++ with no test framework, so that the Windows sweep built with mingw-w64
// takes them too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vul::backup_bytes {

using bytes = std::vector<std::uint8_t>;

inline bytes pattern(std::size_t size, std::uint8_t seed)
{
    bytes b(size);
    for (std::size_t i = 0; i < size; ++i) {
        b[i] = static_cast<std::uint8_t>(i * 7 + seed);
    }
    return b;
}

// `b` as a link of a kernel of `payload_length` bytes at `payload_at` leaves
// it: every changed byte is the old one inverted.
inline bytes linked(bytes b, std::size_t payload_at, std::size_t payload_length)
{
    const auto flip = [&b](std::size_t from, std::size_t length) {
        for (std::size_t i = from; i < from + length && i < b.size(); ++i) {
            b[i] = static_cast<std::uint8_t>(~b[i]);
        }
    };
    flip(730, 2);
    flip(payload_at, payload_length);
    flip(b.size() - 2, 2);
    return b;
}

}  // namespace vul::backup_bytes
