// What the user set on the backup, carried to the new one on POSIX systems:
// owner and group, exactly the old file's ACL and extended attributes (and
// nothing the directory would add), file flags, the XFS project, and the
// mode with its set-ID bits. What a write to the file clears is put on, or
// back, after the data.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <vector>

#include "io/posix_calls.h"
#include "io/write_back.h"

namespace vul {

// Onto the new, still empty file `to`, from the old backup `from`: owner
// and group (`to_info` is what `to` has now), project and XFS's own flags
// and hints, attributes other than security.* (inherited ones removed),
// file flags. Each is set only where the new file differs, so a file system
// that does not implement a call fails it only where the old file has
// something it would carry. The failed step.
io_error copy_before_data(const posix_calls& calls, int from, const file_state& from_info, int to,
                          const struct stat& to_info);

// Onto `to` once its data is written, where it differs: the mode with its
// set-ID and sticky bits (which also sets an ACL's mask to the group bits,
// as the old file's were), then the security.* attributes (a file
// capability). The failed step.
io_error copy_after_data(const posix_calls& calls, int from, const file_state& from_info, int to);

// A write by this user to a file clears its set-ID bits, and any write its
// file capability: in place, both are put back as they were when the
// backup was read, the set-ID bits only where nothing else of the mode
// changed. Everything it needs is allocated by `read`, before any write.
class kept_on_write {
public:
    // The error number, or 0.
    int read(const posix_calls& calls, int fd, mode_t mode);
    // Puts back what a write took away; the error number, or 0.
    int put_back(const posix_calls& calls, int fd) const;

private:
    mode_t mode_ = 0;
    bool has_capability_ = false;
    std::vector<char> capability_;
    mutable std::vector<char> scratch_;  // room to read the capability back
};

// Whether the file flags of `fd` forbid rewriting it whoever asks
// (immutable, append-only), into `locked`; false where the file system has
// no file flags. The error number, or 0.
int locked_by_flags(const posix_calls& calls, int fd, bool& locked);

// A file system that does not keep a kind of attribute at all: a call it
// does not implement, or an ioctl it does not know.
bool not_supported_here(int error);

}  // namespace vul
