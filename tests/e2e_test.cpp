// Runs the built vullink as a user would, on files in a temporary directory,
// and checks its standard output, exit status and the backup it leaves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "builder.h"
#include "program_runner.h"
#include "test_files.h"

namespace vul {
namespace {

using bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Wine runs a program only for the user that owns its prefix, so the Windows
// build cannot be started as another user to take root's rights away.
bool cannot_drop_privileges() { return geteuid() == 0 && windows_build(); }

const std::string SOURCE_DIR = VULLINK_SOURCE_DIR;
const std::string BANNER = "[vul] kernel linker 1.1c by Halvorn Projects\n";

// A private installation root and backup, so a test can damage either.
struct installation {
    test_dir dir;
    std::string root = dir.path("vul");
    std::string backup;

    explicit installation(const bytes& backup_content, const std::string& backup_name = "my.92b")
    {
        dir.write("vul/asm/kernel/vul.92p", test_dir::read(SOURCE_DIR + "/sample/asm/kernel/vul.92p"));
        dir.write("vul/asm/kernel/romtbl.o", test_dir::read(SOURCE_DIR + "/sample/asm/kernel/romtbl.o"));
        backup = dir.write(backup_name, backup_content);
    }
};

// What linking the sample kernel must give, worked out from the kernel's
// description rather than by reading its tables: every field listed there
// receives its value, the export records follow the marker.
bytes expected_linked_kernel(const std::string& version, std::uint32_t ram_top)
{
    const build::kernel_plan k = build::sample_kernel();
    bytes image = build::build_kernel(k);
    std::map<std::uint16_t, std::uint32_t> slots;
    for (const build::rom_section& section : build::sample_rom_sections()) {
        if (section.version == version) {
            for (const auto& [slot, address] : section.records) {
                slots[slot] = ram_top == 0x20000 && address > 0x200000 ? address - 0x200000 : address;
            }
        }
    }
    const std::uint32_t kernel_size = k.length - (k.boot_marker - 88) + 4;
    const std::uint32_t kernel_start = ram_top - (kernel_size & ~3u) - 4;
    const std::int32_t code = 0xF000 + (version[0] - '0') * 256 + (version[2] - '0') * 16 +
                              (version.size() > 3 ? version[3] - '0' : 0);
    const auto add = [&image](std::uint32_t at, std::uint64_t value, int width) {
        std::uint64_t field = 0;
        for (int i = 0; i < width; ++i) {
            field = field << 8 | image.at(at + static_cast<std::uint32_t>(i));
        }
        field += value;
        for (int i = width - 1; i >= 0; --i, field >>= 8) {
            image.at(at + static_cast<std::uint32_t>(i)) = static_cast<std::uint8_t>(field);
        }
    };
    for (const build::import_entry& entry : k.imports) {
        for (std::uint16_t d : entry.fields) {
            add(d + 88u, slots.at(entry.slot), 4);
        }
    }
    for (const build::symbol_entry& entry : k.symbols) {
        const std::uint16_t index = entry.index_word & 0x7FFF;
        const std::uint64_t value = index == 0xF01   ? kernel_start
                                    : index == 0xF02 ? (kernel_size >> 2) - 1
                                    : index == 0xF03 ? static_cast<std::uint32_t>(code)
                                                     : slots.at(index);
        for (std::uint16_t d : entry.fields) {
            if ((entry.index_word & 0x8000) != 0) {
                add((d + 88u) & 0x7FFF, value & 0xFFFF, 2);
            } else {
                add(d + 88u, value, 4);
            }
        }
    }
    for (std::uint16_t w : k.relocations) {
        if ((w & 0x8000) != 0) {
            add((w + 88u) & 0x7FFF, kernel_start & 0xFFFF, 2);
        } else {
            add(w + 88u, kernel_start, 4);
        }
    }
    std::uint32_t at = k.export_marker + 4;
    for (const auto& [slot, address] : slots) {  // a map walks slots in ascending order
        if (address != 0) {
            add(at, slot, 2);
            add(at + 2, address, 4);
            at += 6;
        }
    }
    add(at, 0xFFFF, 2);
    return image;
}

// The backup as it must be after the sample kernel was linked into it.
bytes expected_backup(bytes backup, std::uint32_t tbl_input, const std::string& version)
{
    const std::uint32_t ram_top = version == "2.1" ? 0x40000 : 0x20000;
    const bytes kernel = expected_linked_kernel(version, ram_top);
    const std::uint32_t point = tbl_input + 16;
    const std::uint32_t word = (point + (ram_top == 0x40000 ? 0x57A8 : 0x54C8)) & 0xFFFF;
    backup[730] = static_cast<std::uint8_t>(word >> 8);
    backup[731] = static_cast<std::uint8_t>(word);
    const std::uint32_t payload = build::sample_kernel().payload_data_offset + 88u;
    std::copy(kernel.begin() + payload, kernel.end(), backup.begin() + point);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 2 < backup.size(); ++i) {
        sum += backup[i];
    }
    backup[backup.size() - 2] = static_cast<std::uint8_t>(sum >> 8);
    backup[backup.size() - 1] = static_cast<std::uint8_t>(sum);
    return backup;
}

std::string summary(const std::string& version, const std::string& start)
{
    return "Backupversion:   " + version + "\nBoot section is: 4080\t bytes\nKernel size:     8180\t bytes\n" +
           "Kernel start at: " + start + "\n";
}

TEST(EndToEnd, LinksTheSampleKernelIntoBothSampleBackups)
{
    struct sample_case {
        std::string file;
        std::string version;
        std::uint32_t tbl_input;
        std::string start;
    };
    for (const sample_case& c : {sample_case{"backup-1.12.92b", "1.12", 0x3100, "1e008"},
                                 sample_case{"backup-2.1.92b", "2.1", 0x4A00, "3e008"}}) {
        const bytes original = test_dir::read(SOURCE_DIR + "/sample/" + c.file);
        installation inst(original);
        const process_result r = run_vullink({inst.backup}, inst.root);
        EXPECT_EQ(r.status, 0) << c.file;
        EXPECT_EQ(r.out, BANNER + summary(c.version, c.start) + "Writing new backup... Done\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(test_dir::read(inst.backup), expected_backup(original, c.tbl_input, c.version)) << c.file;
    }
}

TEST(EndToEnd, LinksIntoARealCalculatorBackup)
{
    const std::string real = SOURCE_DIR + "/../shared/data/ti92-rom1.11.92b";
    if (!fs::exists(real)) {
        GTEST_SKIP() << "no real backup at " << real << " (the shared data folder is not beside the project)";
    }
    const bytes original = test_dir::read(real);
    ASSERT_EQ(original.size(), 57374u);
    installation inst(original, "ti92-rom1.11.92b");
    const process_result r = run_vullink({inst.backup}, inst.root);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BANNER + summary("1.11", "1e008") + "Writing new backup... Done\n");
    // Its first "tblInput" stands at 12514.
    EXPECT_EQ(test_dir::read(inst.backup), expected_backup(original, 12514, "1.11"));
}

TEST(EndToEnd, UsageAndUnopenableFiles)
{
    installation inst(test_dir::read(SOURCE_DIR + "/sample/backup-1.12.92b"));
    const std::string usage = BANNER + "\nCalling options:    vullink <backupfile>\n\n";
    EXPECT_EQ(run_vullink({}, inst.root).out, usage);
    EXPECT_EQ(run_vullink({}, inst.root).status, 0);
    EXPECT_EQ(run_vullink({""}, inst.root).out, usage);

    const std::string missing = inst.dir.path("no such.92b");
    process_result r = run_vullink({missing}, inst.root);
    EXPECT_EQ(r.out, BANNER + "Can't open file " + missing + "\n");
    EXPECT_EQ(r.status, 255);

    // A directory is not a file that can be opened.
    r = run_vullink({inst.dir.path("vul")}, inst.root);
    EXPECT_EQ(r.out, BANNER + "Can't open file " + inst.dir.path("vul") + "\n");
    EXPECT_EQ(r.status, 255);

    r = run_vullink({inst.backup}, inst.dir.path("elsewhere"));
    EXPECT_EQ(r.out, BANNER + "Can't open file " + inst.dir.path("elsewhere") + "/asm/kernel/vul.92p\n");
    EXPECT_EQ(r.status, 255);

    fs::remove(inst.root + "/asm/kernel/romtbl.o");
    const bytes before = test_dir::read(inst.backup);
    r = run_vullink({inst.backup}, inst.root);
    EXPECT_EQ(r.out, BANNER + summary("1.12", "1e008") + "Can't open file " + inst.root + "/asm/kernel/romtbl.o\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(test_dir::read(inst.backup), before);
}

// Lengths and offsets in the calculator files are 32-bit; a larger file is
// refused before it is read (the file here is sparse and costs no disk).
TEST(EndToEnd, AFileOf4GiBIsRefused)
{
    installation inst(test_dir::read(SOURCE_DIR + "/sample/backup-1.12.92b"));
    const std::string huge = inst.dir.path("huge.92b");
    { std::ofstream create(huge); }
    fs::resize_file(huge, 0x100000000ull);
    const process_result r = run_vullink({huge}, inst.root);
    EXPECT_EQ(r.out, BANNER + "File " + huge + " is too large: 4294967296 bytes, and calculator files are under 4 GiB\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(fs::file_size(huge), 0x100000000ull);
}

TEST(EndToEnd, AnUnwritableBackupIsLeftAsItWas)
{
    const bytes original = test_dir::read(SOURCE_DIR + "/sample/backup-1.12.92b");
    installation inst(original);
    if (cannot_drop_privileges()) {
        GTEST_SKIP() << "Wine runs only as the owner of its prefix; platform_e2e_test.cpp covers status 246 "
                        "with an immutable file";
    }
    fs::permissions(inst.backup, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    std::vector<std::string> prefix;
    if (geteuid() == 0) {
        // Root writes through any permission: run as nobody instead.
        prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    const process_result r = run_vullink({inst.backup}, inst.root, prefix);
    EXPECT_EQ(r.out, BANNER + summary("1.12", "1e008") +
                         "Writing new backup... Can't open destination file during backupwriteback\n")
        << r.err;
    EXPECT_EQ(r.status, 246);
    EXPECT_EQ(test_dir::read(inst.backup), original);
}

TEST(EndToEnd, ADamagedBackupGetsOneLineAndStatus3)
{
    bytes no_entry = test_dir::read(SOURCE_DIR + "/sample/backup-1.12.92b");
    no_entry[0x3100] = 'T';  // "TblInput" is not the entry
    installation inst(no_entry);
    const process_result r = run_vullink({inst.backup}, inst.root);
    EXPECT_EQ(r.out, BANNER + summary("1.12", "1e008") + "Backup file " + inst.backup +
                         " is damaged: it has no \"tblInput\" entry to place the kernel behind\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(test_dir::read(inst.backup), no_entry);
}

// A write that fails half way must not cost the user the backup: a file-size
// limit below the backup's size makes the new file's writes fail (or, with
// SIGXFSZ at its default, kills the process in the middle of them).
TEST(EndToEnd, AFailedOrKilledWriteLeavesTheBackupWhole)
{
    const bytes original = test_dir::read(SOURCE_DIR + "/sample/backup-1.12.92b");
    ASSERT_GT(original.size(), 64u * 1024u);
    struct limit_case {
        const char* what;
        std::string script;
        int status;
    };
    const std::vector<limit_case> cases = {
        {"writes fail with EFBIG", "trap '' XFSZ; ulimit -f 64; exec \"$0\" \"$@\"", 246},
        {"killed while writing", "ulimit -f 64; exec \"$0\" \"$@\"", 128 + SIGXFSZ},
    };
    for (const limit_case& c : cases) {
        installation inst(original);
        const process_result r = run_vullink({inst.backup}, inst.root, {"bash", "-c", c.script});
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(test_dir::read(inst.backup), original) << c.what;
        if (c.status == 246) {
            // The Windows C runtime under Wine names EFBIG by its own error
            // number ("Invalid argument"); the reason is the system's either way.
            const std::string reason =
                env_or("VULLINK_LAUNCHER", "").empty() ? std::strerror(EFBIG) : "Invalid argument";
            EXPECT_EQ(r.out, BANNER + summary("1.12", "1e008") + "Writing new backup... Can't write backup file " +
                                 inst.backup + ": " + reason + "\n");
            EXPECT_EQ(std::distance(fs::directory_iterator(inst.dir.path("")), fs::directory_iterator()), 2)
                << "only the installation and the backup";
        }
    }
}

// A directory that cannot take a temporary file still gets its backup
// rewritten, in place.
TEST(EndToEnd, ABackupInAReadOnlyDirectoryIsRewrittenInPlace)
{
    const bytes original = test_dir::read(SOURCE_DIR + "/sample/backup-1.12.92b");
    if (cannot_drop_privileges()) {
        GTEST_SKIP() << "Wine runs only as the owner of its prefix, and root writes into a read-only directory";
    }
    installation inst(original, "locked/my.92b");
    std::vector<std::string> prefix;
    if (geteuid() == 0) {
        ASSERT_EQ(chown(inst.backup.c_str(), 65534, 65534), 0);
        prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    fs::permissions(inst.dir.path("locked"), fs::perms(0555));
    const process_result r = run_vullink({inst.backup}, inst.root, prefix);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(test_dir::read(inst.backup), expected_backup(original, 0x3100, "1.12"));
    EXPECT_EQ(std::distance(fs::directory_iterator(inst.dir.path("locked")), fs::directory_iterator()), 1);
    fs::permissions(inst.dir.path("locked"), fs::perms::owner_all, fs::perm_options::add);
}

TEST(Samples, TheGeneratorWritesTheShippedSamplesAgain)
{
    test_dir dir;
    const process_result r = run_program({VULLINK_MAKE_SAMPLES, dir.path("s")}, std::nullopt);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* file : {"asm/kernel/vul.92p", "asm/kernel/romtbl.o", "backup-1.12.92b", "backup-2.1.92b"}) {
        EXPECT_EQ(test_dir::read(dir.path("s/") + file), test_dir::read(SOURCE_DIR + "/sample/" + file)) << file;
    }
}

}  // namespace
}  // namespace vul
