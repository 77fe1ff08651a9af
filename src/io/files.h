// The linker's files on disk: reading the three inputs, and replacing the
// backup without ever losing it. Each platform has its own half.
#pragma once

#include <string>

#include "bytes/file_image.h"
#include "bytes/outcome.h"
#include "io/write_back.h"

namespace vul {

// Reads the whole file at `path`, taken as typed, in binary mode.
// A path that cannot be opened, or that names a directory or anything else
// that is not a regular file, gives "Can't open file %s\n" and status -1.
outcome<file_image> load_file(const std::string& path);

// As load_file, for the backup: with the image comes where it was read
// from, so that save_backup replaces that very file and no other.
outcome<loaded_backup> load_backup(const std::string& path);

// Replaces the backup that `origin` names with the bytes of `backup`.
checked save_backup(const backup_origin& origin, const file_image& backup);

}  // namespace vul
