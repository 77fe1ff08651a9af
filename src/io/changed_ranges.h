// Where the new image of a backup differs from the bytes on disk, found at
// the speed of comparing memory: equal stretches are skipped with memcmp,
// whose library version compares many bytes per instruction, and only the
// words around a difference are looked at one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vul {

// The bytes [begin, end) of an image.
struct byte_stretch {
    std::size_t begin = 0;
    std::size_t end = 0;

    bool operator==(const byte_stretch&) const = default;
};

// The first stretch at or after `from` in which `a` and `b` (of one length)
// differ: from its first differing byte to just past its last, where two
// differing bytes with fewer than `gap` (at least 1) equal bytes between them
// belong to one stretch. An empty stretch at a.size() where they differ
// nowhere from `from` on.
byte_stretch next_changed_stretch(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t from,
                                  std::size_t gap);

}  // namespace vul
