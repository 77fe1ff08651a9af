// Big-endian fields, marker searches and file loading.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "bytes/big_endian.h"
#include "io/files.h"
#include "test_files.h"

namespace vul {
namespace {

using bytes = std::vector<std::uint8_t>;

TEST(BigEndian, ReadsUnsignedWords)
{
    const bytes image = {0xFF, 0xFF, 0x80, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x12};
    // The reads give an optional, so an empty result fails these comparisons too. A top bit that
    // is set must not turn the value negative: 0x80 0x00 is 32768.
    EXPECT_EQ(read_be16(image, 0), 65535u);
    EXPECT_EQ(read_be16(image, 2), 32768u);
    EXPECT_EQ(read_be32(image, 4), 4294967295u);
    // An odd offset that straddles the two fields above: bytes 3 to 6 are 00 FF FF FF.
    EXPECT_EQ(read_be32(image, 3), 0x00FFFFFFu);
}

TEST(BigEndian, RefusesFieldsThatLeaveTheImage)
{
    const bytes image = {1, 2, 3, 4, 5};
    // Five bytes end at offset 4, so a 16-bit field there lacks its second byte, and a 32-bit
    // field at 2 would need offset 5.
    EXPECT_FALSE(read_be16(image, 4));
    EXPECT_FALSE(read_be32(image, 2));
    EXPECT_FALSE(read_be16(image, 0xFFFFFFFFu));
    EXPECT_FALSE(read_be32(image, 0xFFFFFFFFFFFFFFFEu));  // offset + width would wrap
    bytes copy = image;
    EXPECT_FALSE(add_be32(copy, 3, 1));
    EXPECT_FALSE(add_be16(copy, 4, 1));
    // A refused add leaves the image as it was, including the bytes of the field that do lie
    // inside.
    EXPECT_EQ(copy, image);
}

struct add_case {
    bytes before;
    std::uint32_t value;
    bytes after;
};

TEST(BigEndian, AddsModuloTheFieldWidthWithoutTouchingNeighbours)
{
    // Only the low 16 bits of the value count: 0x0010 + 0x0003F2A0 keeps 0xF2B0.
    const std::vector<add_case> cases16 = {
        {{0x00, 0xFF}, 1, {0x01, 0x00}},
        {{0xFF, 0xFF}, 1, {0x00, 0x00}},
        {{0x00, 0x10}, 0x0003F2A0, {0xF2, 0xB0}},
        {{0x00, 0x00}, 0xFFFF, {0xFF, 0xFF}},
    };
    // Adding 0xFFFFFFFF works as subtracting one: 5 becomes 4.
    const std::vector<add_case> cases32 = {
        {{0x00, 0x00, 0xFF, 0xFF}, 1, {0x00, 0x01, 0x00, 0x00}},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 1, {0x00, 0x00, 0x00, 0x00}},
        {{0x00, 0x00, 0x00, 0x05}, 0xFFFFFFFF, {0x00, 0x00, 0x00, 0x04}},
    };
    for (const auto& [cases, wide] : {std::pair{cases16, false}, std::pair{cases32, true}}) {
        for (const add_case& c : cases) {
            // The field lies at offset 1 between two guard bytes, so a carry out of its top byte
            // would show in 0xAA and a write too far in 0xBB.
            bytes image = {0xAA};
            image.insert(image.end(), c.before.begin(), c.before.end());
            image.push_back(0xBB);
            ASSERT_TRUE(wide ? add_be32(image, 1, c.value) : add_be16(image, 1, c.value));
            bytes expected = {0xAA};
            expected.insert(expected.end(), c.after.begin(), c.after.end());
            expected.push_back(0xBB);
            EXPECT_EQ(image, expected) << "adding " << c.value;
        }
    }
}

std::optional<std::uint32_t> find(const std::string& image, std::uint64_t start, const std::string& pattern)
{
    // The sizes come from the strings, not from a terminator, so patterns and images may hold zero
    // bytes.
    return find_marker(std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()), start,
                       std::span(reinterpret_cast<const std::uint8_t*>(pattern.data()), pattern.size()));
}

TEST(FindMarker, FindsTheFirstWholeOccurrenceAtOrAfterTheStart)
{
    EXPECT_EQ(find("xxROM yyROM ", 0, "ROM "), 2u);  // the first of two
    EXPECT_EQ(find("xxROM yyROM ", 2, "ROM "), 2u);  // exactly at the start
    EXPECT_EQ(find("xxROM yyROM ", 3, "ROM "), 8u);  // one that began earlier does not count
    // The T at 1 matches but the byte after it does not; the search must try offset 2 next.
    EXPECT_EQ(find("aTTY", 1, "TY"), 2u);
    EXPECT_EQ(find(std::string("a\0b\0c", 5), 0, std::string("\0c", 2)), 3u);  // zero bytes compare too
    EXPECT_FALSE(find("xxROM", 0, "ROM "));                                    // would run past the end
    EXPECT_FALSE(find("ROM ", 1, "ROM "));                                     // start beyond length - n
    EXPECT_FALSE(find("ROM ", 100, "ROM "));
    // Here length - n would wrap if computed unsigned.
    EXPECT_FALSE(find("", 0, "TY"));
    EXPECT_FALSE(find("rom ", 0, "ROM "));  // no case folding
}

TEST(LoadFile, ReadsEveryByteAsStored)
{
    test_dir dir;
    // Windows' text mode would turn CR LF into LF and take 0x1A as the end of the file.
    const bytes content = {'\r', '\n', '\n', 0, 0x1A, 'x', '\r', 0x1A, 0, '\n'};
    const std::string path = dir.write("binary.bin", content);
    const outcome<file_image> image = load_file(path);
    ASSERT_TRUE(image);
    EXPECT_EQ(image.value().length, content.size());
    EXPECT_EQ(bytes(image.value().bytes().begin(), image.value().bytes().end()), content);

    // An empty file loads as an image of length 0 and is no error.
    const outcome<file_image> empty = load_file(dir.write("empty", {}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty.value().length, 0u);
}

TEST(LoadFile, ReportsWhatCannotBeOpened)
{
    test_dir dir;
    // The second path is the directory itself, which POSIX lets a program open for reading, so a
    // successful open alone does not prove a file.
    for (const std::string& path : {dir.path("missing.92b"), dir.path("")}) {
        const outcome<file_image> image = load_file(path);
        ASSERT_FALSE(image) << path;
        EXPECT_EQ(image.error().message, "Can't open file " + path + "\n");
        EXPECT_EQ(image.error().status, -1);
    }
}

}  // namespace
}  // namespace vul
