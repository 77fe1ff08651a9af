// The system calls through which the POSIX side loads a backup and replaces
// it, as one struct of callables: the real ones by default, and in the tests
// any one of them made to fail, to write short or to be interrupted.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include "bytes/file_image.h"
#include "bytes/outcome.h"
#include "io/write_back.h"

namespace vul {

// What FS_IOC_FSGETXATTR tells of a file: XFS's own flags (no defrag, the
// extent size hints, ...) with the two hints, and the project by which XFS
// and ext4 count the file against a quota.
struct fs_attributes {
    unsigned flags = 0;  // FS_XFLAG_*
    unsigned extent_size = 0;
    unsigned project = 0;
    unsigned cow_extent_size = 0;  // copy-on-write extent size

    bool operator==(const fs_attributes&) const = default;
};

struct posix_calls {
    // Each returns what the system call returns and leaves its errno.

    // The backup and each of its directories, a named temporary file.
    std::function<int(int dir_fd, const char* name, int flags, mode_t mode)> openat;
    std::function<int(int dir_fd)> open_tmpfile;  // an unnamed temporary file in the directory (O_TMPFILE)
    std::function<int(int fd, struct stat& info)> fstat;
    std::function<int(int dir_fd, const char* name, struct stat& info)> fstatat;  // never follows the name
    // What the name holds, as fstatat, and in the same call whether its
    // file flags forbid a rewrite (immutable, append-only): `locked` 1 or
    // 0, or -1 where the system can't say so in one call (statx).
    std::function<int(int dir_fd, const char* name, struct stat& info, int& locked)> look_at;
    std::function<int(int fd, uid_t owner, gid_t group)> fchown;
    std::function<int(int fd, mode_t mode)> fchmod;
    std::function<ssize_t(int fd, char* names, std::size_t size)> flistxattr;
    std::function<ssize_t(int fd, const char* name, void* value, std::size_t size)> fgetxattr;
    std::function<int(int fd, const char* name, const void* value, std::size_t size)> fsetxattr;
    std::function<int(int fd, const char* name)> fremovexattr;
    std::function<int(int fd, int& flags)> get_flags;                         // FS_IOC_GETFLAGS
    std::function<int(int fd, int flags)> set_flags;                          // FS_IOC_SETFLAGS
    std::function<int(int fd, fs_attributes& attributes)> get_fsxattr;        // FS_IOC_FSGETXATTR
    std::function<int(int fd, const fs_attributes& attributes)> set_fsxattr;  // FS_IOC_FSSETXATTR
    std::function<int(int fd, struct statvfs& info)> fstatvfs;
    // The kind of file system that holds `fd` (statfs's f_type), where the
    // system tells it.
    std::function<int(int fd, long& type)> file_system_type;
    std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
    std::function<ssize_t(int fd, void* data, std::size_t size, off_t offset)> pread;
    std::function<ssize_t(int fd, const void* data, std::size_t size, off_t offset)> pwrite;
    std::function<int(int fd)> fsync;
    std::function<int(int fd)> close;
    // Gives the unnamed temporary file `fd` the name `name` in the directory.
    std::function<int(int fd, int dir_fd, const char* name)> link_tmpfile;
    std::function<int(int dir_fd, const char* from, const char* to)> renameat;
    std::function<int(int dir_fd, const char* name)> unlinkat;
    std::function<int(int dir_fd)> fsync_directory;
    // The seconds a lease holder is given to let go before the kernel breaks
    // the lease itself (/proc/sys/fs/lease-break-time).
    std::function<int()> lease_break_time;
    // Runs once the file opened for writing is known to be the one that was
    // read, so a test can change the directory at that very moment.
    std::function<void()> after_identity_check;
};

posix_calls system_posix_calls();

// load_backup(path) with these calls: openat, fstat and pread.
outcome<loaded_backup> load_backup(const std::string& path, const posix_calls& calls);

// save_backup(origin, backup) with these calls.
checked save_backup(const backup_origin& origin, const file_image& backup, const posix_calls& calls);

}  // namespace vul
