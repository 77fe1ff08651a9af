// The new backup replaces the old one whole or not at all: each system call
// on the way to the disk is made to fail in turn, and the old backup must
// stand unchanged with no temporary file left beside it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "io/write_back.h"
#include "test_files.h"

namespace vul {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

bytes pattern(std::size_t size, std::uint8_t seed)
{
    bytes b(size);
    for (std::size_t i = 0; i < size; ++i) {
        b[i] = static_cast<std::uint8_t>(i * 7 + seed);
    }
    return b;
}

std::size_t files_in(const std::string& dir)
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

struct fault {
    const char* what;
    std::function<void(write_back_calls&, int& writes)> inject;
    std::string says;
};

TEST(WriteBack, AFailureOnTheWayLeavesTheOldBackupInPlace)
{
    // Three and a half chunks, so that the third write is one in the middle.
    const bytes old_backup = pattern(3 * 1048576 + 524288, 1);
    const bytes new_backup = pattern(old_backup.size(), 2);
    const std::vector<fault> faults = {
        {"third write",
         [](write_back_calls& c, int& writes) {
             c.write = [&writes, real = c.write](int fd, const void* data, std::size_t size) -> long {
                 if (++writes == 3) {
                     errno = ENOSPC;
                     return -1;
                 }
                 return real(fd, data, size);
             };
         },
         "Can't write backup file "},
        {"a write that makes no progress",
         [](write_back_calls& c, int&) {
             c.write = [](int, const void*, std::size_t) -> long { return 0; };
         },
         "Can't write backup file "},
        {"flush",
         [](write_back_calls& c, int&) {
             c.flush = [](int) {
                 errno = EIO;
                 return -1;
             };
         },
         "Can't flush backup file "},
        {"close",
         [](write_back_calls& c, int&) {
             c.close = [real = c.close](int fd) {
                 real(fd);
                 errno = EIO;
                 return -1;
             };
         },
         "Can't close backup file "},
        {"rename",
         [](write_back_calls& c, int&) {
             c.rename = [](const char*, const char*) {
                 errno = EXDEV;
                 return -1;
             };
         },
         "Can't replace backup file "},
    };
    for (const fault& f : faults) {
        test_dir dir;
        const std::string path = dir.write("b.92b", old_backup);
        write_back_calls calls = system_write_back_calls();
        int writes = 0;
        f.inject(calls, writes);
        const checked saved = save_backup_file(path, new_backup, calls);
        ASSERT_FALSE(saved) << f.what;
        EXPECT_EQ(saved.error().status, -10) << f.what;
        EXPECT_EQ(saved.error().message.rfind(f.says + path + ": ", 0), 0u) << saved.error().message;
        EXPECT_EQ(saved.error().message.back(), '\n');
        EXPECT_EQ(test_dir::read(path), old_backup) << f.what;
        EXPECT_EQ(files_in(dir.path("")), 1u) << f.what << ": the temporary file was left behind";
    }
}

TEST(WriteBack, ReplacesTheFileKeepingItsModeAndOwner)
{
    test_dir dir;
    const std::string path = dir.write("b.92b", pattern(5000, 1));
    fs::permissions(path, fs::perms(0640));
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    const bytes next = pattern(5000, 9);
    ASSERT_TRUE(save_backup_file(path, next));
    EXPECT_EQ(test_dir::read(path), next);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(info.st_uid, 65534u);
        EXPECT_EQ(info.st_gid, 65534u);
    }
    EXPECT_EQ(files_in(dir.path("")), 1u);
}

TEST(WriteBack, KeepsSymbolicAndHardLinks)
{
    test_dir dir;
    const std::string real = dir.write("real/b.92b", pattern(3000, 1));
    const std::string link = dir.path("link.92b");
    fs::create_symlink(real, link);
    const bytes next = pattern(3000, 5);
    ASSERT_TRUE(save_backup_file(link, next));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(test_dir::read(real), next);
    EXPECT_EQ(files_in(dir.path("real")), 1u);

    const std::string second = dir.path("second.92b");
    fs::create_hard_link(real, second);
    const bytes third = pattern(3000, 7);
    ASSERT_TRUE(save_backup_file(second, third));
    EXPECT_TRUE(fs::equivalent(real, second));
    EXPECT_EQ(test_dir::read(real), third);
}

TEST(WriteBack, APathThatCannotBeOpenedForWritingIsTheFixedMessage)
{
    test_dir dir;
    for (const std::string& path : {dir.path("missing.92b"), dir.path("")}) {
        const checked saved = save_backup_file(path, pattern(10, 1));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message, "Can't open destination file during backupwriteback\n");
        EXPECT_EQ(saved.error().status, -10);
    }
    EXPECT_EQ(files_in(dir.path("")), 0u);
}

}  // namespace
}  // namespace vul
