// What the POSIX and the Windows halves of io/files.h share: the messages of
// loading and of the write-back, reading a file whole into an image, and the
// rewrite of a backup in place, all over small callables each half supplies.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "bytes/file_image.h"
#include "bytes/outcome.h"
#include "io/content_digest.h"

namespace vul {

// The result of one read or write: how many bytes it moved, or the
// system's reason when it failed (an empty reason is success).
struct io_result {
    std::size_t done = 0;
    std::string error;
};

// --- Loading -----------------------------------------------------------------

// "Can't open file P\n", -1: missing, not a regular file, or refused.
failure cant_open_file(const std::string& path);
// "File P is too large: N bytes, and calculator files are under 4 GiB\n", 3.
failure file_too_large(const std::string& path, std::uint64_t size);
// "Can't read file P: reason\n", -1.
failure cant_read_file(const std::string& path, const std::string& reason);

// Reads a file of `size` bytes (as the system reported it when the file was
// opened) whole into an image named `path`. `read` fills the start of the
// span it is given and returns how much it filled, 0 at the end of the file.
// A file of 4 GiB or more is refused before anything is read; one that ends
// early is a read failure.
outcome<file_image> read_whole_file(const std::string& path, std::uint64_t size,
                                    const std::function<io_result(std::span<std::uint8_t> into)>& read);

// --- The write-back --------------------------------------------------------

// "Can't open destination file during backupwriteback\n", -10.
failure cant_open_destination();
// "Can't ACTION backup file P: reason\n", -10; nothing was written, or what
// was written has been taken back.
failure cant_write_back(const std::string& action, const std::string& path, const std::string& reason);
// The backup on disk is no longer the file that was read: another file or
// link took its name, or it was changed. -10, nothing written.
failure changed_while_linked(const std::string& path);
// The backup could not be looked at to tell whether it is still the file
// that was read: "Can't check backup file P: reason\n", -10, nothing written.
failure cant_check(const std::string& path, const std::string& reason);
// Out of memory anywhere before the write-back's point of no return.
failure out_of_memory();

// A message composed into memory reserved before the write-back reaches a
// point of no return (its first write in place, the rename), so that
// reporting what happened after it cannot itself run out of memory. What
// does not fit is cut.
class reserved_message {
public:
    explicit reserved_message(std::size_t capacity) { text_.reserve(capacity); }
    reserved_message& add(std::string_view part);
    failure take(int status) { return {std::move(text_), status}; }

private:
    std::string text_;
};

// Room for the message of any failure of the write-back that names `path`.
reserved_message message_for(const std::string& path);

// "The new backup P is in place, but WHAT failed: REASON; it may not survive
// a power loss\n", STATUS_WRITTEN_UNFLUSHED, composed without allocating.
failure written_but_unsure(reserved_message& into, const std::string& path, std::string_view what,
                           std::string_view reason);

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
    // Puts back what a write to the file takes away by itself (on POSIX
    // systems the set-ID bits and a file capability); the error code, or 0.
    std::function<int()> after_writes;
    // The system's words for an error code, written into `scratch` or
    // pointing at text of the system's own; never allocates.
    std::function<std::string_view(int error, std::span<char> scratch)> describe;
};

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
// memory, the room for writing them twice is checked, then the new ones are
// written, `after_writes` is called and the file flushed. When a write or the
// flush fails, the old bytes are written back and flushed again, so the file
// is byte for byte the old backup, and the run ends with "Can't write backup
// file P: reason" (or flush), -10. When even that fails, the message says the
// backup may be damaged, STATUS_MAYBE_DAMAGED. A file whose length is not the
// image's is refused as changed, before anything is written. Everything it
// needs is allocated before its first write.
checked rewrite_in_place(const std::string& path, std::span<const std::uint8_t> image,
                         const digest_value& read_digest, const in_place_calls& calls);

}  // namespace vul
