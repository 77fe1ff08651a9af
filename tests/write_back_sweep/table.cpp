// The POSIX sweep's table: which step of the write-back each system call
// is, told from its arguments and the descriptors seen so far, never from
// the write-back's own code; the codes of the errors the policy names; and
// the faults tried at each call. How a fault at a step ends the run is the
// policy's, in support/write_back_policy, for both systems.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>

#include "sweep.h"

namespace vul::sweep {

namespace {

constexpr error_code POSIX_CODES[] = {
    {sys_error::eacces, EACCES},
    {sys_error::eperm, EPERM},
    {sys_error::exdev, EXDEV},
    {sys_error::ebusy, EBUSY},
    {sys_error::eloop, ELOOP},
    {sys_error::enoent, ENOENT},
    {sys_error::enxio, ENXIO},
    {sys_error::eisdir, EISDIR},
    {sys_error::enotdir, ENOTDIR},
    {sys_error::ewouldblock, EWOULDBLOCK},
    {sys_error::eopnotsupp, EOPNOTSUPP},
    {sys_error::enotsup, ENOTSUP},
    {sys_error::einval, EINVAL},
    {sys_error::emfile, EMFILE},
    {sys_error::enametoolong, ENAMETOOLONG},
    {sys_error::enospc, ENOSPC},
    {sys_error::edquot, EDQUOT},
    {sys_error::eexist, EEXIST},
    {sys_error::erange, ERANGE},
    {sys_error::enodata, ENODATA},
    {sys_error::enotty, ENOTTY},
    {sys_error::enosys, ENOSYS},
    {sys_error::eintr, EINTR},
    {sys_error::efbig, EFBIG},
};

std::string posix_reason(int code)
{
    return std::strerror(code);
}

// The errors each call is made to fail with: these everywhere, and at each
// step those that the table names for it.
const std::vector<int> ERRORS = [] {
    std::vector<int> e = {EIO, ENOSPC, EDQUOT, EINTR, EPERM, EACCES, ENOTSUP, EOPNOTSUPP};
    std::sort(e.begin(), e.end());
    e.erase(std::unique(e.begin(), e.end()), e.end());  // ENOTSUP is EOPNOTSUPP on Linux
    return e;
}();
// The errors that follow a short write.
const std::vector<int> AFTER_SHORT = {EIO, ENOSPC, EINTR};

// The calls that can do their work and still report an error: a network or
// FUSE file system whose reply was lost. (Not write: the temporary file it
// failed for is removed whatever it holds.)
const std::set<std::string> WITH_EFFECT = {
    "openat",   "fchown",   "fchmod",          "fsetxattr",    "set_flags",   "fsync",  "link_tmpfile",
    "renameat", "unlinkat", "fsync_directory", "fremovexattr", "set_fsxattr", "pwrite",
};
const std::set<std::string> MOVING_DATA = {"write", "pread", "pwrite"};
const std::set<std::string> STATS = {"fstat", "fstatat", "look_at"};

bool is_temporary_name(std::string_view name)
{
    return name.rfind(".vullink-", 0) == 0;
}

}  // namespace

const policy& posix_policy()
{
    static const policy p(platform::posix, POSIX_CODES, posix_reason);
    return p;
}

// Every call of posix_calls. One added there must get a name here, a
// recording wrapper in recording_calls and its steps here, or it would go
// unswept: the size of posix_calls (these and the one hook,
// after_identity_check) says when that is due.
const std::vector<std::string> CALLS = {
    "openat",
    "open_tmpfile",
    "fstat",
    "fstatat",
    "fchown",
    "fchmod",
    "flistxattr",
    "fgetxattr",
    "fsetxattr",
    "get_flags",
    "set_flags",
    "write",
    "pread",
    "pwrite",
    "fsync",
    "close",
    "link_tmpfile",
    "renameat",
    "unlinkat",
    "fsync_directory",
    "fremovexattr",
    "get_fsxattr",
    "set_fsxattr",
    "fstatvfs",
    "lease_break_time",
    "look_at",
    "file_system_type",
};
static_assert(sizeof(posix_calls) == (27 + 1) * sizeof(std::function<void()>),
              "a call of posix_calls that the sweep does not know");

// --- Which step a call is ------------------------------------------------------

step openat_step(int flags)
{
    return (flags & O_CREAT) != 0 ? step::create_named : step::open_backup;
}

// The backup in place is looked at again once written, to put back what the
// writes cleared; the temporary file once its data is written, for its mode.
step fstat_step(const seam_state& s, int fd)
{
    if (fd == s.backup_fd) {
        if (!s.backup_was_written) {
            return step::check_identity;
        }
        return s.in_place == *s.new_backup ? step::kept_after_writes : step::kept_after_put_back;
    }
    if (fd == s.temporary_fd) {
        return s.temporary_was_written ? step::inspect_written : step::inspect_temporary;
    }
    return step::check_read_file;
}

// A temporary file's name: before it is made, after a create that reported
// a failure, or after a link or an unlink that did. The backup's: before
// the rename, the temporary file closed, or in place before the first
// write; not the look after a rename that reported an error.
step fstatat_step(const seam_state& s, std::string_view name)
{
    if (is_temporary_name(name)) {
        return name == s.failed_create                     ? step::look_after_create
               : s.temporary_fd >= 0 || name == s.unlinked ? step::look_at_name
                                                           : step::look_before_create;
    }
    if (s.in_place_begun) {
        return step::check_before_writes;
    }
    return s.rename_tried ? step::look_at_name : step::check_before_rename;
}

// In place, the mode that the writes cleared is put back.
step fchmod_step(const seam_state& s, int fd)
{
    if (fd == s.backup_fd && s.backup_was_written) {
        return s.in_place == *s.new_backup ? step::mode_after_writes : step::mode_after_put_back;
    }
    return step::mode;
}

step fgetxattr_step(const seam_state& s, int fd, std::string_view name, bool sizing)
{
    if (fd != s.temporary_fd && name == "security.capability" && s.temporary_fd < 0) {
        return s.backup_was_written ? step::look_at_kept : step::read_kept;
    }
    return fd == s.temporary_fd ? step::check_attribute : sizing ? step::measure_attribute : step::read_attribute;
}

// On the backup in place: what a write cleared.
step fsetxattr_step(const seam_state& s, int fd)
{
    if (fd == s.backup_fd) {
        return s.in_place == *s.new_backup ? step::capability_after_writes : step::capability_after_put_back;
    }
    return step::set_attribute;
}

// The flags of the backup opened for writing come with a look at its name.
step get_flags_step(const seam_state& s, int fd)
{
    if (fd == s.backup_fd) {
        return step::check_flags;
    }
    return fd == s.temporary_fd ? step::read_new_flags : step::read_flags;
}

// A read of the backup. By rename, its bytes are compared once the new
// backup is flushed, before it is named and the name looked at. In place,
// the room is asked for and the whole file read once (to its end),
// compared and its changed ranges found, before the name is looked at;
// where putting the old bytes back fails, they are read back.
step pread_step(const seam_state& s, off_t at)
{
    const bool past_end = static_cast<std::size_t>(at) >= s.old_backup->size();
    if (s.checking_bytes) {
        return past_end ? step::check_end : step::check_bytes;
    }
    if (s.putting_back) {
        return step::check_put_back;
    }
    return past_end ? step::read_past_end : step::read_back;
}

// A write in place of the old bytes where they were is putting them back.
step pwrite_step(const seam_state& s, const void* data, std::size_t size, off_t at)
{
    const bytes& old = *s.old_backup;
    const auto* p = static_cast<const std::uint8_t*>(data);
    const bool old_bytes =
        at >= 0 && static_cast<std::size_t>(at) + size <= old.size() && std::equal(p, p + size, old.begin() + at);
    return old_bytes ? step::put_back : step::write_in_place;
}

// The backup in place is flushed holding the new bytes, or, once anything
// failed, what was put back.
step fsync_step(const seam_state& s, int fd)
{
    if (fd == s.temporary_fd) {
        return step::flush_temporary;
    }
    return s.in_place == *s.new_backup ? step::flush_in_place : step::flush_put_back;
}

// The temporary file is closed once it is the new backup, after the
// rename; a close before is of a file given up.
step close_step(const seam_state& s, int fd)
{
    if (fd == s.temporary_fd) {
        return s.renamed ? step::close_renamed : step::discard_temporary;
    }
    return step::close_in_place;
}

// --- Which faults are tried -------------------------------------------------------

std::string describe(const fault& f)
{
    static constexpr const char* KINDS[] = {"fails",         "done but reported", "short",
                                            "moved nothing", "partly done",       "differs"};
    std::string text = f.occurrence > 0 ? f.call + " #" + std::to_string(f.occurrence) : name_of(f.at);
    text += std::string(" ") + KINDS[static_cast<int>(f.what)];
    if (f.error != 0) {
        text += std::string(" ") + strerrorname_np(f.error);
    }
    static constexpr const char* FIELDS[] = {
        "",      "size", "inode", "device", "mtime seconds", "mtime nanoseconds", "ctime seconds", "ctime nanoseconds",
        "owner", "mode",
    };
    if (f.field != stat_field::none) {
        text += std::string(" in its ") + FIELDS[static_cast<int>(f.field)];
    }
    return text;
}

std::vector<std::vector<fault>> faults_for(const std::string& call, int occurrence, step at)
{
    std::vector<int> errors = ERRORS;
    for (const int e : posix_policy().named_errors(at)) {
        if (std::find(errors.begin(), errors.end(), e) == errors.end()) {
            errors.push_back(e);
        }
    }
    std::vector<std::vector<fault>> all;
    for (const int e : errors) {
        all.push_back({{call, occurrence, {}, fault_kind::fails, e}});
    }
    if (WITH_EFFECT.count(call) != 0) {
        all.push_back({{call, occurrence, {}, fault_kind::done_but_reported, EIO}});
    }
    if (MOVING_DATA.count(call) != 0) {
        all.push_back({{call, occurrence, {}, fault_kind::short_transfer}});
        all.push_back({{call, occurrence, {}, fault_kind::moved_nothing}});
        for (const int e : AFTER_SHORT) {
            all.push_back(
                {{call, occurrence, {}, fault_kind::short_transfer}, {call, occurrence + 1, {}, fault_kind::fails, e}});
        }
    }
    if (STATS.count(call) != 0) {
        std::vector<stat_field> fields = {stat_field::size,       stat_field::inode,       stat_field::device,
                                          stat_field::modified_s, stat_field::modified_ns, stat_field::changed_s,
                                          stat_field::changed_ns};
        const step_policy* row = posix_policy().row(at);
        if (row != nullptr && row->if_it_differs == ending::changed) {
            // Where the backup is looked at: a mode or owner changed meanwhile.
            fields.push_back(stat_field::owner);
            fields.push_back(stat_field::mode);
        }
        for (const stat_field f : fields) {
            all.push_back({{call, occurrence, {}, fault_kind::differs, 0, f}});
        }
    }
    return all;
}

}  // namespace vul::sweep
