// The rewrite of a backup in place, with its undo, the same on every
// platform over the few system calls each supplies: only the byte ranges
// that change are written, and their old bytes are kept until the new ones
// are flushed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bytes/outcome.h"
#include "io/content_digest.h"
#include "io/files_common.h"

namespace vul {

// The result of one system call of the rewrite in place: how many bytes it
// moved, and the system's error code (errno, or a Win32 code), 0 on success.
struct io_step {
    std::size_t done = 0;
    int error = 0;
};

// The free room on the file system that holds a file, as the system tells it.
struct disk_room {
    std::uint64_t available = 0;  // bytes this user may still use
    std::uint64_t block = 0;      // the unit in which files take room
    int error = 0;
};

// The system calls through which a backup is rewritten in place.
struct in_place_calls {
    // Reads into the span from `offset`; 0 bytes at the end of the file.
    std::function<io_step(std::uint64_t offset, std::span<std::uint8_t> into)> read_at;
    // Writes some of the span at `offset` (a short write is continued).
    std::function<io_step(std::uint64_t offset, std::span<const std::uint8_t> from)> write_at;
    // Flushes the file to the disk; the error code, or 0.
    std::function<int()> flush;
    // The room left on the file's file system.
    std::function<disk_room()> room;
    // Whether the backup's name still holds the file being rewritten,
    // unchanged since it was read: ok, or how the run ends. Asked right
    // before the first write, after the room is known, since another
    // program may have moved a newer file to the name or written the file
    // while this one was read, compared and the room looked up.
    std::function<checked()> still_named;
    // Whether a write that failed with `error` is known to have written
    // nothing more than it said (a file-size limit: nothing lies past it).
    // Otherwise the whole range it was given is put back, since a network or
    // FUSE file system can report a failure for a write that landed.
    std::function<bool(int error)> wrote_only_what_it_said;
    // Puts back what a write to the file takes away by itself (on POSIX
    // systems the set-ID bits and a file capability, on Windows the
    // attributes); the step and error code that failed, or none.
    std::function<std::optional<write_error>()> after_writes;
    // The system's words for an error code, written into `scratch` or
    // pointing at text of the system's own; never allocates.
    std::function<std::string_view(int error, std::span<char> scratch)> describe;
};

// Whether the file that `read_at` reads, from its start to its end, holds
// the bytes whose digest is `read_digest`: 0 when it does, NO_MATCH when it
// holds others, else the error code of the read that failed. Reads go in
// pieces of at most `chunk` bytes, so no second copy of a backup is held.
inline constexpr int NO_MATCH = -1;
int compare_with_digest(const std::function<io_step(std::uint64_t offset, std::span<std::uint8_t> into)>& read_at,
                        const digest_value& read_digest, std::size_t chunk);

// On a copy-on-write file system (btrfs, ZFS, reflinked XFS extents) an
// overwrite takes new blocks like any other write, and so does putting the
// old bytes back. A rewrite in place is begun only where the file system has
// room for every changed block twice and this much more, for the metadata
// that such writes change with them. On a nearly full btrfs, a kernel's
// ranges (five blocks) were written and undone with 32 KiB free and failed
// with 24 KiB: the margin is some thirty times what that took.
inline constexpr std::uint64_t IN_PLACE_MARGIN = std::uint64_t{1} << 20;

// Rewrites the backup at `path` (named in messages only) so that it holds
// `image`, writing only the byte ranges that differ. The file is read in
// chunks and compared, and its digest must be `read_digest`, what the backup
// held when it was read (else another program changed it meanwhile and
// nothing is written). The old bytes of each differing range are kept in
// memory, the room for writing them twice is checked, the name is checked to
// hold the file still, then the new ones are written, `after_writes` is
// called and the file flushed. When a write or the flush fails, the old
// bytes of every range written so far, the failing write's whole range
// included, are written back and flushed again, so the file is byte for byte
// the old backup whatever the failing write did, and the run ends with
// "Can't write backup file P: reason" (or flush), -10. When even that fails,
// the message says the backup may be damaged, STATUS_MAYBE_DAMAGED. A file
// whose length is not the image's is refused as changed, before anything is
// written. Everything it needs is allocated before its first write.
checked rewrite_in_place(const std::string& path, std::span<const std::uint8_t> image, const digest_value& read_digest,
                         const in_place_calls& calls);

}  // namespace vul
