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

// The names of the extended attributes of `fd`, each ended by a zero byte;
// empty on a file system without them. The error number, or 0.
int list_attributes(const posix_calls& calls, int fd, std::vector<char>& names)
{
    names.clear();
    for (int attempt = 0;; ++attempt) {
        const ssize_t size = calls.flistxattr(fd, nullptr, 0);
        if (size < 0) {
            return errno == ENOTSUP ? 0 : errno;  // a file system without them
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

// security.* attributes (a file capability, a label) are cleared by a write
// to the file, so they are put on after the data.
bool security_attribute(std::string_view name) { return name.starts_with("security."); }

// The extended attributes of `from` on `to`, those for which `pick(name)`
// is true: user.* and, as system.posix_acl_access, the access ACL, which
// also sets the group bits to the ACL's mask as they were. The error
// number, or 0.
template <typename Pick>
int copy_extended_attributes(const posix_calls& calls, int from, int to, Pick pick)
{
    std::vector<char> names;
    if (const int error = list_attributes(calls, from, names); error != 0) {
        return error;
    }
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
        if (calls.fsetxattr(to, name, value.data(), value.size()) != 0) {
            // A label the system gave the new file itself (security.*) may
            // be refused though the file already carries it.
            const int error = errno;
            present.resize(value.size() + 1);
            const ssize_t has = calls.fgetxattr(to, name, present.data(), present.size());
            if (has != static_cast<ssize_t>(value.size()) || !std::equal(value.begin(), value.end(), present.begin())) {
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
int remove_inherited_attributes(const posix_calls& calls, int old_fd, int new_fd)
{
    std::vector<char> old_names;
    std::vector<char> new_names;
    if (const int error = list_attributes(calls, old_fd, old_names); error != 0) {
        return error;
    }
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
// copy-on-write" only on an empty file. The error number, or 0.
int copy_file_flags([[maybe_unused]] const posix_calls& calls, [[maybe_unused]] int from, [[maybe_unused]] int to)
{
#if defined(FS_IOC_GETFLAGS)
    constexpr int COPIED = FS_NOATIME_FL | FS_NODUMP_FL | FS_SYNC_FL | FS_NOCOW_FL | FS_COMPR_FL | FS_NOCOMP_FL;
    int old_flags = 0;
    int new_flags = 0;
    if (calls.get_flags(from, old_flags) != 0 || calls.get_flags(to, new_flags) != 0) {
        return not_supported_here(errno) ? 0 : errno;
    }
    const int wanted = new_flags | (old_flags & COPIED);
    if (wanted != new_flags && calls.set_flags(to, wanted) != 0) {
        return errno;
    }
#endif
    return 0;
}

// The project ID by which XFS and ext4 count the file against a project's
// quota; a new file takes its directory's. The error number, or 0.
int copy_project(const posix_calls& calls, int from, int to)
{
    unsigned old_project = 0;
    unsigned new_project = 0;
    if (calls.get_project(from, old_project) != 0 || calls.get_project(to, new_project) != 0) {
        return not_supported_here(errno) ? 0 : errno;
    }
    if (old_project != new_project && calls.set_project(to, old_project) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace

bool not_supported_here(int error)
{
    // ENOTSUP and EOPNOTSUPP are one number on Linux; other systems tell
    // them apart.
    return error == ENOTTY || error == ENOTSUP || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

std::optional<write_error> copy_before_data(const posix_calls& calls, int from, const struct stat& from_info, int to,
                                            const struct stat& to_info)
{
    // The owner first, since changing it clears the set-ID bits and a file
    // capability.
    if ((to_info.st_uid != from_info.st_uid || to_info.st_gid != from_info.st_gid) &&
        calls.fchown(to, from_info.st_uid, from_info.st_gid) != 0) {
        return write_error{write_step::owner, errno};
    }
    if (const int error = copy_project(calls, from, to); error != 0) {
        return write_error{write_step::project, error};
    }
    if (const int error = remove_inherited_attributes(calls, from, to); error != 0) {
        return write_error{write_step::attributes, error};
    }
    if (const int error =
            copy_extended_attributes(calls, from, to, [](std::string_view name) { return !security_attribute(name); });
        error != 0) {
        return write_error{write_step::attributes, error};
    }
    if (const int error = copy_file_flags(calls, from, to); error != 0) {
        return write_error{write_step::flags, error};
    }
    return std::nullopt;
}

std::optional<write_error> copy_after_data(const posix_calls& calls, int from, const struct stat& from_info, int to)
{
    if (calls.fchmod(to, from_info.st_mode & 07777) != 0) {
        return write_error{write_step::mode, errno};
    }
    if (const int error = copy_extended_attributes(calls, from, to, security_attribute); error != 0) {
        return write_error{write_step::attributes, error};
    }
    return std::nullopt;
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
    if ((now.st_mode & 07777) != mode_ && calls.fchmod(fd, mode_) != 0) {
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
