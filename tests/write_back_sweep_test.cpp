// The write-back swept fault by fault, as SQLite's I/O-error tests sweep a
// database: on every path a backup can take (a rename from an unnamed or a
// named temporary file, in place for each of its reasons), each call of the
// seam fails at its 1st, 2nd, ... occurrence until a run no longer reaches
// it, with each error that matters, and every run ends with the backup
// checked on disk against one table of what the write-back does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup_bytes.h"
#include "io/files.h"
#include "io/posix_calls.h"
#include "test_files.h"
#include "write_back_cases.h"

namespace vul {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

// What each call of the seam is doing when it is made, told from its
// arguments and the descriptors seen so far, never from the write-back's
// own code.
enum class step {
    open_backup,                // openat without O_CREAT: the backup, for writing
    lease_time,                 // lease_break_time, once that open said a lease holder must let go first
    check_identity,             // fstat of that descriptor
    check_read_file,            // fstat of the descriptor that read the backup, where that one names another file
    create_unnamed,             // open_tmpfile
    look_before_create,         // fstatat of a temporary file's name before it is made: is it taken?
    create_named,               // openat with O_CREAT
    look_after_create,          // fstatat of that name after its create reported a failure: was it made?
    inspect_temporary,          // fstat of the temporary file
    inspect_written,            // the same once its data is written: which mode has it?
    owner,                      // fchown
    mode,                       // fchmod
    count_attributes,           // flistxattr asking for the size
    list_attributes,            // flistxattr filling a buffer
    measure_attribute,          // fgetxattr of the old backup asking for the size
    read_attribute,             // fgetxattr of the old backup filling a buffer
    set_attribute,              // fsetxattr
    check_attribute,            // fgetxattr of the temporary file
    read_flags,                 // FS_IOC_GETFLAGS of the old backup
    read_new_flags,             // the same of the temporary file, once the old one has flags to carry
    set_flags,                  // FS_IOC_SETFLAGS
    remove_attribute,           // fremovexattr: what the temporary file inherited
    read_project,               // FS_IOC_FSGETXATTR: the project and XFS's own flags
    set_project,                // FS_IOC_FSSETXATTR
    read_kept,                  // fgetxattr of what a write in place clears (the file capability)
    room,                       // fstatvfs before a rewrite in place
    check_bytes,                // pread of the old backup before the rename: its bytes, to compare
    check_end,                  // the same at its end, where it must find nothing more
    look_at_name,               // fstatat after a link or a rename that reported an error: was it made?
    kept_after_writes,          // fstat of the backup in place once the new bytes are written
    kept_after_put_back,        // the same once the old ones are put back
    mode_after_writes,          // fchmod of the backup in place once the new bytes are written: the set-ID bits back
    mode_after_put_back,        // the same once the old ones are put back
    look_at_kept,               // fgetxattr of the file capability in place once the file is written: still there?
    capability_after_writes,    // fsetxattr of it in place once the new bytes are written
    capability_after_put_back,  // the same once the old ones are put back
    write_temporary,            // write
    flush_temporary,            // fsync of the temporary file
    name_temporary,             // link_tmpfile
    close_temporary,            // close of the temporary file once it is flushed and named
    discard_temporary,          // close of one that is not: it will not be used
    check_before_rename,        // fstatat of the backup's name
    check_before_writes,        // the same in place, once the room is known, before the file is read
    rename,                     // renameat
    remove_temporary,           // unlinkat
    flush_directory,            // fsync_directory
    read_back,                  // pread of the old backup
    read_past_end,              // pread at or past its end
    write_in_place,             // pwrite of new bytes
    flush_in_place,             // fsync of the backup holding the whole new image
    put_back,                   // pwrite of the old bytes
    flush_put_back,             // fsync of the backup holding anything else: what was put back
    close_in_place,             // close of the backup opened for writing
};

constexpr const char* STEP_NAMES[] = {
    "open_backup",
    "lease_time",
    "check_identity",
    "check_read_file",
    "create_unnamed",
    "look_before_create",
    "create_named",
    "look_after_create",
    "inspect_temporary",
    "inspect_written",
    "owner",
    "mode",
    "count_attributes",
    "list_attributes",
    "measure_attribute",
    "read_attribute",
    "set_attribute",
    "check_attribute",
    "read_flags",
    "read_new_flags",
    "set_flags",
    "remove_attribute",
    "read_project",
    "set_project",
    "read_kept",
    "room",
    "check_bytes",
    "check_end",
    "look_at_name",
    "kept_after_writes",
    "kept_after_put_back",
    "mode_after_writes",
    "mode_after_put_back",
    "look_at_kept",
    "capability_after_writes",
    "capability_after_put_back",
    "write_temporary",
    "flush_temporary",
    "name_temporary",
    "close_temporary",
    "discard_temporary",
    "check_before_rename",
    "check_before_writes",
    "rename",
    "remove_temporary",
    "flush_directory",
    "read_back",
    "read_past_end",
    "write_in_place",
    "flush_in_place",
    "put_back",
    "flush_put_back",
    "close_in_place",
};
static_assert(std::size(STEP_NAMES) == static_cast<std::size_t>(step::close_in_place) + 1);

const char* name_of(step s)
{
    return STEP_NAMES[static_cast<std::size_t>(s)];
}

// How the run takes a fault at a step.
enum class reaction {
    goes_on,                // retried, ignored, or another way to the same end
    in_place,               // the backup is rewritten in place instead of renamed
    fails,                  // -10, "Can't WORDS backup file P: REASON", the old backup
    cant_open_destination,  // -10, the fixed message, the old backup
    changed,                // -10, "changed while the kernel was linked", the old backup
    undo,                   // in place: the old bytes are put back and flushed, then as `fails`
    damaged,                // while putting the old bytes back: 5, "may be damaged"
    unflushed,              // 4, "The new backup P is in place, but WORDS failed: ...", the new backup
    leaves_temporary,       // -10 "Can't remove the temporary file T of backup file P", the file beside the backup
};

// The fields by which a file is told from the one that was read (times to
// the second and to the nanosecond, mode, owner).
enum class stat_field { none, size, inode, device, modified_s, modified_ns, changed_s, changed_ns, owner, mode };

struct errors_then {
    std::vector<int> errors;
    reaction then;
};

struct step_policy {
    step at;
    std::vector<errors_then> special = {};  // these errors, else `otherwise`
    reaction otherwise = reaction::fails;
    const char* words = "";  // of the message
    // The call did its work and still reported EIO; unset: as for EIO.
    std::optional<reaction> done_but_reported = std::nullopt;
    // A data call that moved no byte (and reported nothing), with the reason
    // the message then gives.
    reaction moved_nothing = reaction::goes_on;
    const char* nothing_reason = "";
    // A stat whose answer differs from the file as it was read.
    reaction if_it_differs = reaction::goes_on;
    // The fields whose difference is none there.
    std::vector<stat_field> unseen = {};
};

// THE TABLE: what the write-back does at each step with each error. A
// short read or write is always continued, and any step not named here is
// a mistake of the sweep. Change a decision of the write-back and the sweep
// fails until this table says the same.
// An overlay's copy-up changes the change time and nothing else: it does not
// tell another program's change.
const std::vector<stat_field> COPY_UP_CHANGES = {stat_field::changed_s, stat_field::changed_ns};
const std::vector<step_policy> POLICY = {
    {.at = step::open_backup,                                          // a link or nothing where the backup was
     .special = {{{ELOOP, ENOENT, ENXIO, EISDIR}, reaction::changed},  // a directory or FIFO too
                 {{EWOULDBLOCK}, reaction::goes_on}},                  // a lease, let go of before the next open
     .otherwise = reaction::cant_open_destination},
    {.at = step::lease_time, .otherwise = reaction::goes_on},  // as good as none: a second's wait
    {.at = step::check_identity, .words = "check", .if_it_differs = reaction::changed, .unseen = COPY_UP_CHANGES},
    {.at = step::check_read_file, .words = "check", .if_it_differs = reaction::changed},
    {.at = step::create_unnamed,
     .special = {{{EOPNOTSUPP, EISDIR, EINVAL}, reaction::goes_on},  // a named temporary file instead
                 {{EACCES, EPERM}, reaction::in_place},
                 // Out of descriptors, a name as long as allowed, no room: a
                 // rewrite in place could run out of room half way.
                 {{EMFILE, ENAMETOOLONG, ENOSPC, EDQUOT}, reaction::fails}},
     .words = "create a temporary file for"},
    {.at = step::look_before_create,
     .special = {{{EACCES, EPERM}, reaction::in_place}},
     .words = "create a temporary file for"},
    {.at = step::create_named,
     .special = {{{EEXIST}, reaction::goes_on}, {{EACCES, EPERM}, reaction::in_place}},
     .words = "create a temporary file for"},
    // A name that cannot be looked at is taken as holding the file: its
    // removal decides.
    {.at = step::look_after_create, .otherwise = reaction::goes_on},
    {.at = step::inspect_temporary,
     .special = {{{EACCES, EPERM}, reaction::in_place}},
     .words = "create a temporary file for"},
    {.at = step::owner, .special = {{{EPERM}, reaction::in_place}}, .words = "set the owner of"},
    {.at = step::inspect_written, .words = "set the mode of"},
    {.at = step::mode, .words = "set the mode of"},
    {.at = step::count_attributes,
     .special = {{{ENOTSUP}, reaction::goes_on}},  // a file system without them
     .words = "copy the extended attributes of"},
    {.at = step::list_attributes,
     .special = {{{ERANGE}, reaction::goes_on}},  // more of them since they were counted: counted again
     .words = "copy the extended attributes of"},
    {.at = step::measure_attribute,
     .special = {{{ENODATA}, reaction::goes_on}},  // removed meanwhile: nothing to copy
     .words = "copy the extended attributes of"},
    {.at = step::read_attribute,
     .special = {{{ERANGE}, reaction::goes_on}},  // grown since it was measured: measured again
     .words = "copy the extended attributes of"},
    {.at = step::set_attribute,
     .words = "copy the extended attributes of",
     .done_but_reported = reaction::goes_on},  // the value is found on the file, as a label the system set
    {.at = step::check_attribute, .otherwise = reaction::goes_on},  // the refused set's error stands
    {.at = step::read_flags,
     .special = {{{ENOTTY, ENOTSUP, EINVAL, ENOSYS}, reaction::goes_on}},  // no file flags here
     .words = "copy the file flags of"},
    // Asked only where the old backup has flags: they would be lost.
    {.at = step::read_new_flags, .words = "copy the file flags of"},
    {.at = step::set_flags, .words = "copy the file flags of"},
    {.at = step::remove_attribute,
     .special = {{{ENODATA}, reaction::goes_on}},  // gone already
     .words = "copy the extended attributes of"},
    // No projects here; a project this user may not touch keeps only in place.
    {.at = step::read_project,
     .special = {{{ENOTTY, ENOTSUP, EINVAL, ENOSYS}, reaction::goes_on}, {{EPERM}, reaction::in_place}},
     .words = "set the project of"},
    {.at = step::set_project, .special = {{{EPERM}, reaction::in_place}}, .words = "set the project of"},
    {.at = step::read_kept,
     .special = {{{ENODATA, ENOTTY, ENOTSUP, EINVAL, ENOSYS}, reaction::goes_on}},  // none, or none here
     .words = "read the attributes of"},
    {.at = step::room, .words = "find the free room for"},
    {.at = step::check_bytes,
     .special = {{{EINTR}, reaction::goes_on}},
     .words = "check",
     .moved_nothing = reaction::changed},  // shorter than it was
    {.at = step::check_end, .special = {{{EINTR}, reaction::goes_on}}, .words = "check"},
    // Not found as the temporary file: the reported error stands.
    {.at = step::look_at_name, .otherwise = reaction::goes_on},
    {.at = step::kept_after_writes, .otherwise = reaction::undo, .words = "set the mode of"},
    // Once the old bytes are back, what they cleared is put back if it can
    // be; the first failure ends the run.
    {.at = step::kept_after_put_back, .otherwise = reaction::goes_on},
    {.at = step::mode_after_writes, .otherwise = reaction::undo, .words = "set the mode of"},
    {.at = step::mode_after_put_back, .otherwise = reaction::goes_on},
    // A capability that cannot be looked at is taken as gone, and set again.
    {.at = step::look_at_kept, .otherwise = reaction::goes_on},
    {.at = step::capability_after_writes, .otherwise = reaction::undo, .words = "set the mode of"},
    {.at = step::capability_after_put_back, .otherwise = reaction::goes_on},
    {.at = step::write_temporary,
     .special = {{{EINTR}, reaction::goes_on}, {{EFBIG}, reaction::fails}},  // a file-size limit, with SIGXFSZ ignored
     .words = "write",
     .moved_nothing = reaction::fails,
     .nothing_reason = "the system wrote nothing"},
    {.at = step::flush_temporary, .words = "flush"},
    // A link that was made though it reported an error is found under its
    // name and taken as made. EXDEV: XFS links no file of another project
    // into a directory that passes its own on.
    {.at = step::name_temporary,
     .special = {{{EEXIST}, reaction::goes_on}, {{EXDEV}, reaction::in_place}},
     .words = "name the temporary file of",
     .done_but_reported = reaction::goes_on},
    {.at = step::close_temporary, .words = "close"},
    {.at = step::discard_temporary, .otherwise = reaction::goes_on},
    {.at = step::check_before_rename,
     .special = {{{ENOENT, ENOTDIR}, reaction::changed}},  // nothing under the name any more
     .words = "check",
     .if_it_differs = reaction::changed,
     .unseen = COPY_UP_CHANGES},
    // Another file moved to the name while the backup was compared.
    {.at = step::check_before_writes,
     .special = {{{ENOENT, ENOTDIR}, reaction::changed}},
     .words = "check",
     .if_it_differs = reaction::changed,
     .unseen = COPY_UP_CHANGES},
    // A bind-mounted file, a sticky directory, that XFS project. A rename
    // that was made though it reported an error is found under the name.
    {.at = step::rename,
     .special = {{{EBUSY, EPERM, EACCES, EXDEV}, reaction::in_place}},
     .words = "replace",
     .done_but_reported = reaction::goes_on},
    {.at = step::remove_temporary, .otherwise = reaction::leaves_temporary, .done_but_reported = reaction::goes_on},
    {.at = step::flush_directory, .otherwise = reaction::unflushed, .words = "flushing its directory"},
    {.at = step::read_back,
     .special = {{{EINTR}, reaction::goes_on}},
     .words = "read",
     .moved_nothing = reaction::changed},  // shorter than it was
    {.at = step::read_past_end, .special = {{{EINTR}, reaction::goes_on}}, .words = "read"},
    {.at = step::write_in_place,
     .special = {{{EINTR}, reaction::goes_on}, {{EFBIG}, reaction::undo}},
     .otherwise = reaction::undo,
     .words = "write",
     .moved_nothing = reaction::undo,
     .nothing_reason = "the system wrote nothing"},
    {.at = step::flush_in_place, .otherwise = reaction::undo, .words = "flush"},
    {.at = step::put_back,
     .special = {{{EINTR}, reaction::goes_on}},
     .otherwise = reaction::damaged,
     .moved_nothing = reaction::damaged,
     .nothing_reason = "the system wrote nothing"},
    {.at = step::flush_put_back, .otherwise = reaction::damaged},
    {.at = step::close_in_place, .otherwise = reaction::unflushed, .words = "closing it"},
};

// A second hard link sends the backup in place: a rename would leave the
// other links with the old backup.
constexpr bool HARD_LINK_GOES_IN_PLACE = true;

const step_policy& policy_of(step s)
{
    for (const step_policy& p : POLICY) {
        if (p.at == s) {
            return p;
        }
    }
    ADD_FAILURE() << "the table says nothing of step " << name_of(s);
    return POLICY.front();
}

// --- Faults ------------------------------------------------------------------

enum class kind {
    fails,              // returns -1 with the error, and does nothing (close: closes, as Linux does)
    done_but_reported,  // does its work, then returns -1 with the error
    short_transfer,     // moves half of what it was asked (at least one byte)
    moved_nothing,      // returns 0
    differs,            // a stat reports one field other than the file has
};

// A fault at the `occurrence`th call of `call` (counted from 1), or, with
// occurrence 0, at every call made at step `at`.
struct fault {
    std::string call;
    int occurrence = 0;
    step at = step::open_backup;
    kind what = kind::fails;
    int error = 0;
    stat_field field = stat_field::none;
};

std::string describe(const fault& f)
{
    static constexpr const char* KINDS[] = {"fails", "done but reported", "short", "moved nothing", "differs"};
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

// Every call of posix_calls. One added there must get a name here, a
// recording wrapper in recording_calls and its steps in the table, or it
// would go unswept: the size of posix_calls (these and the one hook,
// after_identity_check) says when that is due.
constexpr const char* CALLS[] = {
    "openat",      "open_tmpfile", "fstat",        "fstatat",          "fchown",   "fchmod",          "flistxattr",
    "fgetxattr",   "fsetxattr",    "get_flags",    "set_flags",        "write",    "pread",           "pwrite",
    "fsync",       "close",        "link_tmpfile", "renameat",         "unlinkat", "fsync_directory", "fremovexattr",
    "get_fsxattr", "set_fsxattr",  "fstatvfs",     "lease_break_time",
};
static_assert(sizeof(posix_calls) == (std::size(CALLS) + 1) * sizeof(std::function<void()>),
              "a call of posix_calls that the sweep does not know");
// The calls that can do their work and still report an error: a network or
// FUSE file system whose reply was lost. (Not write: the temporary file it
// failed for is removed whatever it holds.)
const std::set<std::string> WITH_EFFECT = {
    "openat",   "fchown",   "fchmod",          "fsetxattr",    "set_flags",   "fsync",  "link_tmpfile",
    "renameat", "unlinkat", "fsync_directory", "fremovexattr", "set_fsxattr", "pwrite",
};
const std::set<std::string> MOVING_DATA = {"write", "pread", "pwrite"};
const std::set<std::string> STATS = {"fstat", "fstatat"};

// Every fault the sweep tries at the `occurrence`th call of `call`, made
// at step `at`: one or two (a short write and the failure of the next call).
std::vector<std::vector<fault>> faults_for(const std::string& call, int occurrence, step at)
{
    std::vector<int> errors = ERRORS;
    for (const errors_then& named : policy_of(at).special) {
        for (const int e : named.errors) {
            if (std::find(errors.begin(), errors.end(), e) == errors.end()) {
                errors.push_back(e);
            }
        }
    }
    std::vector<std::vector<fault>> all;
    for (const int e : errors) {
        all.push_back({{call, occurrence, {}, kind::fails, e}});
    }
    if (WITH_EFFECT.count(call) != 0) {
        all.push_back({{call, occurrence, {}, kind::done_but_reported, EIO}});
    }
    if (MOVING_DATA.count(call) != 0) {
        all.push_back({{call, occurrence, {}, kind::short_transfer}});
        all.push_back({{call, occurrence, {}, kind::moved_nothing}});
        for (const int e : AFTER_SHORT) {
            all.push_back({{call, occurrence, {}, kind::short_transfer}, {call, occurrence + 1, {}, kind::fails, e}});
        }
    }
    if (STATS.count(call) != 0) {
        std::vector<stat_field> fields = {stat_field::size,       stat_field::inode,       stat_field::device,
                                          stat_field::modified_s, stat_field::modified_ns, stat_field::changed_s,
                                          stat_field::changed_ns};
        if (policy_of(at).if_it_differs == reaction::changed) {
            // Where the backup is looked at: a mode or owner changed meanwhile.
            fields.push_back(stat_field::owner);
            fields.push_back(stat_field::mode);
        }
        for (const stat_field f : fields) {
            all.push_back({{call, occurrence, {}, kind::differs, 0, f}});
        }
    }
    return all;
}

// --- The seam, recording ------------------------------------------------------

struct traced_call {
    std::string call;
    int occurrence;
    step at;
};

struct fired_fault {
    step at;
    kind what;
    int error;
    std::size_t trace_index;
    bool swept;  // one of the sweep's faults, not one that makes the path
    stat_field field;
};

// What a run did through the seam.
struct seam_log {
    const bytes* old_backup = nullptr;
    const bytes* new_backup = nullptr;
    bytes in_place;  // what the backup holds, as the writes in place left it
    std::vector<fault> faults;
    std::map<std::string, int> counts;
    std::vector<traced_call> trace;
    std::vector<fired_fault> fired;

    int backup_fd = -1;  // the backup, opened for writing
    int temporary_fd = -1;
    bool temporary_named = false;
    bool temporary_flushed = false;  // an fsync of it said it succeeded
    std::vector<mode_t> modes_set;
    bool created_over_a_name = false;  // a named temporary file opened without O_EXCL
    bool checking_bytes = false;       // from the look at the name before the rename to the rename
    bool rename_tried = false;
    bool room_looked_up = false;  // the rewrite in place has begun: its look at the name comes next
    std::string failed_create;    // the name of the last create that reported a failure
    std::string unlinked;         // the last name removed, or tried

    // For "flushed before it counts": sequence numbers of what really
    // happened, in the order it happened.
    int clock = 0;
    int temporary_written = -1, temporary_synced = -1, renamed = -1, directory_synced = -1;
    int backup_written = -1, backup_synced = -1;

    // Records the call and returns the fault to apply to it, if any.
    const fault* enter(const std::string& call, step at)
    {
        const int n = ++counts[call];
        trace.push_back({call, n, at});
        ++clock;
        for (const fault& f : faults) {
            if ((f.occurrence > 0 && f.call == call && f.occurrence == n) || (f.occurrence == 0 && f.at == at)) {
                fired.push_back({at, f.what, f.error, trace.size() - 1, f.occurrence > 0, f.field});
                return &f;
            }
        }
        return nullptr;
    }
};

// The plain faults: fail, or do the work and fail.
template <typename Real>
auto plain(const fault* f, Real&& real) -> decltype(real())
{
    if (f == nullptr) {
        return real();
    }
    if (f->what == kind::fails) {
        errno = f->error;
        return -1;
    }
    const auto r = real();
    if (r >= 0 && f->what == kind::done_but_reported) {
        errno = f->error;
        return -1;
    }
    return r;
}

void alter(struct stat& info, stat_field field)
{
    switch (field) {
    case stat_field::size:
        info.st_size += 1;
        break;
    case stat_field::inode:
        info.st_ino = ~info.st_ino;
        break;  // no inode the run can know
    case stat_field::device:
        info.st_dev = ~info.st_dev;
        break;
    case stat_field::modified_s:
        info.st_mtim.tv_sec += 1;
        break;
    case stat_field::modified_ns:
        info.st_mtim.tv_nsec = (info.st_mtim.tv_nsec + 1) % 1000000000;
        break;
    case stat_field::changed_s:
        info.st_ctim.tv_sec += 1;
        break;
    case stat_field::changed_ns:
        info.st_ctim.tv_nsec = (info.st_ctim.tv_nsec + 1) % 1000000000;
        break;
    case stat_field::owner:
        info.st_uid += 1;
        break;
    case stat_field::mode:
        info.st_mode ^= S_IXOTH;
        break;
    case stat_field::none:
        break;
    }
}

// A data call under fault `f`: `real(size)` makes it with that size.
template <typename Real>
ssize_t moving(const fault* f, std::size_t size, Real&& real)
{
    if (f == nullptr) {
        return real(size);
    }
    switch (f->what) {
    case kind::short_transfer:
        return real(std::max<std::size_t>(1, size / 2));
    case kind::moved_nothing:
        return 0;
    default:
        return plain(f, [&] { return real(size); });
    }
}

// What Linux does to a file that a user without CAP_FSETID writes: the
// set-user-ID bit goes, and the set-group-ID bit where the group may
// execute. Root keeps them, so without this a sweep run as root would never
// reach the steps that put them back, which every ordinary user's rewrite
// in place takes; with it, both sweep the same calls.
void clear_set_id_bits(const posix_calls& real, int fd)
{
    struct stat info {};
    if (real.fstat(fd, info) != 0) {
        return;
    }
    mode_t mode = info.st_mode & 07777 & ~mode_t{S_ISUID};
    if ((mode & S_IXGRP) != 0) {
        mode &= ~mode_t{S_ISGID};
    }
    if (mode != (info.st_mode & 07777)) {
        EXPECT_EQ(real.fchmod(fd, mode), 0) << std::strerror(errno);
    }
}

posix_calls recording_calls(seam_log& log)
{
    posix_calls real = system_posix_calls();
    // Thousands of runs cannot each wait for the disk. What is flushed, and
    // when, is recorded instead and checked against what it must cover.
    real.fsync = [](int) { return 0; };
    real.fsync_directory = [](int) { return 0; };
    posix_calls c = real;
    seam_log* s = &log;
    c.openat = [s, real](int dir_fd, const char* name, int flags, mode_t mode) {
        const bool create = (flags & O_CREAT) != 0;
        s->created_over_a_name = s->created_over_a_name || (create && (flags & O_EXCL) == 0);
        const fault* f = s->enter("openat", create ? step::create_named : step::open_backup);
        int made = -1;
        const int fd = plain(f, [&] { return made = real.openat(dir_fd, name, flags, mode); });
        if (fd < 0 && made >= 0) {
            ::close(made);  // opened, but the reply was lost: the run never sees the descriptor
        }
        if (fd < 0 && create) {
            s->failed_create = name;
        }
        if (fd >= 0 && create) {
            s->temporary_fd = fd;
            s->temporary_named = true;
        } else if (fd >= 0) {
            s->backup_fd = fd;
        }
        return fd;
    };
    c.open_tmpfile = [s, real](int dir_fd) {
        const int fd = plain(s->enter("open_tmpfile", step::create_unnamed), [&] { return real.open_tmpfile(dir_fd); });
        if (fd >= 0) {
            s->temporary_fd = fd;
        }
        return fd;
    };
    c.fstat = [s, real](int fd, struct stat& info) {
        // The backup in place is looked at again once written, to put back
        // what the writes cleared.
        step at = fd == s->backup_fd      ? step::check_identity
                  : fd == s->temporary_fd ? step::inspect_temporary
                                          : step::check_read_file;
        if (fd == s->temporary_fd && s->temporary_written >= 0) {
            at = step::inspect_written;
        }
        if (fd == s->backup_fd && s->backup_written >= 0) {
            at = s->in_place == *s->new_backup ? step::kept_after_writes : step::kept_after_put_back;
        }
        const fault* f = s->enter("fstat", at);
        const int r = plain(f, [&] { return real.fstat(fd, info); });
        if (r == 0 && f != nullptr && f->what == kind::differs) {
            alter(info, f->field);
        }
        return r;
    };
    c.fstatat = [s, real](int dir_fd, const char* name, struct stat& info) {
        // A temporary file's name: before it is made, after a create that
        // reported a failure, or after a link or an unlink that did. The
        // backup's: before the rename, the temporary file closed, or in
        // place before the first write; not the look after a rename that
        // reported an error.
        const std::string_view looked_at(name);
        step at = step::check_before_rename;
        if (looked_at.rfind(".vullink-", 0) == 0) {
            at = looked_at == s->failed_create                      ? step::look_after_create
                 : s->temporary_fd >= 0 || looked_at == s->unlinked ? step::look_at_name
                                                                    : step::look_before_create;
        } else if (s->room_looked_up) {
            at = step::check_before_writes;
        } else if (s->rename_tried) {
            at = step::look_at_name;
        }
        // The bytes are compared next: by rename in a pass of their own, in
        // place in the one pass that also finds what changes.
        s->checking_bytes = at == step::check_before_rename;
        const fault* f = s->enter("fstatat", at);
        const int r = plain(f, [&] { return real.fstatat(dir_fd, name, info); });
        if (r == 0 && f != nullptr && f->what == kind::differs) {
            alter(info, f->field);
        }
        return r;
    };
    c.fchown = [s, real](int fd, uid_t owner, gid_t group) {
        return plain(s->enter("fchown", step::owner), [&] { return real.fchown(fd, owner, group); });
    };
    c.fchmod = [s, real](int fd, mode_t mode) {
        s->modes_set.push_back(mode);
        // In place, the mode that the writes cleared is put back.
        step at = step::mode;
        if (fd == s->backup_fd && s->backup_written >= 0) {
            at = s->in_place == *s->new_backup ? step::mode_after_writes : step::mode_after_put_back;
        }
        return plain(s->enter("fchmod", at), [&] { return real.fchmod(fd, mode); });
    };
    c.flistxattr = [s, real](int fd, char* names, std::size_t size) {
        const fault* f = s->enter("flistxattr", names == nullptr ? step::count_attributes : step::list_attributes);
        return plain(f, [&] { return real.flistxattr(fd, names, size); });
    };
    c.fgetxattr = [s, real](int fd, const char* name, void* value, std::size_t size) {
        step at = fd == s->temporary_fd ? step::check_attribute
                  : value == nullptr    ? step::measure_attribute
                                        : step::read_attribute;
        if (fd != s->temporary_fd && std::string_view(name) == "security.capability" && s->temporary_fd < 0) {
            at = s->backup_written >= 0 ? step::look_at_kept : step::read_kept;
        }
        const fault* f = s->enter("fgetxattr", at);
        return plain(f, [&] { return real.fgetxattr(fd, name, value, size); });
    };
    c.fsetxattr = [s, real](int fd, const char* name, const void* value, std::size_t size) {
        step at = step::set_attribute;
        if (fd == s->backup_fd) {  // what a write in place cleared
            at = s->in_place == *s->new_backup ? step::capability_after_writes : step::capability_after_put_back;
        }
        return plain(s->enter("fsetxattr", at), [&] { return real.fsetxattr(fd, name, value, size); });
    };
    c.get_flags = [s, real](int fd, int& flags) {
        const step at = fd == s->temporary_fd ? step::read_new_flags : step::read_flags;
        return plain(s->enter("get_flags", at), [&] { return real.get_flags(fd, flags); });
    };
    c.set_flags = [s, real](int fd, int flags) {
        return plain(s->enter("set_flags", step::set_flags), [&] { return real.set_flags(fd, flags); });
    };
    c.fremovexattr = [s, real](int fd, const char* name) {
        return plain(s->enter("fremovexattr", step::remove_attribute), [&] { return real.fremovexattr(fd, name); });
    };
    c.get_fsxattr = [s, real](int fd, fs_attributes& attributes) {
        return plain(s->enter("get_fsxattr", step::read_project), [&] { return real.get_fsxattr(fd, attributes); });
    };
    c.set_fsxattr = [s, real](int fd, const fs_attributes& attributes) {
        return plain(s->enter("set_fsxattr", step::set_project), [&] { return real.set_fsxattr(fd, attributes); });
    };
    c.fstatvfs = [s, real](int fd, struct statvfs& info) {
        s->room_looked_up = true;
        return plain(s->enter("fstatvfs", step::room), [&] { return real.fstatvfs(fd, info); });
    };
    c.write = [s, real](int fd, const void* data, std::size_t size) {
        const fault* f = s->enter("write", step::write_temporary);
        const ssize_t r = moving(f, size, [&](std::size_t n) { return real.write(fd, data, n); });
        s->temporary_written = s->clock;  // whatever it said, bytes may have arrived
        return r;
    };
    c.pread = [s, real](int fd, void* data, std::size_t size, off_t at) {
        const bool past_end = static_cast<std::size_t>(at) >= s->old_backup->size();
        const step kind_of_read = s->checking_bytes ? (past_end ? step::check_end : step::check_bytes)
                                  : past_end        ? step::read_past_end
                                                    : step::read_back;
        const fault* f = s->enter("pread", kind_of_read);
        return moving(f, size, [&](std::size_t n) { return real.pread(fd, data, n, at); });
    };
    c.pwrite = [s, real](int fd, const void* data, std::size_t size, off_t at) {
        const bytes& old = *s->old_backup;
        const auto* p = static_cast<const std::uint8_t*>(data);
        const bool old_bytes =
            at >= 0 && static_cast<std::size_t>(at) + size <= old.size() && std::equal(p, p + size, old.begin() + at);
        s->checking_bytes = false;
        const fault* f = s->enter("pwrite", old_bytes ? step::put_back : step::write_in_place);
        ssize_t landed = 0;  // what reached the file, whatever the call reports
        const ssize_t r = moving(f, size, [&](std::size_t n) { return landed = real.pwrite(fd, data, n, at); });
        if (landed > 0 && at >= 0 &&
            static_cast<std::size_t>(at) + static_cast<std::size_t>(landed) <= s->in_place.size()) {
            std::copy(p, p + landed, s->in_place.begin() + at);
        }
        if (landed > 0) {
            s->backup_written = s->clock;  // a write that moved nothing changed nothing
            clear_set_id_bits(real, fd);
        }
        return r;
    };
    c.fsync = [s, real](int fd) {
        // The backup in place is flushed holding the new bytes, or, once
        // anything failed, what was put back.
        const bool temporary = fd == s->temporary_fd;
        const step at = temporary                       ? step::flush_temporary
                        : s->in_place == *s->new_backup ? step::flush_in_place
                                                        : step::flush_put_back;
        const int r = plain(s->enter("fsync", at), [&] { return real.fsync(fd); });
        if (r == 0 && temporary) {
            s->temporary_flushed = true;
            s->temporary_synced = s->clock;
        } else if (r == 0) {
            s->backup_synced = s->clock;
        }
        return r;
    };
    c.close = [s, real](int fd) {
        step at = step::close_in_place;
        if (fd == s->temporary_fd) {
            at = s->temporary_named && s->temporary_flushed ? step::close_temporary : step::discard_temporary;
            s->temporary_fd = -1;
        }
        const fault* f = s->enter("close", at);
        const int r = real.close(fd);  // Linux releases the descriptor whatever close says
        if (f != nullptr) {
            errno = f->error;
            return -1;
        }
        return r;
    };
    c.link_tmpfile = [s, real](int fd, int dir_fd, const char* name) {
        const int r =
            plain(s->enter("link_tmpfile", step::name_temporary), [&] { return real.link_tmpfile(fd, dir_fd, name); });
        s->temporary_named = s->temporary_named || r == 0;
        return r;
    };
    c.renameat = [s, real](int dir_fd, const char* from, const char* to) {
        s->checking_bytes = false;
        s->rename_tried = true;
        const fault* f = s->enter("renameat", step::rename);
        const int clock = s->clock;
        bool done = false;
        const int r = plain(f, [&] {
            const int got = real.renameat(dir_fd, from, to);
            done = got == 0;
            return got;
        });
        if (done) {
            s->renamed = clock;
        }
        return r;
    };
    c.unlinkat = [s, real](int dir_fd, const char* name) {
        s->unlinked = name;
        if (s->failed_create == name) {
            s->failed_create.clear();
        }
        const int r = plain(s->enter("unlinkat", step::remove_temporary), [&] { return real.unlinkat(dir_fd, name); });
        s->temporary_named = s->temporary_named && r != 0;
        return r;
    };
    c.lease_break_time = [s, real] {
        return plain(s->enter("lease_break_time", step::lease_time), [&] { return real.lease_break_time(); });
    };
    c.fsync_directory = [s, real](int dir_fd) {
        const fault* f = s->enter("fsync_directory", step::flush_directory);
        const int r = plain(f, [&] { return real.fsync_directory(dir_fd); });
        if (r == 0) {
            s->directory_synced = s->clock;
        }
        return r;
    };
    return c;
}

// --- The expected end, worked out from the table ---------------------------

enum class content { old_backup, new_backup, unknown };

struct expected_end {
    int status = 0;
    std::string message;  // "P" for the path
    content on_disk = content::new_backup;
    bool in_place = false;  // when it succeeds
    bool temporary_left = false;
};

reaction reaction_to(const step_policy& p, int error)
{
    for (const errors_then& e : p.special) {
        if (std::find(e.errors.begin(), e.errors.end(), error) != e.errors.end()) {
            return e.then;
        }
    }
    return p.otherwise;
}

// The run's end, from the faults that fired, in the order they fired.
expected_end expect(bool hard_link, const std::vector<fired_fault>& fired)
{
    bool in_place = hard_link && HARD_LINK_GOES_IN_PLACE;
    std::optional<expected_end> ended;
    bool undoing = false;
    std::string undo_reason;
    std::optional<std::string> left;  // the reason the temporary file stays
    const auto end_with = [&](int status, std::string message, content c) {
        if (!ended) {
            ended = expected_end{status, std::move(message), c, false, false};
        }
    };
    for (const fired_fault& f : fired) {
        const step_policy& p = policy_of(f.at);
        reaction r = reaction::goes_on;
        std::string reason = f.error != 0 ? std::strerror(f.error) : "";
        switch (f.what) {
        case kind::fails:
            r = reaction_to(p, f.error);
            break;
        case kind::done_but_reported:
            r = p.done_but_reported.value_or(reaction_to(p, f.error));
            break;
        case kind::short_transfer:
            r = reaction::goes_on;
            break;
        case kind::moved_nothing:
            r = p.moved_nothing;
            reason = p.nothing_reason;
            break;
        case kind::differs:
            r = std::find(p.unseen.begin(), p.unseen.end(), f.field) != p.unseen.end() ? reaction::goes_on
                                                                                       : p.if_it_differs;
            break;
        }
        const std::string cant = "Can't " + std::string(p.words) + " backup file P: " + reason + "\n";
        switch (r) {
        case reaction::goes_on:
            break;
        case reaction::in_place:
            in_place = in_place || !ended;
            break;
        case reaction::fails:
            end_with(-10, cant, content::old_backup);
            break;
        case reaction::cant_open_destination:
            end_with(-10, "Can't open destination file during backupwriteback\n", content::old_backup);
            break;
        case reaction::changed:
            end_with(-10, "Backup file P changed while the kernel was linked; nothing was written\n",
                     content::old_backup);
            break;
        case reaction::undo:
            if (!ended) {
                undoing = true;
                undo_reason = reason;
            }
            end_with(-10, cant, content::old_backup);
            break;
        case reaction::damaged:
            EXPECT_TRUE(undoing) << "old bytes put back at " << name_of(f.at) << " with nothing to undo";
            if (undoing) {
                ended = expected_end{5,
                                     "Backup file P may be damaged: writing it in place failed (" + undo_reason +
                                         "), and so did putting its old bytes back (" + reason + ")\n",
                                     content::unknown, false, false};
                undoing = false;
            }
            break;
        case reaction::unflushed:
            end_with(4,
                     "The new backup P is in place, but " + std::string(p.words) + " failed: " + reason +
                         "; it may not survive a power loss\n",
                     content::new_backup);
            break;
        case reaction::leaves_temporary:
            left = reason;
            break;
        }
    }
    // A temporary file that stays is what the run ends with, whatever
    // ended it: the old backup is untouched, and the user is told where
    // the file is ("T" for its path).
    if (left) {
        return expected_end{-10, "Can't remove the temporary file T of backup file P: " + *left + "\n",
                            content::old_backup, false, true};
    }
    return ended.value_or(expected_end{0, "", content::new_backup, in_place, false});
}

// --- Running the write-back on a fresh backup --------------------------------

constexpr std::size_t BACKUP_SIZE = 8192;
constexpr std::size_t PAYLOAD_AT = 4000;
constexpr std::size_t PAYLOAD_LENGTH = 2000;
constexpr mode_t BACKUP_MODE = 07640;  // set-ID and sticky bits too: all of them must come through
const char ATTRIBUTE[] = "user.vullink-sweep";

// A file capability (revision 2: permitted CAP_NET_RAW), which root can set
// and any write clears: by rename it is put on after the data, in place it
// is put back.
constexpr char CAPABILITY_NAME[] = "security.capability";
constexpr std::uint8_t CAPABILITY[20] = {0x00, 0x00, 0x00, 0x02, 0x00, 0x20, 0x00, 0x00};

// A default ACL on the backup's directory (nobody may read and write),
// which every new file there inherits as its access ACL: the new backup
// must not keep what the old one did not have.
constexpr std::uint8_t DEFAULT_ACL[] = {
    0x02, 0x00, 0x00, 0x00,                          // version 2
    0x01, 0x00, 0x06, 0x00, 0xff, 0xff, 0xff, 0xff,  // owner rw-
    0x02, 0x00, 0x06, 0x00, 0xfe, 0xff, 0x00, 0x00,  // user 65534 rw-
    0x04, 0x00, 0x04, 0x00, 0xff, 0xff, 0xff, 0xff,  // group r--
    0x10, 0x00, 0x06, 0x00, 0xff, 0xff, 0xff, 0xff,  // mask rw-
    0x20, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,  // others ---
};

bytes old_content()
{
    return backup_bytes::pattern(BACKUP_SIZE, 1);
}

// Differs where a link changes a backup: three ranges to write in place.
bytes new_content(bytes b)
{
    return backup_bytes::linked(std::move(b), PAYLOAD_AT, PAYLOAD_LENGTH);
}

// A way the backup can go: what makes it take that way, as an arrangement
// on disk or as faults made at every call of a step, and a step its clean
// run must make, so that the path is the one it is named for.
struct sweep_path {
    const char* what;
    bool hard_link;
    std::vector<fault> always;
    bool in_place;
    step reaches;
    bool also_after_a_fault;  // sweep the calls that follow a failing one too
};

fault always(step at, kind what, int error, stat_field field = stat_field::none)
{
    return {"", 0, at, what, error, field};
}

fault refused(step at, int error)
{
    return always(at, kind::fails, error);
}

const std::vector<sweep_path> PATHS = {
    {"by rename from an unnamed temporary file", false, {}, false, step::name_temporary, true},
    {"by rename from a named one (EOPNOTSUPP)",
     false,
     {refused(step::create_unnamed, EOPNOTSUPP)},
     false,
     step::create_named,
     true},
    {"by rename from a named one (EISDIR)",
     false,
     {refused(step::create_unnamed, EISDIR)},
     false,
     step::create_named,
     false},
    {"by rename from a named one (EINVAL)",
     false,
     {refused(step::create_unnamed, EINVAL)},
     false,
     step::create_named,
     false},
    {"in place: a second hard link", true, {}, true, step::write_in_place, true},
    {"in place: no temporary file here (EACCES)",
     false,
     {refused(step::create_unnamed, EACCES)},
     true,
     step::write_in_place,
     false},
    {"in place: no temporary file here (EPERM)",
     false,
     {refused(step::create_unnamed, EPERM)},
     true,
     step::write_in_place,
     false},
    {"in place: another owner's backup",
     false,
     {always(step::inspect_temporary, kind::differs, 0, stat_field::owner), refused(step::owner, EPERM)},
     true,
     step::owner,
     false},
    {"in place: rename refused (EBUSY)", false, {refused(step::rename, EBUSY)}, true, step::rename, false},
    {"in place: rename refused (EPERM)", false, {refused(step::rename, EPERM)}, true, step::rename, false},
    {"in place: rename refused (EACCES)", false, {refused(step::rename, EACCES)}, true, step::rename, false},
};

struct run_result {
    checked saved = ok();
    seam_log log;
    std::string path;
    mode_t mode_at_load = 0;
};

class sweep {
public:
    sweep() : old_(old_content()), new_(new_content(old_)) {}

    const bytes& old_backup() const { return old_; }

    // `meanwhile` runs once the write-back has found the backup to be the
    // file it read, as another program writing it then would.
    run_result play(const sweep_path& p, const std::vector<fault>& faults,
                    const std::function<void(const std::string& path)>& meanwhile = {})
    {
        run_result r;
        std::error_code ignored;
        fs::remove_all(dir_.path("d"), ignored);
        r.path = dir_.write("d/b.92b", old_);
        EXPECT_EQ(::setxattr(r.path.c_str(), ATTRIBUTE, "kept", 4, 0), 0) << std::strerror(errno);
        set_no_atime(r.path);
        if (geteuid() == 0) {
            // Someone else's backup, so that its owner must be put on the new file.
            EXPECT_EQ(::chown(r.path.c_str(), 65534, 65534), 0);
        }
        // After the owner, whose change clears the set-ID bits.
        EXPECT_EQ(::chmod(r.path.c_str(), BACKUP_MODE), 0);
        if (geteuid() == 0) {
            // After the owner, whose change clears it.
            EXPECT_EQ(::setxattr(r.path.c_str(), CAPABILITY_NAME, CAPABILITY, sizeof CAPABILITY, 0), 0)
                << std::strerror(errno);
        }
        // Where the file system takes ACLs.
        (void)::setxattr(dir_.path("d").c_str(), "system.posix_acl_default", DEFAULT_ACL, sizeof DEFAULT_ACL, 0);
        if (p.hard_link) {
            fs::create_hard_link(r.path, dir_.path("d/second.92b"));
        }
        struct stat info {};
        EXPECT_EQ(::stat(r.path.c_str(), &info), 0);
        r.mode_at_load = info.st_mode & 07777;
        inode_ = info.st_ino;

        outcome<loaded_backup> loaded = load_as_linked(r.path, new_);
        EXPECT_TRUE(loaded) << loaded.error().message;
        if (!loaded) {
            return r;
        }
        r.log.old_backup = &old_;
        r.log.new_backup = &new_;
        r.log.in_place = old_;
        r.log.faults = p.always;
        r.log.faults.insert(r.log.faults.end(), faults.begin(), faults.end());
        posix_calls calls = recording_calls(r.log);
        if (meanwhile) {
            calls.after_identity_check = [&] { meanwhile(r.path); };
        }
        r.saved = save_loaded(loaded.value(), calls);
        return r;
    }

    // The run against the table and against what must hold whatever it says.
    void check(const sweep_path& p, const run_result& r, const expected_end& e)
    {
        const std::string message = r.saved ? "" : r.saved.error().message;
        const int status = r.saved ? 0 : r.saved.error().status;
        std::string wanted = with_path(e.message, r.path);
        // The temporary file's path for "T", which may hold a "P" of its own.
        const std::string placeholder = " file T of ";
        if (const std::size_t at = wanted.find(placeholder); at != std::string::npos && e.temporary_left) {
            const std::string dir = fs::canonical(dir_.path("d")).string();
            std::string left;
            for (const std::string& name : entries(dir)) {
                if (name.rfind(".vullink-", 0) == 0) {
                    left = dir + "/" + name;
                }
            }
            wanted.replace(at, placeholder.size(), " file " + left + " of ");
        }
        EXPECT_EQ(status, e.status) << message;
        EXPECT_EQ(message, wanted);

        const bytes now = test_dir::read(r.path);
        const bool is_old = now == old_;
        const bool is_new = now == new_;
        if (e.on_disk == content::old_backup) {
            EXPECT_TRUE(is_old) << "the old backup must stay as it was";
        } else if (e.on_disk == content::new_backup) {
            EXPECT_TRUE(is_new) << "the new backup must be there whole";
        }
        // Whatever the table says: a run that says it failed cleanly left
        // the old backup, one that says the new backup is in place left it,
        // and only a failing undo may leave anything else.
        const bool flaw = e.on_disk == content::new_backup && status == -10;
        if (status == -10 && !flaw) {
            EXPECT_TRUE(is_old) << "-10, yet the backup is not the old one";
        } else if (status == 0 || status == 4) {
            EXPECT_TRUE(is_new) << "status " << status << ", yet the backup is not the new one";
        } else if (status == 5) {
            EXPECT_NE(message.find("may be damaged"), std::string::npos);
            const bool undo_failed = std::any_of(r.log.fired.begin(), r.log.fired.end(), [](const fired_fault& f) {
                return f.at == step::put_back || f.at == step::flush_put_back || f.at == step::kept_after_put_back ||
                       f.at == step::capability_after_put_back;
            });
            EXPECT_TRUE(undo_failed) << "status 5 where putting the old bytes back did not fail";
        } else if (!flaw) {
            ADD_FAILURE() << "status " << status << " is no end of a write-back";
        }
        EXPECT_TRUE(is_old || is_new || status == 5) << "the backup is neither the old one nor the whole new one";
        EXPECT_TRUE(message.empty() || message.find('\n') == message.size() - 1) << "one line: " << message;

        std::set<std::string> beside = entries(dir_.path("d"));
        beside.erase("b.92b");
        if (p.hard_link) {
            EXPECT_EQ(beside.erase("second.92b"), 1u);
            EXPECT_TRUE(fs::equivalent(r.path, dir_.path("d/second.92b")));
        }
        if (e.temporary_left) {
            EXPECT_EQ(beside.size(), 1u);
            EXPECT_TRUE(beside.empty() || beside.begin()->rfind(".vullink-", 0) == 0) << *beside.begin();
        } else {
            EXPECT_TRUE(beside.empty()) << "left beside the backup: " << *beside.begin();
        }

        struct stat info {};
        ASSERT_EQ(::stat(r.path.c_str(), &info), 0);
        const seam_log& s = r.log;
        // A name that another program took meanwhile is never written into.
        EXPECT_FALSE(s.created_over_a_name) << "a temporary file opened where it may already exist";
        if (status == 0) {
            EXPECT_EQ(info.st_ino == inode_, e.in_place) << (e.in_place ? "not rewritten in place" : "not renamed");
        }
        // "Done" only once what holds the new backup is on the disk, and
        // its name too; even status 4 has flushed the bytes.
        if ((status == 0 || status == 4) && s.renamed >= 0) {
            EXPECT_TRUE(s.temporary_synced > s.temporary_written && s.temporary_synced < s.renamed)
                << "renamed before the temporary file was flushed";
            EXPECT_TRUE(status == 4 || s.directory_synced > s.renamed) << "done before the directory was flushed";
        } else if (status == 0 || status == 4) {
            EXPECT_GT(s.backup_synced, s.backup_written) << "done before the rewrite was flushed";
        }
        if (status == -10 && s.backup_written >= 0) {
            EXPECT_GT(s.backup_synced, s.backup_written) << "the old bytes were put back but not flushed";
        }
        if (status == 0 && !e.in_place) {
            // What the user set, on the new file.
            EXPECT_EQ(s.modes_set, std::vector<mode_t>{r.mode_at_load}) << "the mode given to the new file";
            if (geteuid() == 0) {
                EXPECT_EQ(info.st_mode & 07777, r.mode_at_load);
                EXPECT_EQ(info.st_uid, 65534u);
            }
            const bool no_attributes = std::any_of(s.fired.begin(), s.fired.end(), [](const fired_fault& f) {
                // told there are none on this file system, or that it was removed
                return f.at == step::count_attributes || f.at == step::measure_attribute;
            });
            char value[8] = {};
            if (!no_attributes) {
                EXPECT_EQ(::getxattr(r.path.c_str(), ATTRIBUTE, value, sizeof value), 4);
                EXPECT_STREQ(value, "kept");
                const bool gone_already = std::any_of(s.fired.begin(), s.fired.end(), [](const fired_fault& f) {
                    return f.at == step::remove_attribute;  // told that it was removed meanwhile
                });
                EXPECT_TRUE(gone_already ||
                            (::getxattr(r.path.c_str(), "system.posix_acl_access", nullptr, 0) < 0 && errno == ENODATA))
                    << "the directory's default ACL was left on the new backup";
            }
        }
        const bool no_capability = std::any_of(s.fired.begin(), s.fired.end(), [](const fired_fault& f) {
            // told there are no attributes here, or no capability
            return f.at == step::count_attributes || f.at == step::measure_attribute || f.at == step::read_kept;
        });
        if (status == 0 && geteuid() == 0 && !no_capability) {
            std::uint8_t capability[sizeof CAPABILITY + 1] = {};
            EXPECT_EQ(::getxattr(r.path.c_str(), CAPABILITY_NAME, capability, sizeof capability),
                      static_cast<ssize_t>(sizeof CAPABILITY))
                << "the file capability is lost";
            EXPECT_TRUE(std::equal(std::begin(CAPABILITY), std::end(CAPABILITY), capability));
        }
    }

    // Plays the faults and checks the run against the table.
    run_result try_faults(const sweep_path& p, const std::vector<fault>& faults)
    {
        std::string what;
        for (const fault& f : faults) {
            what += (what.empty() ? "" : ", then ") + describe(f);
        }
        SCOPED_TRACE(what.empty() ? "no fault" : what);
        run_result r = play(p, faults);
        check(p, r, expect(p.hard_link, r.log.fired));
        return r;
    }

private:
    static void set_no_atime([[maybe_unused]] const std::string& path)
    {
#if defined(FS_IOC_SETFLAGS)
        // Where the file system has file flags: chattr +A, which must come through.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_NOATIME_FL;
            (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) {
            ::close(fd);
        }
#endif
    }

    test_dir dir_;
    bytes old_;
    bytes new_;
    ino_t inode_ = 0;
};

// Past this many failures a broken decision would only repeat itself.
bool too_many_failures()
{
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() > 40;
}

bool swept_fault_fired(const run_result& r)
{
    return std::any_of(r.log.fired.begin(), r.log.fired.end(), [](const fired_fault& f) { return f.swept; });
}

TEST(WriteBackSweep, EveryFaultAtEveryCallOnEveryPathEndsAsTheTableSays)
{
    sweep s;
    for (const sweep_path& p : PATHS) {
        SCOPED_TRACE(p.what);
        const run_result clean = s.try_faults(p, {});
        EXPECT_EQ(expect(p.hard_link, clean.log.fired).in_place, p.in_place) << "the table sends it elsewhere";
        EXPECT_TRUE(std::any_of(clean.log.trace.begin(), clean.log.trace.end(),
                                [&](const traced_call& c) { return c.at == p.reaches; }))
            << "never at " << name_of(p.reaches);
        if (!clean.saved) {
            continue;  // the path itself is not taken as the table says
        }
        for (const traced_call& c : clean.log.trace) {
            if (std::any_of(p.always.begin(), p.always.end(), [&](const fault& f) { return f.at == c.at; })) {
                continue;  // what makes the path, not a fault on it
            }
            SCOPED_TRACE(std::string("at ") + name_of(c.at));
            for (const std::vector<fault>& faults : faults_for(c.call, c.occurrence, c.at)) {
                if (too_many_failures()) {
                    FAIL() << "the sweep stops here";
                }
                const run_result r = s.try_faults(p, faults);
                EXPECT_TRUE(swept_fault_fired(r)) << "the clean run's calls are not this run's";
                // Also after a create or a write in place that did its work
                // though it failed: what it made must go all the same.
                const bool landed = faults.size() == 1 && faults.front().what == kind::done_but_reported &&
                                    (c.at == step::create_named || c.at == step::write_in_place);
                if (!p.also_after_a_fault || faults.size() != 1 || (faults.front().what != kind::fails && !landed) ||
                    faults.front().error != EIO) {
                    continue;
                }
                // What the write-back does after that failure (removing the
                // temporary file, putting the old bytes back) fails as well.
                const std::size_t first = r.log.fired.back().trace_index;
                for (std::size_t i = first + 1; i < r.log.trace.size(); ++i) {
                    const traced_call& after = r.log.trace[i];
                    SCOPED_TRACE(std::string("after it, at ") + name_of(after.at));
                    for (std::vector<fault> second : faults_for(after.call, after.occurrence, after.at)) {
                        second.insert(second.begin(), faults.front());
                        (void)s.try_faults(p, second);
                    }
                }
            }
        }
        // One occurrence more than the clean run makes is never reached.
        for (const std::string call : CALLS) {
            const int beyond = clean.log.counts.count(call) != 0 ? clean.log.counts.at(call) + 1 : 1;
            const run_result r = s.try_faults(p, {{call, beyond, {}, kind::fails, EIO}});
            EXPECT_FALSE(swept_fault_fired(r)) << call << " #" << beyond << " was reached";
        }
    }
}

// Another program that makes the backup longer or shorter after it was
// read is never overwritten, on any path: by rename the name is checked
// again before it is replaced, in place the file must end where the image
// ends. (A change that keeps the size is the identity check's: there the
// stats differ, as the sweep makes them.)
TEST(WriteBackSweep, ABackupGrownOrShrunkMeanwhileIsLeftAsTheOtherProgramMadeIt)
{
    sweep s;
    for (const bool grown : {true, false}) {
        for (const sweep_path& p : PATHS) {
            SCOPED_TRACE(std::string(grown ? "grown, " : "shrunk, ") + p.what);
            bytes made = s.old_backup();
            if (grown) {
                made.push_back(0x5a);
            } else {
                made.pop_back();
            }
            const run_result r = s.play(p, {}, [&](const std::string& path) {
                std::ofstream out(path, std::ios::binary | std::ios::in);  // in place, as an editor may write
                out.write(reinterpret_cast<const char*>(made.data()), static_cast<std::streamsize>(made.size()));
                out.close();
                fs::resize_file(path, made.size());
            });
            ASSERT_FALSE(r.saved);
            EXPECT_EQ(r.saved.error().status, -10);
            EXPECT_EQ(r.saved.error().message,
                      "Backup file " + r.path + " changed while the kernel was linked; nothing was written\n");
            EXPECT_EQ(test_dir::read(r.path), made);
        }
    }
}

}  // namespace
}  // namespace vul
