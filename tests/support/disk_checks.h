// What a case of the table of run endings must leave on a real disk, checked
// the same way by every runner that plays it there: the backup's bytes, the
// file under its name (kept or replaced), what the user set on it, its
// other names, and nothing beside it.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "run_endings.h"
#include "test_files.h"

namespace vul::endings {

// The backup's file and its directories before the run.
struct before_run {
    struct stat file {};
    bool file_exists = false;
    std::set<std::string> top;     // the scratch directory's names
    std::set<std::string> beside;  // the names in the backup's directory
};

inline before_run look_before(const on_disk& files, const std::string& top)
{
    before_run b;
    b.file_exists = ::lstat(files.file.c_str(), &b.file) == 0;
    b.top = entries(top);
    b.beside = entries(files.directory);
    return b;
}

// `content_checked_by_runner`: the runner checks the backup's bytes itself
// (another program's file, or one that is neither old nor new).
inline void expect_left_as_declared(const run_ending& e, const on_disk& files, const std::string& top,
                                    const before_run& before, bool content_checked_by_runner = false)
{
    namespace fs = std::filesystem;
    const run_input& in = e.input;
    EXPECT_EQ(entries(top), before.top) << "something was left in the scratch directory";
    EXPECT_EQ(entries(files.directory), before.beside) << "something was left beside the backup";
    if (in.where == arrangement::symbolic_link) {
        EXPECT_TRUE(fs::is_symlink(files.backup)) << "the symbolic link is gone";
        EXPECT_EQ(fs::read_symlink(files.backup), fs::path("calc") / "real.92b");
    }
    if (!before.file_exists) {
        return;
    }
    if (in.fault == disk_fault::backup_is_a_directory) {
        EXPECT_TRUE(fs::is_directory(files.file));
        return;
    }
    if (in.fault == disk_fault::backup_of_4_gib) {
        EXPECT_EQ(fs::file_size(files.file), 0x100000000ull);
        return;
    }
    const bytes expected = backup_after(e);
    if (!content_checked_by_runner) {
        EXPECT_TRUE(test_dir::read(files.file) == expected)
            << (e.backup_linked ? "not the linked backup" : "the backup was changed");
    }
    struct stat now {};
    ASSERT_EQ(::lstat(files.file.c_str(), &now), 0) << files.file;
    if (e.file == file_after::kept) {
        EXPECT_EQ(now.st_ino, before.file.st_ino) << "replaced, where it must keep its file";
    } else {
        EXPECT_NE(now.st_ino, before.file.st_ino) << "rewritten in place, not replaced";
    }
    if (in.fault != disk_fault::changed_while_linked) {
        // What the user set comes through a replacement too.
        EXPECT_EQ(now.st_uid, before.file.st_uid) << "another owner";
        EXPECT_EQ(now.st_gid, before.file.st_gid) << "another group";
        EXPECT_EQ(now.st_mode & 07777, before.file.st_mode & 07777) << "other permissions";
    }
    for (const std::string& other : files.others) {
        SCOPED_TRACE(other);
        EXPECT_TRUE(fs::equivalent(other, files.file)) << "a name lost its link to the backup";
        if (!content_checked_by_runner) {
            EXPECT_TRUE(test_dir::read(other) == expected) << "another name holds other bytes";
        }
    }
}

}  // namespace vul::endings
