// The write-back where the fault sweep (write_back_sweep/), which
// fails each call of the seam in turn on a backup of a few KiB, cannot
// reach: the ranges written in place on a backup of several MiB, signals,
// the directory changed between the read and the write-back as another
// program or user could, and what the user set on the file coming through.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backup_bytes.h"
#include "faults.h"
#include "io/console.h"
#include "io/files.h"
#include "io/files_common.h"
#include "io/posix_calls.h"
#include "test_files.h"
#include "write_back_cases.h"

namespace vul {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t PAYLOAD_AT = 5000;
constexpr std::uint32_t PAYLOAD_LENGTH = 4000;

using backup_bytes::pattern;

// The new image differs from the old backup where a link changes one.
bytes linked(bytes b)
{
    return backup_bytes::linked(std::move(b), PAYLOAD_AT, PAYLOAD_LENGTH);
}

// A backup on disk, loaded as the run loads it, with the linked image ready
// to be saved over it.
struct staged_backup {
    test_dir dir;
    std::string path;
    bytes old_backup;
    bytes new_backup;
    file_image image;
    backup_origin origin;

    explicit staged_backup(std::size_t size = 2 * 1048576 + 524288, const std::string& name = "b.92b")
        : path(dir.write(name, pattern(size, 1))), old_backup(pattern(size, 1)), new_backup(linked(old_backup))
    {
    }

    // Reads the backup; from here on the write-back may only touch this file.
    void load()
    {
        outcome<loaded_backup> loaded = load_as_linked(path, new_backup);
        ASSERT_TRUE(loaded) << loaded.error().message;
        image = std::move(loaded.value().image);
        origin = std::move(loaded.value().origin);
    }
};

// A file system without unnamed temporary files: the write-back makes a
// named one.
void no_tmpfile(posix_calls& c)
{
    c.open_tmpfile = [](int) {
        errno = EOPNOTSUPP;
        return -1;
    };
}

// In place, only the ranges that differ are written: a failure or a kill
// can touch nothing else, and a backup of hundreds of MiB costs a few KiB.
// Pins the ranges themselves, found over more than one read chunk, one of
// them across the end of the first (1 MiB) chunk, which is still one range.
TEST(WriteBack, InPlaceWritesOnlyTheRangesThatChange)
{
    constexpr off_t FIRST_CHUNK_END = 1 << 20;
    staged_backup b;
    for (off_t i = FIRST_CHUNK_END - 8; i < FIRST_CHUNK_END + 8; ++i) {
        b.new_backup[static_cast<std::size_t>(i)] ^= 0xFF;
    }
    fs::create_hard_link(b.path, b.dir.path("second.92b"));
    b.load();
    posix_calls calls = system_posix_calls();
    auto writes = std::make_shared<std::vector<std::pair<off_t, std::size_t>>>();
    calls.pwrite = [real = calls.pwrite, writes](int fd, const void* data, std::size_t size, off_t at) {
        writes->emplace_back(at, size);
        return real(fd, data, size, at);
    };
    ASSERT_TRUE(save_backup(b.origin, b.image, calls));
    const std::vector<std::pair<off_t, std::size_t>> expected = {{730, 2},
                                                                 {PAYLOAD_AT, PAYLOAD_LENGTH},
                                                                 {FIRST_CHUNK_END - 8, 16},
                                                                 {static_cast<off_t>(b.old_backup.size() - 2), 2}};
    EXPECT_EQ(*writes, expected);
    EXPECT_EQ(test_dir::read(b.dir.path("second.92b")), b.new_backup);
}

// Where the file system makes no unnamed temporary files, the named one is
// removed by SIGINT, SIGTERM or SIGHUP arriving while it is written, before
// the signal ends the program; afterwards the handlers are as they were.
// Pins what a signal does, which no failing call can stand for.
TEST(WriteBack, ASignalDuringTheWriteRemovesTheNamedTemporaryFile)
{
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        staged_backup b;
        b.load();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The signal's own action, whatever this test program was
            // started with (SIGINT ignored by a shell's trap, SIGHUP by nohup).
            ::signal(signal_number, SIG_DFL);
            posix_calls calls = system_posix_calls();
            no_tmpfile(calls);
            raise_at_call(calls.write, signal_number, 2);
            (void)save_backup(b.origin, b.image, calls);
            _exit(0);
        }
        int wstatus = 0;
        ASSERT_EQ(waitpid(child, &wstatus, 0), child);
        EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == signal_number) << "status " << wstatus;
        EXPECT_EQ(test_dir::read(b.path), b.old_backup);
        EXPECT_EQ(entries(b.dir.path("")), std::set<std::string>{"b.92b"});
    }

    // A hangup the user chose to ignore (nohup) stays ignored meanwhile.
    struct sigaction before_term {};
    struct sigaction before_size {};
    struct sigaction before_hangup {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, nullptr, &before_term);
    sigaction(SIGXFSZ, nullptr, &before_size);
    sigaction(SIGHUP, &ignore, &before_hangup);
    staged_backup b;
    b.load();
    posix_calls calls = system_posix_calls();
    no_tmpfile(calls);
    auto hangup_while_written = std::make_shared<void (*)(int)>(SIG_DFL);
    calls.write = [real = calls.write, hangup_while_written](int fd, const void* data, std::size_t size) {
        struct sigaction now {};
        sigaction(SIGHUP, nullptr, &now);
        *hangup_while_written = now.sa_handler;
        return real(fd, data, size);
    };
    const checked saved = save_backup(b.origin, b.image, calls);
    struct sigaction after_term {};
    struct sigaction after_size {};
    struct sigaction after_hangup {};
    sigaction(SIGTERM, nullptr, &after_term);
    sigaction(SIGXFSZ, nullptr, &after_size);
    sigaction(SIGHUP, &before_hangup, &after_hangup);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(after_term.sa_handler, before_term.sa_handler);
    EXPECT_EQ(after_size.sa_handler, before_size.sa_handler);
    EXPECT_EQ(*hangup_while_written, SIG_IGN) << "an ignored hangup would end the run";
    EXPECT_EQ(after_hangup.sa_handler, SIG_IGN);
}

// In place there is no temporary file to fall back on, so SIGINT, SIGTERM
// and SIGHUP wait until the file is whole again, and then until the run has
// printed its last line: the run then ends by the signal, with the new
// backup written and flushed. Pins the held signals. (They used to end the
// run as the write-back's hold ended, before the line that tells how the
// write-back went.)
TEST(WriteBack, ASignalDuringARewriteInPlaceWaitsUntilTheBackupIsWhole)
{
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        staged_backup b;
        fs::create_hard_link(b.path, b.dir.path("second.92b"));
        b.load();
        int told[2];
        ASSERT_EQ(pipe(told), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(signal_number, SIG_DFL);  // as above: not as this program was started
            close(told[0]);
            posix_calls calls = system_posix_calls();
            raise_at_call(calls.pwrite, signal_number, 2);
            const checked saved = save_backup(b.origin, b.image, calls);
            // The run's last line, then the run's end.
            (void)!write(told[1], saved ? "Done\n" : "failed\n", saved ? 5 : 7);
            end_by_a_held_signal();
            _exit(0);
        }
        close(told[1]);
        char line[16] = {};
        const ssize_t got = read(told[0], line, sizeof line - 1);
        close(told[0]);
        int wstatus = 0;
        ASSERT_EQ(waitpid(child, &wstatus, 0), child);
        EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == signal_number) << "status " << wstatus;
        EXPECT_EQ(std::string(line, got > 0 ? static_cast<std::size_t>(got) : 0), "Done\n")
            << "the signal ended the run before its last line";
        EXPECT_EQ(test_dir::read(b.path), b.new_backup);
    }
}

// The file saved over is the file that was read, never another file that
// took its name since: the run stops with one line and writes nothing.
// Pins real changes to the directory (a link, a FIFO, a newer file moved
// in), where the sweep only makes a stat see another file.
TEST(WriteBack, AFileThatTookTheBackupsNameIsNeverWritten)
{
    struct swap_case {
        const char* what;
        bool during_write_back;  // after the first identity check, else before the write-back starts
        std::function<void(staged_backup&, const std::string& other)> swap;
        bool other_is_backup;  // the newer file now at the path is what must stay
    };
    const std::vector<swap_case> cases = {
        {"a symbolic link to another file", false,
         [](staged_backup& b, const std::string& other) {
             fs::rename(b.path, b.path + ".old");
             fs::create_symlink(other, b.path);
         },
         false},
        {"a symbolic link to another file, during the write-back", true,
         [](staged_backup& b, const std::string& other) {
             fs::remove(b.path);
             fs::create_symlink(other, b.path);
         },
         false},
        // Not followed, so not refused as a file that may not be written:
        // the running test program, which Linux opens for no writer.
        {"a symbolic link to a file that cannot be opened for writing", false,
         [](staged_backup& b, const std::string&) {
             fs::rename(b.path, b.path + ".old");
             fs::create_symlink("/proc/self/exe", b.path);
         },
         false},
        {"a newer backup moved into place", false,
         [](staged_backup& b, const std::string& other) { fs::rename(other, b.path); }, true},
        {"a newer backup moved into place, during the write-back", true,
         [](staged_backup& b, const std::string& other) { fs::rename(other, b.path); }, true},
        {"the backup rewritten by another program", false,
         [](staged_backup& b, const std::string& other) {
             fs::copy_file(other, b.path, fs::copy_options::overwrite_existing);
         },
         true},
        {"a FIFO", false,
         [](staged_backup& b, const std::string&) {
             fs::remove(b.path);
             ASSERT_EQ(mkfifo(b.path.c_str(), 0600), 0);
         },
         false},
        // Opening a directory for writing fails with EISDIR, which once read
        // as a backup that may not be written.
        {"a directory", false,
         [](staged_backup& b, const std::string&) {
             fs::remove(b.path);
             fs::create_directory(b.path);
         },
         false},
        {"a directory, during the write-back", true,
         [](staged_backup& b, const std::string&) {
             fs::remove(b.path);
             fs::create_directory(b.path);
         },
         false},
    };
    // A swap during the write-back is also tried on a backup with a second
    // hard link, which is rewritten in place: the name is checked again
    // after the file is compared, before its first write.
    std::vector<std::pair<const swap_case*, bool>> runs;
    for (const swap_case& c : cases) {
        runs.push_back({&c, false});
        if (c.during_write_back) {
            runs.push_back({&c, true});
        }
    }
    for (const auto& [case_of_run, hard_linked] : runs) {
        const swap_case& c = *case_of_run;
        SCOPED_TRACE(std::string(c.what) + (hard_linked ? ", in place" : ""));
        staged_backup b(100000);
        const bytes newer = pattern(100001, 77);  // a size of its own, whatever the clock's grain
        const std::string other = b.dir.write("elsewhere/other.92b", newer);
        if (hard_linked) {
            fs::create_hard_link(b.path, b.dir.path("second.92b"));
        }
        b.load();
        posix_calls calls = system_posix_calls();
        if (c.during_write_back) {
            calls.after_identity_check = [&] { c.swap(b, other); };
        } else {
            c.swap(b, other);
        }
        const checked saved = save_backup(b.origin, b.image, calls);
        EXPECT_FALSE(saved) << "the run went on to write";
        if (!saved) {
            EXPECT_EQ(saved.error().message,
                      "Backup file " + b.path + " changed while the kernel was linked; nothing was written\n");
            EXPECT_EQ(saved.error().status, -10);
        }
        if (c.other_is_backup) {
            EXPECT_EQ(test_dir::read(b.path), newer);
        } else if (fs::exists(other)) {
            EXPECT_EQ(test_dir::read(other), newer);
        }
        std::set<std::string> left = entries(b.dir.path(""));
        left.erase("b.92b.old");
        if (hard_linked) {
            EXPECT_EQ(test_dir::read(b.dir.path("second.92b")), b.old_backup) << "the file was written";
            left.erase("second.92b");
        }
        EXPECT_EQ(left, (std::set<std::string>{"b.92b", "elsewhere"}));
    }
}

// Another file put under the backup's name before the write-back, made to
// look like it in every field a rename leaves (size, modification time,
// mode, owner; a copy with `cp -p`), is still another file: the file opened
// for writing is not the one read, and nothing is written over it, by
// rename or in place.
TEST(WriteBack, AFileThatLooksLikeTheBackupIsStillAnotherFile)
{
    for (const bool hard_linked : {false, true}) {
        SCOPED_TRACE(hard_linked ? "in place" : "by rename");
        staged_backup b(100000);
        if (hard_linked) {
            fs::create_hard_link(b.path, b.dir.path("second.92b"));
        }
        b.load();
        const bytes lookalike = pattern(100000, 78);
        const std::string other = b.dir.write("lookalike.92b", lookalike);
        struct stat old_info {};
        ASSERT_EQ(stat(b.path.c_str(), &old_info), 0);
        ASSERT_EQ(chmod(other.c_str(), old_info.st_mode & 07777), 0);
        const struct timespec times[2] = {old_info.st_atim, old_info.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
        fs::rename(other, b.path);

        const checked saved = save_backup(b.origin, b.image);
        ASSERT_FALSE(saved) << "the run wrote over another file";
        EXPECT_EQ(saved.error().message,
                  "Backup file " + b.path + " changed while the kernel was linked; nothing was written\n");
        EXPECT_EQ(test_dir::read(b.path), lookalike);
        if (hard_linked) {
            EXPECT_EQ(test_dir::read(b.dir.path("second.92b")), b.old_backup);
        }
    }
}

// Root running on a backup in a directory that another user controls must
// not be made to replace a file outside it, whatever that user does between
// the read and the write-back. Pins a real second user's moves.
TEST(WriteBack, ADirectoryOfAnotherUserCannotRedirectTheWriteBack)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run the other user's side as nobody";
    }
    if (!have("setpriv")) {
        GTEST_SKIP() << "setpriv (util-linux) is missing";
    }
    const std::string as_nobody = as_nobody_command_line() + "sh -c ";
    struct attack {
        const char* what;
        std::string script;  // run as nobody in the parent of "alice"
        bool refused;        // else the backup in the original directory is replaced
    };
    const std::vector<attack> attacks = {
        {"the backup swapped for a link to the protected file",
         "cd alice && mv b.92b b.old && ln -s ../protected.92b b.92b", true},
        {"the backup's directory swapped for a link to the protected file's", "mv alice alice.old && ln -s . alice",
         false},
    };
    for (const attack& a : attacks) {
        SCOPED_TRACE(a.what);
        test_dir dir;
        const std::string top = dir.path("top");
        const bytes protected_content = pattern(100000, 3);
        const std::string protected_file = dir.write("top/protected.92b", protected_content);
        const std::string backup = dir.write("top/alice/b.92b", pattern(100000, 1));
        ASSERT_EQ(chown(top.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(dir.path("top/alice").c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(backup.c_str(), 65534, 65534), 0);
        fs::permissions(dir.path(""), fs::perms(0755));
        // The same name in both places, so a write-back that looked the
        // path up again would find a file to replace.
        fs::copy_file(protected_file, dir.path("top/b.92b"));
        const bytes second_protected = test_dir::read(dir.path("top/b.92b"));

        const bytes next = linked(test_dir::read(backup));
        outcome<loaded_backup> loaded = load_as_linked(backup, next);
        ASSERT_TRUE(loaded) << loaded.error().message;
        posix_calls calls = system_posix_calls();
        calls.after_identity_check = [&] {
            ASSERT_EQ(shell("cd '" + top + "' && " + as_nobody + "'" + a.script + "'"), 0);
        };
        const checked saved = save_loaded(loaded.value(), calls);
        EXPECT_EQ(test_dir::read(protected_file), protected_content);
        EXPECT_EQ(test_dir::read(dir.path("top/b.92b")), second_protected);
        EXPECT_FALSE(fs::is_symlink(protected_file));
        if (a.refused) {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error().status, -10);
        } else {
            EXPECT_TRUE(saved) << saved.error().message;
            EXPECT_EQ(test_dir::read(dir.path("top/alice.old/b.92b")), next);
        }
    }
}

// A backup reached through a symbolic link is replaced where the link
// points, and the link stays; one with a second hard link is rewritten so
// that both names still hold the same, new backup. Pins the links on disk.
TEST(WriteBack, KeepsSymbolicAndHardLinks)
{
    test_dir dir;
    const std::string real = dir.write("real/b.92b", pattern(3000, 1));
    const std::string link = dir.path("link.92b");
    fs::create_symlink(real, link);
    const bytes next = pattern(3000, 5);
    outcome<loaded_backup> through_link = load_as_linked(link, next);
    ASSERT_TRUE(through_link) << through_link.error().message;
    ASSERT_TRUE(save_loaded(through_link.value()));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(test_dir::read(real), next);
    EXPECT_EQ(entries(dir.path("real")), std::set<std::string>{"b.92b"});
    EXPECT_EQ(entries(dir.path("")), (std::set<std::string>{"link.92b", "real"}));

    const std::string second = dir.path("second.92b");
    fs::create_hard_link(real, second);
    const bytes third = pattern(3000, 7);
    outcome<loaded_backup> hard = load_as_linked(second, third);
    ASSERT_TRUE(hard) << hard.error().message;
    ASSERT_TRUE(save_loaded(hard.value()));
    EXPECT_TRUE(fs::equivalent(real, second));
    EXPECT_EQ(test_dir::read(real), third);
    EXPECT_EQ(test_dir::read(second), third);
}

// A backup replaced by a rename keeps its mode, its owner and group (when
// root runs the tool: another user's backup, and root's own in a group of
// its own, which a new file would not get) and each chattr flag that says
// how the file is kept, each on its own: no access times (A), no dump (d),
// synchronous writes (S), as the file system shows them.
TEST(WriteBack, ReplacesTheFileKeepingItsModeOwnerAndFlags)
{
    const bool root = geteuid() == 0;
    std::vector<std::pair<uid_t, gid_t>> owners = {{geteuid(), getegid()}};
    if (root) {
        owners = {{65534, 65534}, {0, 65534}};
    }
    const bool chattr = have("chattr") && have("lsattr");
    std::string not_taken;  // the flags the file system has not
    for (const auto& [owner, group] : owners) {
        for (const char flag : {'A', 'd', 'S'}) {
            SCOPED_TRACE("owner " + std::to_string(owner) + ", group " + std::to_string(group) + ", chattr +" + flag);
            staged_backup b(20000);
            fs::permissions(b.path, fs::perms(0640));
            ASSERT_EQ(chown(b.path.c_str(), owner, group), 0);
            const bool flagged = chattr && shell(std::string("chattr +") + flag + " '" + b.path + "' 2>/dev/null") == 0;
            if (chattr && !flagged && not_taken.find(flag) == std::string::npos) {
                not_taken += flag;
            }
            struct stat before {};
            ASSERT_EQ(stat(b.path.c_str(), &before), 0);
            b.load();
            ASSERT_TRUE(save_backup(b.origin, b.image));
            EXPECT_EQ(test_dir::read(b.path), b.new_backup);
            struct stat info {};
            ASSERT_EQ(stat(b.path.c_str(), &info), 0);
            EXPECT_NE(info.st_ino, before.st_ino) << "replaced by a rename, not in place";
            EXPECT_EQ(info.st_mode & 07777, 0640u);
            EXPECT_EQ(info.st_uid, owner);
            EXPECT_EQ(info.st_gid, group);
            if (flagged) {
                EXPECT_TRUE(has_file_flag(b.path, flag)) << file_flags(b.path);
            }
            EXPECT_EQ(entries(b.dir.path("")), std::set<std::string>{"b.92b"});
        }
    }
    // The mode and owner were checked all the same.
    if (!chattr) {
        GTEST_SKIP() << "chattr or lsattr is missing (Debian: e2fsprogs): no flag was checked";
    }
    if (!not_taken.empty()) {
        GTEST_SKIP() << "the file system of the scratch directory has no flag " << not_taken;
    }
}

// An ACL names users beyond the owner; the group bits then show its mask.
// Both must come through, with the user's extended attributes, and the new
// file must not give anyone more than the old one did.
TEST(WriteBack, KeepsTheAclAndTheExtendedAttributes)
{
    if (!have("setfacl") || !have("getfacl") || !have("setfattr") || !have("getfattr")) {
        GTEST_SKIP() << "setfacl, getfacl, setfattr or getfattr is missing (Debian: acl, attr)";
    }
    staged_backup b(20000);
    fs::permissions(b.path, fs::perms(0640));
    if (shell("setfacl -m u:nobody:rw '" + b.path + "' 2>/dev/null") != 0) {
        GTEST_SKIP() << "the file system of " << b.path << " takes no ACL";
    }
    ASSERT_EQ(shell("setfattr -n user.note -v 'from the calculator club' '" + b.path + "'"), 0);
    ASSERT_EQ(shell("setfattr -n user.empty '" + b.path + "'"), 0);  // an attribute without a value
    const std::string acl = "getfacl -cp '" + b.path + "' 2>/dev/null";
    const std::string attributes = "getfattr -d -m - --absolute-names '" + b.path + "' 2>/dev/null";
    const std::string acl_before = output_of(acl);
    const std::string attributes_before = output_of(attributes);
    ASSERT_NE(acl_before.find("user:nobody:rw-"), std::string::npos) << acl_before;
    struct stat before {};
    ASSERT_EQ(stat(b.path.c_str(), &before), 0);
    b.load();
    ASSERT_TRUE(save_backup(b.origin, b.image));
    struct stat after {};
    ASSERT_EQ(stat(b.path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a rename, not in place";
    EXPECT_EQ(output_of(acl), acl_before);
    EXPECT_EQ(output_of(attributes), attributes_before);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    EXPECT_EQ(test_dir::read(b.path), b.new_backup);
}

// Root may read any file; to stand for a user who may not, it takes
// nobody's user ID for as long as this lives.
class as_nobody {
public:
    as_nobody() : switched_(geteuid() == 0 && ::seteuid(65534) == 0) {}
    as_nobody(const as_nobody&) = delete;
    as_nobody& operator=(const as_nobody&) = delete;
    ~as_nobody()
    {
        if (switched_) {
            (void)::seteuid(0);
        }
    }

private:
    bool switched_;
};

// A missing backup, a directory (the root directory too) and a backup this
// user may not read are not loaded, and an image made in memory has no file
// to be saved over: nothing is written anywhere. A backup this user may
// read in a directory it may pass through but not list is linked, in place
// (the directory takes no new file): it once was "Can't open file".
TEST(WriteBack, WhatCannotBeLoadedOrHasNoFileIsNeverWritten)
{
    test_dir dir;
    test_dir locked;
    const std::string unreadable = locked.write("unreadable.92b", pattern(10, 1));
    fs::permissions(unreadable, fs::perms::none);
    // The directory that may not be listed as the backup's own, and as one
    // on the way to it.
    const std::vector<std::string> unlisted = {locked.write("unlisted/b.92b", pattern(10, 1)),
                                               locked.write("unlisted/sub/b.92b", pattern(10, 1))};
    fs::permissions(locked.path("unlisted"), fs::perms(0111));
    for (const std::string& path : {dir.path("missing.92b"), dir.path(""), std::string("/"), unreadable}) {
        SCOPED_TRACE(path);
        const as_nobody user;
        const outcome<loaded_backup> loaded = load_backup(path);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().message, "Can't open file " + path + "\n");
        EXPECT_EQ(loaded.error().status, -1);
    }
    for (const std::string& path : unlisted) {
        SCOPED_TRACE(path);
        fs::permissions(path, fs::perms(0666));
        const as_nobody user;
        const bytes next = pattern(10, 9);
        outcome<loaded_backup> loaded = load_as_linked(path, next);
        ASSERT_TRUE(loaded) << loaded.error().message;
        const checked saved = save_loaded(loaded.value());
        EXPECT_TRUE(saved) << saved.error().message;
        EXPECT_EQ(test_dir::read(path), next);
    }
    fs::permissions(locked.path("unlisted"), fs::perms(0755));
    // An image made in memory was read from no file.
    const bytes content = pattern(10, 1);
    const checked saved = save_backup(backup_origin{}, make_image(dir.path("made.92b"), content));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "Can't open destination file during backupwriteback\n");
    EXPECT_EQ(saved.error().status, -10);
    EXPECT_TRUE(entries(dir.path("")).empty());
}

// The backup's path is resolved once, then opened a component at a time
// from the root without following a link: a component that another user
// swaps for a symbolic link while the backup is loaded (here at the very
// call that opens it) is refused, never followed to the file the link
// points to. Pins the refusal in each kind of component.
TEST(WriteBack, AComponentSwappedForALinkWhileLoadingIsNeverFollowed)
{
    struct swap_case {
        const char* what;
        std::string name;  // the component swapped, in dir
    };
    const std::vector<swap_case> cases = {
        {"a directory on the way", "calc"},
        {"the backup's own directory", "calc/sub"},
        {"the backup itself", "calc/sub/b.92b"},
    };
    for (const swap_case& c : cases) {
        SCOPED_TRACE(c.what);
        test_dir dir;
        const std::string backup = dir.write("calc/sub/b.92b", pattern(4096, 1));
        // The attacker's tree, of the same shape, holds another file.
        const bytes theirs = pattern(4096, 7);
        dir.write("other/calc/sub/b.92b", theirs);
        const std::string swapped = dir.path(c.name);
        const std::string leaf = fs::path(c.name).filename().string();
        posix_calls calls = system_posix_calls();
        auto done = std::make_shared<bool>(false);
        calls.openat = [&, real = calls.openat, done](int dir_fd, const char* name, int flags, mode_t mode) {
            if (!*done && name == leaf) {
                *done = true;
                fs::rename(swapped, swapped + ".moved");
                fs::create_symlink(dir.path("other/" + c.name), swapped);
            }
            return real(dir_fd, name, flags, mode);
        };
        const outcome<loaded_backup> loaded = load_backup(backup, calls);
        ASSERT_TRUE(*done) << "the component was never opened";
        EXPECT_FALSE(loaded) << "the link was followed";
        if (!loaded) {
            EXPECT_EQ(loaded.error().message, "Can't open file " + backup + "\n");
            EXPECT_EQ(loaded.error().status, -1);
        }
    }
}

// A file is read whole, in whatever pieces the system gives, on both
// platforms: a read the system refuses, or a file that ends before the
// size it had when it was opened, is a failure that names the file, never
// a short image.
TEST(WriteBack, AFileIsLoadedWholeOrNotAtAll)
{
    const bytes content = pattern(10, 1);
    struct read_case {
        const char* what;
        std::size_t piece;   // the bytes each read gives (at most what is left; more than the file: says so)
        int error;           // of every read, 0 for none
        std::string reason;  // empty: the whole file is loaded
    };
    const std::vector<read_case> cases = {
        {"in pieces of three bytes", 3, 0, ""},
        {"a read the system refuses", 3, EIO, std::strerror(EIO)},
        {"a file that ends early", 0, 0, "it became shorter while being read"},
        {"a read that says it gave more than it had room for", 11, 0, "it became shorter while being read"},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t at = 0;
        const outcome<file_image> loaded =
            read_whole_file("b.92b", content.size(), [&](std::span<std::uint8_t> into) -> io_count {
                if (c.error != 0) {
                    return {0, io_error(write_step::read, c.error)};
                }
                const std::size_t n = std::min({c.piece, into.size(), content.size() - at});
                std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
                at += n;
                return {c.piece > content.size() ? c.piece : n, {}};  // more than the whole file: a lie
            });
        if (c.reason.empty()) {
            ASSERT_TRUE(loaded) << loaded.error().message;
            EXPECT_EQ(bytes(loaded.value().bytes().begin(), loaded.value().bytes().end()), content);
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().message, "Can't read file b.92b: " + c.reason + "\n");
            EXPECT_EQ(loaded.error().status, -1);
        }
    }
}

// What a file system with a clock coarser than the time between the read
// and the write-back shows: the times the backup had when it was read,
// whatever was written to it since.
void coarse_clock(posix_calls& calls, const struct stat& at_load)
{
    const auto same_times = [at_load](struct stat& info) {
        if (info.st_dev == at_load.st_dev && info.st_ino == at_load.st_ino) {
            info.st_mtim = at_load.st_mtim;
            info.st_ctim = at_load.st_ctim;
        }
    };
    calls.fstat = [real = calls.fstat, same_times](int fd, struct stat& info) {
        const int r = real(fd, info);
        same_times(info);
        return r;
    };
    calls.fstatat = [real = calls.fstatat, same_times](int dir_fd, const char* name, struct stat& info) {
        const int r = real(dir_fd, name, info);
        same_times(info);
        return r;
    };
}

// Another program's write of one byte, in place, between the read and the
// write-back, on a file system whose clock does not see it: the bytes do.
// Before, the rename replaced that write and the rewrite in place took the
// byte for one more range to overwrite, and both said "Done". The digest
// takes the file in 4096-byte blocks; a backup of a real calculator's size
// (57,374 bytes, ROM 1.11) has 30 bytes after its last whole one, and a
// write there must be seen as well. Later, a write while the room was
// looked up, after the rewrite in place had compared the bytes, was kept
// under a trailer of the old ones.
TEST(WriteBack, AWriteInTheSameClockTickIsSeenByTheBytes)
{
    struct tick_case {
        const char* what;
        bool in_place;
        std::size_t size;
        std::uint32_t offset;      // of the other program's byte
        bool during_room = false;  // else once the backup opened for writing is found to be the one read
    };
    constexpr std::size_t REAL_SIZE = 57374;
    const std::vector<tick_case> cases = {
        {"by rename, outside what the link changes", false, 20000, 100},
        {"by rename, inside the kernel's range", false, 20000, PAYLOAD_AT + 10},
        {"by rename, after the last whole block", false, REAL_SIZE, REAL_SIZE - 10},
        {"in place, outside what the link changes", true, 20000, 100},
        {"in place, inside the kernel's range", true, 20000, PAYLOAD_AT + 10},
        {"in place, after the last whole block", true, REAL_SIZE, REAL_SIZE - 10},
        {"in place, while the room is looked up", true, 20000, 100, true},
        {"in place, inside the kernel's range, while the room is looked up", true, 20000, PAYLOAD_AT + 10, true},
    };
    for (const tick_case& c : cases) {
        SCOPED_TRACE(c.what);
        staged_backup b(c.size);
        if (c.in_place) {
            fs::create_hard_link(b.path, b.dir.path("second.92b"));
        }
        struct stat at_load {};
        ASSERT_EQ(stat(b.path.c_str(), &at_load), 0);
        b.load();
        posix_calls calls = system_posix_calls();
        coarse_clock(calls, at_load);
        bytes theirs = b.old_backup;
        theirs[c.offset] = static_cast<std::uint8_t>(theirs[c.offset] ^ 0x5A);
        const auto their_write = [&] {
            const int fd = ::open(b.path.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, &theirs[c.offset], 1, c.offset), 1);
            ::close(fd);
        };
        if (c.during_room) {
            calls.fstatvfs = [real = calls.fstatvfs, their_write](int fd, struct statvfs& info) {
                their_write();
                return real(fd, info);
            };
        } else {
            calls.after_identity_check = their_write;
        }
        const checked saved = save_backup(b.origin, b.image, calls);
        ASSERT_FALSE(saved) << "the other program's write was overwritten";
        EXPECT_EQ(saved.error().message,
                  "Backup file " + b.path + " changed while the kernel was linked; nothing was written\n");
        EXPECT_EQ(saved.error().status, -10);
        EXPECT_EQ(test_dir::read(b.path), theirs);
        EXPECT_EQ(entries(b.dir.path("")).count("b.92b"), 1u);
        EXPECT_EQ(entries(b.dir.path("")).size(), c.in_place ? 2u : 1u) << "something was left beside the backup";
    }
}

// What an overlay shows once the first open for writing has copied a
// backup of several hard links up from a lower layer on another file
// system: the file, through every descriptor and under its name, has
// another inode and a new change time. (HostileDisks mounts a real one.)
void copied_up_by_the_write_open(posix_calls& calls, const struct stat& at_load)
{
    auto copied = std::make_shared<bool>(false);
    const auto as_copied = [copied, at_load](struct stat& info) {
        if (*copied && info.st_dev == at_load.st_dev && info.st_ino == at_load.st_ino) {
            info.st_ino += 1000003;
            info.st_ctim.tv_sec += 1;
        }
    };
    calls.openat = [real = calls.openat, copied](int dir_fd, const char* name, int flags, mode_t mode) {
        const int fd = real(dir_fd, name, flags, mode);
        *copied = *copied || (fd >= 0 && (flags & O_CREAT) == 0 && (flags & O_ACCMODE) == O_WRONLY);
        return fd;
    };
    calls.fstat = [real = calls.fstat, as_copied](int fd, struct stat& info) {
        const int r = real(fd, info);
        as_copied(info);
        return r;
    };
    calls.fstatat = [real = calls.fstatat, as_copied](int dir_fd, const char* name, struct stat& info) {
        const int r = real(dir_fd, name, info);
        as_copied(info);
        return r;
    };
    calls.look_at = [real = calls.look_at, as_copied](int dir_fd, const char* name, struct stat& info, int& locked) {
        const int r = real(dir_fd, name, info, locked);
        as_copied(info);
        return r;
    };
}

// A copy-up is no change by another program: the change time does not
// decide, and the descriptor that read the backup names the copy. Before,
// such a backup was "changed while the kernel was linked" on every run.
TEST(WriteBack, AnOverlaysCopyUpIsNoChange)
{
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "in place" : "by rename");
        staged_backup b(20000);
        if (in_place) {
            fs::create_hard_link(b.path, b.dir.path("second.92b"));
        }
        struct stat at_load {};
        ASSERT_EQ(stat(b.path.c_str(), &at_load), 0);
        b.load();
        posix_calls calls = system_posix_calls();
        copied_up_by_the_write_open(calls, at_load);
        const checked saved = save_backup(b.origin, b.image, calls);
        EXPECT_TRUE(saved) << saved.error().message;
        EXPECT_EQ(test_dir::read(b.path), b.new_backup);
    }
}

// A rename or a link that the system reports as failed may have been made
// all the same (a network file system answering a retried request). What
// the name holds afterwards decides: before, the run said the backup stayed
// while the new one was in place, or left the temporary file beside it.
// An attribute refused is judged the same way, by what the new file holds.
TEST(WriteBack, ARenameOrLinkReportedAsFailedIsJudgedByTheName)
{
    const auto made_but_failed = [](auto real) {
        return [real](auto... args) {
            (void)real(args...);
            errno = EIO;
            return -1;
        };
    };
    struct report_case {
        const char* what;
        std::function<void(posix_calls&)> inject;
        bool made;
        const char* words = "replace";  // of the failure when it was not made
        int error = EIO;
    };
    const std::vector<report_case> cases = {
        {"the rename was made", [&](posix_calls& c) { c.renameat = made_but_failed(c.renameat); }, true},
        {"the link was made", [&](posix_calls& c) { c.link_tmpfile = made_but_failed(c.link_tmpfile); }, true},
        {"the rename was not made", [](posix_calls& c) { fail_call(c.renameat, EIO); }, false},
        // As a label the system gave the new file itself: only the very
        // value the old backup had counts as copied.
        {"an attribute refused, the new file holding another value of its size",
         [](posix_calls& c) {
             c.fsetxattr = [real = c.fsetxattr](int fd, const char* name, const void*, std::size_t size) {
                 const std::string other(size, 'x');
                 (void)real(fd, name, other.data(), size);
                 errno = EPERM;
                 return -1;
             };
         },
         false, "copy the extended attributes of", EPERM},
    };
    for (const report_case& c : cases) {
        SCOPED_TRACE(c.what);
        staged_backup b(20000);
        ASSERT_EQ(::setxattr(b.path.c_str(), "user.note", "calc", 4, 0), 0) << std::strerror(errno);
        b.load();
        posix_calls calls = system_posix_calls();
        c.inject(calls);
        const checked saved = save_backup(b.origin, b.image, calls);
        if (c.made) {
            EXPECT_TRUE(saved) << saved.error().message;
            EXPECT_EQ(test_dir::read(b.path), b.new_backup);
        } else {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error().message, "Can't " + std::string(c.words) + " backup file " + b.path + ": " +
                                                 std::strerror(c.error) + "\n");
            EXPECT_EQ(test_dir::read(b.path), b.old_backup);
        }
        EXPECT_EQ(entries(b.dir.path("")), std::set<std::string>{"b.92b"});
    }
}

// A backup counted against another XFS or ext4 project than its directory
// passes on keeps that project: set on the new file, or, where only root
// may set it, kept by a rewrite in place. Any other failure to set it ends
// the run. (A file system with projects is a root-only loop image: the
// seam stands for it here.)
TEST(WriteBack, ABackupOfAnotherProjectKeepsIt)
{
    constexpr unsigned OLD_PROJECT = 7;
    struct project_case {
        const char* what;
        int error;  // of setting the project on the new file
        bool in_place;
        std::string message;  // "P" for the path; empty: it succeeds
    };
    const std::vector<project_case> cases = {
        {"set on the new file", 0, false, ""},
        {"only root may set it", EPERM, true, ""},
        {"the disk fails", EIO, false,
         "Can't set the project of backup file P: " + std::string(std::strerror(EIO)) + "\n"},
    };
    for (const project_case& c : cases) {
        SCOPED_TRACE(c.what);
        staged_backup b(20000);
        struct stat before {};
        ASSERT_EQ(stat(b.path.c_str(), &before), 0);
        b.load();
        posix_calls calls = system_posix_calls();
        // The old backup's project first, then the new file's, which is the directory's.
        auto asked = std::make_shared<int>(0);
        calls.get_fsxattr = [asked](int, fs_attributes& attributes) {
            attributes = {};
            attributes.project = ++*asked % 2 == 1 ? OLD_PROJECT : 0;
            return 0;
        };
        auto set_to = std::make_shared<std::vector<unsigned>>();
        calls.set_fsxattr = [set_to, c](int, const fs_attributes& attributes) {
            set_to->push_back(attributes.project);
            errno = c.error;
            return c.error == 0 ? 0 : -1;
        };
        const checked saved = save_backup(b.origin, b.image, calls);
        EXPECT_EQ(*set_to, std::vector<unsigned>{OLD_PROJECT});
        struct stat after {};
        ASSERT_EQ(stat(b.path.c_str(), &after), 0);
        if (c.message.empty()) {
            EXPECT_TRUE(saved) << saved.error().message;
            EXPECT_EQ(test_dir::read(b.path), b.new_backup);
            EXPECT_EQ(after.st_ino == before.st_ino, c.in_place) << (c.in_place ? "renamed" : "not renamed");
        } else {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error().message, with_path(c.message, b.path));
            EXPECT_EQ(test_dir::read(b.path), b.old_backup);
        }
        EXPECT_EQ(entries(b.dir.path("")), std::set<std::string>{"b.92b"});
    }
}

// The old backup's answer (asked first) and the new file's: a value, or
// the error of a file system that does not implement the call.
template <typename T>
auto answers(T old_value, int new_error)
{
    auto asked = std::make_shared<int>(0);
    return [asked, old_value, new_error](int, T& value) {
        value = ++*asked == 1 ? old_value : T{};
        errno = *asked == 1 ? 0 : new_error;
        return errno == 0 ? 0 : -1;
    };
}

// A file system may not implement a call at all: FAT through FUSE has no
// chmod, and FUSE passes the ENOSYS on. What the user set is put on the new
// file only where it differs from what the file has, so such a call ends
// the run only where the old backup has something it would carry, and then
// cleanly (-10, the old backup, nothing beside it), naming what would be
// lost. Before, the mode was set even where the new file had it already,
// extended attributes listed with ENOSYS were a failure, and a new file that
// could not be asked for its flags or project lost the old one's unsaid.
TEST(WriteBack, ACallTheDiskLacksFailsOnlyWhereItWouldCarrySomething)
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const mode_t new_mode = 0600 & ~mask;  // what the temporary file is made with
    fs_attributes nodefrag;
    nodefrag.flags = FS_XFLAG_NODEFRAG;
    fs_attributes project;
    project.project = 7;
    const auto reason = [](int error) { return ": " + std::string(std::strerror(error)) + "\n"; };
    struct lacking_case {
        const char* what;
        mode_t mode;     // of the old backup
        bool attribute;  // the old backup has user.note
        std::function<void(posix_calls&)> lacking;
        std::string message;  // "P" for the path; empty: it links
    };
    const std::vector<lacking_case> cases = {
        {"no chmod, the new file's mode already the old one's", new_mode, false,
         [](posix_calls& c) { fail_call(c.fchmod, ENOSYS, 1, true); }, ""},
        {"no chmod, another mode", 0640, false, [](posix_calls& c) { fail_call(c.fchmod, ENOSYS, 1, true); },
         "Can't set the mode of backup file P" + reason(ENOSYS)},
        // vfat refuses a mode it cannot store.
        {"a mode refused, the new file's already the old one's", new_mode, false,
         [](posix_calls& c) { fail_call(c.fchmod, EPERM, 1, true); }, ""},
        {"a mode refused, another mode", 0640, false, [](posix_calls& c) { fail_call(c.fchmod, EPERM, 1, true); },
         "Can't set the mode of backup file P" + reason(EPERM)},
        {"no extended attributes at all", 0640, false, [](posix_calls& c) { fail_call(c.flistxattr, ENOSYS, 1, true); },
         ""},
        {"an extended attribute the new file cannot take", 0640, true,
         [](posix_calls& c) { fail_call(c.fsetxattr, EOPNOTSUPP, 1, true); },
         "Can't copy the extended attributes of backup file P" + reason(EOPNOTSUPP)},
        {"no file flags on the new file, none on the old", 0640, false,
         [](posix_calls& c) {
             c.get_flags = answers(0, ENOTTY);
             fail_call(c.set_flags, ENOTTY, 1, true);
         },
         ""},
        {"no file flags on the new file, chattr +A on the old", 0640, false,
         [](posix_calls& c) {
             c.get_flags = answers(int{FS_NOATIME_FL}, ENOTTY);
             fail_call(c.set_flags, ENOTTY, 1, true);
         },
         "Can't copy the file flags of backup file P" + reason(ENOTTY)},
        {"no XFS attributes to set, none on the old", 0640, false,
         [](posix_calls& c) {
             c.get_fsxattr = answers(fs_attributes{}, 0);
             fail_call(c.set_fsxattr, EOPNOTSUPP, 1, true);
         },
         ""},
        {"no XFS attributes to set, no defrag on the old", 0640, false,
         [&](posix_calls& c) {
             c.get_fsxattr = answers(nodefrag, 0);
             fail_call(c.set_fsxattr, EOPNOTSUPP, 1, true);
         },
         "Can't copy the file flags of backup file P" + reason(EOPNOTSUPP)},
        {"no project on the new file, one on the old", 0640, false,
         [&](posix_calls& c) {
             c.get_fsxattr = answers(project, ENOTTY);
             fail_call(c.set_fsxattr, ENOTTY, 1, true);
         },
         "Can't set the project of backup file P" + reason(ENOTTY)},
    };
    for (const lacking_case& c : cases) {
        SCOPED_TRACE(c.what);
        staged_backup b(20000);
        ASSERT_EQ(::chmod(b.path.c_str(), c.mode), 0);
        if (c.attribute) {
            ASSERT_EQ(::setxattr(b.path.c_str(), "user.note", "calc", 4, 0), 0) << std::strerror(errno);
        }
        b.load();
        posix_calls calls = system_posix_calls();
        c.lacking(calls);
        const checked saved = save_backup(b.origin, b.image, calls);
        if (c.message.empty()) {
            EXPECT_TRUE(saved) << saved.error().message;
            EXPECT_TRUE(test_dir::read(b.path) == b.new_backup) << "not the new backup";
            struct stat after {};
            ASSERT_EQ(::stat(b.path.c_str(), &after), 0);
            EXPECT_EQ(after.st_mode & 07777, c.mode);
        } else {
            EXPECT_FALSE(saved) << "linked, losing what the old backup had";
            EXPECT_EQ(saved ? 0 : saved.error().status, -10);
            EXPECT_EQ(saved ? "" : saved.error().message, with_path(c.message, b.path));
            EXPECT_TRUE(test_dir::read(b.path) == b.old_backup) << "the old backup was replaced";
        }
        EXPECT_EQ(entries(b.dir.path("")), std::set<std::string>{"b.92b"});
    }
}

// In place, the old bytes may have to be written back; on a copy-on-write
// file system that takes new blocks as much as the new bytes do. Where the
// disk may lack the room for both, nothing is written at all; a link that
// changes no byte writes nothing and needs no room.
TEST(WriteBack, InPlaceBeginsOnlyWhereTheUndoWouldHaveRoom)
{
    struct room_case {
        const char* what;
        std::uint64_t free_blocks;      // of 4 KiB
        int error;                      // of fstatvfs
        std::string message;            // "P" stands for the path; empty: it succeeds
        std::uint64_t fragment = 4096;  // f_frsize; 0 where the system gives none, and f_bsize counts
        bool unchanged = false;         // the link changes no byte: nothing to write, no room needed
        std::uint64_t block = 4096;     // f_bsize
    };
    // Three ranges change: the word at 730 and the trailer in a block each,
    // the payload (5000 to 9000) across two. Four blocks twice, and the margin.
    const std::uint64_t needed = 2 * 4 * 4096 + (std::uint64_t{1} << 20);
    // In blocks of 64 KiB (f_bsize), with free room counted in fragments of
    // 4 KiB: each of the three ranges takes the first block.
    const std::uint64_t needed_in_large_blocks = 2 * 3 * 65536 + (std::uint64_t{1} << 20);
    const std::vector<room_case> cases = {
        {"a few KiB free", 4, 0,
         "Can't rewrite backup file P in place: the disk has 16384 bytes free, and writing it so that it can be "
         "undone needs " +
             std::to_string(needed) + "\n"},
        {"one block short", needed / 4096 - 1, 0,
         "Can't rewrite backup file P in place: the disk has " + std::to_string(needed - 4096) +
             " bytes free, and writing it so that it can be undone needs " + std::to_string(needed) + "\n"},
        {"just enough", needed / 4096, 0, ""},
        {"just enough, counted in blocks where no fragment size is given", needed / 4096, 0, "", 0},
        {"no room at all, and the link changes nothing", 0, 0, "", 4096, true},
        {"one fragment short, in blocks larger than fragments", needed_in_large_blocks / 4096 - 1, 0,
         "Can't rewrite backup file P in place: the disk has " + std::to_string(needed_in_large_blocks - 4096) +
             " bytes free, and writing it so that it can be undone needs " + std::to_string(needed_in_large_blocks) +
             "\n",
         4096, false, 65536},
        {"the room cannot be told", 0, EIO,
         "Can't find the free room for backup file P: " + std::string(std::strerror(EIO)) + "\n"},
    };
    for (const room_case& c : cases) {
        SCOPED_TRACE(c.what);
        staged_backup b(20000);
        if (c.unchanged) {
            b.new_backup = b.old_backup;
        }
        fs::create_hard_link(b.path, b.dir.path("second.92b"));
        b.load();
        posix_calls calls = system_posix_calls();
        calls.fstatvfs = [c](int, struct statvfs& info) {
            info = {};
            info.f_bsize = c.block;
            info.f_frsize = c.fragment;
            info.f_bavail = c.free_blocks;
            errno = c.error;
            return c.error == 0 ? 0 : -1;
        };
        auto writes = std::make_shared<int>(0);
        calls.pwrite = [real = calls.pwrite, writes](int fd, const void* data, std::size_t size, off_t at) {
            ++*writes;
            return real(fd, data, size, at);
        };
        const checked saved = save_backup(b.origin, b.image, calls);
        if (c.message.empty()) {
            EXPECT_TRUE(saved) << saved.error().message;
            EXPECT_EQ(test_dir::read(b.path), b.new_backup);
            if (c.unchanged) {
                EXPECT_EQ(*writes, 0) << "what already holds the new backup was written";
            }
        } else {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error().message, with_path(c.message, b.path));
            EXPECT_EQ(saved.error().status, -10);
            EXPECT_EQ(*writes, 0) << "written before the room was known";
            EXPECT_EQ(test_dir::read(b.path), b.old_backup);
        }
    }
}

// In place, a first write that moved nothing (the system wrote no byte, or
// a file-size limit refused it) left the file as it was: there is nothing
// to put back and nothing to flush, so a flush that fails as well must not
// turn the untouched backup into "may be damaged" (status 5).
TEST(WriteBack, InPlaceAFirstWriteThatMovedNothingIsNotUndone)
{
    struct nothing_case {
        const char* what;
        ssize_t result;  // of the first write
        int error;
        std::string words;
    };
    const std::vector<nothing_case> cases = {
        {"the system wrote nothing", 0, 0, "the system wrote nothing"},
        {"a file-size limit", -1, EFBIG, std::strerror(EFBIG)},
    };
    for (const nothing_case& c : cases) {
        SCOPED_TRACE(c.what);
        staged_backup b(20000);
        fs::create_hard_link(b.path, b.dir.path("second.92b"));
        b.load();
        posix_calls calls = system_posix_calls();
        auto writes = std::make_shared<int>(0);
        calls.pwrite = [real = calls.pwrite, writes, c](int fd, const void* data, std::size_t size, off_t at) {
            if (++*writes == 1) {
                errno = c.error;
                return c.result;
            }
            return real(fd, data, size, at);
        };
        fail_call(calls.fsync, EIO, 1, true);
        const checked saved = save_backup(b.origin, b.image, calls);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message, "Can't write backup file " + b.path + ": " + c.words + "\n");
        EXPECT_EQ(saved.error().status, -10);
        EXPECT_EQ(test_dir::read(b.path), b.old_backup);
    }
}

// Immutable and append-only are never carried to the new backup, as file
// flags (chattr) or as XFS's own: with either, the next run (or the user's
// own link software) could not replace it. The flags that say how the file
// is kept are. Through the seam, since a backup that has either cannot even
// be opened for writing.
TEST(WriteBack, ImmutableAndAppendOnlyAreNeverCopied)
{
    struct flags_case {
        const char* what;
        bool xfs;
        unsigned old_flags;
        unsigned carried;  // what the new file must be given
    };
    const std::vector<flags_case> cases = {
        {"file flags", false, FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL, FS_NODUMP_FL},
        {"XFS's flags", true, FS_XFLAG_IMMUTABLE | FS_XFLAG_APPEND | FS_XFLAG_NODEFRAG, FS_XFLAG_NODEFRAG},
    };
    for (const flags_case& c : cases) {
        SCOPED_TRACE(c.what);
        staged_backup b(20000);
        struct stat old_info {};
        ASSERT_EQ(stat(b.path.c_str(), &old_info), 0);
        b.load();
        // The old backup has the flags of its case; the new file has none.
        // (As the descriptor that read it tells: the backup could not have
        // been opened for writing with either flag.)
        const auto of_old_backup = [old_info](int fd) {
            struct stat info {};
            return ::fstat(fd, &info) == 0 && info.st_ino == old_info.st_ino &&
                   (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY;
        };
        posix_calls calls = system_posix_calls();
        auto set_to = std::make_shared<std::vector<unsigned>>();
        calls.get_flags = [=](int fd, int& flags) {
            flags = !c.xfs && of_old_backup(fd) ? static_cast<int>(c.old_flags) : 0;
            return 0;
        };
        calls.set_flags = [set_to](int, int flags) {
            set_to->push_back(static_cast<unsigned>(flags));
            return 0;
        };
        calls.get_fsxattr = [=](int fd, fs_attributes& attributes) {
            attributes = {};
            attributes.flags = c.xfs && of_old_backup(fd) ? c.old_flags : 0;
            return 0;
        };
        calls.set_fsxattr = [set_to](int, const fs_attributes& attributes) {
            set_to->push_back(attributes.flags);
            return 0;
        };
        const checked saved = save_backup(b.origin, b.image, calls);
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_EQ(*set_to, std::vector<unsigned>{c.carried});
        EXPECT_EQ(test_dir::read(b.path), b.new_backup);
    }
}

// A temporary file with a name is made, or named, and listed for the
// signal handlers with SIGINT, SIGTERM and SIGHUP held: a signal between
// the two would end the run and leave the file behind, no handler knowing
// its name. No signal can be timed into that moment from outside, so the
// mask the very call sees pins it; afterwards the mask is as it was.
TEST(WriteBack, ANamedTemporaryFileIsMadeAndListedWithTheSignalsHeld)
{
    struct mask_case {
        const char* what;
        bool unnamed;  // the file system makes unnamed files: the link names it
    };
    for (const mask_case& c :
         {mask_case{"made under a name of its own", false}, mask_case{"an unnamed one given its name", true}}) {
        SCOPED_TRACE(c.what);
        staged_backup b(20000);
        b.load();
        posix_calls calls = system_posix_calls();
        auto seen = std::make_shared<std::vector<sigset_t>>();
        const auto record = [seen] {
            sigset_t now;
            ::sigprocmask(SIG_BLOCK, nullptr, &now);
            seen->push_back(now);
        };
        if (c.unnamed) {
            calls.link_tmpfile = [real = calls.link_tmpfile, record](int fd, int dir_fd, const char* name) {
                record();
                return real(fd, dir_fd, name);
            };
        } else {
            no_tmpfile(calls);
            calls.openat = [real = calls.openat, record](int dir_fd, const char* name, int flags, mode_t mode) {
                if ((flags & O_CREAT) != 0) {
                    record();
                }
                return real(dir_fd, name, flags, mode);
            };
        }
        sigset_t signals;
        sigemptyset(&signals);
        for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
            sigaddset(&signals, s);
        }
        sigset_t before;
        ASSERT_EQ(::sigprocmask(SIG_UNBLOCK, &signals, &before), 0);
        const checked saved = save_backup(b.origin, b.image, calls);
        sigset_t after;
        ::sigprocmask(SIG_SETMASK, &before, &after);
        ASSERT_TRUE(saved) << saved.error().message;
        if (c.unnamed && seen->empty()) {
            GTEST_SKIP() << "the file system of " << b.dir.path("") << " makes no unnamed temporary files";
        }
        ASSERT_EQ(seen->size(), 1u);
        for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
            EXPECT_TRUE(sigismember(&seen->front(), s)) << strsignal(s) << " not held";
            EXPECT_FALSE(sigismember(&after, s)) << strsignal(s) << " still held afterwards";
        }
    }
}

// A failure to look at the backup is not a change by another program:
// before, an I/O error there read "changed while the kernel was linked".
TEST(WriteBack, AnErrorWhileCheckingTheBackupIsNamedAsSuch)
{
    const std::string expected_tail = ": " + std::string(std::strerror(EIO)) + "\n";
    const std::vector<std::pair<const char*, std::function<void(posix_calls&)>>> cases = {
        {"the opened file's status", [](posix_calls& c) { fail_call(c.fstat, EIO); }},
        {"the name's status before the rename", [](posix_calls& c) { fail_call(c.look_at, EIO); }},
        {"the bytes before the rename", [](posix_calls& c) { fail_call(c.pread, EIO); }},
    };
    for (const auto& [what, inject] : cases) {
        SCOPED_TRACE(what);
        staged_backup b(20000);
        b.load();
        posix_calls calls = system_posix_calls();
        inject(calls);
        const checked saved = save_backup(b.origin, b.image, calls);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message, "Can't check backup file " + b.path + expected_tail);
        EXPECT_EQ(saved.error().status, -10);
        EXPECT_EQ(test_dir::read(b.path), b.old_backup);
        EXPECT_EQ(entries(b.dir.path("")), std::set<std::string>{"b.92b"});
    }
}

// On a disk that moves a file's change time at every write (ext4, XFS,
// btrfs, tmpfs), a backup last changed well before the run is not read
// again before the rename: its unmoved change time proves that nothing
// wrote it. One written since, its modification time set back (touch -r),
// still is seen: the change time moved.
TEST(WriteBack, ABackupTheClockVouchesForIsNotReadAgain)
{
    for (const bool written_meanwhile : {false, true}) {
        SCOPED_TRACE(written_meanwhile ? "written meanwhile, its time set back" : "untouched");
        staged_backup b(20000);
        // Past the margin within which the clock may not tell a write.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        b.load();
        struct statfs disk {};
        ASSERT_EQ(::statfs(b.path.c_str(), &disk), 0);
        const auto type = static_cast<unsigned long>(disk.f_type) & 0xFFFFFFFFu;
        // ext4, XFS, btrfs, tmpfs: where tests run, and each keeps one.
        const bool keeps = type == 0xEF53 || type == 0x58465342 || type == 0x9123683E || type == 0x01021994;
        EXPECT_EQ(b.origin.at_load.change_time_kept, keeps);
        if (!keeps) {
            GTEST_SKIP() << "the file system of " << b.dir.path("") << " is none of ext4, XFS, btrfs and tmpfs";
        }
        if (written_meanwhile) {
            struct stat before {};
            ASSERT_EQ(::stat(b.path.c_str(), &before), 0);
            bytes other = b.old_backup;
            other[100] ^= 0x5A;
            ASSERT_TRUE(build::write_file(b.path, other));
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, b.path.c_str(), times, 0), 0);
        }
        posix_calls calls = system_posix_calls();
        auto reads = std::make_shared<int>(0);
        calls.pread = [real = calls.pread, reads](int fd, void* data, std::size_t size, off_t at) {
            ++*reads;
            return real(fd, data, size, at);
        };
        const checked saved = save_backup(b.origin, b.image, calls);
        if (!written_meanwhile) {
            ASSERT_TRUE(saved) << saved.error().message;
            EXPECT_EQ(*reads, 0) << "read again";
            EXPECT_EQ(test_dir::read(b.path), b.new_backup);
        } else {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error().message,
                      "Backup file " + b.path + " changed while the kernel was linked; nothing was written\n");
            EXPECT_GT(*reads, 0) << "not read again, the change time having moved";
        }
    }
}

// A file system that answers every read or write with EINTR (a network
// file system's bug, a FUSE daemon's) is no signal storm: the call is made
// again a bounded number of times and then fails with its own words, by
// rename and in place alike. Before, the write-back retried it forever.
TEST(WriteBack, AnInterruptionThatNeverEndsFailsTheStep)
{
    const std::string interrupted = std::strerror(EINTR);
    struct eintr_case {
        const char* what;
        bool in_place;
        std::function<void(posix_calls&)> inject;
        std::string message;  // "P" for the backup's path
    };
    const std::vector<eintr_case> cases = {
        {"the write of the new backup", false, [](posix_calls& c) { fail_call(c.write, EINTR, 1, true); },
         "Can't write backup file P: " + interrupted + "\n"},
        {"the read of the old backup", false, [](posix_calls& c) { fail_call(c.pread, EINTR, 1, true); },
         "Can't check backup file P: " + interrupted + "\n"},
        {"a write in place", true, [](posix_calls& c) { fail_call(c.pwrite, EINTR, 1, true); },
         "Can't write backup file P: " + interrupted + "\n"},
    };
    for (const eintr_case& c : cases) {
        SCOPED_TRACE(c.what);
        staged_backup b(20000);
        if (c.in_place) {
            fs::create_hard_link(b.path, b.dir.path("second.92b"));
        }
        b.load();
        posix_calls calls = system_posix_calls();
        c.inject(calls);
        const checked saved = save_backup(b.origin, b.image, calls);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message, with_path(c.message, b.path));
        EXPECT_EQ(saved.error().status, -10);
        EXPECT_EQ(test_dir::read(b.path), b.old_backup);
    }
}

// A run started under nohup ignores SIGHUP, and so must the write-back:
// before a closed terminal could end it half way. Run in a child, which a
// handler put in place of the ignored signal would end.
TEST(WriteBack, AHangupIgnoredByNohupStaysIgnoredWhileTheBackupIsWritten)
{
    staged_backup b;
    b.load();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGHUP, SIG_IGN);
        posix_calls calls = system_posix_calls();
        no_tmpfile(calls);
        calls.write = [real = calls.write](int fd, const void* data, std::size_t size) {
            ::raise(SIGHUP);
            return real(fd, data, size);
        };
        _exit(save_backup(b.origin, b.image, calls) ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "status " << wstatus;
    EXPECT_EQ(test_dir::read(b.path), b.new_backup);
    EXPECT_EQ(entries(b.dir.path("")), std::set<std::string>{"b.92b"});
}

// A named temporary file holds the new backup before it has the old one's
// mode: until then only its owner may open it, whatever the umask, so that
// a backup nobody else could read is never readable beside itself.
TEST(WriteBack, ANamedTemporaryFileIsItsOwnersAloneWhileItIsWritten)
{
    staged_backup b(20000);
    fs::permissions(b.path, fs::perms(0600));
    b.load();
    posix_calls calls = system_posix_calls();
    no_tmpfile(calls);
    auto modes = std::make_shared<std::vector<mode_t>>();
    calls.write = [real = calls.write, modes](int fd, const void* data, std::size_t size) {
        struct stat info {};
        if (fstat(fd, &info) == 0) {
            modes->push_back(info.st_mode & 07777);
        }
        return real(fd, data, size);
    };
    const mode_t umask_before = umask(0);
    const checked saved = save_backup(b.origin, b.image, calls);
    umask(umask_before);
    ASSERT_TRUE(saved) << saved.error().message;
    ASSERT_FALSE(modes->empty());
    for (const mode_t mode : *modes) {
        EXPECT_EQ(mode & 077, 0u) << std::oct << "mode " << mode << " while written";
    }
    struct stat after {};
    ASSERT_EQ(stat(b.path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
}

// A label that the system gives every new file (an LSM's security.*) is
// the system's, not an inherited widening: it stays on the new backup.
// Played by putting a security.* attribute on the temporary file as it is
// made, since no security module labels files on the test machine.
TEST(WriteBack, ALabelTheSystemGivesTheNewFileStaysOnIt)
{
    staged_backup b(20000);
    b.load();
    posix_calls calls = system_posix_calls();
    constexpr const char* LABEL = "security.vullink_test_label";
    auto labelled = std::make_shared<bool>(false);
    calls.open_tmpfile = [real = calls.open_tmpfile, labelled](int dir_fd) {
        const int fd = real(dir_fd);
        *labelled = fd >= 0 && ::fsetxattr(fd, LABEL, "system_u", 8, 0) == 0;
        return fd;
    };
    const checked saved = save_backup(b.origin, b.image, calls);
    ASSERT_TRUE(saved) << saved.error().message;
    if (!*labelled) {
        GTEST_SKIP() << "the file system of " << b.path << " takes no security.* attribute from this user";
    }
    char value[16] = {};
    EXPECT_EQ(::getxattr(b.path.c_str(), LABEL, value, sizeof value), 8) << std::strerror(errno);
    EXPECT_STREQ(value, "system_u");
    EXPECT_EQ(test_dir::read(b.path), b.new_backup);
}

// A write in place that reports a failure may have landed all the same: a
// network or FUSE file system whose reply was lost. The whole range it was
// given is put back, so the file is the old backup whatever the system did
// with it, or status 5 where that fails too. Before, only what the system
// said it wrote was put back, and a run that said the old backup stayed
// left it mixed.
TEST(WriteBack, AWriteInPlaceReportedAsFailedIsUndoneWhateverItWrote)
{
    // The ranges of a 20000-byte backup: the word at 730, the kernel, the trailer.
    struct landing_case {
        const char* what;
        int landing;      // the pwrite that writes and reports EIO
        bool half;        // it writes half of what it was given, else all of it
        bool undo_fails;  // every later pwrite fails
    };
    const std::vector<landing_case> cases = {
        {"the word at 730 lands", 1, false, false},
        {"half of the kernel lands", 2, true, false},
        {"the trailer lands", 3, false, false},
        {"the word at 730 lands, and putting it back fails", 1, false, true},
    };
    const std::string eio = std::strerror(EIO);
    for (const landing_case& c : cases) {
        SCOPED_TRACE(c.what);
        staged_backup b(20000);
        fs::create_hard_link(b.path, b.dir.path("second.92b"));
        b.load();
        posix_calls calls = system_posix_calls();
        auto count = std::make_shared<int>(0);
        calls.pwrite = [real = calls.pwrite, count, c](int fd, const void* data, std::size_t size, off_t at) {
            const int n = ++*count;
            if (n == c.landing) {
                (void)real(fd, data, c.half ? size / 2 : size, at);
            }
            if (n == c.landing || (c.undo_fails && n > c.landing)) {
                errno = EIO;
                return ssize_t{-1};
            }
            return real(fd, data, size, at);
        };
        const checked saved = save_backup(b.origin, b.image, calls);
        ASSERT_FALSE(saved);
        if (c.undo_fails) {
            EXPECT_EQ(saved.error().message, "Backup file " + b.path + " may be damaged: writing it in place failed (" +
                                                 eio + "), and so did putting its old bytes back (" + eio + ")\n");
            EXPECT_EQ(saved.error().status, 5);
        } else {
            EXPECT_EQ(saved.error().message, "Can't write backup file " + b.path + ": " + eio + "\n");
            EXPECT_EQ(saved.error().status, -10);
            EXPECT_EQ(test_dir::read(b.path), b.old_backup) << "a mixed backup under \"the old backup stays\"";
        }
    }
}

// A file-size limit (`ulimit -f`) below the end of a backup rewritten in
// place fails the write that reaches it with EFBIG, and nothing lies past
// the limit: the old bytes are put back up to it, and the run ends with one
// failure, not with "may be damaged" from putting back a range past the
// limit that was never changed. Played in a child that sets the limit.
TEST(WriteBack, AFileSizeLimitInPlaceIsOneFailureNotTwo)
{
    staged_backup b(20000);
    fs::create_hard_link(b.path, b.dir.path("second.92b"));
    b.load();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Half way through the kernel's range (5000 to 9000).
        const struct rlimit limit = {6000, 6000};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(3);
        }
        const checked saved = save_backup(b.origin, b.image);
        if (saved) {
            _exit(0);
        }
        const std::string wanted = "Can't write backup file " + b.path + ": " + std::strerror(EFBIG) + "\n";
        _exit(saved.error().status == 5 ? 2 : saved.error().message == wanted ? 1 : 4);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus)) << "status " << wstatus;
    EXPECT_NE(WEXITSTATUS(wstatus), 2) << "\"may be damaged\": the undo wrote past the limit";
    EXPECT_EQ(WEXITSTATUS(wstatus), 1) << "(0: done past the limit; 3: no limit; 4: another message)";
    EXPECT_EQ(test_dir::read(b.path), b.old_backup);
}

// Where a named temporary file is made, a create that reports a failure may
// have made it all the same (a network file system's retried request, a
// lost reply). The name is looked at, and what the create made is removed:
// before, EIO, EINTR, ENOSPC or ESTALE left a .vullink-XXXXXX that the
// message did not name. A name that another file holds already is passed
// over, and that file kept, also where another program makes it between
// the look at the free name and the create, which then says EEXIST: before,
// the file found there was taken for the create's own and removed.
TEST(WriteBack, ANamedTemporaryFileWhoseCreateReportsAFailureIsNotLeftBehind)
{
    struct create_case {
        // What the create reports, the file made; 0: another file has the
        // name; EEXIST: another program makes it right before the create.
        int error;
        bool removal_fails;  // the file cannot be removed (EROFS)
    };
    const std::vector<create_case> cases = {
        {EIO, false}, {EINTR, false}, {ENOSPC, false}, {ESTALE, false}, {EEXIST, false}, {EIO, true}, {0, false},
    };
    const bytes others = pattern(10, 9);
    for (const create_case& c : cases) {
        SCOPED_TRACE(std::string(c.error != 0 ? strerrorname_np(c.error) : "a name taken") +
                     (c.removal_fails ? ", not removable" : ""));
        staged_backup b(20000);
        b.load();
        posix_calls calls = system_posix_calls();
        no_tmpfile(calls);
        // Another program's file, there before the write-back came to the
        // first name it tried, whether it looks at the name or makes it.
        auto taken = std::make_shared<std::string>();
        const auto take = [taken, &b, &others](const char* name) {
            if (taken->empty() && std::string_view(name).starts_with(".vullink-")) {
                *taken = name;
                b.dir.write(name, others);
            }
        };
        if (c.error == 0) {
            calls.fstatat = [real = calls.fstatat, take](int dir_fd, const char* name, struct stat& info) {
                take(name);
                return real(dir_fd, name, info);
            };
        }
        if (c.error == 0 || c.error == EEXIST) {
            calls.openat = [real = calls.openat, take](int dir_fd, const char* name, int flags, mode_t mode) {
                take(name);
                return real(dir_fd, name, flags, mode);
            };
        }
        auto creates = std::make_shared<int>(0);
        calls.openat = [real = calls.openat, creates, c](int dir_fd, const char* name, int flags, mode_t mode) {
            const int fd = real(dir_fd, name, flags, mode);
            if ((flags & O_CREAT) == 0 || ++*creates > 1 || fd < 0 || c.error == 0 || c.error == EEXIST) {
                return fd;
            }
            ::close(fd);
            errno = c.error;
            return -1;
        };
        if (c.removal_fails) {
            fail_call(calls.unlinkat, EROFS, 1, true);
        }
        const checked saved = save_backup(b.origin, b.image, calls);
        std::set<std::string> beside = entries(b.dir.path(""));
        beside.erase("b.92b");
        if (c.error == 0 || c.error == EEXIST) {
            ASSERT_FALSE(taken->empty()) << "no name was looked at";
            EXPECT_EQ(test_dir::read(b.dir.path(*taken)), others) << "another program's file was touched";
            beside.erase(*taken);
        }
        if (c.error == EEXIST || c.error == 0) {
            EXPECT_TRUE(saved) << saved.error().message;
            EXPECT_EQ(test_dir::read(b.path), b.new_backup);
            EXPECT_TRUE(beside.empty()) << "left beside the backup: " << *beside.begin();
            continue;
        }
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().status, -10);
        EXPECT_EQ(test_dir::read(b.path), b.old_backup);
        if (c.removal_fails) {
            ASSERT_EQ(beside.size(), 1u) << "the file that could not be removed";
            const std::string left = fs::canonical(b.dir.path("")).string() + "/" + *beside.begin();
            EXPECT_EQ(saved.error().message, "Can't remove the temporary file " + left + " of backup file " + b.path +
                                                 ": " + std::strerror(EROFS) + "\n");
        } else {
            EXPECT_EQ(saved.error().message,
                      "Can't create a temporary file for backup file " + b.path + ": " + std::strerror(c.error) + "\n");
            EXPECT_TRUE(beside.empty()) << "left beside the backup: " << *beside.begin();
        }
    }
}

// A read lease that another program holds (Samba's oplocks, an NFS
// server's delegations) makes the write-back's open fail with EWOULDBLOCK
// while the kernel asks the holder to let go. The write-back waits for it:
// before, the run ended at once with "Can't open destination file during
// backupwriteback", which reads as a read-only file. The holder here, a
// child, lets go a moment after it is asked.
TEST(WriteBack, AReadLeaseIsWaitedForNotTakenForReadOnly)
{
    staged_backup b(20000);
    b.load();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        sigset_t lease_break;
        sigemptyset(&lease_break);
        sigaddset(&lease_break, SIGIO);
        sigprocmask(SIG_BLOCK, &lease_break, nullptr);
        const int fd = ::open(b.path.c_str(), O_RDONLY);
        const char granted = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &granted, 1);
        if (granted != 'y') {
            _exit(1);
        }
        const struct timespec patience = {10, 0};
        const bool asked = sigtimedwait(&lease_break, nullptr, &patience) == SIGIO;
        usleep(200000);  // not at once: the write-back must wait, not try once more
        (void)fcntl(fd, F_SETLEASE, F_UNLCK);
        _exit(asked ? 0 : 2);
    }
    char granted = 'n';
    (void)!::read(ready[0], &granted, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    if (granted != 'y') {
        waitpid(holder, nullptr, 0);
        GTEST_SKIP() << "the file system of " << b.path << " grants no read lease to this user";
    }
    const checked saved = save_backup(b.origin, b.image);
    int wstatus = 0;
    ASSERT_EQ(waitpid(holder, &wstatus, 0), holder);
    EXPECT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(test_dir::read(b.path), b.new_backup);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "the holder was not asked to let go";
}

// While the write-back waits for a lease, the open stays non-blocking: a
// FIFO swapped in meanwhile is refused, not waited on for ever. A lease
// still held once the system's lease-break time has passed (the kernel
// breaks leases then: here only the seam holds one) ends with a message
// that names it. The FIFO's case runs in a child that an alarm ends if the
// run blocks.
TEST(WriteBack, WhileALeaseIsLetGoTheRunNeverBlocks)
{
    struct lease_case {
        const char* what;
        bool fifo;            // swapped in at the first open, which meets the lease
        std::string message;  // "P" for the path
    };
    const std::vector<lease_case> cases = {
        {"a FIFO swapped in", true, "Backup file P changed while the kernel was linked; nothing was written\n"},
        {"a lease never let go", false, "Can't open backup file P: another program holds a lease on it\n"},
    };
    for (const lease_case& c : cases) {
        SCOPED_TRACE(c.what);
        staged_backup b(20000);
        b.load();
        posix_calls calls = system_posix_calls();
        auto opens = std::make_shared<int>(0);
        calls.openat = [real = calls.openat, opens, c, path = b.path](int dir_fd, const char* name, int flags,
                                                                      mode_t mode) {
            if ((flags & O_CREAT) == 0 && (++*opens == 1 || !c.fifo)) {
                if (c.fifo) {
                    fs::remove(path);
                    (void)mkfifo(path.c_str(), 0600);
                }
                errno = EWOULDBLOCK;
                return -1;
            }
            return real(dir_fd, name, flags, mode);
        };
        calls.lease_break_time = [] { return 0; };
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(10);
            const checked saved = save_backup(b.origin, b.image, calls);
            _exit(!saved && saved.error().message == with_path(c.message, b.path) && saved.error().status == -10 ? 0
                                                                                                                 : 1);
        }
        int wstatus = 0;
        ASSERT_EQ(waitpid(child, &wstatus, 0), child);
        EXPECT_FALSE(WIFSIGNALED(wstatus)) << "the run blocked, and the alarm ended it";
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "another end than: " << c.message;
        if (!c.fifo) {
            EXPECT_EQ(test_dir::read(b.path), b.old_backup);
        }
    }
}

}  // namespace
}  // namespace vul
