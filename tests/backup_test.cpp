// What the backup's version text says, where the kernel goes, the word at
// 730 and the checksum trailer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "builder.h"
#include "bytes/big_endian.h"
#include "target/backup.h"

namespace vul {
namespace {

using bytes = std::vector<std::uint8_t>;

file_image backup_with_version(const std::string& version, std::uint32_t length = 1024)
{
    bytes content(length, 0x11);
    std::memcpy(content.data() + 64, version.data(), version.size());
    content[64 + version.size()] = 0;
    return make_image("b.92b", content);
}

struct version_case {
    std::string text;
    std::string rom_table_name;
    std::uint32_t ram_top;
    std::int32_t version_code;
};

TEST(TargetInfo, FollowsFromTheVersionText)
{
    const std::vector<version_case> cases = {
        {"2.1", "tios_2.1    ", 0x40000, 0xF210},
        {"1.12", "tios_1.12   ", 0x20000, 0xF112},
        {"1.2", "tios_1.2    ", 0x20000, 0xF120},   // one digit after the point counts as tens
        {"2.10", "tios_2.10   ", 0x20000, 0xF210},  // only the exact text "2.1" means 256 KB
        {"2.01", "tios_2.01   ", 0x20000, 0xF201},
        {"2.1 ", "tios_2.1    ", 0x20000, 0xF210 + (' ' - '0')},
        {"1.1a", "tios_1.1a   ", 0x20000, 0xF110 + ('a' - '0')},  // digits are not checked
        {"1.0!", "tios_1.0!   ", 0x20000, 0xF100 + ('!' - '0')},  // and may go negative
        {"123456789", "tios_1234567", 0x20000, 0xF100 + ('3' - '0') * 16 + 4},
    };
    for (const version_case& c : cases) {
        const outcome<target_info> info = read_target_info(backup_with_version(c.text));
        ASSERT_TRUE(info) << c.text;
        EXPECT_EQ(info.value().version_text, c.text);
        EXPECT_EQ(std::string(info.value().rom_table_name.begin(), info.value().rom_table_name.end()),
                  c.rom_table_name);
        EXPECT_EQ(info.value().ram_top, c.ram_top) << c.text;
        EXPECT_EQ(info.value().version_code, c.version_code) << c.text;
    }
}

TEST(TargetInfo, RejectsABackupWithoutACompleteVersionText)
{
    const file_image short_backup = make_image("short.92b", bytes(67, '1'));
    const outcome<target_info> too_short = read_target_info(short_backup);
    ASSERT_FALSE(too_short);
    EXPECT_EQ(too_short.error().status, 3);
    EXPECT_NE(too_short.error().message.find("short.92b"), std::string::npos);
    EXPECT_NE(too_short.error().message.find("64 to 67"), std::string::npos);

    // Bytes 64 to 67 present but the text runs to the end without a zero.
    const outcome<target_info> unended = read_target_info(make_image("open.92b", bytes(200, '1')));
    ASSERT_FALSE(unended);
    EXPECT_EQ(unended.error().status, 3);
    EXPECT_NE(unended.error().message.find("no ending zero byte"), std::string::npos);
}

bytes backup_bytes(std::uint32_t length, std::uint32_t tbl_input)
{
    return build::build_backup({"1.12", length, tbl_input, 7, false});
}

std::uint16_t word_730(const file_image& backup)
{
    return *read_be16(backup.bytes(), 730);
}

TEST(PlacePayload, SetsTheWordFromTheInsertionPointAndCopiesBehindIt)
{
    struct word_case {
        std::uint32_t tbl_input;
        std::uint32_t ram_top;
        std::uint16_t word;
    };
    // The insertion point is 16 bytes past the name.
    const std::vector<word_case> cases = {
        {0x1000 - 16, 0x20000, 0x64C8},
        {0x1000 - 16, 0x40000, 0x67A8},
        {0xA858 - 16, 0x40000, 0x0000},  // 0xA858 + 0x57A8 wraps to 0
    };
    const bytes payload = {1, 2, 3, 4, 5};
    for (const word_case& c : cases) {
        const bytes original = backup_bytes(0x10000, c.tbl_input);
        file_image backup = make_image("b.92b", original);
        ASSERT_TRUE(place_payload(backup, c.ram_top, payload));
        EXPECT_EQ(word_730(backup), c.word);
        const std::span<const std::uint8_t> after = backup.bytes();
        const std::uint32_t point = c.tbl_input + 16;
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), after.begin() + point));
        // Everything else, the name and the 8 bytes behind it included, stays.
        for (std::uint32_t i = 0; i < original.size(); ++i) {
            if ((i < point || i >= point + payload.size()) && i != 730 && i != 731) {
                ASSERT_EQ(after[i], original[i]) << "byte " << i;
            }
        }
    }
}

TEST(PlacePayload, UsesTheFirstTblInputAndWritesTheWordEvenForAnEmptyPayload)
{
    bytes original = backup_bytes(0x4000, 0x2000);
    std::memcpy(original.data() + 0x3000, "tblInput", 8);
    file_image backup = make_image("b.92b", original);
    ASSERT_TRUE(place_payload(backup, 0x20000, {}));
    EXPECT_EQ(word_730(backup), (0x2010 + 0x54C8) & 0xFFFF);
    original[730] = backup.bytes()[730];
    original[731] = backup.bytes()[731];
    EXPECT_TRUE(std::equal(original.begin(), original.end(), backup.bytes().begin()));
}

TEST(PlacePayload, RefusesABackupItCannotHoldTheKernelIn)
{
    struct refusal {
        const char* what;
        bytes backup;
        std::size_t payload;
        const char* says;
    };
    const std::vector<refusal> cases = {
        {"no tblInput", build::build_backup({"1.12", 4096, 99999, 7, false}), 10, "no \"tblInput\" entry"},
        {"too short for 730", backup_bytes(700, 100), 4, "offsets 730 and 731"},
        {"payload reaches the trailer", backup_bytes(4096, 4096 - 16 - 16), 15, "do not fit"},
        {"insertion point inside the trailer", backup_bytes(4096, 4096 - 8), 0, "do not fit"},
    };
    for (const refusal& c : cases) {
        file_image backup = make_image("r.92b", c.backup);
        const outcome<nothing> placed = place_payload(backup, 0x20000, bytes(c.payload, 0xEE));
        ASSERT_FALSE(placed) << c.what;
        EXPECT_EQ(placed.error().status, 3) << c.what;
        EXPECT_NE(placed.error().message.find(c.says), std::string::npos) << placed.error().message;
        EXPECT_TRUE(std::equal(c.backup.begin(), c.backup.end(), backup.bytes().begin())) << c.what;
    }
    // The payload may end right before the trailer.
    file_image exact = make_image("r.92b", backup_bytes(4096, 4096 - 16 - 16));
    EXPECT_TRUE(place_payload(exact, 0x20000, bytes(14, 0xEE)));
}

TEST(Checksum, SumsAllButTheLastTwoBytesIntoABigEndianTrailer)
{
    file_image backup = make_image("ff.92b", bytes(1000, 0xFF));
    EXPECT_EQ(backup_checksum(backup.bytes()), 0xE21A);  // 998 * 255 = 0x3E21A
    bytes saved;
    std::string saved_path;
    const checked written = write_backup(backup, [&](const file_image& out) {
        saved_path = out.path;
        saved.assign(out.bytes().begin(), out.bytes().end());
        return ok();
    });
    ASSERT_TRUE(written);
    EXPECT_EQ(saved_path, "ff.92b");
    ASSERT_EQ(saved.size(), 1000u);
    EXPECT_EQ(saved[998], 0xE2);
    EXPECT_EQ(saved[999], 0x1A);

    // The old trailer does not count.
    bytes other(1000, 0xFF);
    other[998] = 0;
    other[999] = 0x42;
    EXPECT_EQ(backup_checksum(other), 0xE21A);
}

}  // namespace
}  // namespace vul
