// The built program on what differs between platforms: files full of the
// bytes a text mode would translate or stop at, installation roots written
// the Windows way, and the exit statuses a shell sees. VULLINK_EXE and
// VULLINK_LAUNCHER point it at the Windows build under Wine; the expected
// console and backup come from an in-memory run of the same code on the same
// inputs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "builder.h"
#include "driver/run.h"
#include "program_runner.h"
#include "test_files.h"

namespace vul {
namespace {

using bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// A path of this machine as a Windows program names it under Wine, whose
// drive Z: is the root directory.
std::string windows_path(const std::string& path)
{
    std::string out = "Z:" + path;
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

struct console {
    std::string text;  // line ends as LF
    int status;        // as a shell sees it
};

console run_program(const std::vector<std::string>& args, const std::optional<std::string>& vul)
{
    const process_result r = run_vullink(args, vul);
    return {r.out, r.status};
}

// The three inputs of a run.
struct inputs {
    bytes backup;
    bytes kernel;
    bytes rom_table;
};

inputs sample_inputs()
{
    return {build::build_backup(build::backup_plan{"1.12", 131072, 0x1000, 3, true}),
            build::build_kernel(build::sample_kernel()), build::build_rom_table(build::sample_rom_sections())};
}

struct reference {
    console out;
    bytes backup;  // as written back; the input's bytes when nothing was written
};

// The same run in memory: what the program must print and write.
reference run_in_memory(const inputs& in, const std::string& backup_path, const std::string& root)
{
    const std::map<std::string, const bytes*> files = {
        {backup_path, &in.backup},
        {root + "/asm/kernel/vul.92p", &in.kernel},
        {root + "/asm/kernel/romtbl.o", &in.rom_table},
    };
    reference r{{"", 0}, in.backup};
    run_services services;
    services.print = [&r](std::string_view text) { r.out.text += text; };
    services.environment = [&root](const char*) -> std::optional<std::string> { return root; };
    services.load = [&files](const std::string& path) -> outcome<file_image> {
        const auto found = files.find(path);
        if (found == files.end()) {
            return failure{"Can't open file " + path + "\n", -1};
        }
        return make_image(path, *found->second);
    };
    services.load_backup = services.load;
    services.save = [&r](const file_image& backup) {
        r.backup.assign(backup.bytes().begin(), backup.bytes().end());
        return ok();
    };
    r.out.status = run(std::vector<std::string>{"vullink", backup_path}, services) & 0xFF;
    return r;
}

// An installation and a backup on disk, under `root_name` in a scratch
// directory.
struct installation {
    test_dir dir;
    std::string root;
    std::string backup;

    installation(const inputs& in, const std::string& root_name = "vul")
    {
        root = dir.path(root_name);
        dir.write(root_name + "/asm/kernel/vul.92p", in.kernel);
        dir.write(root_name + "/asm/kernel/romtbl.o", in.rom_table);
        backup = dir.write("my.92b", in.backup);
    }
};

const bytes AWKWARD = {0x0D, 0x0A, 0x0A, 0x00, 0x1A, 0x0D, 0x0D, 0x0A, 0x0A, 0x0D, 0x1A, 0x1A, 0x00, 0x0A};

void fill_awkward(bytes& target, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i) {
        target.at(i) = AWKWARD[i % AWKWARD.size()];
    }
}

// A text mode would turn LF into CR LF when writing, CR LF into LF when
// reading, and stop reading at the first 0x1A: the backup would change length
// or lose its tail, the kernel would be cut short.
TEST(Platform, BytesATextModeWouldChangeLinkByteForByte)
{
    inputs in = sample_inputs();
    // Regions of the sample kernel that no link table touches: in the boot
    // section, and in the payload around its patched fields and export table.
    build::kernel_plan k = build::sample_kernel();
    for (const auto& [from, to] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {400, 900}, {4210, 4390}, {5210, 6190}, {12030, 12190}}) {
        bytes run(to - from);
        for (std::uint32_t i = from; i < to; ++i) {
            run[i - from] = AWKWARD[i % AWKWARD.size()];
        }
        k.pokes.push_back({from, run});
    }
    in.kernel = build::build_kernel(k);
    // And in the backup ahead of the word at 730 and behind the kernel's place.
    fill_awkward(in.backup, 0x60, 0x2D0);
    fill_awkward(in.backup, 0x4000, 0x8000);
    const std::uint16_t sum = build::ti_file_checksum(in.backup, 0x52);
    in.backup[in.backup.size() - 2] = static_cast<std::uint8_t>(sum);
    in.backup[in.backup.size() - 1] = static_cast<std::uint8_t>(sum >> 8);

    installation inst(in);
    const reference expected = run_in_memory(in, inst.backup, inst.root);
    ASSERT_EQ(expected.out.status, 0) << expected.out.text;

    const console c = run_program({inst.backup}, inst.root);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.text, expected.out.text);
    const bytes written = test_dir::read(inst.backup);
    ASSERT_EQ(written.size(), in.backup.size());
    EXPECT_TRUE(written == expected.backup) << "the written backup differs from the in-memory run's";
    EXPECT_TRUE(std::equal(written.begin() + 0x60, written.begin() + 0x2D0, in.backup.begin() + 0x60));
    EXPECT_TRUE(std::equal(written.begin() + 0x4000, written.begin() + 0x8000, in.backup.begin() + 0x4000));
    // The kernel's payload, from its "TY" at 4200, lies behind "tblInput" + 16.
    const std::size_t payload_in_backup = 0x1000 + 16;
    EXPECT_TRUE(std::equal(in.kernel.begin() + 4210, in.kernel.begin() + 4390,
                           written.begin() + static_cast<std::ptrdiff_t>(payload_in_backup + 10)));
    EXPECT_TRUE(std::equal(in.kernel.begin() + 12030, in.kernel.begin() + 12190,
                           written.begin() + static_cast<std::ptrdiff_t>(payload_in_backup + 12030 - 4200)));
}

// The root is put in front of "/asm/kernel/..." as it is written: the
// Windows build takes backslashes, drive letters and a trailing separator
// as the system does, and a missing root is named in the message exactly as
// it was given.
TEST(Platform, TheRootIsInsertedAsWritten)
{
    const inputs in = sample_inputs();
    struct root_case {
        const char* what;
        std::string root_name;  // the installation's directory in the scratch directory
        bool windows_form;      // the root and the backup given in Windows form
        std::string suffix;     // written after the root
    };
    std::vector<root_case> cases;
    if (windows_build()) {
        cases = {
            {"backslashes and a drive letter", "vul", true, ""},
            {"a trailing backslash", "vul", true, "\\"},
            {"a drive letter with slashes", "vul", false, ""},
        };
    } else {
        // Here a backslash is an ordinary character of a file name.
        cases = {{"a backslash inside a directory name", "win\\vul", false, ""}};
    }
    for (const root_case& c : cases) {
        SCOPED_TRACE(c.what);
        installation inst(in, c.root_name);
        std::string root = (c.windows_form ? windows_path(inst.root) : inst.root) + c.suffix;
        std::string backup = c.windows_form ? windows_path(inst.backup) : inst.backup;
        if (windows_build() && !c.windows_form) {
            root = "Z:" + root;
        }
        const reference expected = run_in_memory(in, backup, root);
        ASSERT_EQ(expected.out.status, 0) << expected.out.text;
        const console got = run_program({backup}, root);
        EXPECT_EQ(got.status, 0) << got.text;
        EXPECT_EQ(got.text, expected.out.text);
        EXPECT_TRUE(test_dir::read(inst.backup) == expected.backup);
    }

    installation inst(in);
    const std::string nowhere = "Z:\\nowhere\\vul";
    const console missing = run_program({inst.backup}, nowhere);
    EXPECT_EQ(missing.text, "[vul] kernel linker 1.1c by Halvorn Projects\nCan't open file " + nowhere +
                                "/asm/kernel/vul.92p\n");
    EXPECT_EQ(missing.status, 255);
}

// The statuses as a shell sees them: on Windows the program ends with -1 and
// -10 as 0xFFFFFFFF and 0xFFFFFFF6, of which Wine hands the low 8 bits to
// its POSIX parent, as Linux does.
TEST(Platform, ExitStatusesAsTheShellSeesThem)
{
    const inputs good = sample_inputs();
    inputs unsupported = good;
    unsupported.backup = build::build_backup(build::backup_plan{"9.99", 131072, 0x1000, 3, true});
    inputs header_word = good;
    build::kernel_plan k1 = build::sample_kernel();
    k1.header_word = 1;
    header_word.kernel = build::build_kernel(k1);
    inputs unknown_import = good;
    build::kernel_plan k2 = build::sample_kernel();
    k2.imports.push_back({0x100, {static_cast<std::uint16_t>(4920 - 88)}});
    unknown_import.kernel = build::build_kernel(k2);
    inputs no_entry = good;
    no_entry.backup = build::build_backup(build::backup_plan{"1.12", 131072, 200000, 3, true});

    struct status_case {
        const char* what;
        inputs in;
        int status;
        std::string ending;
    };
    const std::vector<status_case> cases = {
        {"unsupported ROM version", unsupported, 255,
         "Your ROM version is not supported by [vul], please contact Halvorn Projects\n\n"},
        {"kernel header word not 0", header_word, 1, "Internal error 001\n\n"},
        {"import without an address", unknown_import, 2, "Internal error 002\n\n"},
        {"backup without tblInput", no_entry, 3, "it has no \"tblInput\" entry to place the kernel behind\n"},
    };
    for (const status_case& c : cases) {
        SCOPED_TRACE(c.what);
        installation inst(c.in);
        const reference expected = run_in_memory(c.in, inst.backup, inst.root);
        const console got = run_program({inst.backup}, inst.root);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(expected.out.status, c.status);
        EXPECT_EQ(got.text, expected.out.text);
        EXPECT_TRUE(got.text.ends_with(c.ending)) << got.text;
        EXPECT_TRUE(test_dir::read(inst.backup) == c.in.backup) << "the backup was changed";
    }
}

TEST(Platform, ABackupThatCannotBeOpenedForWritingEndsWith246)
{
    const inputs in = sample_inputs();
    installation inst(in);
    bool immutable = false;
    if (geteuid() == 0) {
        // Root, and Wine run as root, write through any permission; an
        // immutable file refuses even them.
        immutable = std::system(("chattr +i '" + inst.backup + "' 2>/dev/null").c_str()) == 0;
        if (!immutable) {
            GTEST_SKIP() << "running as root on a file system without the immutable attribute";
        }
    } else {
        fs::permissions(inst.backup, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    const console got = run_program({inst.backup}, inst.root);
    if (immutable) {
        EXPECT_EQ(std::system(("chattr -i '" + inst.backup + "'").c_str()), 0);
    }
    const reference expected = run_in_memory(in, inst.backup, inst.root);
    std::string text = expected.out.text;
    ASSERT_TRUE(text.ends_with("Done\n"));
    text.replace(text.size() - 5, 5, "Can't open destination file during backupwriteback\n");
    EXPECT_EQ(got.text, text);
    EXPECT_EQ(got.status, 246);
    EXPECT_TRUE(test_dir::read(inst.backup) == in.backup) << "the backup was changed";
}

}  // namespace
}  // namespace vul
