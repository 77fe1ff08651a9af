// The write-back on disks and in limits that fight back: a directory whose
// default ACL would widen a new file, set-ID bits and file capabilities that
// a write clears, a nearly full copy-on-write file system, and too little
// memory. Each needs a real disk, a real limit or root; a test that cannot
// arrange its disk says so when it skips.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup_bytes.h"
#include "builder.h"
#include "faults.h"
#include "io/files.h"
#include "io/posix_calls.h"
#include "program_runner.h"
#include "sanitizers.h"
#include "test_files.h"
#include "write_back_cases.h"

namespace vul {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

using backup_bytes::pattern;

// Where a link changes a backup: the word at 730, a kernel's range, the trailer.
bytes linked(bytes b)
{
    return backup_bytes::linked(std::move(b), 5000, 4000);
}

// Loads the backup at `path` as a run does and saves the linked image over
// it: what a run's write-back does, with its message on failure.
checked link_in_place_of(const std::string& path, const bytes& next)
{
    outcome<loaded_backup> loaded = load_as_linked(path, next);
    if (!loaded) {
        return loaded.error();
    }
    return save_loaded(loaded.value());
}

// The same in a child process that runs as `uid`/`gid`: its status is 0 when
// the write-back succeeded, else 1.
int link_as(uid_t uid, gid_t gid, const std::string& path, const bytes& next)
{
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
            _exit(2);
        }
        const checked saved = link_in_place_of(path, next);
        if (!saved) {
            std::fputs(saved.error().message.c_str(), stdout);
        }
        std::fflush(stdout);
        _exit(saved ? 0 : 1);
    }
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

bool readable_by_nobody(const std::string& path)
{
    return shell(as_nobody_command_line() + "cat '" + path + "' >/dev/null 2>&1") == 0;
}

// A new file takes the directory's default ACL; the new backup must have
// exactly the old one's. Before, a 0640 backup without an ACL came back with
// the default's user:nobody:rwx, and nobody could read it.
TEST(HostileDisks, ADirectorysDefaultAclGivesNobodyMoreThanTheOldBackupHad)
{
    if (geteuid() != 0 || !have("setfacl") || !have("getfacl") || !have("setpriv")) {
        GTEST_SKIP() << "needs root, setfacl, getfacl (Debian: acl) and setpriv";
    }
    struct acl_case {
        const char* what;
        const char* own_acl;  // the old backup's, or none
    };
    const std::vector<acl_case> cases = {
        {"a backup without an ACL of its own", nullptr},
        {"a backup with an ACL of its own", "u:daemon:r"},
    };
    for (const acl_case& c : cases) {
        SCOPED_TRACE(c.what);
        test_dir dir;
        const std::string backup = dir.write("calc/b.92b", pattern(20000, 1));
        ASSERT_EQ(chmod(dir.path("").c_str(), 0755), 0);
        ASSERT_EQ(chmod(backup.c_str(), 0640), 0);
        if (c.own_acl != nullptr) {
            ASSERT_EQ(shell("setfacl -m " + std::string(c.own_acl) + " '" + backup + "'"), 0);
        }
        if (shell("setfacl -d -m u:nobody:rwx '" + dir.path("calc") + "' 2>/dev/null") != 0) {
            GTEST_SKIP() << "the file system of " << dir.path("") << " takes no ACL";
        }
        const std::string acl = "getfacl -cp '" + backup + "' 2>/dev/null";
        const std::string before = output_of(acl);
        // getfacl's failure would print nothing, before and after alike.
        ASSERT_NE(before.find("user::"), std::string::npos) << before;
        ASSERT_FALSE(readable_by_nobody(backup));
        const bytes next = linked(pattern(20000, 1));
        ASSERT_TRUE(link_in_place_of(backup, next));
        EXPECT_EQ(test_dir::read(backup), next);
        EXPECT_EQ(output_of(acl), before);
        EXPECT_FALSE(readable_by_nobody(backup)) << "nobody can read the new backup";
    }
}

// A write by anyone but root clears the set-user-ID and set-group-ID bits,
// and any write clears a file capability: both are put back after the data,
// by rename and in place, whoever runs it. Before, the owner's run dropped
// the set-ID bits and every run the capability.
TEST(HostileDisks, SetIdBitsAndACapabilitySurviveTheWrite)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run as the backup's owner and to set a capability";
    }
    struct mode_case {
        const char* what;
        mode_t mode;
        bool in_place;
        bool as_owner;  // else as root
    };
    std::vector<mode_case> cases;
    for (const bool in_place : {false, true}) {
        for (const bool as_owner : {false, true}) {
            cases.push_back({"set-user-ID", 04755, in_place, as_owner});
            cases.push_back({"set-group-ID", 02750, in_place, as_owner});
            cases.push_back({"both, and sticky", 07755, in_place, as_owner});
        }
    }
    for (const mode_case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (c.in_place ? ", in place" : ", by rename") +
                     (c.as_owner ? ", run by the owner" : ", run by root"));
        test_dir dir;
        const std::string backup = dir.write("calc/b.92b", pattern(20000, 1));
        ASSERT_EQ(chmod(dir.path("").c_str(), 0755), 0);
        ASSERT_EQ(chown(dir.path("calc").c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(backup.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(backup.c_str(), c.mode), 0);
        if (c.in_place) {
            fs::create_hard_link(backup, dir.path("calc/second.92b"));
        }
        const bytes next = linked(pattern(20000, 1));
        const int status = c.as_owner ? link_as(65534, 65534, backup, next) : link_as(0, 0, backup, next);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(test_dir::read(backup), next);
        struct stat after {};
        ASSERT_EQ(stat(backup.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, c.mode);
        EXPECT_EQ(after.st_uid, 65534u);
    }

    if (!have("setcap") || !have("getcap")) {
        GTEST_SKIP() << "setcap and getcap are missing (Debian: libcap2-bin)";
    }
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "a capability, in place" : "a capability, by rename");
        test_dir dir;
        const std::string backup = dir.write("b.92b", pattern(20000, 1));
        ASSERT_EQ(chmod(backup.c_str(), 0755), 0);
        if (shell("setcap cap_net_raw+ep '" + backup + "' 2>/dev/null") != 0) {
            GTEST_SKIP() << "the file system of " << backup << " takes no capability";
        }
        if (in_place) {
            fs::create_hard_link(backup, dir.path("second.92b"));
        }
        const std::string before = output_of("getcap '" + backup + "'");
        ASSERT_NE(before.find("cap_net_raw"), std::string::npos) << before;
        ASSERT_TRUE(link_in_place_of(backup, linked(pattern(20000, 1))));
        EXPECT_EQ(output_of("getcap '" + backup + "'"), before);
    }
}

// A small file system on a loop device, made by `mkfs` (given the image's
// path) on an image of `size` (as truncate takes it) and mounted by `mount`
// (given the image and the mount point; a FUSE file system's own program,
// say) for the life of the value: unmounted on every way out of a test,
// before the scratch directory with the image in it is removed.
struct loop_fs {
    test_dir scratch;
    std::string image = scratch.path("fs.img");
    std::string mount_point = scratch.path("mnt");
    bool mounted = false;

    loop_fs(const std::string& mkfs, const std::string& size, const std::string& mount = "mount -o loop")
    {
        fs::create_directories(mount_point);
        mounted =
            shell("truncate -s " + size + " '" + image + "' && " + mkfs + " '" + image + "' >/dev/null 2>&1") == 0 &&
            shell(mount + " '" + image + "' '" + mount_point + "' >/dev/null 2>&1") == 0;
    }
    // A mount still busy is detached lazily, so that the loop device goes
    // with its last user and the image is not removed from under it.
    ~loop_fs()
    {
        if (mounted && shell("umount '" + mount_point + "'") != 0) {
            (void)shell("umount -l '" + mount_point + "'");
        }
    }
    loop_fs(const loop_fs&) = delete;
    loop_fs& operator=(const loop_fs&) = delete;

    static constexpr const char* CANNOT_MOUNT = "this machine cannot mount a loop device";

    std::uint64_t free_bytes() const
    {
        struct statvfs info {};
        (void)shell("sync");
        return statvfs(mount_point.c_str(), &info) == 0 ? std::uint64_t{info.f_bavail} * info.f_frsize : 0;
    }

    void write_zeros(const std::string& name, std::uint64_t size) const
    {
        (void)shell("head -c " + std::to_string(size) + " /dev/zero > '" + mount_point + "/" + name +
                    "' 2>/dev/null; sync");
    }

    // Takes all but about `left` bytes of what is free. (A full btrfs cannot
    // even shorten a file, so the spare file is written to its size at once.)
    void leave(std::uint64_t left) const
    {
        const std::uint64_t free_now = free_bytes();
        write_zeros("spare", free_now > left ? free_now - left : 0);
    }
};

// Not --mixed: data and metadata apart, as on a user's disk.
constexpr const char* MKFS_BTRFS = "mkfs.btrfs -q -f";

// On a copy-on-write file system an overwrite needs new blocks. Before, no
// room for a temporary copy sent the backup to a rewrite in place, which ran
// out of room half way and could not undo itself either (status 5, half old,
// half new, with 4 and 16 KiB free). Now the rename path fails cleanly, and
// in place begins only where its undo has room: either way the backup is the
// old one or the whole new one, and nothing is left beside it.
TEST(HostileDisks, ANearlyFullBtrfsNeverLeavesAHalfWrittenBackup)
{
    if (geteuid() != 0 || !have("mkfs.btrfs") || !have("mount")) {
        GTEST_SKIP() << "needs root, mkfs.btrfs (Debian: btrfs-progs) and mount";
    }
    const loop_fs disk(MKFS_BTRFS, "160M");
    if (!disk.mounted) {
        GTEST_SKIP() << loop_fs::CANNOT_MOUNT;
    }
    // A filler file that leaves a few MiB free; each case takes the rest.
    disk.write_zeros("filler", disk.free_bytes() - (std::uint64_t{4} << 20));
    const std::size_t size = 256u << 10;
    const bytes old_backup = pattern(size, 1);
    const bytes new_backup = linked(old_backup);
    for (const bool hard_linked : {false, true}) {
        for (const std::uint64_t left : {std::uint64_t{4} << 10, std::uint64_t{16} << 10, std::uint64_t{64} << 10}) {
            SCOPED_TRACE(std::string(hard_linked ? "in place" : "by rename") + ", " + std::to_string(left) +
                         " bytes left");
            const std::string dir = disk.mount_point + "/calc";
            fs::remove(disk.mount_point + "/spare");
            fs::remove_all(dir);
            fs::create_directories(dir);
            const std::string backup = dir + "/b.92b";
            ASSERT_TRUE(build::write_file(backup, old_backup));
            std::set<std::string> names = {"b.92b"};
            if (hard_linked) {
                fs::create_hard_link(backup, dir + "/second.92b");
                names.insert("second.92b");
            }
            disk.leave(left);
            const checked saved = link_in_place_of(backup, new_backup);
            ASSERT_FALSE(saved) << "there is no room for a second copy, nor for an undo in place";
            EXPECT_EQ(saved.error().status, -10) << saved.error().message;
            EXPECT_EQ(test_dir::read(backup), old_backup) << saved.error().message;
            EXPECT_EQ(entries(dir), names);
        }
    }
}

// XFS counts a file against a project's quota by its project ID, and a new
// file takes its directory's (here 7, passed on by the directory's inherit
// flag). Before, the new backup came out with the directory's project
// instead of the old backup's 42. XFS also refuses to link a file of
// another project into such a directory, so that backup is rewritten in
// place; one of the directory's own project goes by rename.
TEST(HostileDisks, AnXfsProjectIdIsKept)
{
    if (geteuid() != 0 || !have("mkfs.xfs") || !have("xfs_io") || !have("mount")) {
        GTEST_SKIP() << "needs root, mkfs.xfs and xfs_io (Debian: xfsprogs) and mount";
    }
    const loop_fs disk("mkfs.xfs -q -f", "320M");
    if (!disk.mounted) {
        GTEST_SKIP() << loop_fs::CANNOT_MOUNT;
    }
    const std::string dir = disk.mount_point + "/calc";
    const std::string backup = dir + "/b.92b";
    const bytes old_backup = pattern(20000, 1);
    fs::create_directories(dir);
    ASSERT_EQ(shell("xfs_io -c 'chproj 7' -c 'chattr +P' '" + dir + "'"), 0);
    ASSERT_TRUE(build::write_file(backup, old_backup));
    ASSERT_EQ(shell("xfs_io -c 'chproj 42' '" + backup + "'"), 0);
    struct stat before {};
    ASSERT_EQ(stat(backup.c_str(), &before), 0);
    const checked saved = link_in_place_of(backup, linked(old_backup));
    struct stat after {};
    ASSERT_EQ(stat(backup.c_str(), &after), 0);
    ASSERT_EQ(output_of("touch '" + dir + "/fresh' && xfs_io -c lsproj '" + dir + "/fresh'"), "projid = 7\n")
        << "the directory does not pass its project on";
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(output_of("xfs_io -c lsproj '" + backup + "'"), "projid = 42\n");
    EXPECT_EQ(after.st_ino, before.st_ino) << "not rewritten in place";
    EXPECT_EQ(test_dir::read(backup), linked(old_backup));
    EXPECT_EQ(entries(dir), (std::set<std::string>{"b.92b", "fresh"}));
}

// Sets or clears a file flag with FS_IOC_SETFLAGS, as chattr does; false
// where the file system refuses it.
bool set_file_flag(const std::string& path, int flag, bool on)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | flag : flags & ~flag;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return done;
}

// A backup made immutable or append-only by an administrator (chattr +i,
// +a) while the kernel is linked, or in the moment before the rename, ends
// as a backup that was so from the start: "Can't open destination file
// during backupwriteback", the old backup, the flag as it was set, on the
// disks that have such flags, by rename and in place. Before, the rename
// refused with EPERM sent the run in place, where on ext4 the first write
// failed, the put-back failed the same way and the run said "may be
// damaged" of an intact backup, and on tmpfs, XFS and btrfs the descriptor
// opened before the flag still wrote the immutable file, and it said Done.
TEST(HostileDisks, ABackupMadeImmutableDuringTheRunIsLeftAsItIs)
{
    if (geteuid() != 0 || !have("mount")) {
        GTEST_SKIP() << "needs root (CAP_LINUX_IMMUTABLE) and mount";
    }
    struct disk_kind {
        const char* name;
        const char* mkfs;  // empty: tmpfs
        const char* tool;
    };
    const std::vector<disk_kind> disks = {
        {"ext4", "mkfs.ext4 -q -F", "mkfs.ext4"},
        {"XFS", "mkfs.xfs -q -f", "mkfs.xfs"},
        {"btrfs", "mkfs.btrfs -q -f", "mkfs.btrfs"},
        {"tmpfs", "", "mount"},
    };
    const bytes old_backup = pattern(20000, 1);
    int tried = 0;
    for (const disk_kind& k : disks) {
        SCOPED_TRACE(k.name);
        if (!have(k.tool)) {
            std::printf("passed over: %s, without %s\n", k.name, k.tool);
            continue;
        }
        std::optional<loop_fs> disk;
        if (*k.mkfs != '\0') {
            disk.emplace(k.mkfs, "320M");
        } else {
            disk.emplace("true", "1M", "sh -c 'mount -t tmpfs -o size=16M tmpfs \"$2\"' sh");
        }
        if (!disk->mounted) {
            std::printf("passed over: %s, %s\n", k.name, loop_fs::CANNOT_MOUNT);
            continue;
        }
        const std::string dir = disk->mount_point + "/calc";
        fs::create_directories(dir);
        const std::string backup = dir + "/b.92b";
        for (const int flag : {FS_IMMUTABLE_FL, FS_APPEND_FL}) {
            for (const bool in_place : {false, true}) {
                // When the flag is set: after the load, or right before the
                // rename (by rename) or the first write (in place, where only
                // ext4 refuses a descriptor opened before it, and only for
                // immutable: elsewhere that very moment is the one a rewrite
                // in place can't see).
                for (const bool at_the_act : {false, true}) {
                    if (at_the_act && in_place && (std::string(k.name) != "ext4" || flag != FS_IMMUTABLE_FL)) {
                        continue;
                    }
                    SCOPED_TRACE(std::string(flag == FS_IMMUTABLE_FL ? "immutable" : "append-only") +
                                 (in_place ? ", in place" : ", by rename") +
                                 (at_the_act ? ", set right before the act" : ", set after the load"));
                    fs::remove_all(dir);
                    fs::create_directories(dir);
                    ASSERT_TRUE(build::write_file(backup, old_backup));
                    if (in_place) {
                        fs::create_hard_link(backup, dir + "/second.92b");
                    }
                    outcome<loaded_backup> loaded = load_as_linked(backup, linked(old_backup));
                    ASSERT_TRUE(loaded) << loaded.error().message;
                    if (!set_file_flag(backup, flag, true)) {
                        std::printf("passed over: %s takes no such flag\n", k.name);
                        continue;
                    }
                    posix_calls calls = system_posix_calls();
                    if (at_the_act) {
                        ASSERT_TRUE(set_file_flag(backup, flag, false));
                        auto set = std::make_shared<bool>(false);
                        const auto set_now = [set, backup, flag] {
                            if (!*set) {
                                *set = set_file_flag(backup, flag, true);
                            }
                        };
                        calls.renameat = [real = calls.renameat, set_now](int dir_fd, const char* from,
                                                                          const char* to) {
                            set_now();
                            return real(dir_fd, from, to);
                        };
                        calls.pwrite = [real = calls.pwrite, set_now](int fd, const void* data, std::size_t size,
                                                                      off_t at) {
                            set_now();
                            return real(fd, data, size, at);
                        };
                    }
                    const checked saved = save_loaded(loaded.value(), calls);
                    struct stat info {};
                    ASSERT_EQ(::stat(backup.c_str(), &info), 0);
                    const bytes now = test_dir::read(backup);
                    (void)set_file_flag(backup, flag, false);
                    ++tried;
                    ASSERT_FALSE(saved) << "written all the same";
                    EXPECT_EQ(saved.error().message, "Can't open destination file during backupwriteback\n");
                    EXPECT_EQ(saved.error().status, -10);
                    EXPECT_EQ(now, old_backup);
                    std::set<std::string> beside = entries(dir);
                    beside.erase("b.92b");
                    beside.erase("second.92b");
                    EXPECT_TRUE(beside.empty()) << "left beside the backup: " << *beside.begin();
                }
            }
        }
    }
    if (tried == 0) {
        GTEST_SKIP() << "no file system here takes the immutable flag";
    }
}

// The disks a calculator's backup is carried on, each mounted as a user
// mounts it here: FAT and exFAT through FUSE, NTFS through ntfs-3g. They
// give every file the same mode and owner and have no extended attributes
// or file flags of their own, so nothing is set on the new file and the
// backup links by rename. Before, the rename path always set the mode, and
// FAT through FUSE, which has no chmod at all, never linked: "Can't set the
// mode of backup file P: Function not implemented".
TEST(HostileDisks, ABackupLinksOnFatExfatAndNtfsThroughFuse)
{
    if (geteuid() != 0 || !have("mount")) {
        GTEST_SKIP() << "needs root and mount, to mount loop images";
    }
    struct disk_case {
        const char* what;
        std::vector<const char*> tools;
        const char* packages;  // Debian's, with them
        const char* mkfs;
        const char* mount;
    };
    const std::vector<disk_case> cases = {
        {"FAT through fusefat", {"mkfs.vfat", "fusefat"}, "dosfstools, fusefat", "mkfs.vfat", "fusefat -o rw+"},
        {"exFAT through exfat-fuse",
         {"mkfs.exfat", "mount.exfat-fuse"},
         "exfatprogs, exfat-fuse",
         "mkfs.exfat",
         "mount -t exfat-fuse -o loop"},
        {"NTFS through ntfs-3g", {"mkntfs", "ntfs-3g"}, "ntfs-3g", "mkntfs -F -q -f", "mount -t ntfs-3g -o loop"},
    };
    std::string not_tried;
    for (const disk_case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!std::all_of(c.tools.begin(), c.tools.end(), have)) {
            not_tried += std::string(c.what) + " (needs " + c.packages + "); ";
            continue;
        }
        const loop_fs disk(c.mkfs, "8M", c.mount);
        if (!disk.mounted) {
            not_tried += std::string(c.what) + " (this machine cannot mount it: no /dev/fuse?); ";
            continue;
        }
        const std::string backup = disk.mount_point + "/b.92b";
        const bytes old_backup = pattern(20000, 1);
        ASSERT_TRUE(build::write_file(backup, old_backup));
        struct stat before {};
        ASSERT_EQ(stat(backup.c_str(), &before), 0);
        const checked saved = link_in_place_of(backup, linked(old_backup));
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_EQ(test_dir::read(backup), linked(old_backup));
        struct stat after {};
        ASSERT_EQ(stat(backup.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(entries(disk.mount_point), std::set<std::string>{"b.92b"});
    }
    if (!not_tried.empty()) {
        GTEST_SKIP() << "not tried: " << not_tried;
    }
}

#if defined(FS_IOC_FSGETXATTR)
// What XFS keeps of a file besides its flags for chattr: the flags of its
// own (FS_XFLAG_*, without "has attributes", which says only that it has
// some) and the two extent size hints.
struct xfs_attributes {
    unsigned flags = 0;
    unsigned extent_size = 0;
    unsigned cow_extent_size = 0;

    bool operator==(const xfs_attributes&) const = default;
};

std::ostream& operator<<(std::ostream& out, const xfs_attributes& a)
{
    return out << "flags " << std::hex << a.flags << std::dec << ", extent size " << a.extent_size
               << ", copy-on-write extent size " << a.cow_extent_size;
}

xfs_attributes xfs_attributes_of(const std::string& path)
{
    struct fsxattr info {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::ioctl(fd, FS_IOC_FSGETXATTR, &info), 0) << path;
    ::close(fd);
    return {info.fsx_xflags & ~unsigned{FS_XFLAG_HASATTR}, info.fsx_extsize, info.fsx_cowextsize};
}

// XFS's own attributes, set with xfs_io: "no defrag" (chattr +f), the
// filestream allocator (+S), DAX (+x), the extent size hint and, where
// extents can be shared (reflink), the copy-on-write extent size hint.
// In place keeps them with the file; by rename they are put on the new
// file before its data, since XFS takes an extent size hint only on a file
// without extents. Exactly the old file's: what a directory passes on to
// its new files is taken off again. Before, the rename path dropped them
// all (in place kept them).
TEST(HostileDisks, XfsFlagsAndExtentSizeHintsAreKept)
{
    if (geteuid() != 0 || !have("mkfs.xfs") || !have("xfs_io") || !have("mount")) {
        GTEST_SKIP() << "needs root, mkfs.xfs and xfs_io (Debian: xfsprogs) and mount";
    }
    const loop_fs disk("mkfs.xfs -q -f -m reflink=1", "320M");
    if (!disk.mounted) {
        GTEST_SKIP() << loop_fs::CANNOT_MOUNT;
    }
    constexpr const char* ALL = "-c 'chattr +fSx' -c 'extsize 64k' -c 'cowextsize 128k'";
    struct xfs_case {
        const char* what;
        bool hard_linked;          // in place
        const char* on_backup;     // xfs_io's commands for the empty backup
        const char* on_directory;  // and for its directory, once the backup is written
    };
    const std::vector<xfs_case> cases = {
        {"by rename", false, ALL, nullptr},
        {"in place", true, ALL, nullptr},
        {"by rename, the directory passing them on", false, nullptr, ALL},
    };
    const bytes old_backup = pattern(20000, 1);
    int n = 0;
    for (const xfs_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = disk.mount_point + "/calc" + std::to_string(++n);
        const std::string backup = dir + "/b.92b";
        std::set<std::string> names = {"b.92b"};
        fs::create_directories(dir);
        ASSERT_EQ(shell(": > '" + backup + "'"), 0);
        if (c.on_backup != nullptr) {
            ASSERT_EQ(shell("xfs_io " + std::string(c.on_backup) + " '" + backup + "'"), 0);
        }
        ASSERT_TRUE(build::write_file(backup, old_backup));
        if (c.on_directory != nullptr) {
            ASSERT_EQ(shell("xfs_io " + std::string(c.on_directory) + " '" + dir + "'"), 0);
            ASSERT_EQ(shell("touch '" + dir + "/fresh'"), 0);
            names.insert("fresh");
            EXPECT_NE(xfs_attributes_of(dir + "/fresh"), xfs_attributes{}) << "the directory passes nothing on";
        }
        if (c.hard_linked) {
            fs::create_hard_link(backup, dir + "/second.92b");
            names.insert("second.92b");
        }
        const xfs_attributes before = xfs_attributes_of(backup);
        if (c.on_backup != nullptr) {
            const unsigned all =
                FS_XFLAG_NODEFRAG | FS_XFLAG_FILESTREAM | FS_XFLAG_DAX | FS_XFLAG_EXTSIZE | FS_XFLAG_COWEXTSIZE;
            ASSERT_EQ(before, (xfs_attributes{all, 64u << 10, 128u << 10}));
        }
        struct stat old_info {};
        ASSERT_EQ(stat(backup.c_str(), &old_info), 0);
        const checked saved = link_in_place_of(backup, linked(old_backup));
        ASSERT_TRUE(saved) << saved.error().message;
        struct stat new_info {};
        ASSERT_EQ(stat(backup.c_str(), &new_info), 0);
        EXPECT_EQ(new_info.st_ino == old_info.st_ino, c.hard_linked) << "not the path named";
        EXPECT_EQ(xfs_attributes_of(backup), before);
        EXPECT_EQ(test_dir::read(backup), linked(old_backup));
        EXPECT_EQ(entries(dir), names);
    }
}
#endif

// Only root sees trusted.* attributes. Root's run puts them on the new
// backup like any other; its owner's run (not root) cannot see them, so by
// rename they are lost, and in place, where the file itself stays, kept.
TEST(HostileDisks, TrustedAttributesComeThroughWhereTheRunCanSeeThem)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to set a trusted.* attribute and to run as the backup's owner";
    }
    struct trusted_case {
        const char* what;
        bool as_owner;  // else as root
        bool in_place;
        bool kept;
    };
    const std::vector<trusted_case> cases = {
        {"root, by rename", false, false, true},
        {"the owner, by rename", true, false, false},
        {"the owner, in place", true, true, true},
    };
    for (const trusted_case& c : cases) {
        SCOPED_TRACE(c.what);
        test_dir dir;
        const bytes old_backup = pattern(20000, 1);
        const std::string backup = dir.write("calc/b.92b", old_backup);
        ASSERT_EQ(chmod(dir.path("").c_str(), 0755), 0);
        ASSERT_EQ(chown(dir.path("calc").c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(backup.c_str(), 65534, 65534), 0);
        if (::setxattr(backup.c_str(), "trusted.note", "calc", 4, 0) != 0) {
            GTEST_SKIP() << "the file system of " << backup << " takes no trusted.* attribute";
        }
        if (c.in_place) {
            fs::create_hard_link(backup, dir.path("calc/second.92b"));
        }
        ASSERT_EQ(
            c.as_owner ? link_as(65534, 65534, backup, linked(old_backup)) : link_as(0, 0, backup, linked(old_backup)),
            0);
        EXPECT_EQ(test_dir::read(backup), linked(old_backup));
        char value[8] = {};
        const ssize_t got = ::getxattr(backup.c_str(), "trusted.note", value, sizeof value);
        if (c.kept) {
            EXPECT_EQ(got, 4);
            EXPECT_STREQ(value, "calc");
        } else {
            EXPECT_LT(got, 0) << "the owner's run cannot see it, so cannot keep it by rename";
        }
    }
}

// Under a memory limit the run either links or says that memory ran out,
// with one line on standard output and status 6, and the backup as it was.
// Before, std::bad_alloc after "Writing new backup... " ended the run with
// SIGABRT (134) and text on the error stream; and a little above the
// smallest limit at which the program is loaded at all, the C++ runtime's
// own store for throwing was left empty, so the very first allocation (the
// arguments) aborted the same way. Every limit is tried from the dynamic
// loader's own refusal up: page by page with a small backup until it
// links, then, with a backup of 8 MiB, in wider steps up to the first limit
// that links it, by rename and in place.
TEST(HostileDisks, TooLittleMemoryIsOneLineAndStatusSix)
{
    if (SANITIZED_BUILD) {
        GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
    }
    if (windows_build()) {
        GTEST_SKIP() << "ulimit -v is a limit of POSIX systems";
    }
    test_dir dir;
    dir.write("vul/asm/kernel/vul.92p", test_dir::read(std::string(VULLINK_SOURCE_DIR) + "/sample/asm/kernel/vul.92p"));
    dir.write("vul/asm/kernel/romtbl.o",
              test_dir::read(std::string(VULLINK_SOURCE_DIR) + "/sample/asm/kernel/romtbl.o"));
    const std::string backup = dir.path("my.92b");
    const auto limited = [&](std::uint64_t kib, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"sh", "-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$@\"",
                                         VULLINK_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, dir.path("vul"));
    };
    // The dynamic loader that cannot map a library or the first thread's
    // storage ends with 127 and its own words on the error stream; a
    // statically linked program that the kernel cannot finish loading is
    // killed. Either way the program has not run at all and printed
    // nothing; anything else is the program's own end.
    const auto never_started = [](const process_result& r) {
        return r.out.empty() && (r.status == 127 || r.status == 128 + SIGSEGV || r.status == 128 + SIGKILL);
    };
    // Mappings are made in pages: a limit between two pages is the lower.
    constexpr std::uint64_t PAGE_KIB = 4;

    // The smallest limit at which the loader starts the program, to a page.
    std::uint64_t refused = 1024;
    std::uint64_t started = std::uint64_t{1} << 22;
    ASSERT_TRUE(never_started(limited(refused, {}))) << "the program starts in 1 MiB";
    ASSERT_FALSE(never_started(limited(started, {}))) << "the program never starts";
    while (started - refused > PAGE_KIB) {
        const std::uint64_t middle = (refused + started) / 2;
        (never_started(limited(middle, {})) ? refused : started) = middle;
    }

    // One run under `kib` with `original` as the backup (hard-linked for in
    // place): either it linked, or it said that memory ran out and left the
    // backup as it was; never anything on the error stream or beside it.
    // True when it linked.
    const auto run_under = [&](std::uint64_t kib, const bytes& original, bool hard_linked) {
        SCOPED_TRACE("ulimit -v " + std::to_string(kib));
        EXPECT_TRUE(build::write_file(backup, original));
        fs::remove(dir.path("second.92b"));
        if (hard_linked) {
            fs::create_hard_link(backup, dir.path("second.92b"));
        }
        const process_result r = limited(kib, {backup});
        EXPECT_EQ(r.err, "");
        const bytes now = test_dir::read(backup);
        if (r.status == 0) {
            EXPECT_NE(now, original);
            EXPECT_TRUE(r.out.ends_with("Writing new backup... Done\n")) << r.out;
        } else {
            EXPECT_EQ(r.status, 6) << r.out;
            EXPECT_EQ(now, original);
            EXPECT_TRUE(r.out.ends_with("Out of memory: the backup was left as it was\n")) << r.out;
        }
        std::set<std::string> expected = {"vul", "my.92b"};
        if (hard_linked) {
            expected.insert("second.92b");
        }
        EXPECT_EQ(entries(dir.path("")), expected);
        return r.status == 0;
    };

    // Page by page: where the start's own allocations fail, and every one
    // of a small backup's run after them.
    const std::uint32_t small = 64u << 10;
    const bytes small_backup = build::build_backup({"1.12", small, small - 16384, 5, true});
    std::uint64_t kib = started;
    while (!run_under(kib, small_backup, false)) {
        ASSERT_LT(kib, started + (std::uint64_t{16} << 10)) << "a small backup never links";
        if (HasFailure()) {
            return;
        }
        kib += PAGE_KIB;
    }

    // Reading, copying and writing a large backup, in wider steps.
    const std::uint32_t large = 8u << 20;
    const bytes large_backup = build::build_backup({"1.12", large, large - 16384, 5, true});
    for (const bool hard_linked : {false, true}) {
        SCOPED_TRACE(hard_linked ? "in place" : "by rename");
        bool linked_once = false;
        for (std::uint64_t step = kib; !linked_once && step < kib + (std::uint64_t{64} << 10); step += 768) {
            linked_once = run_under(step, large_backup, hard_linked);
        }
        EXPECT_TRUE(linked_once) << "no limit tried was enough to link";
    }
}

// A rewrite in place by the owner that fails half way clears the set-ID
// bits with its first write; putting the old bytes back must put them back
// too, or a failed run would leave the old backup with less than it had.
TEST(HostileDisks, SetIdBitsSurviveARewriteInPlaceThatIsUndone)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run as the backup's owner";
    }
    test_dir dir;
    const bytes old_backup = pattern(20000, 1);
    const std::string backup = dir.write("calc/b.92b", old_backup);
    ASSERT_EQ(chmod(dir.path("").c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.path("calc").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(backup.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(backup.c_str(), 06755), 0);
    fs::create_hard_link(backup, dir.path("calc/second.92b"));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            _exit(2);
        }
        outcome<loaded_backup> loaded = load_as_linked(backup, linked(old_backup));
        if (!loaded) {
            _exit(3);
        }
        // The first range is written, the second fails: the first is put back.
        posix_calls calls = system_posix_calls();
        fail_call(calls.pwrite, EIO, 2);
        const checked saved = save_loaded(loaded.value(), calls);
        _exit(!saved && saved.error().status == -10 ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "status " << wstatus;
    EXPECT_EQ(test_dir::read(backup), old_backup);
    struct stat after {};
    ASSERT_EQ(stat(backup.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 06755u);
}

// btrfs takes "no copy-on-write" (chattr +C) only on an empty file, so the
// write-back sets it on the temporary file before the data. A backup kept
// that way (as in a directory made +C) must stay that way after a rename.
TEST(HostileDisks, ABtrfsBackupWithoutCopyOnWriteKeepsIt)
{
    if (geteuid() != 0 || !have("mkfs.btrfs") || !have("chattr") || !have("lsattr") || !have("mount")) {
        GTEST_SKIP() << "needs root, mkfs.btrfs (Debian: btrfs-progs), chattr, lsattr and mount";
    }
    const loop_fs disk(MKFS_BTRFS, "160M");
    if (!disk.mounted) {
        GTEST_SKIP() << loop_fs::CANNOT_MOUNT;
    }
    const std::string backup = disk.mount_point + "/b.92b";
    const bytes old_backup = pattern(20000, 1);
    ASSERT_EQ(shell(": > '" + backup + "' && chattr +C '" + backup + "'"), 0);
    ASSERT_TRUE(build::write_file(backup, old_backup));
    ASSERT_TRUE(has_file_flag(backup, 'C')) << file_flags(backup);
    struct stat before {};
    ASSERT_EQ(stat(backup.c_str(), &before), 0);
    const checked saved = link_in_place_of(backup, linked(old_backup));
    struct stat after {};
    ASSERT_EQ(stat(backup.c_str(), &after), 0);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a rename, not in place";
    EXPECT_TRUE(has_file_flag(backup, 'C')) << file_flags(backup);
    EXPECT_EQ(test_dir::read(backup), linked(old_backup));
}

// An overlay (a live system, a container) over a lower layer, filled
// before it is mounted (`mount`) and unmounted with the value. With `lower_apart` the lower layer is a tmpfs of
// its own, so that a file of several hard links copied up to the upper
// layer gets another device and inode; else both layers lie on the scratch
// directory's file system, and a copy keeps them.
struct overlay_mount {
    test_dir scratch;
    std::string lower = scratch.path("lower");
    std::string merged = scratch.path("merged");
    bool lower_mounted = false;
    bool apart_if_asked = false;
    bool mounted = false;

    explicit overlay_mount(bool lower_apart)
    {
        for (const char* d : {"lower", "upper", "work", "merged"}) {
            fs::create_directories(scratch.path(d));
        }
        lower_mounted = lower_apart && shell("mount -t tmpfs tmpfs '" + lower + "' 2>/dev/null") == 0;
        apart_if_asked = lower_mounted || !lower_apart;
    }
    bool mount()
    {
        mounted = apart_if_asked &&
                  shell("mount -t overlay overlay -o 'lowerdir=" + lower + ",upperdir=" + scratch.path("upper") +
                        ",workdir=" + scratch.path("work") + "' '" + merged + "' 2>/dev/null") == 0;
        return mounted;
    }
    ~overlay_mount()
    {
        if (mounted) {
            (void)shell("umount '" + merged + "' || umount -l '" + merged + "'");
        }
        if (lower_mounted) {
            (void)shell("umount '" + lower + "' || umount -l '" + lower + "'");
        }
    }
    overlay_mount(const overlay_mount&) = delete;
    overlay_mount& operator=(const overlay_mount&) = delete;
};

// A backup in an overlay's lower layer: the first open for writing copies it
// up, which changes its change time and, for a file of several hard links
// where the layers lie on different file systems, its device and inode (the
// other names keep the lower file: the copy parts them). Before, every such
// backup was "changed while the kernel was linked" on every run. Another
// program's change is still seen: a write whose times it put back, by the
// bytes; a chmod, by the mode.
TEST(HostileDisks, ABackupInAnOverlaysLowerLayerLinks)
{
    if (geteuid() != 0 || !have("mount")) {
        GTEST_SKIP() << "needs root and mount, to mount an overlay";
    }
    enum class other_program { none, write_keeping_times, chmod };
    struct overlay_case {
        const char* what;
        bool lower_apart;
        bool hard_link;  // a second name in the lower layer, which also sends the backup in place
        bool in_place;   // the directory takes no temporary file (played through the seam)
        other_program meanwhile;
    };
    const std::vector<overlay_case> cases = {
        {"both layers on one file system", false, false, false, other_program::none},
        {"both layers on one file system, in place", false, false, true, other_program::none},
        {"the lower layer apart", true, false, false, other_program::none},
        {"the lower layer apart, hard-linked: another device and inode", true, true, false, other_program::none},
        {"another program's write, its times put back", true, false, false, other_program::write_keeping_times},
        {"another program's write, its times put back, in place", false, false, true,
         other_program::write_keeping_times},
        {"another program's write, its times put back, hard-linked", true, true, false,
         other_program::write_keeping_times},
        {"another program's chmod", false, false, false, other_program::chmod},
    };
    for (const overlay_case& c : cases) {
        SCOPED_TRACE(c.what);
        overlay_mount layers(c.lower_apart);
        const bytes old_backup = pattern(20000, 1);
        const bytes next = linked(old_backup);
        {
            std::ofstream out(layers.lower + "/b.92b", std::ios::binary);
            out.write(reinterpret_cast<const char*>(old_backup.data()),
                      static_cast<std::streamsize>(old_backup.size()));
        }
        if (c.hard_link) {
            fs::create_hard_link(layers.lower + "/b.92b", layers.lower + "/second.92b");
        }
        if (!layers.mount()) {
            GTEST_SKIP() << "this machine cannot mount an overlay" << (c.lower_apart ? " over a tmpfs" : "");
        }
        const std::string path = layers.merged + "/b.92b";
        outcome<loaded_backup> loaded = load_as_linked(path, next);
        ASSERT_TRUE(loaded) << loaded.error().message;
        bytes theirs = old_backup;
        if (c.meanwhile == other_program::write_keeping_times) {
            struct stat before {};
            ASSERT_EQ(stat(path.c_str(), &before), 0);
            theirs[100] ^= 0x5A;
            const int fd = ::open(path.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, &theirs[100], 1, 100), 1);
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(::futimens(fd, times), 0);
            ::close(fd);
        } else if (c.meanwhile == other_program::chmod) {
            ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        }
        posix_calls calls = system_posix_calls();
        if (c.in_place) {
            fail_call(calls.open_tmpfile, EACCES);
        }
        const checked saved = save_loaded(loaded.value(), calls);
        if (c.meanwhile == other_program::none) {
            EXPECT_TRUE(saved) << saved.error().message;
            EXPECT_EQ(test_dir::read(path), next);
            if (c.hard_link) {
                EXPECT_EQ(test_dir::read(layers.merged + "/second.92b"), old_backup)
                    << "the copy-up kept the hard links, which doc/write-back.md and the manual say it parts";
            }
        } else {
            ASSERT_FALSE(saved) << "the other program's change was overwritten";
            EXPECT_EQ(saved.error().message,
                      "Backup file " + path + " changed while the kernel was linked; nothing was written\n");
            EXPECT_EQ(test_dir::read(path), theirs);
        }
        std::set<std::string> beside = entries(layers.merged);
        beside.erase("second.92b");
        EXPECT_EQ(beside, std::set<std::string>{"b.92b"});
    }
}

// A power cut at each moment of the write-back by rename, played on XFS by
// a shutdown that does not flush the log, and a mount that replays it.
// doc/write-back.md and the manual say what is then left: the old backup or the whole new
// one, and beside it at most one .vullink-XXXXXX; with O_TMPFILE none
// before the finished file is named, and after it, up to the directory's
// flush, a whole copy; without, one from its making on, whole once it was
// flushed. The run is a child that the shutdown ends at the moment named.
TEST(HostileDisks, APowerCutLeavesWhatTheReadmeSays)
{
    if (geteuid() != 0 || !have("mkfs.xfs") || !have("xfs_io") || !have("mount")) {
        GTEST_SKIP() << "needs root, mkfs.xfs and xfs_io (Debian: xfsprogs) and mount";
    }
    loop_fs disk("mkfs.xfs -q -f", "320M");
    if (!disk.mounted) {
        GTEST_SKIP() << loop_fs::CANNOT_MOUNT;
    }
    // Three chunks of the write, so that the cut can come between them.
    const bytes old_backup = pattern(std::size_t{3} << 20, 1);
    const bytes next = linked(old_backup);
    enum class moment { writing, before_flush, before_name, before_rename, after_rename, done };
    struct cut_case {
        const char* what;
        moment at;
        std::function<void(posix_calls&, const std::function<void()>& cut)> arm;
    };
    // The cut as a call of the seam starts.
    const auto at_call = [](auto member, int nth) {
        return [member, nth](posix_calls& c, const std::function<void()>& cut) {
            auto& call = c.*member;
            auto count = std::make_shared<int>(0);
            call = [real = call, nth, count, cut](auto... args) {
                if (++*count == nth) {
                    cut();
                }
                return real(args...);
            };
        };
    };
    const std::vector<cut_case> cases = {
        {"while the new file is written", moment::writing, at_call(&posix_calls::write, 2)},
        {"with it written, before its flush", moment::before_flush, at_call(&posix_calls::fsync, 1)},
        {"with it flushed, before it is named", moment::before_name, at_call(&posix_calls::link_tmpfile, 1)},
        {"with it named, before the rename", moment::before_rename, at_call(&posix_calls::renameat, 1)},
        {"after the rename, before the directory's flush", moment::after_rename,
         at_call(&posix_calls::fsync_directory, 1)},
        {"once the run is done", moment::done, [](posix_calls&, const std::function<void()>&) {}},
    };
    std::map<std::string, int> seen;  // what the cuts left, as a tally
    for (const bool unnamed : {true, false}) {
        for (const cut_case& c : cases) {
            if (!unnamed && c.at == moment::before_name) {
                continue;  // a named file has its name from the start
            }
            SCOPED_TRACE(std::string(c.what) + (unnamed ? ", O_TMPFILE" : ", named from the start"));
            fs::remove_all(disk.mount_point + "/d");
            const std::string path = disk.mount_point + "/d/b.92b";
            fs::create_directories(disk.mount_point + "/d");
            {
                std::ofstream out(path, std::ios::binary);
                out.write(reinterpret_cast<const char*>(old_backup.data()),
                          static_cast<std::streamsize>(old_backup.size()));
            }
            ASSERT_EQ(shell("sync"), 0);
            const std::string shutdown = "xfs_io -x -c shutdown '" + disk.mount_point + "'";
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                const auto cut = [&] {
                    (void)shell(shutdown);
                    _exit(0);
                };
                posix_calls calls = system_posix_calls();
                if (!unnamed) {
                    fail_call(calls.open_tmpfile, EOPNOTSUPP, 1, true);
                }
                c.arm(calls, cut);
                outcome<loaded_backup> loaded = load_as_linked(path, next);
                if (!loaded || !save_loaded(loaded.value(), calls)) {
                    _exit(1);
                }
                cut();
            }
            int wstatus = 0;
            ASSERT_EQ(waitpid(child, &wstatus, 0), child);
            ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "status " << wstatus;
            ASSERT_EQ(shell("umount '" + disk.mount_point + "' && mount -o loop '" + disk.image + "' '" +
                            disk.mount_point + "'"),
                      0)
                << "the disk does not mount again after the cut";

            const bytes now = test_dir::read(path);
            const bool is_new = now == next;
            EXPECT_TRUE(now == old_backup || is_new) << "the backup is neither the old one nor the whole new one";
            std::set<std::string> beside = entries(disk.mount_point + "/d");
            beside.erase("b.92b");
            EXPECT_LE(beside.size(), 1u);
            const bool copy_left = beside.size() == 1 && beside.begin()->starts_with(".vullink-");
            EXPECT_TRUE(beside.empty() || copy_left) << "left beside it: " << *beside.begin();
            const bool whole_copy = copy_left && test_dir::read(disk.mount_point + "/d/" + *beside.begin()) == next;
            const bool renamed = c.at == moment::after_rename || c.at == moment::done;
            if (!renamed) {
                EXPECT_FALSE(is_new) << "the new backup before its rename";
            }
            if (c.at == moment::done) {
                EXPECT_TRUE(is_new && beside.empty()) << "\"Done\", yet not only the new backup";
            }
            if (unnamed && (c.at == moment::writing || c.at == moment::before_flush || c.at == moment::before_name)) {
                EXPECT_TRUE(beside.empty()) << "an unnamed file left a name";
            }
            // Once flushed, what is left is a whole copy.
            if (copy_left && c.at != moment::writing && c.at != moment::before_flush) {
                EXPECT_TRUE(whole_copy) << "a partial copy left after its flush";
            }
            if (is_new) {
                EXPECT_TRUE(beside.empty()) << "a copy left beside the new backup";
            }
            ++seen[std::string(unnamed ? "O_TMPFILE, " : "named, ") + c.what + ": " + (is_new ? "new" : "old") +
                   (whole_copy  ? " and a whole copy"
                    : copy_left ? " and a partial copy"
                                : "")];
        }
    }
    // Not a check: what the cuts left this time.
    for (const auto& [what, runs] : seen) {
        std::printf("%s: %d\n", what.c_str(), runs);
    }
}

}  // namespace
}  // namespace vul
