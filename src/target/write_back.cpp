#include "target/write_back.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "target/backup.h"

namespace vul {

checked save_backup_file(const std::string& path, std::span<const std::uint8_t> bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return failure{"Can't open destination file during backupwriteback\n", STATUS_WRITE_BACK};
    }
    const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
    const int write_error = written == bytes.size() ? 0 : errno;
    const bool closed = std::fclose(file) == 0;
    if (written != bytes.size() || !closed) {
        const int reason = write_error != 0 ? write_error : errno;
        return failure{"Can't write backup file " + path + ": " + std::strerror(reason) + "\n", STATUS_WRITE_BACK};
    }
    return ok();
}

}  // namespace vul
