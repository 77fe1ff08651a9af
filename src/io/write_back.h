// Writing the new backup to disk without ever losing the old one. A backup
// is the user's only copy of a calculator's memory, so the new image goes
// into a temporary file beside it, is flushed to disk and only then renamed
// over the old file: at every moment the path holds either the old backup
// or the whole new one.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "bytes/outcome.h"

namespace vul {

// The system calls through which the new backup reaches the disk, so that
// tests can make any one of them fail.
struct write_back_calls {
    std::function<long(int fd, const void* data, std::size_t size)> write;
    std::function<int(int fd)> flush;  // to the disk, not only to the system
    std::function<int(int fd)> close;
    std::function<int(const char* from, const char* to)> rename;
};

write_back_calls system_write_back_calls();

// Replaces the content of the backup at `path` with `bytes`.
//
// A path that cannot be opened for writing gives
// "Can't open destination file during backupwriteback\n" and status -10,
// before anything is written. The replaced file keeps its permission bits
// and, where the process may set them, its owner and group; a symbolic link
// keeps pointing at the file, which is replaced. A file with several hard
// links, or in a directory that cannot hold a temporary file, is rewritten in
// place instead, which keeps the links. Any write, flush, close or rename
// that fails names the path and the system's reason, ends with status -10
// and leaves the old backup where it was.
checked save_backup_file(const std::string& path, std::span<const std::uint8_t> bytes);
checked save_backup_file(const std::string& path, std::span<const std::uint8_t> bytes,
                         const write_back_calls& calls);

}  // namespace vul
