#include "io/write_back.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "io/files.h"

namespace vul {

namespace {

#ifdef _WIN32
constexpr int BINARY = O_BINARY;
#else
constexpr int BINARY = 0;
#endif

// Large enough that a whole backup is one or a few system calls.
constexpr std::size_t WRITE_CHUNK = std::size_t{1} << 20;

failure cant_open()
{
    return {"Can't open destination file during backupwriteback\n", STATUS_WRITE_BACK};
}

failure cant(const char* what, const std::string& path, int error)
{
    std::string message = "Can't ";
    message.append(what).append(" backup file ").append(path).append(": ").append(std::strerror(error)).append("\n");
    return {message, STATUS_WRITE_BACK};
}

// Writes all of `bytes` to `fd`, from where it stands; the error number, or 0.
int write_all(int fd, std::span<const std::uint8_t> bytes, const write_back_calls& calls)
{
    while (!bytes.empty()) {
        const std::size_t chunk = std::min(bytes.size(), WRITE_CHUNK);
        const long written = calls.write(fd, bytes.data(), chunk);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno != 0 ? errno : EIO;
        }
        if (written == 0) {
            return ENOSPC;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return 0;
}

// Closes `fd` once; the error number, or 0.
int close_once(int& fd, const write_back_calls& calls)
{
    if (fd < 0) {
        return 0;
    }
    const int result = calls.close(fd);
    fd = -1;
    return result == 0 ? 0 : (errno != 0 ? errno : EIO);
}

struct open_file {
    int fd = -1;
    ~open_file()
    {
        if (fd >= 0) {
#ifdef _WIN32
            _close(fd);
#else
            ::close(fd);
#endif
        }
    }
};

// Where a link can't be kept by a rename, the file itself is rewritten, but
// only once the new image is whole in memory, as it is here.
checked rewrite_in_place(const std::string& path, open_file& file, std::span<const std::uint8_t> bytes,
                         const write_back_calls& calls)
{
#ifdef _WIN32
    if (_lseeki64(file.fd, 0, SEEK_SET) != 0) {
        return cant("write", path, errno);
    }
#else
    if (::lseek(file.fd, 0, SEEK_SET) != 0) {
        return cant("write", path, errno);
    }
#endif
    if (const int error = write_all(file.fd, bytes, calls); error != 0) {
        return cant("write", path, error);
    }
    // The backup keeps its length, unless it changed on disk since it was read.
#ifndef _WIN32
    struct stat now {};
    if (::fstat(file.fd, &now) == 0 && static_cast<std::uint64_t>(now.st_size) != bytes.size() &&
        ::ftruncate(file.fd, static_cast<off_t>(bytes.size())) != 0) {
        return cant("write", path, errno);
    }
#endif
    if (calls.flush(file.fd) != 0) {
        return cant("flush", path, errno);
    }
    if (const int error = close_once(file.fd, calls); error != 0) {
        return cant("close", path, error);
    }
    return ok();
}

// A new file beside `target`, readable and writable by its owner only until
// the backup's own permissions are put on it.
int create_temporary(const std::string& target, std::string& name)
{
    const std::filesystem::path t(target);
    const std::filesystem::path dir = t.has_parent_path() ? t.parent_path() : std::filesystem::path(".");
    std::string leaf = ".";
    leaf.append(t.filename().string()).append(".vullink-");
    const std::string stem = (dir / leaf).string();
#ifdef _WIN32
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        name = stem + std::to_string(::_getpid()) + "-" + std::to_string(attempt);
        const int fd = ::_open(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
#else
    name = stem + "XXXXXX";
    return ::mkstemp(name.data());
#endif
}

}  // namespace

write_back_calls system_write_back_calls()
{
    write_back_calls calls;
#ifdef _WIN32
    calls.write = [](int fd, const void* data, std::size_t size) -> long {
        return ::_write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 0x40000000)));
    };
    calls.flush = [](int fd) { return ::_commit(fd); };
    calls.close = [](int fd) { return ::_close(fd); };
    calls.rename = [](const char* from, const char* to) {
        // Replaces an existing file, as a rename does on POSIX systems.
        std::error_code error;
        std::filesystem::rename(from, to, error);
        if (error) {
            errno = error.value();
            return -1;
        }
        return 0;
    };
#else
    calls.write = [](int fd, const void* data, std::size_t size) -> long { return ::write(fd, data, size); };
    calls.flush = [](int fd) { return ::fsync(fd); };
    calls.close = [](int fd) { return ::close(fd); };
    calls.rename = [](const char* from, const char* to) { return std::rename(from, to); };
#endif
    return calls;
}

checked save_backup(const file_image& backup)
{
    return save_backup_file(backup.path, backup.bytes());
}

checked save_backup_file(const std::string& path, std::span<const std::uint8_t> bytes)
{
    return save_backup_file(path, bytes, system_write_back_calls());
}

checked save_backup_file(const std::string& path, std::span<const std::uint8_t> bytes,
                         const write_back_calls& calls)
{
    // Opening without truncating tells whether the backup may be written at
    // all, and changes nothing in it.
    open_file original;
    original.fd = ::open(path.c_str(), O_WRONLY | BINARY);
    if (original.fd < 0) {
        return cant_open();
    }
    struct stat info {};
    if (::fstat(original.fd, &info) != 0) {
        return cant_open();
    }

    // Through a symbolic link, the file it points to is the one replaced.
    std::string target = path;
    std::error_code error;
    if (std::filesystem::is_symlink(path, error)) {
        const std::filesystem::path resolved = std::filesystem::canonical(path, error);
        if (error) {
            return cant_open();
        }
        target = resolved.string();
    }

#ifndef _WIN32
    if (info.st_nlink > 1) {
        return rewrite_in_place(path, original, bytes, calls);
    }
#endif
    std::string temporary;
    open_file fresh;
    fresh.fd = create_temporary(target, temporary);
    if (fresh.fd < 0) {
        return rewrite_in_place(path, original, bytes, calls);
    }
    // From here on, any failure removes the temporary file and leaves the
    // old backup untouched.
    const auto abandon = [&](failure f) {
        if (fresh.fd >= 0) {
            (void)close_once(fresh.fd, calls);
        }
        std::remove(temporary.c_str());
        return f;
    };

#ifndef _WIN32
    // On the descriptor, not the path: the name could be swapped meanwhile.
    // The owner first, since changing it may clear the set-id bits.
    if (::fchown(fresh.fd, info.st_uid, info.st_gid) != 0) {
        // Another owner can't be given away without privileges; the mode still is.
    }
    if (::fchmod(fresh.fd, info.st_mode & 07777) != 0) {
        return abandon(cant("write", path, errno));
    }
#endif
    if (const int write_error = write_all(fresh.fd, bytes, calls); write_error != 0) {
        return abandon(cant("write", path, write_error));
    }
    if (calls.flush(fresh.fd) != 0) {
        return abandon(cant("flush", path, errno));
    }
    if (const int close_error = close_once(fresh.fd, calls); close_error != 0) {
        return abandon(cant("close", path, close_error));
    }
    (void)close_once(original.fd, calls);
#ifdef _WIN32
    // The new file takes the old one's permissions, which on Windows come
    // down to the read-only attribute.
    (void)::_chmod(temporary.c_str(), (info.st_mode & _S_IWRITE) ? (_S_IREAD | _S_IWRITE) : _S_IREAD);
#endif
    if (calls.rename(temporary.c_str(), target.c_str()) != 0) {
        return abandon(cant("replace", path, errno));
    }

#ifndef _WIN32
    // The rename itself reaches the disk with the directory.
    const std::filesystem::path dir = std::filesystem::path(target).parent_path();
    const int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY);
    if (dir_fd >= 0) {
        (void)::fsync(dir_fd);
        ::close(dir_fd);
    }
#endif
    return ok();
}

}  // namespace vul
