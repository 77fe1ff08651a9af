// What the tests of the write-back on real files start from and end with:
// a backup loaded from disk as a run loads it, holding the linked bytes as
// the link leaves them, and a case's expected message with its path in it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "io/files.h"

namespace vul {

// Loads the backup at `path` as a run does and puts `linked` in place of its
// bytes. A `linked` of another size than the backup is the test's own
// mistake, and fails as the load would.
inline outcome<file_image> load_as_linked(const std::string& path, const std::vector<std::uint8_t>& linked)
{
    outcome<file_image> loaded = load_backup(path);
    if (loaded && loaded.value().length != linked.size()) {
        return failure{"the test links " + std::to_string(linked.size()) + " bytes into " + path + " of " +
                           std::to_string(loaded.value().length) + "\n",
                       -1};
    }
    if (loaded) {
        std::copy(linked.begin(), linked.end(), loaded.value().storage.get());
    }
    return loaded;
}

// A case's message with "P" standing for the path.
inline std::string with_path(std::string message, const std::string& path)
{
    const std::size_t at = message.find('P');
    if (at != std::string::npos) {
        message.replace(at, 1, path);
    }
    return message;
}

}  // namespace vul
