// Writing the new backup to disk.
#pragma once

#include <span>
#include <string>

#include "bytes/outcome.h"

namespace vul {

// Replaces the content of the file at `path` with `bytes`.
// A path that cannot be opened for writing gives
// "Can't open destination file during backupwriteback\n" and status -10;
// a write or close that fails names the path and the system's reason.
checked save_backup_file(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace vul
