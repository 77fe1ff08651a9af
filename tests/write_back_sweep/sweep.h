// The POSIX write-back swept fault by fault, in three parts: the recorder
// (recorder.cpp), the seam of system calls that records each call and
// makes the planned faults; the table (table.cpp), which step each call is
// and which faults are tried there, for the policy of both systems in
// support/write_back_policy; and the loop (loop.cpp), which runs every
// fault at every call on every path and checks what is left on disk.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "io/posix_calls.h"
#include "write_back_policy.h"

namespace vul::sweep {

using bytes = std::vector<std::uint8_t>;

// A fault at the `occurrence`th call of `call` (counted from 1), or, with
// occurrence 0, at every call made at step `at`.
struct fault {
    std::string call;
    int occurrence = 0;
    step at = step::open_backup;
    fault_kind what = fault_kind::fails;
    int error = 0;
    stat_field field = stat_field::none;
};

std::string describe(const fault& f);

struct traced_call {
    std::string call;
    int occurrence;
    step at;
};

// What the table reads to tell which step a call is: the descriptors and
// names seen so far, and what the run did with them.
struct seam_state {
    const bytes* old_backup = nullptr;
    const bytes* new_backup = nullptr;
    bytes in_place;  // what the backup holds, as the writes in place left it

    int backup_fd = -1;  // the backup, opened for writing
    int temporary_fd = -1;
    bool temporary_named = false;
    bool temporary_flushed = false;  // an fsync of it said it succeeded
    bool checking_bytes = false;     // from the flush of the temporary file to its name or the last look
    bool renamed = false;            // a rename made the temporary file the backup
    bool putting_back = false;       // in place, the old bytes are being put back
    bool rename_tried = false;
    bool in_place_begun = false;  // the rewrite in place has asked for the room: its look at the name comes next
    std::string failed_create;    // the name of the last create that reported a failure
    std::string unlinked;         // the last name removed, or tried
    bool temporary_was_written = false;
    bool backup_was_written = false;

    // Another program made the backup immutable (chattr +i, as the seam
    // plays it): its flags say so, and it may no longer be opened for
    // writing or renamed over.
    bool immutable = false;
    ino_t backup_inode = 0;
};

// What a run did through the seam.
struct seam_log {
    seam_state state;
    std::vector<fault> faults;
    std::map<std::string, int> counts;
    std::vector<traced_call> trace;
    std::vector<fired_fault> fired;

    // Another program's act on the backup, run right before the run's
    // `act_at`th call (counted from 1).
    std::size_t act_at = 0;
    std::function<void()> act;

    std::vector<mode_t> modes_set;
    bool created_over_a_name = false;  // a named temporary file opened without O_EXCL

    // For "flushed before it counts": sequence numbers of what really
    // happened, in the order it happened.
    int clock = 0;
    int temporary_written = -1, temporary_synced = -1, renamed = -1, directory_synced = -1;
    int backup_written = -1, backup_synced = -1;

    // Records the call and returns the fault to apply to it, if any.
    const fault* enter(const std::string& call, step at);
};

// --- The recorder (recorder.cpp) ------------------------------------------

// The system's calls, each recorded in `log` and failed as its faults say.
posix_calls recording_calls(seam_log& log);

// --- The table (table.cpp) -------------------------------------------------

// The policy as this system reads it.
const policy& posix_policy();

// Which step each call is, from its arguments and what the seam saw.
step openat_step(int flags);
step fstat_step(const seam_state& s, int fd);
step fstatat_step(const seam_state& s, std::string_view name);
step fchmod_step(const seam_state& s, int fd);
step fgetxattr_step(const seam_state& s, int fd, std::string_view name, bool sizing);
step fsetxattr_step(const seam_state& s, int fd);
step get_flags_step(const seam_state& s, int fd);
step pread_step(const seam_state& s, off_t at);
step pwrite_step(const seam_state& s, const void* data, std::size_t size, off_t at);
step fsync_step(const seam_state& s, int fd);
step close_step(const seam_state& s, int fd);

// Every call of posix_calls, by name.
extern const std::vector<std::string> CALLS;

// Every fault the sweep tries at the `occurrence`th call of `call`, made
// at step `at`: one or two (a short write and the failure of the next call).
std::vector<std::vector<fault>> faults_for(const std::string& call, int occurrence, step at);

}  // namespace vul::sweep
