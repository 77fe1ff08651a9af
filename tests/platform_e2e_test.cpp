// The built program on what differs between platforms: files full of the
// bytes a text mode would translate or stop at, installation roots written
// the Windows way, and the exit statuses a shell sees. VULLINK_EXE and
// VULLINK_LAUNCHER point it at the Windows build under Wine; the expected
// console and backup come from an in-memory run of the same code on the same
// inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "builder.h"
#include "bytes/endings.h"
#include "fake_system.h"
#include "io/console.h"
#include "program_runner.h"
#include "test_files.h"

namespace vul {
namespace {

using bytes = std::vector<std::uint8_t>;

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
    fake_system sys;
    sys.files = {
        {backup_path, in.backup},
        {root + "/asm/kernel/vul.92p", in.kernel},
        {root + "/asm/kernel/romtbl.o", in.rom_table},
    };
    sys.vul_root = root;
    reference r{{"", 0}, in.backup};
    r.out.status = sys.run_with({backup_path}) & 0xFF;
    r.out.text = sys.console;
    if (const auto saved = sys.saved.find(backup_path); saved != sys.saved.end()) {
        r.backup = saved->second;
    }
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
    for (const auto& [from, to] :
         std::vector<std::pair<std::uint32_t, std::uint32_t>>{{400, 900}, {4210, 4390}, {5210, 6190}, {12030, 12190}}) {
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
    EXPECT_EQ(missing.text, std::string(BANNER) + "Can't open file " + nowhere + "/asm/kernel/vul.92p\n");
    EXPECT_EQ(missing.status, 255);
}

// Killed while the new backup is being written, the Windows build leaves
// the old backup and nothing beside it: its temporary file is marked for
// deletion until it is whole and flushed, so the system removes it with the
// process. Here the kill is SIGXFSZ from a file-size limit, which Wine leaves
// at its default (a Windows program cannot ignore it); the Linux build
// ignores it and reports the failure, as the table of run endings shows.
TEST(Platform, AWindowsRunKilledWhileWritingLeavesNothingBehind)
{
    if (!windows_build()) {
        GTEST_SKIP() << "the Windows build under Wine (VULLINK_LAUNCHER, tools/windows-e2e.sh): the Linux build "
                        "fails the write with EFBIG rather than being killed by the file-size limit";
    }
    const inputs in = sample_inputs();
    ASSERT_GT(in.backup.size(), 64u * 1024u);
    installation inst(in);
    const process_result r =
        run_vullink({typed_path(inst.backup)}, inst.root, {"bash", "-c", "ulimit -f 64; exec \"$0\" \"$@\""});
    EXPECT_EQ(r.status, 128 + SIGXFSZ) << r.out;
    EXPECT_TRUE(test_dir::read(inst.backup) == in.backup) << "the backup was changed";
    // Windows closes a process's handles before the process counts as
    // ended; Wine's server does it after, when it sees the dead process's
    // connection close, so the file may outlive the process by a moment
    // (1 run in 40 here, more on a loaded machine). Give the server that
    // moment, not more: a file still there after it was never going away.
    const std::set<std::string> wanted{"my.92b", "vul"};
    std::set<std::string> left = entries(inst.dir.path(""));
    for (int tries = 0; left != wanted && tries < 500; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = entries(inst.dir.path(""));
    }
    EXPECT_EQ(left, wanted);
}

// What a terminal shows of the bytes written to it: the control sequences
// that Wine's console sends with its text are dropped, a cursor moved right
// (as Wine writes a space) is that many spaces, and line ends are LF.
std::string terminal_text(const std::string& raw)
{
    std::string text;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < raw.size() && !(raw[end] >= '@' && raw[end] <= '~')) {
                ++end;
            }
            if (end < raw.size() && raw[end] == 'C') {
                const std::string count = raw.substr(i + 2, end - i - 2);
                text.append(count.empty() ? 1 : static_cast<std::size_t>(std::stoul(count)), ' ');
            }
            i = end;
        } else if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == ']') {
            const std::size_t bell = raw.find('\a', i);
            i = bell == std::string::npos ? raw.size() : bell;
        } else if (raw[i] != '\r') {
            text += raw[i];
        }
    }
    return text;
}

std::string shell_quoted(const std::string& word)
{
    std::string out = "'";
    for (const char c : word) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// On a console, the Windows build writes UTF-16 (WriteConsoleW): bytes would
// pass through the console's code page, and a name outside it would show as
// question marks. `script` gives the program a terminal, which Wine makes
// its console; the Linux build writes its bytes to the terminal as they are.
// Alone on that console, as when Explorer starts it, the Windows build ends
// by asking for a key, which the end of the terminal's input gives it.
TEST(Platform, AConsoleShowsNamesReadably)
{
    if (std::system("script --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs script (util-linux)";
    }
    const inputs in = sample_inputs();
    installation inst(in, "日本/vul");
    const std::string root = typed_path(inst.root);
    struct console_case {
        const char* what;
        std::string backup;
        std::string named;  // the file the message must name
    };
    const std::string missing = typed_path(inst.dir.path("日本.92b"));
    const std::string backup = typed_path(inst.backup);
    for (const console_case& c : {console_case{"a backup that is not there", missing, missing},
                                  console_case{"the root in VUL", backup, root + "-old/asm/kernel/vul.92p"}}) {
        SCOPED_TRACE(c.what);
        std::string command;
        if (windows_build()) {
            command = shell_quoted(env_or("VULLINK_LAUNCHER", "")) + " ";
        }
        command += shell_quoted(env_or("VULLINK_EXE", VULLINK_PROGRAM)) + " " + shell_quoted(c.backup);
        const std::string vul = c.backup == backup ? root + "-old" : root;
        const process_result r = vul::run_program({"script", "-qec", command, "/dev/null"}, vul);
        EXPECT_EQ(terminal_text(r.out), std::string(BANNER) + "Can't open file " + c.named + "\n" +
                                            (windows_build() ? std::string(vul::CLOSE_PROMPT) : ""))
            << r.out;
        EXPECT_EQ(r.status, 255);
    }
}

}  // namespace
}  // namespace vul
