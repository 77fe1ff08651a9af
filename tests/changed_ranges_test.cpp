// The in-place rewrite's range finder compares words and skips equal blocks
// with memcmp. Here it is compared with the byte-by-byte loop that defines
// it, on differences placed at the edges of its words and blocks, with gaps
// just below, at and above the merge gap, and on random images at every
// alignment.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "io/changed_ranges.h"

namespace vul {
namespace {

using byte_span = std::span<const std::uint8_t>;

// The write-back's merge gap, and the finder's block and word.
constexpr std::size_t GAP = 64;
constexpr std::size_t BLOCK = 4096;

// Each stretch from the first differing byte on, one byte at a time: it
// ends where `gap` equal bytes in a row follow its last differing one.
std::vector<byte_stretch> plain_stretches(byte_span a, byte_span b, std::size_t gap)
{
    std::vector<byte_stretch> found;
    for (std::size_t i = 0; i < a.size();) {
        if (a[i] == b[i]) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        for (std::size_t j = end; j < a.size() && j - end < gap; ++j) {
            if (a[j] != b[j]) {
                end = j + 1;
            }
        }
        found.push_back({i, end});
        i = end;
    }
    return found;
}

std::vector<byte_stretch> fast_stretches(byte_span a, byte_span b, std::size_t gap)
{
    std::vector<byte_stretch> found;
    for (std::size_t at = 0;;) {
        const byte_stretch s = next_changed_stretch(a, b, at, gap);
        if (s.begin == s.end) {
            EXPECT_EQ(s.begin, a.size()) << "no stretch is left, but not at the end";
            return found;
        }
        EXPECT_LT(s.begin, s.end);
        EXPECT_GE(s.begin, at);
        found.push_back(s);
        at = s.end;
    }
}

std::string shown(const std::vector<byte_stretch>& stretches)
{
    std::string text;
    for (const byte_stretch& s : stretches) {
        text += "[" + std::to_string(s.begin) + ", " + std::to_string(s.end) + ") ";
    }
    return text.empty() ? "none" : text;
}

struct placed_case {
    const char* what;
    std::size_t length;
    std::vector<std::size_t> differing;  // offsets of single differing bytes
    std::vector<std::size_t> run;        // a run of differing bytes: its first offset and its length
    std::vector<byte_stretch> expected;  // with the merge gap of 64
};

TEST(ChangedRanges, FindsTheStretchesOfThePlainLoopAtEveryEdge)
{
    const std::vector<placed_case> cases = {
        {"all equal", 10000, {}, {}, {}},
        {"all equal, not whole words", 4099, {}, {}, {}},
        {"empty", 0, {}, {}, {}},
        {"all different", 10000, {}, {0, 10000}, {{0, 10000}}},
        {"all different, not whole words", 4103, {}, {0, 4103}, {{0, 4103}}},
        {"one byte", 1, {0}, {}, {{0, 1}}},
        {"the first byte", 9, {0}, {}, {{0, 1}}},
        {"the last byte, not a whole word", 4099, {4098}, {}, {{4098, 4099}}},
        {"the last byte of a word and the first of the next", 100, {7, 8}, {}, {{7, 9}}},
        {"the last byte of a block", 10000, {BLOCK - 1}, {}, {{BLOCK - 1, BLOCK}}},
        {"the first byte of a block", 10000, {BLOCK}, {}, {{BLOCK, BLOCK + 1}}},
        {"a run across a block's edge", 10000, {}, {BLOCK - 5, 11}, {{BLOCK - 5, BLOCK + 6}}},
        {"a gap of 63 equal bytes: one range", 1000, {100, 164}, {}, {{100, 165}}},
        {"a gap of 64: two", 1000, {100, 165}, {}, {{100, 101}, {165, 166}}},
        {"a gap of 65: two", 1000, {100, 166}, {}, {{100, 101}, {166, 167}}},
        {"a gap of 63 across a block's edge", 10000, {BLOCK - 10, BLOCK + 54}, {}, {{BLOCK - 10, BLOCK + 55}}},
        {"a gap of 64 across it",
         10000,
         {BLOCK - 10, BLOCK + 55},
         {},
         {{BLOCK - 10, BLOCK - 9}, {BLOCK + 55, BLOCK + 56}}},
        {"a gap of 63 from a run", 1000, {163}, {90, 10}, {{90, 164}}},
        {"a chain of gaps of 63", 1000, {0, 64, 128, 192}, {}, {{0, 193}}},
        {"a gap of 63 up to the last byte", 200, {136, 199}, {}, {{136, 200}}},
        {"the window past the end", 130, {100}, {}, {{100, 101}}},
    };
    for (const placed_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::uint8_t> a(c.length, 0x5A);
        std::vector<std::uint8_t> b = a;
        for (const std::size_t at : c.differing) {
            b[at] ^= 0x01;
        }
        if (!c.run.empty()) {
            for (std::size_t at = c.run[0]; at < c.run[0] + c.run[1]; ++at) {
                b[at] = static_cast<std::uint8_t>(~b[at]);
            }
        }
        const std::vector<byte_stretch> plain = plain_stretches(a, b, GAP);
        ASSERT_EQ(plain, c.expected) << "the plain loop: " << shown(plain);
        const std::vector<byte_stretch> fast = fast_stretches(a, b, GAP);
        EXPECT_EQ(fast, c.expected) << "found " << shown(fast);
    }
}

// Images with differences of every density, from lone bytes far apart to
// nearly every byte, at every alignment, some lengths not whole words;
// also chunked as the write-back reads the file (each chunk on its own).
TEST(ChangedRanges, FindsTheStretchesOfThePlainLoopOnRandomImages)
{
    std::mt19937 random(32);
    constexpr std::size_t LENGTH = 3 * BLOCK + 13;
    std::vector<std::uint8_t> a(LENGTH + 8);
    for (std::uint8_t& x : a) {
        x = static_cast<std::uint8_t>(random());
    }
    for (const unsigned one_in : {2u, 5u, 40u, 63u, 64u, 65u, 300u, 5000u}) {
        std::vector<std::uint8_t> b = a;
        for (std::uint8_t& x : b) {
            if (random() % one_in == 0) {
                x = static_cast<std::uint8_t>(x + 1 + random() % 255);
            }
        }
        for (std::size_t align = 0; align < 8; ++align) {
            for (const std::size_t gap : {std::size_t{1}, std::size_t{7}, GAP}) {
                for (const std::size_t chunk : {LENGTH, BLOCK + 3, std::size_t{1000}}) {
                    SCOPED_TRACE("one byte in " + std::to_string(one_in) + " differs, alignment " +
                                 std::to_string(align) + ", gap " + std::to_string(gap) + ", chunks of " +
                                 std::to_string(chunk));
                    for (std::size_t at = 0; at < LENGTH; at += chunk) {
                        const std::size_t n = std::min(chunk, LENGTH - at);
                        const byte_span old_part(a.data() + align + at, n);
                        const byte_span new_part(b.data() + align + at, n);
                        ASSERT_EQ(fast_stretches(old_part, new_part, gap), plain_stretches(old_part, new_part, gap))
                            << "in the chunk at " << at;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace vul
