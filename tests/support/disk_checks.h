// What a case of the table of run endings must leave on a real disk, checked
// the same way by every runner that plays it there: the backup's bytes, the
// file under its name (kept or replaced), what the user set on it, its
// other names, and nothing beside it.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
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

inline before_run look_before(const on_disk& files)
{
    before_run b;
    b.file_exists = ::lstat(files.file.c_str(), &b.file) == 0;
    b.top = entries(files.top);
    b.beside = entries(files.directory);
    return b;
}

inline void expect_left_as_declared(const run_ending& e, const on_disk& files, const before_run& before)
{
    namespace fs = std::filesystem;
    const run_input& in = e.input;
    EXPECT_EQ(entries(files.top), before.top) << "something was left in the scratch directory";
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
    const bytes now = test_dir::read(files.file);
    if (const std::optional<bytes> expected = backup_after(e)) {
        EXPECT_TRUE(now == *expected) << (e.backup == left::as_it_was ? "the backup was changed"
                                                                      : "not the backup the case leaves");
    } else {
        // Neither the old backup nor the new one, as the message says.
        EXPECT_TRUE(now != backup_file(in)) << "the old backup";
        EXPECT_TRUE(now != linked_backup_file(in)) << "the new backup";
    }
    struct stat after {};
    ASSERT_EQ(::lstat(files.file.c_str(), &after), 0) << files.file;
    const bool replaced = e.backup == left::linked_by_rename || e.backup == left::others_file;
    if (replaced) {
        EXPECT_NE(after.st_ino, before.file.st_ino) << "rewritten in place, not replaced";
    } else {
        EXPECT_EQ(after.st_ino, before.file.st_ino) << "replaced, where it must keep its file";
    }
    if (e.backup != left::others_file) {
        // What the user set comes through a replacement too.
        EXPECT_EQ(after.st_uid, before.file.st_uid) << "another owner";
        EXPECT_EQ(after.st_gid, before.file.st_gid) << "another group";
        EXPECT_EQ(after.st_mode & 07777, before.file.st_mode & 07777) << "other permissions";
    }
    for (const std::string& other : files.others) {
        SCOPED_TRACE(other);
        EXPECT_TRUE(fs::equivalent(other, files.file)) << "a name lost its link to the backup";
        EXPECT_TRUE(test_dir::read(other) == now) << "another name holds other bytes";
    }
}

}  // namespace vul::endings
