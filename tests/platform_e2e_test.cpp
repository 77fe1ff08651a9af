// The built program on what differs between platforms: files full of the
// bytes a text mode would translate or stop at, installation roots written
// the Windows way, and the exit statuses a shell sees. VULLINK_EXE and
// VULLINK_LAUNCHER point it at the Windows build under Wine; the expected
// console and backup come from an in-memory run of the same code on the same
// inputs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "builder.h"
#include "bytes/endings.h"
#include "fake_system.h"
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

// A path as the program under test is given it: in Windows form under Wine.
std::string typed_path(const std::string& path) { return windows_build() ? windows_path(path) : path; }

// The file behind a path, as Linux sees it: a real replacement gives the
// backup's name a new file, a rewrite in place keeps the old one.
struct file_id {
    ino_t inode = 0;
    nlink_t links = 0;
};

file_id id_of(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return {info.st_ino, info.st_nlink};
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
    EXPECT_EQ(missing.text, std::string(BANNER) + "Can't open file " + nowhere +
                                "/asm/kernel/vul.92p\n");
    EXPECT_EQ(missing.status, 255);
}

// Also under a name outside the ANSI code page, which the Windows build
// once could not even open for reading.
TEST(Platform, ABackupThatCannotBeOpenedForWritingEndsWith246)
{
    const inputs in = sample_inputs();
    for (const std::string name : {"my.92b", "日本.92b"}) {
        SCOPED_TRACE(name);
        installation inst(in);
        const std::string file = inst.dir.write(name, in.backup);
        bool immutable = false;
        if (geteuid() == 0) {
            // Root, and Wine run as root, write through any permission; an
            // immutable file refuses even them.
            immutable = std::system(("chattr +i '" + file + "' 2>/dev/null").c_str()) == 0;
            if (!immutable) {
                GTEST_SKIP() << "running as root on a file system without the immutable attribute";
            }
        } else {
            fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        }
        const std::string typed = typed_path(file);
        const console got = run_program({typed}, inst.root);
        if (immutable) {
            EXPECT_EQ(std::system(("chattr -i '" + file + "'").c_str()), 0);
        }
        const reference expected = run_in_memory(in, typed, inst.root);
        std::string text = expected.out.text;
        ASSERT_TRUE(text.ends_with("Done\n"));
        text.replace(text.size() - 5, 5, "Can't open destination file during backupwriteback\n");
        EXPECT_EQ(got.text, text);
        EXPECT_EQ(got.status, 246);
        EXPECT_TRUE(test_dir::read(file) == in.backup) << "the backup was changed";
        std::set<std::string> names = {"my.92b", "vul"};
        names.insert(name);
        EXPECT_EQ(entries(inst.dir.path("")), names) << "a file was left beside the backup";
    }
}

// Names outside ASCII, for the backup and for the installation root. The
// Windows build once took its arguments and VUL through the ANSI code page
// and renamed through std::filesystem: café.92b ended with "Can't replace
// backup file caf?.92b", a backup in Josué\ was rewritten in place without a
// word, and 日本.92b (outside every Western code page) could not be opened.
// Each is linked byte for byte by a real replacement (another file under the
// same name, nothing left beside it), and a message names the file readably,
// in UTF-8 on a pipe.
TEST(Platform, NamesOutsideASCIIAreLinkedByAReplacement)
{
    const inputs in = sample_inputs();
    struct name_case {
        std::string backup;  // in the scratch directory
        std::string root;
    };
    const std::vector<name_case> cases = {
        {"b/café.92b", "vul"},
        {"b/Josué/my.92b", "Josué/vul"},
        {"b/日本.92b", "日本/vul"},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.backup);
        installation inst(in, c.root);
        const std::string file = inst.dir.write(c.backup, in.backup);
        const std::string backup = typed_path(file);
        const std::string root = typed_path(inst.root);
        const reference expected = run_in_memory(in, backup, root);
        ASSERT_EQ(expected.out.status, 0) << expected.out.text;

        const file_id before = id_of(file);
        const console got = run_program({backup}, root);
        EXPECT_EQ(got.status, 0) << got.text;
        EXPECT_EQ(got.text, expected.out.text);
        EXPECT_TRUE(test_dir::read(file) == expected.backup) << "the written backup differs from the in-memory run's";
        EXPECT_NE(id_of(file).inode, before.inode) << "rewritten in place, not replaced";
        const fs::path leaf = fs::path(file).filename();
        EXPECT_EQ(entries(fs::path(file).parent_path().string()), std::set<std::string>{leaf.string()});

        // The names in messages, as they were typed.
        struct missing_case {
            const char* what;
            std::string backup;
            std::string root;
            std::string named;  // the file the message must name
        };
        for (const missing_case& m :
             {missing_case{"a backup that is not there", backup + ".old", root, backup + ".old"},
              missing_case{"a root that is not there", backup, root + "-old", root + "-old/asm/kernel/vul.92p"}}) {
            SCOPED_TRACE(m.what);
            const console missing = run_program({m.backup}, m.root);
            EXPECT_EQ(missing.text, std::string(BANNER) + "Can't open file " + m.named + "\n");
            EXPECT_EQ(missing.status, 255);
        }
    }
}

// A backup with a second hard link is rewritten in place, on Windows too: a
// replacement would give one name the new backup and leave the other with
// the old one. Both names, one file, the new content.
TEST(Platform, AHardLinkedBackupIsRewrittenInPlace)
{
    const inputs in = sample_inputs();
    installation inst(in);
    const std::string snapshot = inst.dir.path("snapshot.92b");
    ASSERT_EQ(::link(inst.backup.c_str(), snapshot.c_str()), 0);
    const std::string backup = typed_path(inst.backup);
    const reference expected = run_in_memory(in, backup, inst.root);
    ASSERT_EQ(expected.out.status, 0) << expected.out.text;

    const file_id before = id_of(inst.backup);
    const console got = run_program({backup}, inst.root);
    EXPECT_EQ(got.status, 0) << got.text;
    EXPECT_EQ(got.text, expected.out.text);
    for (const std::string& name : {inst.backup, snapshot}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(test_dir::read(name) == expected.backup) << "not the new backup";
        const file_id now = id_of(name);
        EXPECT_EQ(now.inode, before.inode) << "replaced, which breaks the link";
        EXPECT_EQ(now.links, 2u);
    }
    EXPECT_EQ(entries(inst.dir.path("")), (std::set<std::string>{"my.92b", "snapshot.92b", "vul"}));
}

// A backup given through a symbolic link: the file it points to is the
// backup, replaced by a new file, and the link stays a link to it. The
// Windows build resolves the name once, from the open file
// (GetFinalPathNameByHandleW); under Wine that sees through a Linux link.
TEST(Platform, ABackupBehindASymbolicLinkIsReplacedAndTheLinkStays)
{
    const inputs in = sample_inputs();
    installation inst(in);
    const std::string target = inst.dir.write("calc/real.92b", in.backup);
    const std::string link = inst.dir.path("link.92b");
    fs::create_symlink("calc/real.92b", link);
    const std::string typed = typed_path(link);
    const reference expected = run_in_memory(in, typed, inst.root);
    ASSERT_EQ(expected.out.status, 0) << expected.out.text;

    const file_id before = id_of(target);
    const console got = run_program({typed}, inst.root);
    EXPECT_EQ(got.status, 0) << got.text;
    EXPECT_EQ(got.text, expected.out.text);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), fs::path("calc/real.92b"));
    EXPECT_TRUE(test_dir::read(target) == expected.backup) << "the linked file is not the new backup";
    EXPECT_NE(id_of(target).inode, before.inode) << "rewritten in place, not replaced";
    EXPECT_EQ(entries(inst.dir.path("calc")), std::set<std::string>{"real.92b"});
}

// Wine runs a program only for the owner of its prefix, so root's tests run
// the Windows build as nobody in a prefix of nobody's own, made here once.
struct unprivileged_wine {
    test_dir dir;
    std::string prefix_dir = dir.path("wine");
    std::vector<std::string> prefix;

    unprivileged_wine()
    {
        fs::create_directories(prefix_dir);
        EXPECT_EQ(::chown(prefix_dir.c_str(), 65534, 65534), 0);
        prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                  "env", "WINEPREFIX=" + prefix_dir, "HOME=" + prefix_dir};
        // Booted with nothing on the output, so that none of Wine's service
        // processes holds a test's pipe open.
        EXPECT_EQ(std::system((command({env_or("VULLINK_LAUNCHER", ""), "wineboot", "-i"}) +
                               " </dev/null >/dev/null 2>&1").c_str()),
                  0);
    }
    ~unprivileged_wine()
    {
        const std::string server = fs::path(env_or("VULLINK_LAUNCHER", "")).parent_path() / "wineserver";
        (void)std::system((command({server, "-k"}) + " </dev/null >/dev/null 2>&1").c_str());
    }
    unprivileged_wine(const unprivileged_wine&) = delete;
    unprivileged_wine& operator=(const unprivileged_wine&) = delete;

    std::string command(const std::vector<std::string>& args) const
    {
        std::string line;
        for (const std::string& word : prefix) {
            line += "'" + word + "' ";
        }
        for (const std::string& word : args) {
            line += "'" + word + "' ";
        }
        return line;
    }
};

// What only a user without root's rights meets, under Wine (e2e_test.cpp has
// the same on Linux): a backup that cannot be opened for writing ends with
// 246 and stays; a writable backup in a directory where no temporary file can
// be made is rewritten in place (ERROR_ACCESS_DENIED sends the Windows build
// there, as EACCES does the Linux one), keeping its file and leaving nothing.
TEST(Platform, AWindowsUserWithoutRightsToTheDirectoryOrTheFile)
{
    if (!windows_build()) {
        GTEST_SKIP() << "e2e_test.cpp covers these for the Linux build";
    }
    std::optional<unprivileged_wine> wine;
    std::vector<std::string> prefix;
    if (geteuid() == 0) {
        wine.emplace();
        prefix = wine->prefix;
    }
    const inputs in = sample_inputs();
    struct rights_case {
        const char* what;
        fs::perms file;
        fs::perms directory;
        bool written;
    };
    const std::vector<rights_case> cases = {
        {"a read-only backup", fs::perms(0444), fs::perms(0755), false},
        {"a read-only directory", fs::perms(0644), fs::perms(0555), true},
    };
    for (const rights_case& c : cases) {
        SCOPED_TRACE(c.what);
        installation inst(in);
        const std::string dir = inst.dir.path("calc");
        const std::string file = inst.dir.write("calc/my.92b", in.backup);
        if (geteuid() == 0) {
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
            ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        }
        fs::permissions(file, c.file);
        fs::permissions(dir, c.directory);
        const std::string typed = typed_path(file);
        const reference expected = run_in_memory(in, typed, inst.root);
        const file_id before = id_of(file);
        const process_result r = run_vullink({typed}, inst.root, prefix);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
        std::string text = expected.out.text;
        if (c.written) {
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(test_dir::read(file) == expected.backup) << "not the new backup";
        } else {
            ASSERT_TRUE(text.ends_with("Done\n"));
            text.replace(text.size() - 5, 5, "Can't open destination file during backupwriteback\n");
            EXPECT_EQ(r.status, 246);
            EXPECT_TRUE(test_dir::read(file) == in.backup) << "the backup was changed";
        }
        EXPECT_EQ(r.out, text);
        EXPECT_EQ(id_of(file).inode, before.inode);
        EXPECT_EQ(entries(dir), std::set<std::string>{"my.92b"});
    }
}

// Killed while the new backup is being written, the Windows build leaves
// the old backup and nothing beside it: its temporary file is marked for
// deletion until it is whole and flushed, so the system removes it with the
// process. Here the kill is SIGXFSZ from a file-size limit, which Wine leaves
// at its default (a Windows program cannot ignore it); the Linux build
// ignores it and reports the failure, as e2e_test.cpp shows.
TEST(Platform, AWindowsRunKilledWhileWritingLeavesNothingBehind)
{
    if (!windows_build()) {
        GTEST_SKIP() << "the Linux build is not killed by a file-size limit";
    }
    const inputs in = sample_inputs();
    ASSERT_GT(in.backup.size(), 64u * 1024u);
    installation inst(in);
    const process_result r =
        run_vullink({typed_path(inst.backup)}, inst.root, {"bash", "-c", "ulimit -f 64; exec \"$0\" \"$@\""});
    EXPECT_EQ(r.status, 128 + SIGXFSZ) << r.out;
    EXPECT_TRUE(test_dir::read(inst.backup) == in.backup) << "the backup was changed";
    EXPECT_EQ(entries(inst.dir.path("")), (std::set<std::string>{"my.92b", "vul"}));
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
        EXPECT_EQ(terminal_text(r.out), std::string(BANNER) + "Can't open file " + c.named + "\n")
            << r.out;
        EXPECT_EQ(r.status, 255);
    }
}

}  // namespace
}  // namespace vul
