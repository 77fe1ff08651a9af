// The fuzzer's harness in the ordinary test suite: every input kept in
// fuzz/regressions/ (inputs that once broke the run) is replayed through the
// whole in-memory run, each seed of the corpus still reaches the end it was
// made for, and the harness's own checks catch the faults they exist for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "reference.h"
#include "seeds.h"

namespace {

using vul::fuzz::fuzz_case;
using vul::fuzz::run_report;

std::vector<std::uint8_t> read_whole(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(fuzz_regressions, kept_inputs_run_cleanly)
{
    const std::filesystem::path dir = VULLINK_FUZZ_REGRESSIONS;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    int replayed = 0;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().extension() == ".md") {
            continue;
        }
        const run_report report = vul::fuzz::run_case(vul::fuzz::split_input(read_whole(entry.path())));
        EXPECT_EQ(report.violation, "") << entry.path().filename() << ", status " << report.status << ", output:\n"
                                        << report.output;
        ++replayed;
    }
    // The folder keeps inputs made for the edges of the files too, so an
    // empty one has lost them: nothing would be replayed.
    EXPECT_GT(replayed, 0) << "no kept inputs in " << dir;
}

TEST(fuzz_seeds, each_seed_reaches_its_end)
{
    const std::optional<std::vector<vul::fuzz::seed>> samples = vul::fuzz::sample_seeds(VULLINK_SAMPLE_ROOT);
    ASSERT_TRUE(samples.has_value()) << "can't read the sample installation under " << VULLINK_SAMPLE_ROOT;
    std::vector<vul::fuzz::seed> seeds = *samples;
    for (vul::fuzz::seed& s : vul::fuzz::table_seeds()) {
        seeds.push_back(std::move(s));
    }
    for (const vul::fuzz::seed& s : seeds) {
        // The corpus file is what the fuzzer starts from, so go through it.
        const run_report report = vul::fuzz::run_case(vul::fuzz::split_input(vul::fuzz::join_input(s.input)));
        EXPECT_EQ(report.violation, "") << s.name;
        EXPECT_EQ(report.status, s.expected_status) << s.name << ", output:\n" << report.output;
        EXPECT_NE(report.output.find(s.says), std::string::npos) << s.name << " should say: " << s.says;
    }
}

TEST(fuzz_input, splits_into_the_three_files_and_options)
{
    fuzz_case c;
    c.backup = {1, 2, 3};
    c.kernel = {4, 5};
    c.rom_table = {6, 7, 8, 9};
    c.root = vul::fuzz::root_choice::trailing_separator;
    c.save_fails = true;
    const std::vector<std::uint8_t> joined = vul::fuzz::join_input(c);
    EXPECT_EQ(joined, (std::vector<std::uint8_t>{0x07, 0, 0, 3, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

    const fuzz_case back = vul::fuzz::split_input(joined);
    EXPECT_EQ(back.backup, c.backup);
    EXPECT_EQ(back.kernel, c.kernel);
    EXPECT_EQ(back.rom_table, c.rom_table);
    EXPECT_EQ(back.root, c.root);
    EXPECT_TRUE(back.save_fails);
    EXPECT_FALSE(back.extra_argument);

    // Lengths past the end are cut to what is there; the ROM table is empty.
    const fuzz_case cut = vul::fuzz::split_input(std::vector<std::uint8_t>{0x09, 0, 0, 2, 0xFF, 0xFF, 0xFF, 1, 2, 3});
    EXPECT_EQ(cut.backup, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(cut.kernel, (std::vector<std::uint8_t>{3}));
    EXPECT_TRUE(cut.rom_table.empty());
    EXPECT_EQ(cut.root, vul::fuzz::root_choice::unset);
    EXPECT_TRUE(cut.extra_argument);

    // Each option has its own bit.
    const std::vector<std::pair<std::uint8_t, bool fuzz_case::*>> bits = {
        {0x04, &fuzz_case::save_fails},     {0x08, &fuzz_case::extra_argument},    {0x10, &fuzz_case::empty_argument},
        {0x20, &fuzz_case::backup_missing}, {0x40, &fuzz_case::rom_table_missing},
    };
    for (const auto& [bit, option] : bits) {
        fuzz_case one;
        one.*option = true;
        EXPECT_EQ(vul::fuzz::join_input(one), (std::vector<std::uint8_t>{bit, 0, 0, 0, 0, 0, 0}));
        const fuzz_case split = vul::fuzz::split_input(std::vector<std::uint8_t>{bit, 0, 0, 0, 0, 0, 0});
        for (const auto& [other_bit, other] : bits) {
            EXPECT_EQ(split.*other, other_bit == bit) << int{bit} << " " << int{other_bit};
        }
    }

    const fuzz_case too_short = vul::fuzz::split_input(std::vector<std::uint8_t>{0x01, 0, 0, 1});
    EXPECT_TRUE(too_short.backup.empty() && too_short.kernel.empty() && too_short.rom_table.empty());
    EXPECT_EQ(too_short.root, vul::fuzz::root_choice::fixed);
}

// The check of a saved backup must reject each kind of wrong image, or the
// fuzzer would let such a run pass.
TEST(fuzz_oracle, saved_backup_check_rejects_wrong_images)
{
    fuzz_case c;
    c.backup.assign(1024, 0x11);
    const std::string name = "tblInput";
    std::copy(name.begin(), name.end(), c.backup.begin() + 100);  // the kernel's room begins at 116
    c.kernel.assign(64, 0x22);                                    // ... and ends before 180

    // The run's own result: the word at 730, the kernel and the trailer set.
    std::vector<std::uint8_t> good = c.backup;
    good[730] = 0x55;
    good[731] = 0x6A;
    std::fill(good.begin() + 116, good.begin() + 180, std::uint8_t{0x22});
    const auto seal = [](std::vector<std::uint8_t>& image) {
        const std::uint16_t sum = vul::reference::backup_checksum(image);
        image[image.size() - 2] = static_cast<std::uint8_t>(sum >> 8);
        image[image.size() - 1] = static_cast<std::uint8_t>(sum);
    };
    seal(good);
    EXPECT_EQ(vul::fuzz::saved_backup_problem(c, good), "");

    struct bad_case {
        const char* what;
        std::vector<std::uint8_t> image;
        const char* expected;
    };
    std::vector<bad_case> cases;
    {
        std::vector<std::uint8_t> shorter(good.begin(), good.end() - 1);
        seal(shorter);
        cases.push_back({"one byte short", shorter, "the saved backup has 1023 bytes, the loaded one 1024"});
    }
    {
        std::vector<std::uint8_t> unsealed = good;
        unsealed[1023] ^= 1;
        cases.push_back({"wrong trailer", unsealed, "the saved checksum trailer is"});
    }
    {
        std::vector<std::uint8_t> stray = good;
        stray[180] = 0;  // one past the kernel's room
        seal(stray);
        cases.push_back({"byte changed after the kernel", stray, "the saved backup differs at offset 180"});
    }
    {
        std::vector<std::uint8_t> stray = good;
        stray[115] = 0;  // the last byte of the entry's header
        seal(stray);
        cases.push_back({"byte changed before the kernel", stray, "the saved backup differs at offset 115"});
    }
    for (const bad_case& bad : cases) {
        EXPECT_NE(vul::fuzz::saved_backup_problem(c, bad.image).find(bad.expected), std::string::npos)
            << bad.what << ": " << vul::fuzz::saved_backup_problem(c, bad.image);
    }
}

}  // namespace
