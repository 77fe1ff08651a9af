// What the write-back does with a failure at each of its steps, said once
// for both systems: the steps a sweep tells the calls of the seam apart
// by, the ways a run can end, and the table that joins them. The POSIX
// sweep and the Windows one (run under Wine) each record which step every
// call is and read here how a fault there must end the run. Plain C++
// without a test framework or a system's headers, so that both builds take
// it; each sweep gives the codes of the errors the table names.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/io_error.h"

namespace vul::sweep {

enum class platform { posix, windows };

// The steps of the write-back as a sweep sees them, told from the calls'
// arguments and from the handles seen so far, never from the write-back's
// own code. Each system makes only some of them; those of both are named
// once. A fault at a step ends the run as the step's row in POLICY says.
enum class step {
    // The backup, opened for writing and checked to be the file read.
    open_backup,      // openat without O_CREAT; CreateFileW of the backup for writing (again after a refused rename)
    lease_time,       // POSIX: lease_break_time, once that open said a lease holder must let go first
    check_identity,   // fstat of that descriptor; the information of that handle
    check_read_file,  // POSIX: fstat of the descriptor that read the backup, where that one names another file
    file_system,      // POSIX: the kind of file system that descriptor is on
    // The temporary file.
    create_unnamed,      // POSIX: open_tmpfile
    look_before_create,  // POSIX: fstatat of a temporary file's name before it is made: is it taken?
    create_named,        // openat with O_CREAT; CreateFileW of a ~vul name
    look_after_create,   // POSIX: fstatat of that name after its create reported a failure: was it made?
    inspect_temporary,   // fstat of the temporary file; its information, right after its making
    mark_temporary,      // Windows: the temporary file marked for deletion, for a killed run
    inspect_written,     // POSIX: its fstat once its data is written: which mode has it?
    // What the user set, carried over to the temporary file.
    owner,                // POSIX: fchown
    mode,                 // POSIX: fchmod
    count_attributes,     // POSIX: flistxattr asking for the size
    list_attributes,      // POSIX: flistxattr filling a buffer
    measure_attribute,    // POSIX: fgetxattr of the old backup asking for the size
    read_attribute,       // POSIX: fgetxattr of the old backup filling a buffer
    set_attribute,        // POSIX: fsetxattr
    check_attribute,      // POSIX: fgetxattr of the temporary file
    read_flags,           // POSIX: FS_IOC_GETFLAGS of the old backup
    read_new_flags,       // POSIX: the same of the temporary file, once the old one has flags to carry
    set_flags,            // POSIX: FS_IOC_SETFLAGS
    remove_attribute,     // POSIX: fremovexattr: what the temporary file inherited
    read_project,         // POSIX: FS_IOC_FSGETXATTR: the project and XFS's own flags
    set_project,          // POSIX: FS_IOC_FSSETXATTR
    set_file_attributes,  // Windows: Hidden, System, Archive and the creation time on the temporary file
    keep_temporary,       // Windows: its mark for deletion taken off, once it is whole
    list_streams,         // Windows: the old backup's named streams, listed
    open_stream,          // Windows: one of them opened
    identify_stream,      // Windows: its information: the old backup's stream?
    read_stream,          // Windows: read
    copy_stream,          // Windows: its copy beside the temporary file made, written, flushed, closed
    read_permissions,     // Windows: the DACL of the old backup or of the temporary file
    set_permissions,      // Windows: the old one's put on the temporary file
    // The data, and the rename.
    write_temporary,      // write
    flush_temporary,      // fsync; FlushFileBuffers of the temporary file
    name_temporary,       // POSIX: link_tmpfile
    close_temporary,      // Windows: close of the temporary file for a rename by name
    discard_temporary,    // close of one that will not be used (POSIX: any close before the rename)
    check_bytes,          // pread of the old backup once the temporary file is flushed, before its name
    check_end,            // the same at its end, where it must find nothing more
    check_before_rename,  // fstatat of the backup's name; the name opened and its information
    check_flags,          // POSIX: FS_IOC_GETFLAGS of the backup opened for writing, with a look at its name
    rename,               // renameat; a rename through the handle, or by name
    look_at_name,         // fstatat after a link or a rename that reported an error; the name opened: what is there?
    identify_at_name,     // Windows: the information of what the name holds then
    remove_temporary,     // unlinkat; DeleteFileW
    flush_directory,      // fsync_directory; FlushFileBuffers of the new backup in its place
    open_placed,          // Windows: the new backup opened in its place after a rename by name, and identified
    close_renamed,        // the temporary file's descriptor or handle closed once it is the new backup
    close_after_use,      // Windows: a handle closed once it has done its part (the checks', the load's, ...)
    // In place.
    read_kept,                  // POSIX: fgetxattr of what a write in place clears (the file capability)
    read_back,                  // pread of the old backup
    read_past_end,              // pread at or past its end
    room,                       // fstatvfs; GetDiskFreeSpaceExW
    check_before_writes,        // the backup's name looked at again, once the room is known, before the file is read
    write_in_place,             // pwrite; WriteFile of new bytes
    kept_after_writes,          // fstat; the information of the backup once the new bytes are written
    kept_after_put_back,        // the same once the old ones are put back
    mode_after_writes,          // POSIX: fchmod of it once the new bytes are written: the set-ID bits back
    mode_after_put_back,        // POSIX: the same once the old ones are put back
    look_at_kept,               // POSIX: fgetxattr of the file capability in place once written: still there?
    capability_after_writes,    // POSIX: fsetxattr of it once the new bytes are written
    capability_after_put_back,  // POSIX: the same once the old ones are put back
    attributes_after_writes,    // Windows: the attributes a write set (Archive) put back after the new bytes
    attributes_after_put_back,  // Windows: the same after the old ones
    flush_in_place,             // fsync; FlushFileBuffers of the backup holding the whole new image
    put_back,                   // pwrite; WriteFile of the old bytes
    flush_put_back,             // the flush of the backup holding anything else: what was put back
    check_put_back,             // a read of the backup once putting the old bytes back failed: does it hold them?
    close_in_place,             // close of the backup written in place
    unknown,                    // a call the sweep cannot tell: it has no row, and the sweep fails
};

const char* name_of(step s);

// How a run takes a fault at a step.
enum class ending {
    goes_on,                // retried, ignored, or another way to the same end
    in_place,               // the backup is rewritten in place instead of renamed
    fails,                  // -10, "Can't WORDS backup file P: REASON", the old backup
    cant_open_destination,  // -10, the fixed message, the old backup
    changed,                // -10, "changed while the kernel was linked", the old backup
    undo,                   // in place: the old bytes are put back and flushed, then as `fails`
    undo_refused,           // the same, then as `cant_open_destination`: a file made immutable meanwhile
    damaged,                // while putting the old bytes back: 5, "may be damaged", unless the file holds them
    confirms_damage,        // while reading back what was put back: 5 as `damaged`, whatever the file holds
    unflushed,              // 4, "The new backup P is in place, but WORDS failed: ...", the new backup
    leaves_temporary,       // -10 "Can't remove the temporary file T of backup file P", the file beside the backup
    kept_beside,            // 5, the old backup not to be seen under its name: the new one kept as T, named
    passes_stream_over,     // goes on, but one named stream, which this user may not read, is not carried over
    no_room,                // -10 "Can't rewrite backup file P in place: the disk has N bytes free, ..."
};

// The errors the table names, on either system; each sweep gives the code
// of those of its own (`error_code`).
enum class sys_error {
    // POSIX
    eacces,
    eperm,
    exdev,
    ebusy,
    eloop,
    enoent,
    enxio,
    eisdir,
    enotdir,
    ewouldblock,
    eopnotsupp,
    enotsup,
    einval,
    emfile,
    enametoolong,
    enospc,
    edquot,
    eexist,
    erange,
    enodata,
    enotty,
    enosys,
    eintr,
    efbig,
    // Windows
    access_denied,
    sharing_violation,
    file_not_found,
    path_not_found,
    file_exists,
};

// The fields by which a file is told from the one that was read (times to
// the second and to the nanosecond, mode, owner).
enum class stat_field { none, size, inode, device, modified_s, modified_ns, changed_s, changed_ns, owner, mode };

struct errors_then {
    std::vector<sys_error> errors;
    ending then;
};

// Which systems a row is for.
enum class on { both, posix, windows };

// One row of the table: a step, on one system or on both.
struct step_policy {
    step at;
    on system = on::both;
    std::vector<errors_then> special = {};  // these errors, else `otherwise`
    ending otherwise = ending::fails;
    // The step whose words "Can't WORDS backup file P: R" gives, for
    // `fails` and `undo`.
    std::optional<write_step> words = std::nullopt;
    // For `unflushed`: what failed once the new backup was in place.
    const char* late = "";
    // The call did its work and still reported the error; unset: as for the error.
    std::optional<ending> done_but_reported = std::nullopt;
    // A write that moved some bytes and reported a failure all the same
    // (Windows' WriteFile can); unset: as for the error.
    std::optional<ending> partly_done = std::nullopt;
    // A data call that moved no byte (and reported nothing), and the reason
    // the message then gives.
    ending moved_nothing = ending::goes_on;
    const char* nothing_words = "";
    // A stat whose answer differs from the file as it was read.
    ending if_it_differs = ending::goes_on;
    // The fields whose difference is none there.
    std::vector<stat_field> unseen = {};
};

// A hard link sends the backup in place on both systems: a rename would
// leave the other links with the old backup.
constexpr bool HARD_LINK_GOES_IN_PLACE = true;

// The words of a write_step in "Can't WORDS backup file P: R", as the user
// reads them: said here again, so that a change of them shows.
const char* words_of(write_step s);

// How a fault strikes a call.
enum class fault_kind {
    fails,              // returns the error, and does nothing (a close closes all the same)
    done_but_reported,  // does its work, then returns the error
    short_transfer,     // moves half of what it was asked (at least one byte)
    moved_nothing,      // returns 0
    partly_done,        // moves half, and returns the error all the same
    differs,            // a stat reports one field other than the file has
};

// A fault that struck, at the step its call was.
struct fired_fault {
    step at;
    fault_kind kind;
    int error = 0;  // the system's code
    stat_field field = stat_field::none;
    bool swept = true;      // one of the sweep's faults, not one that puts the run on its path
    std::size_t trace = 0;  // its call's place among the run's calls
};

enum class content { old_backup, new_backup, unknown };

// How a run must end.
struct expected_end {
    int status = 0;
    std::string message;        // "P" for the backup's path, "T" for the temporary file's
    bool whole_message = true;  // else the message starts with `message`
    content on_disk = content::new_backup;
    bool in_place = false;        // on success: the same file, rewritten
    bool temporary_left = false;  // a temporary file beside the backup, named in the message
    bool stream_passed_over = false;
    ending decided_by = ending::goes_on;
    std::string table_mistake;  // where the table has no answer, what it lacks
    // For "may be damaged" where only a failed put-back decided it: how the
    // run ends instead where the backup still holds every old byte (read
    // back and flushed, it is the old backup).
    bool unless_intact = false;
    int intact_status = 0;
    std::string intact_message;
};

// A code of the system for an error the table names.
struct error_code {
    sys_error name;
    int code;
};

// The table as one system reads it.
class policy {
public:
    // `codes`: the codes of the errors of this system that the table names;
    // `reason`: the system's words for a code, as the write-back gives them.
    policy(platform system, std::span<const error_code> codes, std::string (*reason)(int code));

    // The row for `at` on this system; null where there is none.
    const step_policy* row(step at) const;
    // The errors the row names at `at`, as this system's codes.
    std::vector<int> named_errors(step at) const;
    // How the run ends with these faults, in the order they struck, on a
    // path that goes in place from the start (a hard link) or not.
    expected_end expect(bool starts_in_place, std::span<const fired_fault> fired) const;
    // A hand-made ending in the same words: `how` at a step whose words are
    // `words` (or `late` for `unflushed`), for the system's code `error`.
    expected_end end(ending how, std::optional<write_step> words = std::nullopt, int error = 0,
                     const char* late = "") const;
    // Mistakes of the table itself: two rows of one step for one system.
    std::vector<std::string> mistakes() const;

private:
    ending reaction_to(const step_policy& row, int error) const;
    bool is(int code, sys_error name) const;

    platform system_;
    std::span<const error_code> codes_;
    std::string (*reason_)(int);
};

}  // namespace vul::sweep
