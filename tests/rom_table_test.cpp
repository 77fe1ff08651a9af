// Finding the ROM version's section in romtbl.o and filling the slot table.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "builder.h"
#include "target/rom_table.h"

namespace vul {
namespace {

using build::rom_section;

std::array<char, 12> name_of(const std::string& version)
{
    std::array<char, 12> name{};
    name.fill(' ');
    const std::string text = "tios_" + version;
    std::copy_n(text.begin(), std::min<std::size_t>(text.size(), 12), name.begin());
    return name;
}

outcome<rom_slot_table> fill(const std::vector<std::uint8_t>& file, const std::string& version, std::uint32_t ram_top)
{
    rom_slot_table slots{};
    const checked filled = fill_rom_slot_table(make_image("romtbl.o", file), name_of(version), ram_top, slots);
    if (!filled) {
        return filled.error();
    }
    return slots;
}

TEST(RomTable, ReducesUpperRomAddressesOnlyFor128KCalculators)
{
    const std::vector<std::uint8_t> file = build::build_rom_table(
        {{"1.12",
          {{1, 0x200000}, {2, 0x200001}, {3, 0x1FFFFF}, {4, 0x4C0000}, {969, 0x123456}, {0, 0xFFFFFFFF}},
          true}});
    const outcome<rom_slot_table> small = fill(file, "1.12", 0x20000);
    ASSERT_TRUE(small);
    EXPECT_EQ(small.value()[1], 0x200000u);
    EXPECT_EQ(small.value()[2], 0x000001u);
    EXPECT_EQ(small.value()[3], 0x1FFFFFu);
    EXPECT_EQ(small.value()[4], 0x2C0000u);  // one subtraction only
    EXPECT_EQ(small.value()[969], 0x123456u);
    EXPECT_EQ(small.value()[0], 0xFFFFFFFFu - 0x200000u);
    EXPECT_EQ(small.value()[5], 0u);

    const outcome<rom_slot_table> large = fill(file, "1.12", 0x40000);
    ASSERT_TRUE(large);
    EXPECT_EQ(large.value()[2], 0x200001u);
    EXPECT_EQ(large.value()[4], 0x4C0000u);
}

TEST(RomTable, MatchesTheWholePaddedNameAndReadsOnlyTheFirstSection)
{
    const std::vector<std::uint8_t> file = build::build_rom_table({
        {"1.12", {{7, 0x1112}}, true},
        {"1.1", {{7, 0x1110}, {7, 0x1111}, {8, 0}}, true},  // the later record for a slot wins
        {"1.1", {{7, 0x9999}, {9, 0x9999}}, true},          // never read
        {"2.1", {}, true},
    });
    const outcome<rom_slot_table> v11 = fill(file, "1.1", 0x20000);
    ASSERT_TRUE(v11);
    EXPECT_EQ(v11.value()[7], 0x1111u);
    EXPECT_EQ(v11.value()[8], 0u);
    EXPECT_EQ(v11.value()[9], 0u);

    const outcome<rom_slot_table> v21 = fill(file, "2.1", 0x40000);
    ASSERT_TRUE(v21);
    EXPECT_EQ(std::count(v21.value().begin(), v21.value().end(), 0u), 970);
}

// The six bytes between a section's name and its first record are passed
// over unread, whatever they hold (the builder puts a record count there,
// which the records need not agree with): neither read as records, nor
// checked, nor skipped by more or less.
TEST(RomTable, TheSixBytesAfterASectionsNameAreNeverRead)
{
    struct header_case {
        const char* what;
        std::array<std::uint8_t, 6> bytes;
    };
    const std::vector<header_case> cases = {
        {"a record count that says none", {0, 0, 0, 0, 0, 0}},
        {"the end word", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"a record for a slot out of range", {0x03, 0xCA, 0, 0, 0, 1}},
        {"a record for slot 5", {0x00, 0x05, 0x12, 0x34, 0x56, 0x78}},
    };
    for (const header_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> file =
            build::build_rom_table({{"1.1", {{9, 0x9999}}, true}, {"1.12", {{1, 0x1111}, {969, 0x9690}}, true}});
        // The second section's, after the first's name, six bytes, record
        // and end word, and its own name.
        const std::size_t header = (12 + 6 + 6 + 2) + 12;
        std::copy(c.bytes.begin(), c.bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(header));
        const outcome<rom_slot_table> slots = fill(file, "1.12", 0x40000);
        EXPECT_TRUE(slots) << slots.error().message;
        if (!slots) {
            continue;
        }
        rom_slot_table expected{};
        expected[1] = 0x1111;
        expected[969] = 0x9690;
        EXPECT_EQ(slots.value(), expected);
    }
}

TEST(RomTable, AnUnknownVersionIsNotSupported)
{
    std::vector<std::uint8_t> file = build::build_rom_table({{"1.12", {{1, 2}}, true}});
    // A name cut short by the end of the file does not count.
    const std::string cut = "tios_2.1    ";
    file.insert(file.end(), cut.begin(), cut.end() - 1);
    for (const std::string& version : {std::string("1.1"), std::string("2.1"), std::string("1.12 x")}) {
        const outcome<rom_slot_table> slots = fill(file, version, 0x20000);
        ASSERT_FALSE(slots) << version;
        EXPECT_EQ(slots.error().message,
                  "Your ROM version is not supported by [vul], please contact Halvorn Projects\n\n");
        EXPECT_EQ(slots.error().status, -1);
    }
}

TEST(RomTable, ADamagedSectionIsRefused)
{
    std::vector<std::uint8_t> out_of_range = build::build_rom_table({{"1.12", {{1, 2}, {970, 5}}, true}});
    std::vector<std::uint8_t> unterminated = build::build_rom_table({{"1.12", {{1, 2}, {3, 4}}, false}});
    std::vector<std::uint8_t> cut_address = unterminated;
    cut_address.erase(cut_address.end() - 3, cut_address.end());  // its last address cut short
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
        {out_of_range, "slot 970, outside 0-969"},
        {unterminated, "without its end word 0xFFFF"},
        {cut_address, "without its end word 0xFFFF"},
    };
    for (const auto& [file, says] : cases) {
        const outcome<rom_slot_table> slots = fill(file, "1.12", 0x20000);
        ASSERT_FALSE(slots) << says;
        EXPECT_EQ(slots.error().status, 3);
        EXPECT_NE(slots.error().message.find("romtbl.o"), std::string::npos);
        EXPECT_NE(slots.error().message.find(says), std::string::npos) << slots.error().message;
    }
}

}  // namespace
}  // namespace vul
