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
inline outcome<loaded_backup> load_as_linked(const std::string& path, const std::vector<std::uint8_t>& linked)
{
    outcome<loaded_backup> loaded = load_backup(path);
    if (loaded && loaded.value().image.length != linked.size()) {
        return failure{"the test links " + std::to_string(linked.size()) + " bytes into " + path + " of " +
                           std::to_string(loaded.value().image.length) + "\n",
                       -1};
    }
    if (loaded) {
        std::copy(linked.begin(), linked.end(), loaded.value().image.storage.get());
    }
    return loaded;
}

// Saves a loaded backup's image over the file it came from, as a run does.
template <typename... Calls>
checked save_loaded(const loaded_backup& backup, const Calls&... calls)
{
    return save_backup(backup.origin, backup.image, calls...);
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
