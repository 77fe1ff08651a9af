// Carrying what the user set on the backup over to the new one (see
// posix_metadata.h).
#include "io/posix_metadata.h"

#if defined(__linux__)
#include <linux/fs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace vul {

namespace {

constexpr const char* CAPABILITY = "security.capability";

// A call the file system does not implement (FUSE passes a daemon's ENOSYS
// on for some calls).
bool not_implemented(int error)
{
    return error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

// The names of the extended attributes of `fd`, each ended by a zero byte;
// empty on a file system without them. The error number, or 0.
int list_attributes(const posix_calls& calls, int fd, std::vector<char>& names)
{
    names.clear();
    for (int attempt = 0;; ++attempt) {
        const ssize_t size = calls.flistxattr(fd, nullptr, 0);
        if (size < 0) {
            return not_implemented(errno) ? 0 : errno;  // a file system without them
        }
        names.resize(static_cast<std::size_t>(size));
        const ssize_t got = size == 0 ? 0 : calls.flistxattr(fd, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            return 0;
        }
        // ERANGE: the list grew meanwhile. Only another program changing
        // the attributes at every look makes it grow four times running.
        if (errno != ERANGE || attempt == 3) {
            return errno;
        }
    }
}

bool listed(const std::vector<char>& names, std::string_view name)
{
    for (std::size_t at = 0; at < names.size();) {
        const std::string_view here(names.data() + at);
        if (here == name) {
            return true;
        }
        at += here.size() + 1;
    }
    return false;
}

// The value of attribute `name` of `fd` into `value`. ENODATA when it has none.
int read_attribute(const posix_calls& calls, int fd, const char* name, std::vector<char>& value)
{
    for (int attempt = 0;; ++attempt) {
        const ssize_t size = calls.fgetxattr(fd, name, nullptr, 0);
        if (size < 0) {
            return errno;
        }
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = size == 0 ? 0 : calls.fgetxattr(fd, name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return 0;
        }
        if (errno != ERANGE || attempt == 3) {  // as in list_attributes
            return errno;
        }
    }
}

// Whether `fd` has attribute `name` with exactly `value`; `scratch` is room
// to read it into.
bool holds(const posix_calls& calls, int fd, const char* name, const std::vector<char>& value,
           std::vector<char>& scratch)
{
    scratch.resize(value.size() + 1);  // a longer value does not fit: ERANGE
    const ssize_t has = calls.fgetxattr(fd, name, scratch.data(), scratch.size());
    return has == static_cast<ssize_t>(value.size()) && std::equal(value.begin(), value.end(), scratch.begin());
}

// security.* attributes (a file capability, a label) are cleared by a write
// to the file, so they are put on after the data.
bool security_attribute(std::string_view name)
{
    return name.starts_with("security.");
}

// The extended attributes of `from` on `to`, those for which `pick(name)`
// is true: user.* and, as system.posix_acl_access, the access ACL, which
// also sets the group bits to the ACL's mask as they were. The error
// number, or 0.
template <typename Pick>
int copy_extended_attributes(const posix_calls& calls, int from, const std::vector<char>& names, int to, Pick pick)
{
    std::vector<char> value;
    std::vector<char> present;
    for (std::size_t at = 0; at < names.size();) {
        const char* name = names.data() + at;
        at += std::strlen(name) + 1;
        if (!pick(std::string_view(name))) {
            continue;
        }
        if (const int error = read_attribute(calls, from, name, value); error != 0) {
            if (error == ENODATA) {
                continue;  // removed meanwhile
            }
            return error;
        }
        // Set only where the new file lacks it: a label the system gave
        // it (security.*), or an ACL from its directory that is the old
        // one's, may be refused though the file carries it already.
        if (holds(calls, to, name, value, present)) {
            continue;
        }
        // A set reported as failed may have been made all the same (a
        // network file system's retried request): the file decides.
        if (calls.fsetxattr(to, name, value.data(), value.size()) != 0) {
            const int error = errno;
            if (!holds(calls, to, name, value, present)) {
                return error;
            }
        }
    }
    return 0;
}

// What the new file got from its directory and the old file did not have:
// above all an access ACL made from the directory's default ACL, which
// would let someone read the new backup who could not read the old one.
// Labels the system gives (security.*) stay. The error number, or 0.
int remove_inherited_attributes(const posix_calls& calls, const std::vector<char>& old_names, int new_fd)
{
    std::vector<char> new_names;
    if (const int error = list_attributes(calls, new_fd, new_names); error != 0) {
        return error;
    }
    for (std::size_t at = 0; at < new_names.size();) {
        const std::string_view name(new_names.data() + at);
        at += name.size() + 1;
        // A security.* name on the new file is a label that SELinux or Smack
        // gives every new file, where either runs.
        if (!security_attribute(name) && !listed(old_names, name) && calls.fremovexattr(new_fd, name.data()) != 0 &&
            errno != ENODATA) {
            return errno;
        }
    }
    return 0;
}

// The file flags a user sets with chattr that say how the file is kept
// (no atime, no dump, synchronous, no copy-on-write, compression).
// Immutable and append-only are never copied: a new backup with them could
// not be replaced next time. Set before the data, since btrfs takes "no
// copy-on-write" only on an empty file. Where the old file has none of
// them, the new file is not asked: a file system without flags has nothing
// to carry, and one that does not take them on the new file loses them
// (the error). The error number, or 0.
int copy_file_flags([[maybe_unused]] const posix_calls& calls, [[maybe_unused]] int from, [[maybe_unused]] int to)
{
#if defined(FS_IOC_GETFLAGS)
    constexpr int COPIED = FS_NOATIME_FL | FS_NODUMP_FL | FS_SYNC_FL | FS_NOCOW_FL | FS_COMPR_FL | FS_NOCOMP_FL;
    int old_flags = 0;
    if (calls.get_flags(from, old_flags) != 0) {
        return not_supported_here(errno) ? 0 : errno;
    }
    if ((old_flags & COPIED) == 0) {
        return 0;
    }
    int new_flags = 0;
    if (calls.get_flags(to, new_flags) != 0) {
        return errno;
    }
    const int wanted = new_flags | (old_flags & COPIED);
    if (wanted != new_flags && calls.set_flags(to, wanted) != 0) {
        return errno;
    }
#endif
    return 0;
}

// What FS_IOC_FSSETXATTR carries: the project ID by which XFS and ext4
// count the file against a project's quota (a new file takes its
// directory's), and XFS's own flags that say how the file is kept: no
// defrag, the filestream allocator, DAX, and the extent size and
// copy-on-write extent size hints with their sizes. Exactly the old file's,
// so what the directory passes on to a new file is taken off again. Set
// before the data, since XFS takes an extent size hint only on a file
// without extents. The step that failed and its error number, or nothing.
io_error copy_fs_attributes(const posix_calls& calls, int from, int to)
{
#if defined(FS_IOC_FSGETXATTR)
    constexpr unsigned CARRIED =
        FS_XFLAG_NODEFRAG | FS_XFLAG_FILESTREAM | FS_XFLAG_DAX | FS_XFLAG_EXTSIZE | FS_XFLAG_COWEXTSIZE;
#else
    constexpr unsigned CARRIED = 0;
#endif
    fs_attributes old_attributes;
    if (calls.get_fsxattr(from, old_attributes) != 0) {
        if (not_supported_here(errno)) {
            return {};
        }
        return io_error{write_step::project, errno};
    }
    // What is lost where the new file cannot take them: the project, or
    // the XFS flags and hints of a file in none.
    const bool xfs_flags = (old_attributes.flags & CARRIED) != 0;
    const write_step carrying = old_attributes.project == 0 && xfs_flags ? write_step::flags : write_step::project;
    fs_attributes now;
    if (calls.get_fsxattr(to, now) != 0) {
        if (not_supported_here(errno) && old_attributes.project == 0 && !xfs_flags) {
            return {};
        }
        return io_error{carrying, errno};
    }
    fs_attributes wanted = now;
    wanted.project = old_attributes.project;
    wanted.flags = (now.flags & ~CARRIED) | (old_attributes.flags & CARRIED);
#if defined(FS_IOC_FSGETXATTR)
    // Without its flag a hint has no size.
    wanted.extent_size = (old_attributes.flags & FS_XFLAG_EXTSIZE) != 0 ? old_attributes.extent_size : 0;
    wanted.cow_extent_size = (old_attributes.flags & FS_XFLAG_COWEXTSIZE) != 0 ? old_attributes.cow_extent_size : 0;
#endif
    if (wanted != now && calls.set_fsxattr(to, wanted) != 0) {
        return io_error{wanted.project != now.project ? write_step::project : write_step::flags, errno};
    }
    return {};
}

}  // namespace

bool not_supported_here(int error)
{
    // ENOTSUP and EOPNOTSUPP are one number on Linux; other systems tell
    // them apart.
    return error == ENOTTY || error == ENOTSUP || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

int locked_by_flags([[maybe_unused]] const posix_calls& calls, [[maybe_unused]] int fd, bool& locked)
{
    locked = false;
#if defined(FS_IOC_GETFLAGS)
    int flags = 0;
    if (calls.get_flags(fd, flags) != 0) {
        return not_supported_here(errno) ? 0 : errno;
    }
    locked = (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
#endif
    return 0;
}

io_error copy_before_data(const posix_calls& calls, int from, const file_state& from_info, int to,
                          const struct stat& to_info)
{
    // The owner first, since changing it clears the set-ID bits and a file
    // capability.
    if ((to_info.st_uid != from_info.owner || to_info.st_gid != from_info.group) &&
        calls.fchown(to, from_info.owner, from_info.group) != 0) {
        return io_error{write_step::owner, errno};
    }
    if (io_error e = copy_fs_attributes(calls, from, to)) {
        return e;
    }
    // The old file's names, listed once for what follows.
    std::vector<char> names;
    if (const int error = list_attributes(calls, from, names); error != 0) {
        return io_error{write_step::attributes, error};
    }
    if (const int error = remove_inherited_attributes(calls, names, to); error != 0) {
        return io_error{write_step::attributes, error};
    }
    if (const int error = copy_extended_attributes(calls, from, names, to,
                                                   [](std::string_view name) { return !security_attribute(name); });
        error != 0) {
        return io_error{write_step::attributes, error};
    }
    if (const int error = copy_file_flags(calls, from, to); error != 0) {
        return io_error{write_step::flags, error};
    }
    return {};
}

io_error copy_after_data(const posix_calls& calls, int from, const file_state& from_info, int to)
{
    // Only where it differs: a file system without modes (FAT through
    // FUSE) has no fchmod at all, and gives every file the same one.
    struct stat now {};
    if (calls.fstat(to, now) != 0) {
        return io_error{write_step::mode, errno};
    }
    if ((now.st_mode & 07777) != (from_info.mode & 07777) && calls.fchmod(to, from_info.mode & 07777) != 0) {
        return io_error{write_step::mode, errno};
    }
    // Listed again: a label or capability the old file got meanwhile is
    // carried too, and a list that was empty costs one call.
    std::vector<char> names;
    if (const int error = list_attributes(calls, from, names); error != 0) {
        return io_error{write_step::attributes, error};
    }
    if (const int error = copy_extended_attributes(calls, from, names, to, security_attribute); error != 0) {
        return io_error{write_step::attributes, error};
    }
    return {};
}

int kept_on_write::read(const posix_calls& calls, int fd, mode_t mode)
{
    mode_ = mode & 07777;
    const int error = read_attribute(calls, fd, CAPABILITY, capability_);
    if (error == 0) {
        has_capability_ = true;
        scratch_.resize(capability_.size() + 1);
        return 0;
    }
    return error == ENODATA || not_supported_here(error) ? 0 : error;
}

int kept_on_write::put_back(const posix_calls& calls, int fd) const
{
    struct stat now {};
    if (calls.fstat(fd, now) != 0) {
        return errno;
    }
    // Only the set-ID bits that a write clears, and only while the rest of
    // the mode is as it was: a mode that another program set meanwhile
    // stays, whatever it took away.
    constexpr mode_t SET_ID = S_ISUID | S_ISGID;
    const mode_t mode = now.st_mode & 07777;
    const bool only_cleared = (mode & ~SET_ID) == (mode_ & ~SET_ID) && (mode & SET_ID & ~mode_) == 0;
    if (mode != mode_ && only_cleared && calls.fchmod(fd, mode_) != 0) {
        return errno;
    }
    if (!has_capability_) {
        return 0;
    }
    // Linux removes a file capability at every write, so it is set again;
    // a system that keeps it through a write is left as it is.
    const ssize_t has = calls.fgetxattr(fd, CAPABILITY, scratch_.data(), scratch_.size());
    if (has == static_cast<ssize_t>(capability_.size()) &&
        std::equal(capability_.begin(), capability_.end(), scratch_.begin())) {
        return 0;
    }
    return calls.fsetxattr(fd, CAPABILITY, capability_.data(), capability_.size()) == 0 ? 0 : errno;
}

}  // namespace vul
