// The changed stretches of an image (see changed_ranges.h).
#include "io/changed_ranges.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vul {

namespace {

using word = std::uint64_t;
constexpr std::size_t WORD = sizeof(word);
// What one memcmp compares before the words of a differing block are looked
// at: memcmp stops at the first difference, so a large block costs nothing
// where the difference is near.
constexpr std::size_t BLOCK = 4096;

word load(const std::uint8_t* at)
{
    word w = 0;
    std::memcpy(&w, at, WORD);
    return w;
}

// The place, in memory order, of the first byte of `w` (not 0) that is not
// zero.
std::size_t first_nonzero_byte(word w)
{
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<std::size_t>(std::countr_zero(w)) / 8;
    } else {
        return static_cast<std::size_t>(std::countl_zero(w)) / 8;
    }
}

// 0x80 in every byte of `w` that is zero, and nothing in the others (no
// carry crosses a byte: each sum stays below 0x100).
word zero_bytes(word w)
{
    constexpr word LOW7 = 0x7F7F7F7F7F7F7F7Fu;
    return ~(((w & LOW7) + LOW7) | w | LOW7);
}

// The first place in [from, to) where `a` and `b` differ, word by word;
// `to` where they do not.
std::size_t first_difference_in(const std::uint8_t* a, const std::uint8_t* b, std::size_t from, std::size_t to)
{
    std::size_t i = from;
    for (; to - i >= WORD; i += WORD) {
        if (const word x = load(a + i) ^ load(b + i)) {
            return i + first_nonzero_byte(x);
        }
    }
    for (; i < to; ++i) {
        if (a[i] != b[i]) {
            return i;
        }
    }
    return to;
}

// The same, equal blocks skipped with memcmp.
std::size_t first_difference(const std::uint8_t* a, const std::uint8_t* b, std::size_t from, std::size_t to)
{
    std::size_t i = from;
    while (to - i >= BLOCK) {
        if (std::memcmp(a + i, b + i, BLOCK) != 0) {
            return first_difference_in(a, b, i, i + BLOCK);
        }
        i += BLOCK;
    }
    return first_difference_in(a, b, i, to);
}

// The first place in [from, to) where `a` and `b` are equal; `to` where
// they differ all through.
std::size_t first_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t from, std::size_t to)
{
    std::size_t i = from;
    for (; to - i >= WORD; i += WORD) {
        if (const word z = zero_bytes(load(a + i) ^ load(b + i))) {
            return i + first_nonzero_byte(z);
        }
    }
    for (; i < to; ++i) {
        if (a[i] == b[i]) {
            return i;
        }
    }
    return to;
}

}  // namespace

byte_stretch next_changed_stretch(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t from,
                                  std::size_t gap)
{
    const std::size_t size = std::min(a.size(), b.size());
    const std::size_t begin = first_difference(a.data(), b.data(), std::min(from, size), size);
    if (begin == size) {
        return {size, size};
    }
    // Run over each stretch of differing bytes, then look for the next
    // difference fewer than `gap` bytes on.
    std::size_t end = first_equal(a.data(), b.data(), begin, size);
    while (end < size) {
        const std::size_t window = end + std::min(std::max<std::size_t>(gap, 1), size - end);
        const std::size_t next = first_difference(a.data(), b.data(), end, window);
        if (next == window) {
            break;
        }
        end = first_equal(a.data(), b.data(), next, size);
    }
    return {begin, end};
}

}  // namespace vul
