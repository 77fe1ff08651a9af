// Big-endian fields and marker searches over an image. Every multi-byte
// field in the backup, the kernel and the ROM table is stored most
// significant byte first. Each access checks that the whole field lies inside
// the image; a field that does not is reported to the caller, which names the
// file and the offset in its message.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace vul {

// True when `width` bytes starting at `offset` lie wholly inside `image`.
inline bool field_fits(std::span<const std::uint8_t> image, std::uint64_t offset, std::uint64_t width)
{
    return offset <= image.size() && image.size() - offset >= width;
}

inline std::optional<std::uint16_t> read_be16(std::span<const std::uint8_t> image, std::uint64_t offset)
{
    if (!field_fits(image, offset, 2)) {
        return std::nullopt;
    }
    const std::uint8_t* p = image.data() + offset;
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline std::optional<std::uint32_t> read_be32(std::span<const std::uint8_t> image, std::uint64_t offset)
{
    if (!field_fits(image, offset, 4)) {
        return std::nullopt;
    }
    const std::uint8_t* p = image.data() + offset;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Stores `value` into the field, which the caller has checked.
inline void store_be16(std::uint8_t* p, std::uint32_t value)
{
    p[0] = static_cast<std::uint8_t>(value >> 8);
    p[1] = static_cast<std::uint8_t>(value);
}

inline void store_be32(std::uint8_t* p, std::uint32_t value)
{
    p[0] = static_cast<std::uint8_t>(value >> 24);
    p[1] = static_cast<std::uint8_t>(value >> 16);
    p[2] = static_cast<std::uint8_t>(value >> 8);
    p[3] = static_cast<std::uint8_t>(value);
}

// The kernel's link patches add into the field, so what the file holds there
// acts as an addend. The sum wraps at the field's width; only the low 16 bits
// of `value` enter a 16-bit field. False, with the image unchanged, when the
// field does not fit.
inline bool add_be16(std::span<std::uint8_t> image, std::uint64_t offset, std::uint32_t value)
{
    const std::optional<std::uint16_t> old = read_be16(image, offset);
    if (!old) {
        return false;
    }
    store_be16(image.data() + offset, std::uint32_t{*old} + value);
    return true;
}

inline bool add_be32(std::span<std::uint8_t> image, std::uint64_t offset, std::uint32_t value)
{
    const std::optional<std::uint32_t> old = read_be32(image, offset);
    if (!old) {
        return false;
    }
    store_be32(image.data() + offset, *old + value);
    return true;
}

// The lowest offset at or after `start` at which all of `pattern` stands
// inside the image, compared byte for byte; nullopt when there is none.
inline std::optional<std::uint32_t> find_marker(std::span<const std::uint8_t> image, std::uint64_t start,
                                                std::span<const std::uint8_t> pattern)
{
    if (pattern.empty() || !field_fits(image, start, pattern.size())) {
        return std::nullopt;
    }
    const std::uint8_t* const base = image.data();
    const std::size_t n = pattern.size();
    // The last offset at which the whole pattern still fits.
    const std::size_t last = image.size() - n;
    std::size_t at = static_cast<std::size_t>(start);
    if (n == 1) {
        const void* hit = std::memchr(base + at, pattern[0], last - at + 1);
        return hit == nullptr ? std::nullopt
                              : std::optional<std::uint32_t>(
                                    static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(hit) - base));
    }

    // A backup is searched from its first byte to near its end, through
    // memory in which any one letter is common. So whole blocks of offsets
    // are first tested for the pattern's first two bytes at once: the test
    // has no branch inside the block, which the compiler turns into a few
    // vector compares per 16 bytes, and only a block that holds such a pair
    // is compared offset by offset. The test reads up to at + BLOCK, which
    // is at most last + 1, inside the image since n is at least 2.
    constexpr std::size_t BLOCK = 64;
    const std::uint8_t first = pattern[0];
    const std::uint8_t second = pattern[1];
    for (; at + (BLOCK - 1) <= last; at += BLOCK) {
        const std::uint8_t* const q = base + at;
        // Byte lanes, so that one vector holds 16 of them.
        std::uint8_t candidates = 0;
        for (std::size_t k = 0; k < BLOCK; ++k) {
            candidates = static_cast<std::uint8_t>(candidates | ((q[k] == first) & (q[k + 1] == second)));
        }
        if (candidates == 0) {
            continue;
        }
        for (std::size_t k = 0; k < BLOCK; ++k) {
            if (q[k] == first && std::memcmp(q + k, pattern.data(), n) == 0) {
                return static_cast<std::uint32_t>(at + k);
            }
        }
    }
    for (; at <= last; ++at) {
        if (base[at] == first && std::memcmp(base + at, pattern.data(), n) == 0) {
            return static_cast<std::uint32_t>(at);
        }
    }
    return std::nullopt;
}

}  // namespace vul
