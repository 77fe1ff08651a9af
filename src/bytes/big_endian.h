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
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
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
    const std::uint8_t* p = base + start;
    // The last place at which the whole pattern still fits.
    const std::uint8_t* const last = base + (image.size() - pattern.size());
    while (p <= last) {
        const void* hit = std::memchr(p, pattern[0], static_cast<std::size_t>(last - p) + 1);
        if (hit == nullptr) {
            return std::nullopt;
        }
        p = static_cast<const std::uint8_t*>(hit);
        if (std::memcmp(p, pattern.data(), pattern.size()) == 0) {
            return static_cast<std::uint32_t>(p - base);
        }
        ++p;
    }
    return std::nullopt;
}

}  // namespace vul
