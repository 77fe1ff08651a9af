// What the POSIX and the Windows halves of io/files.h share: the messages of
// loading and of the write-back, reading a file whole into an image, and the
// rewrite of a backup in place, all over small callables each half supplies.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "bytes/file_image.h"
#include "bytes/outcome.h"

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
// The new backup is in place, but the system reported a failure that may
// keep it from surviving a power loss. STATUS_WRITTEN_UNFLUSHED.
failure written_but_unsure(const std::string& path, const std::string& what, const std::string& reason);

// The system calls through which a backup is rewritten in place.
struct in_place_calls {
    // Reads into the span from `offset`; 0 bytes at the end of the file.
    std::function<io_result(std::uint64_t offset, std::span<std::uint8_t> into)> read_at;
    // Writes some of the span at `offset` (a short write is continued).
    std::function<io_result(std::uint64_t offset, std::span<const std::uint8_t> from)> write_at;
    // Flushes the file to the disk; the reason when that failed, else empty.
    std::function<std::string()> flush;
};

// Rewrites the backup at `path` (named in messages only) so that it holds
// `image`, writing only the byte ranges that differ: the file is read in
// chunks and compared, the old bytes of each differing range are kept in
// memory, the new ones written and the file flushed. When a write or the
// flush fails, the old bytes are written back and flushed again, so the file
// is byte for byte the old backup, and the run ends with "Can't write
// backup file P: reason" (or flush), -10. When even that fails, the message
// says the backup may be damaged, STATUS_MAYBE_DAMAGED. A file whose length
// is not the image's is refused as changed, before anything is written.
checked rewrite_in_place(const std::string& path, std::span<const std::uint8_t> image, const in_place_calls& calls);

}  // namespace vul
