// The linker's files on disk: reading the three inputs, and replacing the
// backup without ever losing it. Each platform has its own half.
#pragma once

#include <string>

#include "bytes/file_image.h"
#include "bytes/outcome.h"

namespace vul {

// Reads the whole file at `path`, taken as typed, in binary mode.
// A path that cannot be opened, or that names a directory or anything else
// that is not a regular file, gives "Can't open file %s\n" and status -1.
outcome<file_image> load_file(const std::string& path);

// As load_file, for the backup: the image also records which file it was
// read from, so that save_backup replaces that very file and no other.
outcome<file_image> load_backup(const std::string& path);

// Replaces the backup that `backup` was loaded from with the image's bytes.
checked save_backup(const file_image& backup);

}  // namespace vul
