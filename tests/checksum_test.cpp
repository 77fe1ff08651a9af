// The checksum and the marker search read whole images in blocks, for speed.
// Here they are compared with the plain byte-by-byte loops that define them,
// on random images of every length around the block sizes, starting at every
// alignment, so that a slip at a block's edge or in the tail shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bytes/big_endian.h"
#include "reference.h"
#include "target/backup.h"

namespace vul {
namespace {

using byte_span = std::span<const std::uint8_t>;

std::optional<std::uint32_t> plain_find(byte_span image, std::uint64_t start, byte_span pattern)
{
    for (std::uint64_t p = start; p + pattern.size() <= image.size(); ++p) {
        if (std::memcmp(image.data() + p, pattern.data(), pattern.size()) == 0) {
            return static_cast<std::uint32_t>(p);
        }
    }
    return std::nullopt;
}

// Lengths around the checksum's 256-byte blocks and the search's 64-offset
// blocks, and a few large ones.
std::vector<std::size_t> test_lengths()
{
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 600; ++n) {
        lengths.push_back(n);
    }
    for (const std::size_t n : {767u, 768u, 769u, 1023u, 1024u, 1025u, 65535u, 65536u, 65537u, 1000003u}) {
        lengths.push_back(n);
    }
    return lengths;
}

TEST(FastChecksum, EqualsThePlainSumForEveryLengthAndAlignment)
{
    std::mt19937 random(92);
    std::vector<std::uint8_t> buffer(1000003 + 16);
    for (std::uint8_t& b : buffer) {
        b = static_cast<std::uint8_t>(random());
    }
    for (const std::size_t length : test_lengths()) {
        for (std::size_t align = 0; align < 16; ++align) {
            const byte_span image(buffer.data() + align, length);
            ASSERT_EQ(backup_checksum(image), reference::backup_checksum(image))
                << "length " << length << ", alignment " << align;
        }
    }
}

TEST(FastChecksum, WrapsAtSixteenBitsWhenEveryByteIsFF)
{
    // Every 256-byte block of 0xFF sums to 65280, the most a block can hold;
    // the sum over all blocks wraps many times.
    for (const std::size_t length : {258u, 259u, 514u, 70000u, 1u << 20}) {
        const std::vector<std::uint8_t> image(length, 0xFF);
        EXPECT_EQ(backup_checksum(image), static_cast<std::uint16_t>((length - 2) * 255u)) << "length " << length;
    }
}

// Images over a small alphabet made of the pattern's own bytes, so that the
// first byte, the first pair and long partial matches are common; some get
// one or two whole copies of the pattern at random places.
TEST(FastMarkerSearch, FindsWhatThePlainSearchFinds)
{
    const std::vector<std::string> patterns = {"t", "TY", "ROM ", "tblInput", "tios_2.1    "};
    std::mt19937 random(2026);
    for (const std::string& text : patterns) {
        const byte_span pattern(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        const std::string alphabet = text + "x";
        for (int round = 0; round < 3000; ++round) {
            const std::size_t length = round < 2000 ? random() % 300 : random() % 5000;
            const std::size_t align = random() % 16;
            std::vector<std::uint8_t> buffer(length + align);
            // Rarer pattern bytes in later rounds, so that blocks without any
            // candidate occur too.
            const unsigned noise = round % 3 == 0 ? 1 : (round % 3 == 1 ? 8 : 64);
            for (std::uint8_t& b : buffer) {
                b = random() % noise == 0 ? static_cast<std::uint8_t>(alphabet[random() % alphabet.size()])
                                          : static_cast<std::uint8_t>(random() % 32);
            }
            const std::span<std::uint8_t> image(buffer.data() + align, length);
            for (std::uint64_t copies = random() % 3; copies > 0 && length >= text.size(); --copies) {
                std::memcpy(image.data() + random() % (length - text.size() + 1), text.data(), text.size());
            }
            const std::uint64_t start = length == 0 ? 0 : random() % (length + 2);
            ASSERT_EQ(find_marker(image, start, pattern), plain_find(image, start, pattern))
                << "pattern \"" << text << "\", length " << length << ", alignment " << align << ", start " << start;
        }
    }
}

TEST(FastMarkerSearch, FindsThePatternAtEveryPlaceInABlockAndNotPastTheEnd)
{
    const std::string text = "tblInput";
    const byte_span pattern(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    for (const std::size_t length : {8u, 63u, 64u, 65u, 71u, 72u, 73u, 200u}) {
        for (std::size_t place = 0; place + text.size() <= length; ++place) {
            std::vector<std::uint8_t> image(length, 't');  // every offset a first-byte candidate
            std::memcpy(image.data() + place, text.data(), text.size());
            EXPECT_EQ(find_marker(image, 0, pattern), place) << "length " << length;
            EXPECT_EQ(find_marker(image, place, pattern), place) << "length " << length;
            EXPECT_EQ(find_marker(image, place + 1, pattern), std::nullopt) << "length " << length;
        }
        // The first seven bytes at the very end: the rest would lie outside.
        std::vector<std::uint8_t> image(length, 0);
        std::memcpy(image.data() + length - 7, text.data(), 7);
        EXPECT_EQ(find_marker(image, 0, pattern), std::nullopt) << "length " << length;
    }
}

}  // namespace
}  // namespace vul
