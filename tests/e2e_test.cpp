// Runs the built vullink as a user would, on files in a temporary directory,
// and checks its standard output, exit status and the backup it leaves; and
// what a kill leaves at each moment of the write-back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup_bytes.h"
#include "builder.h"
#include "bytes/endings.h"
#include "faults.h"
#include "io/console.h"
#include "io/files.h"
#include "io/posix_calls.h"
#include "program_runner.h"
#include "reference.h"
#include "test_files.h"
#include "write_back_cases.h"

namespace vul {
namespace {

using bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

const std::string SOURCE_DIR = VULLINK_SOURCE_DIR;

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

// The backup as it must be after the sample kernel was linked into it.
bytes expected_backup(const bytes& backup, std::uint32_t tbl_input, const std::string& version)
{
    return reference::linked_backup(backup, tbl_input, version, build::sample_kernel(), build::sample_rom_sections());
}

std::string summary(const std::string& version)
{
    return reference::summary(version, build::sample_kernel());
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
        EXPECT_EQ(r.out, std::string(BANNER) + summary(c.version) + "Writing new backup... Done\n");
        EXPECT_NE(r.out.find("Kernel start at: " + c.start + "\n"), std::string::npos);  // as the README shows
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
    EXPECT_EQ(r.out, std::string(BANNER) + summary("1.11") + "Writing new backup... Done\n");
    // Its first "tblInput" stands at 12514.
    EXPECT_EQ(test_dir::read(inst.backup), expected_backup(original, 12514, "1.11"));
}

// A FIFO where a file should be is turned away at once with "Can't open
// file": a read-only open that waited for a writer would hang the run for
// ever. (The timeout stands only between a hang and the end of the suite.)
TEST(EndToEnd, AFifoForAnInputIsRefusedAtOnce)
{
    if (windows_build()) {
        GTEST_SKIP() << "FIFOs are POSIX files";
    }
    if (!have("timeout")) {
        GTEST_SKIP() << "timeout (Debian: coreutils) is missing";
    }
    struct fifo_case {
        std::string file;    // in the installation's folder
        std::string before;  // what the run prints before it opens the file
    };
    const std::vector<fifo_case> cases = {
        {"my.92b", std::string(BANNER)},
        {"vul/asm/kernel/vul.92p", std::string(BANNER)},
        {"vul/asm/kernel/romtbl.o", std::string(BANNER) + summary("1.12")},
    };
    const bytes original = test_dir::read(SOURCE_DIR + "/sample/backup-1.12.92b");
    for (const fifo_case& c : cases) {
        SCOPED_TRACE(c.file);
        installation inst(original);
        const std::string fifo = inst.dir.path(c.file);
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const process_result r = run_vullink({inst.backup}, inst.root, {"timeout", "10"});
        EXPECT_NE(r.status, 124) << "still waiting after 10 seconds";
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, c.before + "Can't open file " + fifo + "\n");
        if (c.file != "my.92b") {
            EXPECT_EQ(test_dir::read(inst.backup), original);
        }
    }
}

// Output that can no longer be printed (the reader of the pipe is gone) does
// not decide the outcome of a run whose backup was replaced.
TEST(EndToEnd, AClosedOutputPipeDoesNotChangeTheStatus)
{
    if (windows_build()) {
        GTEST_SKIP() << "SIGPIPE is a POSIX signal";
    }
    const bytes original = test_dir::read(SOURCE_DIR + "/sample/backup-1.12.92b");
    installation inst(original);
    const process_result r =
        run_vullink({inst.backup}, inst.root, {"bash", "-c", "\"$0\" \"$@\" | head -c 170; exit ${PIPESTATUS[0]}"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, (std::string(BANNER) + summary("1.12") + "Writing new backup... ").substr(0, 170));
    EXPECT_EQ(test_dir::read(inst.backup), expected_backup(original, 0x3100, "1.12"));
}

// Bytes the process `pid` has written so far, from /proc/PID/io.
std::uint64_t io_count_of(pid_t pid, const std::string& which)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == which) {
            return value;
        }
    }
    return 0;
}

std::uint64_t bytes_written(pid_t pid)
{
    return io_count_of(pid, "wchar:");
}

std::uint64_t bytes_read(pid_t pid)
{
    return io_count_of(pid, "rchar:");
}

// Reads what the program prints on `fd` until "Writing new backup... ",
// which it prints right before the write-back begins, or until it ends.
void wait_for_the_write_back(int fd)
{
    std::string out;
    char chunk[256];
    while (out.find("Writing new backup... ") == std::string::npos) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        out.append(chunk, static_cast<std::size_t>(got));
    }
}

// A program started in the background, whose standard output this test
// reads.
struct background_run {
    pid_t pid = 0;
    int out = -1;  // the read end of its standard output
};

// Starts `argv` (its first word a path) with nothing but `env` in its
// environment and its standard output on a pipe. It gets SIGINT, SIGTERM
// and SIGHUP at their own actions and unblocked, whatever this test program
// was started with: an ignored SIGINT (a shell's trap) or SIGHUP (nohup)
// would stay ignored across the spawn, and a kill would then test nothing.
background_run start_in_background(std::vector<std::string> argv, std::vector<std::string> env)
{
    int out_pipe[2];
    EXPECT_EQ(pipe(out_pipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[1]);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t to_default;
    sigemptyset(&to_default);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&to_default, s);
    }
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &to_default);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const auto words = [](std::vector<std::string>& texts) {
        std::vector<char*> list;
        for (std::string& text : texts) {
            list.push_back(text.data());
        }
        list.push_back(nullptr);
        return list;
    };
    std::vector<char*> c_argv = words(argv);
    std::vector<char*> c_env = words(env);
    background_run run;
    EXPECT_EQ(posix_spawn(&run.pid, c_argv[0], &actions, &attributes, c_argv.data(), c_env.data()), 0) << argv[0];
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    run.out = out_pipe[0];
    return run;
}

// A process's end as a shell's status shows it.
int shell_status(int wstatus)
{
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// Starts the program on `backup`, waits until it has written `after` bytes
// of the new backup (or has ended), and sends it `signal_number`. The
// shell's status.
int kill_while_writing(const std::string& backup, const std::string& root, int signal_number, std::uint64_t after)
{
    const background_run run = start_in_background({env_or("VULLINK_EXE", VULLINK_PROGRAM), backup}, {"VUL=" + root});
    wait_for_the_write_back(run.out);
    // What it printed before the write-back counts too.
    const std::uint64_t until = bytes_written(run.pid) + after;
    int wstatus = 0;
    pid_t ended = 0;
    while ((ended = waitpid(run.pid, &wstatus, WNOHANG)) == 0 && bytes_written(run.pid) < until) {
    }
    if (ended == 0) {
        kill(run.pid, signal_number);
        waitpid(run.pid, &wstatus, 0);
    }
    close(run.out);
    return shell_status(wstatus);
}

// Whether the file system of `dir` makes unnamed temporary files; where it
// does not, the new backup has a name beside the old one while it is written.
bool unnamed_temporary_files(const std::string& dir)
{
#if defined(O_TMPFILE)
    const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        return true;
    }
#endif
    return false;
}

// The moments at which a kill can find the write-back, as doc/write-back.md
// describes what each leaves.
enum class moment {
    before_the_rename,        // the old backup, nothing beside it
    named_before_the_rename,  // SIGKILL only: the old backup, and the new one whole beside it
    named_while_written,      // SIGKILL only, without unnamed files: the old backup, and part of the new beside it
    after_the_rename,         // the whole new backup, nothing beside it
};

const char* name_of(moment m)
{
    switch (m) {
    case moment::before_the_rename:
        return "before the rename";
    case moment::named_before_the_rename:
        return "the whole new backup named beside the old one";
    case moment::named_while_written:
        return "part of the new backup named beside the old one";
    case moment::after_the_rename:
        return "after the rename";
    }
    return "?";
}

// A backup that a run was writing when it was killed: where it lies, and
// its bytes before and after the link. In place, the backup has more names
// than `name`, which the run was given.
struct backup_under_kill {
    std::string dir;
    std::string name;
    const bytes& original;
    const bytes& linked;
    std::vector<std::string> other_names{};  // its hard links, for a run that rewrites it in place
};

// How a kill ended a run.
struct kill_end {
    int signal_number;
    int status;    // as a shell sees it
    bool unnamed;  // the file system makes unnamed temporary files
};

// What a run killed by `signal_number` left in the backup's directory,
// held against what doc/write-back.md promises for each moment: the old backup or
// the whole new one in its place, never a mix. SIGINT and SIGTERM remove a
// temporary file that has a name; after SIGKILL one .vullink-XXXXXX may be
// left beside the old backup, in the moment between naming the whole new
// file and the rename, or (where the file system makes no unnamed files)
// while it is written, then holding the new backup's first bytes. The
// moment it found.
moment expect_what_the_readme_allows(const backup_under_kill& b, const kill_end& k)
{
    EXPECT_TRUE(k.status == 0 || k.status == 128 + k.signal_number) << k.status;
    const bytes now = test_dir::read(b.dir + "/" + b.name);
    std::set<std::string> beside = entries(b.dir);
    beside.erase(b.name);
    beside.erase("vul");
    if (now == b.linked) {
        EXPECT_TRUE(beside.empty()) << "a file was left beside the new backup";
        return moment::after_the_rename;
    }
    EXPECT_TRUE(now == b.original) << "the backup is neither the old one nor the whole new one";
    EXPECT_NE(k.status, 0) << "ended well, but the backup is the old one";
    if (beside.empty()) {
        return moment::before_the_rename;
    }
    EXPECT_EQ(k.signal_number, SIGKILL) << "a file was left beside the backup after a handled signal";
    EXPECT_EQ(beside.size(), 1u) << "more than one file was left beside the backup";
    const std::string left = *beside.begin();
    EXPECT_TRUE(left.size() == 15 && left.rfind(".vullink-", 0) == 0) << left;
    const bytes copy = test_dir::read(b.dir + "/" + left);
    if (copy == b.linked) {
        return moment::named_before_the_rename;
    }
    EXPECT_FALSE(k.unnamed) << "a part of the new backup was named, though unnamed files can be made";
    EXPECT_TRUE(copy.size() < b.linked.size() && std::equal(copy.begin(), copy.end(), b.linked.begin()))
        << "the file beside the backup is not the new backup's first bytes";
    return moment::named_while_written;
}

// The built program killed while it writes a new backup. Each kill waits
// for a part of it to be written: a little, most of it, and all of it (the
// flush, naming and rename then follow); where a kill lands is the
// system's to decide, and whatever it finds must be allowed there. A
// leftover file in the moment before the rename used to fail this test
// and, left in place, the cases after it.
TEST(EndToEnd, AKillDuringTheWriteLeavesWhatTheReadmePromisesForThatMoment)
{
    if (windows_build()) {
        GTEST_SKIP() << "POSIX signals";
    }
    // The write goes in chunks of 1 MiB: four of them let a kill land after
    // some have been written and before the others.
    const std::uint32_t length = 4u << 20;
    const bytes original = build::build_backup({"2.1", length, length - 16384, 5, true});
    const bytes linked = [&] {
        installation scratch(original);
        EXPECT_EQ(run_vullink({scratch.backup}, scratch.root).status, 0);
        return test_dir::read(scratch.backup);
    }();
    ASSERT_EQ(linked.size(), original.size());
    ASSERT_NE(linked, original);
    std::map<std::string, int> landed;
    for (const int signal_number : {SIGTERM, SIGKILL, SIGINT}) {
        for (const std::uint64_t after : {std::uint64_t{1} << 20, std::uint64_t{3} << 20, std::uint64_t{length}}) {
            SCOPED_TRACE(std::string(strsignal(signal_number)) + " after " + std::to_string(after) + " bytes");
            // A scratch directory of its own, removed with whatever the case left.
            installation inst(original);
            const bool unnamed = unnamed_temporary_files(inst.dir.path(""));
            const int status = kill_while_writing(inst.backup, inst.root, signal_number, after);
            const moment m = expect_what_the_readme_allows(
                {.dir = inst.dir.path(""), .name = "my.92b", .original = original, .linked = linked},
                {.signal_number = signal_number, .status = status, .unnamed = unnamed});
            ++landed[std::string(strsignal(signal_number)) + ", " + name_of(m)];
        }
    }
    // Not a check of timing: it only tells where the kills landed.
    for (const auto& [where, runs] : landed) {
        std::printf("%s: %d\n", where.c_str(), runs);
    }
}

// A kill while the old backup is read back, the new one written and
// flushed beside it, leaves nothing beside it where the file system makes
// unnamed temporary files: the new backup is named only after that read,
// right before the last look and the rename. Before, it was named first,
// and a kill during the read of a 64 MiB backup left a whole
// .vullink-XXXXXX beside it.
TEST(EndToEnd, AKillWhileTheOldBackupIsReadBackLeavesNothingBeside)
{
    if (windows_build()) {
        GTEST_SKIP() << "POSIX signals";
    }
    const std::uint32_t length = 64u << 20;
    const bytes original = build::build_backup({"2.1", length, length - 16384, 5, true});
    std::map<std::string, int> landed;
    for (const std::uint64_t quarter : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}}) {
        SCOPED_TRACE("SIGKILL after " + std::to_string(quarter) + "/4 of the read-back");
        installation inst(original);
        if (!unnamed_temporary_files(inst.dir.path(""))) {
            GTEST_SKIP() << "the file system of " << inst.dir.path("") << " makes no unnamed temporary files";
        }
        const background_run run = start_in_background({VULLINK_PROGRAM, inst.backup}, {"VUL=" + inst.root});
        wait_for_the_write_back(run.out);
        // The loads are read by then; the new backup is written next, then
        // the old one read back.
        const std::uint64_t written_from = bytes_written(run.pid);
        const std::uint64_t read_from = bytes_read(run.pid);
        int wstatus = 0;
        pid_t ended = 0;
        while ((ended = waitpid(run.pid, &wstatus, WNOHANG)) == 0 &&
               (bytes_written(run.pid) < written_from + length ||
                bytes_read(run.pid) < read_from + quarter * (length / 4))) {
        }
        if (ended == 0) {
            kill(run.pid, SIGKILL);
            waitpid(run.pid, &wstatus, 0);
        }
        close(run.out);
        std::set<std::string> beside = entries(inst.dir.path(""));
        beside.erase("my.92b");
        beside.erase("vul");
        EXPECT_TRUE(beside.empty()) << "left beside the backup: " << *beside.begin();
        const bytes now = test_dir::read(inst.backup);
        EXPECT_TRUE(now == original || now.size() == original.size()) << "the backup is no whole backup";
        ++landed[now == original ? "before the rename" : "after it"];
    }
    // Not a check of timing: it only tells where the kills landed.
    for (const auto& [where, runs] : landed) {
        std::printf("%s: %d\n", where.c_str(), runs);
    }
}

// The Windows build started under its launcher (Wine) on `backup`, killed
// `delay_us` after it printed "Writing new backup... ". Under Wine a
// TerminateProcess is the server's SIGKILL of the process, whose handles it
// then closes (removing a file marked for deletion), as Windows does; so
// SIGKILL here is TerminateProcess. The shell's status.
// The Windows build started under its launcher (Wine) on `backup`, with
// `root` for VUL and the rest of this environment.
background_run start_windows_run(const std::string& backup, const std::string& root)
{
    std::vector<std::string> env = {"VUL=" + typed_path(root)};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "VUL=", 4) != 0) {
            env.emplace_back(*e);
        }
    }
    return start_in_background(
        {env_or("VULLINK_LAUNCHER", ""), env_or("VULLINK_EXE", VULLINK_PROGRAM), typed_path(backup)}, env);
}

int terminate_windows_run(const std::string& backup, const std::string& root, int delay_us)
{
    const background_run run = start_windows_run(backup, root);
    wait_for_the_write_back(run.out);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    kill(run.pid, SIGKILL);
    int wstatus = 0;
    waitpid(run.pid, &wstatus, 0);
    close(run.out);
    return shell_status(wstatus);
}

// Ctrl+C on the Windows build's console (under Wine, SIGINT to the process
// is the console's Ctrl+C event) at spread moments of the write-back: the
// run ends once, with its whole output once ("Done" at most once, or no
// further line), ends soon, with 0 or the interrupted status, and leaves
// the old backup or the whole new one. Before, about one run in a hundred
// that Ctrl+C reached in the write-back printed "Done" twice, and some hung.
TEST(EndToEnd, ACtrlCOnTheWindowsConsoleEndsTheRunOnce)
{
    if (!windows_build()) {
        GTEST_SKIP() << "the Windows build under Wine (VULLINK_LAUNCHER)";
    }
    const std::uint32_t length = 16u << 20;
    const bytes original = build::build_backup({"2.1", length, length - 16384, 5, true});
    const bytes linked = [&] {
        installation scratch(original);
        EXPECT_EQ(run_vullink({typed_path(scratch.backup)}, typed_path(scratch.root)).status, 0);
        return test_dir::read(scratch.backup);
    }();
    // STATUS_CONTROL_C_EXIT as a Unix status: its low byte.
    constexpr int INTERRUPTED = 0x3A;
    std::map<std::string, int> landed;
    for (const bool in_place : {false, true}) {
        for (const int delay_us : {0, 2000, 5000, 10000, 20000, 40000, 80000}) {
            SCOPED_TRACE(std::string(in_place ? "in place" : "by rename") + ", Ctrl+C " + std::to_string(delay_us) +
                         " us after the write-back began");
            installation inst(original);
            if (in_place) {
                ASSERT_EQ(::link(inst.backup.c_str(), inst.dir.path("copy.92b").c_str()), 0);
            }
            const background_run run = start_windows_run(inst.backup, inst.root);
            wait_for_the_write_back(run.out);
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            kill(run.pid, SIGINT);
            std::string rest;
            char chunk[256];
            for (ssize_t got = 0; (got = read(run.out, chunk, sizeof chunk)) > 0;) {
                rest.append(chunk, static_cast<std::size_t>(got));
            }
            close(run.out);
            // The output ends with the process: a run that hangs never gets here.
            int wstatus = 0;
            bool ended = false;
            for (int tries = 0; tries < 300 && !ended; ++tries) {
                ended = waitpid(run.pid, &wstatus, WNOHANG) == run.pid;
                if (!ended) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
            if (!ended) {
                kill(run.pid, SIGKILL);
                waitpid(run.pid, &wstatus, 0);
            }
            EXPECT_TRUE(ended) << "still running 30 s after its output ended";
            std::erase(rest, '\r');
            const int status = shell_status(wstatus);
            EXPECT_TRUE(rest.empty() || rest == "Done\n") << "after \"Writing new backup... \": " << rest;
            EXPECT_TRUE(status == INTERRUPTED || (status == 0 && rest == "Done\n")) << "status " << status;
            // Wine's server closes a dead process's handles a moment after it
            // ends, and the file marked for deletion goes with them.
            std::set<std::string> beside;
            for (int tries = 0; tries < 250; ++tries) {
                beside = entries(inst.dir.path(""));
                beside.erase("my.92b");
                beside.erase("copy.92b");
                beside.erase("vul");
                if (beside.empty()) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_TRUE(beside.empty()) << "left beside the backup: " << *beside.begin();
            const bytes now = test_dir::read(inst.backup);
            EXPECT_TRUE(now == original || now == linked) << "neither the old backup nor the new one";
            ++landed[std::string(in_place ? "in place, " : "by rename, ") + (rest.empty() ? "ended at once" : "Done")];
        }
    }
    // Not a check of timing: it only tells where the events landed.
    for (const auto& [where, runs] : landed) {
        std::printf("%s: %d\n", where.c_str(), runs);
    }
}

// What README-Windows.txt allows a kill to leave: by rename, the old backup
// or the whole new one under the name, and beside the old one at most a
// ~vulXXXXXXXX.tmp that holds the whole new backup (killed right before the
// rename) or nothing (right after its making); in place, which is not
// atomic, a backup each of whose bytes is the old one's or the new one's,
// and nothing beside it. Empty when that holds, else what does not.
std::string what_a_kill_may_not_leave(const backup_under_kill& b)
{
    const bool in_place = !b.other_names.empty();
    const bytes& original = b.original;
    const bytes& linked = b.linked;
    std::set<std::string> beside = entries(b.dir);
    beside.erase(b.name);
    for (const std::string& name : b.other_names) {
        beside.erase(name);
    }
    beside.erase("vul");
    const bytes now = test_dir::read(b.dir + "/" + b.name);
    if (in_place) {
        if (now.size() != original.size()) {
            return "the backup changed its size";
        }
        for (std::size_t i = 0; i < now.size(); ++i) {
            if (now[i] != original[i] && now[i] != linked[i]) {
                return "byte " + std::to_string(i) + " is neither the old nor the new one";
            }
        }
        return beside.empty() ? "" : "a file was left beside the backup: " + *beside.begin();
    }
    if (now != original && now != linked) {
        return "the backup is neither the old one nor the whole new one";
    }
    if (beside.empty()) {
        return "";
    }
    if (now == linked || beside.size() != 1) {
        return "a file was left beside the " + std::string(now == linked ? "new" : "old") + " backup";
    }
    const std::string left = *beside.begin();
    if (!(left.size() == 16 && left.rfind("~vul", 0) == 0 && left.ends_with(".tmp"))) {
        return "not a ~vulXXXXXXXX.tmp beside the backup: " + left;
    }
    const bytes copy = test_dir::read(b.dir + "/" + left);
    return copy == linked || copy.empty() ? "" : left + " is neither the whole new backup nor empty";
}

// The Windows build killed at moments spread over its write-back, by rename
// and in place (a hard-linked backup): each ending must be one that
// README-Windows.txt allows. Before, 52 kills in 620 during ReplaceFileW
// left no file under the backup's name.
TEST(EndToEnd, AWindowsRunKilledAtAnyMomentLeavesWhatReadmeWindowsAllows)
{
    if (!windows_build()) {
        GTEST_SKIP() << "the Windows build under Wine (VULLINK_LAUNCHER)";
    }
    const std::uint32_t length = 4u << 20;
    const bytes original = build::build_backup({"2.1", length, length - 16384, 5, true});
    const bytes linked = [&] {
        installation scratch(original);
        EXPECT_EQ(run_vullink({typed_path(scratch.backup)}, typed_path(scratch.root)).status, 0);
        return test_dir::read(scratch.backup);
    }();
    ASSERT_NE(linked, original);
    std::map<std::string, int> landed;
    for (const bool in_place : {false, true}) {
        for (const int delay_us : {0, 500, 1000, 2000, 3000, 5000, 8000, 12000, 20000, 35000}) {
            SCOPED_TRACE(std::string(in_place ? "in place" : "by rename") + ", killed " + std::to_string(delay_us) +
                         " us after the write-back began");
            installation inst(original);
            backup_under_kill b{.dir = inst.dir.path(""), .name = "my.92b", .original = original, .linked = linked};
            if (in_place) {
                ASSERT_EQ(::link(inst.backup.c_str(), inst.dir.path("copy.92b").c_str()), 0);
                b.other_names.push_back("copy.92b");
            }
            const int status = terminate_windows_run(inst.backup, inst.root, delay_us);
            EXPECT_TRUE(status == 0 || status == 128 + SIGKILL) << status;
            // Wine's server closes a dead process's handles a moment after
            // it ends (see AWindowsRunKilledWhileWritingLeavesNothingBehind).
            std::string wrong = what_a_kill_may_not_leave(b);
            for (int tries = 0; !wrong.empty() && tries < 250; ++tries) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                wrong = what_a_kill_may_not_leave(b);
            }
            EXPECT_EQ(wrong, "");
            const bytes now = test_dir::read(inst.backup);
            ++landed[std::string(in_place ? "in place, " : "by rename, ") + (now == linked     ? "new"
                                                                             : now == original ? "old"
                                                                                               : "partly new")];
        }
    }
    // Not a check of timing: it only tells where the kills landed.
    for (const auto& [where, runs] : landed) {
        std::printf("%s: %d\n", where.c_str(), runs);
    }
}

// The same promises at each moment for certain: the write-back in a child
// process, through its seam, sends itself the signal at the moment named,
// by the unnamed temporary file and by the named one that file systems
// without O_TMPFILE get.
TEST(EndToEnd, AKillAtEachMomentOfTheWriteBackLeavesWhatTheReadmePromises)
{
    if (windows_build()) {
        GTEST_SKIP() << "the POSIX write-back, which the Linux run of this test plays";
    }
    // Two chunks of the write, so that a kill can come between them.
    const std::size_t length = std::size_t{3} << 19;
    const bytes original = backup_bytes::pattern(length, 1);
    bytes linked = original;
    for (std::size_t i = 1000; i < 9000; ++i) {
        linked[i] = static_cast<std::uint8_t>(~linked[i]);
    }
    // A call of the seam that meets the signal as it starts.
    struct when {
        const char* what;
        std::function<void(posix_calls&, int signal_number)> arm;
    };
    const std::vector<when> moments = {
        {"after the first chunk is written", [](posix_calls& c, int s) { raise_at_call(c.write, s, 2); }},
        {"with the whole file written, before its flush", [](posix_calls& c, int s) { raise_at_call(c.fsync, s); }},
        {"with the whole file flushed and named, before the rename",
         [](posix_calls& c, int s) { raise_at_call(c.renameat, s); }},
        {"after the rename, before the directory's flush",
         [](posix_calls& c, int s) { raise_at_call(c.fsync_directory, s); }},
    };
    struct expected {
        moment unnamed_kill;
        moment named_kill;
        moment handled;  // SIGTERM, either way
    };
    // SIGTERM is held from the naming through the rename: it then ends the
    // run after the rename.
    const std::vector<expected> ends = {
        {moment::before_the_rename, moment::named_while_written, moment::before_the_rename},
        {moment::before_the_rename, moment::named_before_the_rename, moment::before_the_rename},
        {moment::named_before_the_rename, moment::named_before_the_rename, moment::after_the_rename},
        {moment::after_the_rename, moment::after_the_rename, moment::after_the_rename},
    };
    for (std::size_t at = 0; at < moments.size(); ++at) {
        for (const bool named : {false, true}) {
            for (const int signal_number : {SIGKILL, SIGTERM}) {
                SCOPED_TRACE(std::string(moments[at].what) + (named ? ", named" : ", unnamed") + ", " +
                             strsignal(signal_number));
                test_dir dir;
                const std::string path = dir.write("b.92b", original);
                outcome<loaded_backup> loaded = load_as_linked(path, linked);
                ASSERT_TRUE(loaded) << loaded.error().message;
                if (!named && !unnamed_temporary_files(dir.path(""))) {
                    std::printf("passed over: the file system of %s makes no unnamed files\n", dir.path("").c_str());
                    continue;
                }
                const pid_t child = fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    // The signal's own action, whatever this test program
                    // was started with (SIGTERM ignored by a shell's trap).
                    if (signal_number != SIGKILL) {
                        ::signal(signal_number, SIG_DFL);
                    }
                    posix_calls calls = system_posix_calls();
                    if (named) {
                        fail_call(calls.open_tmpfile, EOPNOTSUPP, 1, true);
                    }
                    moments[at].arm(calls, signal_number);
                    (void)save_loaded(loaded.value(), calls);
                    end_by_a_held_signal();  // as the run ends, after its last line
                    _exit(0);
                }
                int wstatus = 0;
                ASSERT_EQ(waitpid(child, &wstatus, 0), child);
                const int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
                EXPECT_EQ(status, 128 + signal_number) << "the signal did not end the run";
                const moment found = expect_what_the_readme_allows(
                    {.dir = dir.path(""), .name = "b.92b", .original = original, .linked = linked},
                    {.signal_number = signal_number, .status = status, .unnamed = !named});
                const expected& e = ends[at];
                const moment wanted = signal_number != SIGKILL ? e.handled : named ? e.named_kill : e.unnamed_kill;
                EXPECT_EQ(name_of(found), std::string(name_of(wanted)));
            }
        }
    }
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
