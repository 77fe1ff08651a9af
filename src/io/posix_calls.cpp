// The real system calls behind posix_calls.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "io/posix_calls.h"

namespace vul {

posix_calls system_posix_calls()
{
    posix_calls c;
    c.openat = [](int dir_fd, const char* name, int flags, mode_t mode) { return ::openat(dir_fd, name, flags, mode); };
    c.open_tmpfile = [](int dir_fd) {
#if defined(O_TMPFILE)
        return ::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
#else
        (void)dir_fd;
        errno = EOPNOTSUPP;
        return -1;
#endif
    };
    c.fstat = [](int fd, struct stat& info) { return ::fstat(fd, &info); };
    c.fstatat = [](int dir_fd, const char* name, struct stat& info) {
        return ::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW);
    };
    c.look_at = [](int dir_fd, const char* name, struct stat& info, int& locked) {
        locked = -1;
#if defined(STATX_ATTR_IMMUTABLE)
        struct statx x {};
        if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &x) == 0) {
            info = {};
            info.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
            info.st_ino = static_cast<ino_t>(x.stx_ino);
            info.st_mode = x.stx_mode;
            info.st_nlink = static_cast<nlink_t>(x.stx_nlink);
            info.st_uid = x.stx_uid;
            info.st_gid = x.stx_gid;
            info.st_size = static_cast<off_t>(x.stx_size);
            info.st_mtim = {static_cast<time_t>(x.stx_mtime.tv_sec), static_cast<long>(x.stx_mtime.tv_nsec)};
            info.st_ctim = {static_cast<time_t>(x.stx_ctime.tv_sec), static_cast<long>(x.stx_ctime.tv_nsec)};
            constexpr std::uint64_t LOCKS = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
            // Only where the file system says it knows both.
            if ((x.stx_attributes_mask & LOCKS) == LOCKS) {
                locked = (x.stx_attributes & LOCKS) != 0 ? 1 : 0;
            }
            return 0;
        }
        if (errno != ENOSYS) {
            return -1;
        }
#endif
        return ::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW);
    };
    c.fchown = [](int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); };
    c.fchmod = [](int fd, mode_t mode) { return ::fchmod(fd, mode); };
#if defined(__linux__)
    c.flistxattr = [](int fd, char* names, std::size_t size) { return ::flistxattr(fd, names, size); };
    c.fgetxattr = [](int fd, const char* name, void* value, std::size_t size) {
        return ::fgetxattr(fd, name, value, size);
    };
    c.fsetxattr = [](int fd, const char* name, const void* value, std::size_t size) {
        return ::fsetxattr(fd, name, value, size, 0);
    };
    c.fremovexattr = [](int fd, const char* name) { return ::fremovexattr(fd, name); };
#else
    c.flistxattr = [](int, char*, std::size_t) -> ssize_t {
        errno = ENOTSUP;
        return -1;
    };
    c.fgetxattr = [](int, const char*, void*, std::size_t) -> ssize_t {
        errno = ENOTSUP;
        return -1;
    };
    c.fsetxattr = [](int, const char*, const void*, std::size_t) {
        errno = ENOTSUP;
        return -1;
    };
    c.fremovexattr = [](int, const char*) {
        errno = ENOTSUP;
        return -1;
    };
#endif
#if defined(FS_IOC_GETFLAGS)
    c.get_flags = [](int fd, int& flags) { return ::ioctl(fd, FS_IOC_GETFLAGS, &flags); };
    c.set_flags = [](int fd, int flags) { return ::ioctl(fd, FS_IOC_SETFLAGS, &flags); };
#else
    c.get_flags = [](int, int&) {
        errno = ENOTTY;
        return -1;
    };
    c.set_flags = [](int, int) {
        errno = ENOTTY;
        return -1;
    };
#endif
#if defined(FS_IOC_FSGETXATTR)
    c.get_fsxattr = [](int fd, fs_attributes& attributes) {
        struct fsxattr info {};
        if (::ioctl(fd, FS_IOC_FSGETXATTR, &info) != 0) {
            return -1;
        }
        attributes = {info.fsx_xflags, info.fsx_extsize, info.fsx_projid, info.fsx_cowextsize};
        return 0;
    };
    c.set_fsxattr = [](int fd, const fs_attributes& attributes) {
        // The fields not carried (the count of extents, the padding) as the
        // file has them. get_fsxattr has just made this request on this
        // descriptor: it fails here only if the file system changed in
        // between.
        struct fsxattr info {};
        if (::ioctl(fd, FS_IOC_FSGETXATTR, &info) != 0) {
            return -1;
        }
        info.fsx_xflags = attributes.flags;
        info.fsx_extsize = attributes.extent_size;
        info.fsx_projid = attributes.project;
        info.fsx_cowextsize = attributes.cow_extent_size;
        return ::ioctl(fd, FS_IOC_FSSETXATTR, &info);
    };
#else
    c.get_fsxattr = [](int, fs_attributes&) {
        errno = ENOTTY;
        return -1;
    };
    c.set_fsxattr = [](int, const fs_attributes&) {
        errno = ENOTTY;
        return -1;
    };
#endif
    c.fstatvfs = [](int fd, struct statvfs& info) { return ::fstatvfs(fd, &info); };
#if defined(__linux__)
    c.file_system_type = [](int fd, long& type) {
        struct statfs info {};
        if (::fstatfs(fd, &info) != 0) {
            return -1;
        }
        type = static_cast<long>(info.f_type);
        return 0;
    };
#else
    c.file_system_type = [](int, long&) {
        errno = ENOSYS;
        return -1;
    };
#endif
    c.write = [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); };
    c.pread = [](int fd, void* data, std::size_t size, off_t offset) { return ::pread(fd, data, size, offset); };
    c.pwrite = [](int fd, const void* data, std::size_t size, off_t offset) {
        return ::pwrite(fd, data, size, offset);
    };
    c.fsync = [](int fd) { return ::fsync(fd); };
    c.close = [](int fd) { return ::close(fd); };
    c.link_tmpfile = [](int fd, int dir_fd, const char* name) {
        char proc_path[40];
        std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
        const int linked = ::linkat(AT_FDCWD, proc_path, dir_fd, name, AT_SYMLINK_FOLLOW);
#if defined(AT_EMPTY_PATH)
        if (linked != 0 && errno == ENOENT) {
            // No /proc (a chroot, a bare container; never where the tests
            // run): this way needs privileges.
            return ::linkat(fd, "", dir_fd, name, AT_EMPTY_PATH);
        }
#endif
        return linked;
    };
    c.renameat = [](int dir_fd, const char* from, const char* to) { return ::renameat(dir_fd, from, dir_fd, to); };
    c.unlinkat = [](int dir_fd, const char* name) { return ::unlinkat(dir_fd, name, 0); };
    c.fsync_directory = [](int dir_fd) { return ::fsync(dir_fd); };
    c.lease_break_time = [] {
        constexpr int LINUX_DEFAULT = 45;
        const int fd = ::open("/proc/sys/fs/lease-break-time", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return LINUX_DEFAULT;
        }
        char text[16] = {};
        const ssize_t got = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        const long seconds = got > 0 ? std::strtol(text, nullptr, 10) : LINUX_DEFAULT;
        return seconds >= 0 && seconds <= 3600 ? static_cast<int>(seconds) : LINUX_DEFAULT;
    };
    c.after_identity_check = [] {};
    return c;
}

}  // namespace vul
