// The POSIX side of the files: loading, and the system calls of the
// write-back (io/write_back.h) through posix_calls. The backup is named
// once: its path is resolved when it is loaded, and everything after goes
// through descriptors of its directory and of the file itself, so a name
// swapped meanwhile (for a symbolic link to another file, say) is never
// followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "io/console.h"
#include "io/files.h"
#include "io/files_common.h"
#include "io/posix_calls.h"
#include "io/posix_metadata.h"
#include "io/posix_temporary.h"
#include "io/write_back.h"

namespace vul {

// The backup as it was found when it was read: its directory, its name in
// that directory, and the file itself, open read-only (to compare with, and
// to read back from in place).
struct file_origin {
    owned_fd dir;
    std::string dir_path;  // as resolved, for naming a file left in it
    std::string leaf;
    owned_fd file;
};

std::string_view system_words(int code, std::span<char>)
{
    return std::strerror(code);
}

namespace {

// The error number of the call that just failed. A failing call always
// sets errno; EIO stands in should one not, so that a failure is never
// taken for success.
int last_error()
{
    return errno != 0 ? errno : EIO;
}

io_error failed(write_step step)
{
    return {step, last_error()};
}

// Makes `call` (a read or a write: a count, or -1 and errno) again for as
// long as a signal interrupts it, up to EINTR_ATTEMPTS times. A regular
// file's read or write is interrupted only on a network file system, and
// only by a signal this process catches: the write-back holds the ones it
// would, so a real run meets a few at most.
constexpr int EINTR_ATTEMPTS = 1000;

template <typename Call>
io_count uninterrupted(Call call)
{
    for (int attempt = 1;; ++attempt) {
        const ssize_t moved = call();
        if (moved >= 0) {
            return {static_cast<std::size_t>(moved), {}};
        }
        // A call interrupted this many times in a row is not meeting
        // signals but a file system that says EINTR for good: it fails
        // with EINTR, as with any other error.
        if (errno != EINTR || attempt == EINTR_ATTEMPTS) {
            // Past a file-size limit nothing is written (EFBIG).
            const int error = last_error();
            return {0, error == EFBIG ? io_error(io_error::kind::counted, write_step::write, error)
                                      : io_error(write_step::write, error)};
        }
    }
}

file_state state_of(const struct stat& info)
{
    file_state state;
    static_assert(sizeof info.st_dev + sizeof info.st_ino <= sizeof state.identity);
    std::memcpy(state.identity.data(), &info.st_dev, sizeof info.st_dev);
    std::memcpy(state.identity.data() + sizeof info.st_dev, &info.st_ino, sizeof info.st_ino);
    state.size = static_cast<std::uint64_t>(info.st_size);
    state.modified = {static_cast<std::int64_t>(info.st_mtim.tv_sec), static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
    // Not the change time as a field: an overlay copies a file of its lower
    // layer up on the first open for writing, which changes the change time
    // and nothing else, and every write shows in the bytes. It tells only
    // whether the bytes need reading again (clock_tells).
    state.changed = 0;
    state.change_time = {static_cast<std::int64_t>(info.st_ctim.tv_sec),
                         static_cast<std::int64_t>(info.st_ctim.tv_nsec)};
    state.mode = static_cast<std::uint32_t>(info.st_mode);
    state.owner = static_cast<std::uint32_t>(info.st_uid);
    state.group = static_cast<std::uint32_t>(info.st_gid);
    state.links = static_cast<std::uint32_t>(info.st_nlink);
    state.regular = S_ISREG(info.st_mode);
    return state;
}

// The file systems that move a file's change time at every write and let
// nobody set it: ext2, ext3 and ext4, XFS, btrfs, tmpfs, F2FS, ZFS,
// bcachefs, and an overlay (whose copy-up moves it too). Not FAT, exFAT or
// NTFS, which keep none, nor FUSE or network file systems, whose servers
// say what they like.
bool keeps_change_time(long type)
{
    constexpr unsigned long KEEPING[] = {
        0xEF53,      // ext2, ext3, ext4
        0x58465342,  // XFS
        0x9123683E,  // btrfs
        0x01021994,  // tmpfs
        0xF2F52010,  // F2FS
        0x2FC12FC1,  // ZFS
        0xCA451A4E,  // bcachefs
        0x794C7630,  // overlay
    };
    const auto kind = static_cast<unsigned long>(type) & 0xFFFFFFFFu;
    return std::find(std::begin(KEEPING), std::end(KEEPING), kind) != std::end(KEEPING);
}

// Opens the directory `dir` (an absolute path without symbolic links, as
// realpath gives it) one component at a time, never following a link, so
// that a component swapped for a link since it was resolved is refused.
owned_fd open_directory(const posix_calls& calls, const std::string& dir)
{
#if defined(O_PATH)
    constexpr int PASS_THROUGH = O_PATH;
#else
    constexpr int PASS_THROUGH = O_RDONLY;
#endif
    owned_fd fd(calls.openat(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    std::size_t at = 1;
    // Every component existed when realpath resolved it: one that fails to
    // open now was swapped or removed since, which no test can time.
    while (fd.valid() && at < dir.size()) {
        const std::size_t end = std::min(dir.find('/', at), dir.size());
        const std::string component = dir.substr(at, end - at);
        const bool last = end == dir.size();
        const int flags = (last ? O_RDONLY : PASS_THROUGH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        owned_fd next(calls.openat(fd.get(), component.c_str(), flags, 0));
        // The backup's own directory is opened for reading so that it can
        // be flushed after the rename. One this user may pass through but
        // not list still holds a backup the user may read: it is opened to
        // pass through, and a flush of it then fails (status 4), or, where
        // the user may not write it either, the backup is rewritten in
        // place, which needs no flush of the directory.
#if defined(O_PATH)
        if (!next.valid() && last && errno == EACCES) {
            next =
                owned_fd(calls.openat(fd.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
        }
#endif
        fd = std::move(next);
        at = end + 1;
    }
    return fd;
}

// The system calls on one backup, over posix_calls.
class posix_backup final : public backup_system {
public:
    posix_backup(const posix_calls& calls, file_origin& origin, const file_state* at_load = nullptr)
        : calls_(calls), origin_(origin), at_load_(at_load)
    {
    }

    io_error open_backup(const std::string& path) override
    {
        // Resolved once: through a symbolic link, the file it points to is
        // the backup, and the link stays. Held so that it is freed even when
        // copying it runs out of memory.
        const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
        if (resolved == nullptr) {
            return failed(write_step::open);
        }
        const std::string full(resolved.get());
        // realpath gives an absolute path, so there is a slash; only "/"
        // itself ends with one.
        const std::size_t slash = full.rfind('/');
        if (slash == std::string::npos || slash + 1 == full.size()) {
            return {io_error::kind::refused, write_step::open};
        }
        origin_.leaf = full.substr(slash + 1);
        // A backup right in the root directory (where no test writes) has
        // "/" for its directory.
        origin_.dir_path = slash == 0 ? "/" : full.substr(0, slash);
        origin_.dir = open_directory(calls_, origin_.dir_path);
        if (!origin_.dir.valid()) {
            return failed(write_step::open);
        }
        // Non-blocking, so that a FIFO is turned away rather than waited on.
        origin_.file = owned_fd(
            calls_.openat(origin_.dir.get(), origin_.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
        return origin_.file.valid() ? io_error() : failed(write_step::open);
    }

    io_error state_of_read(file_state& state) override
    {
        if (const io_error e = stat_of(origin_.file.get(), state)) {
            return e;
        }
        long type = 0;
        state.change_time_kept = calls_.file_system_type(origin_.file.get(), type) == 0 && keeps_change_time(type);
        return {};
    }

    io_count read_backup_at(std::uint64_t offset, std::span<std::uint8_t> into) override
    {
        return read_at(origin_.file.get(), offset, into);
    }

    // An exceeded file-size limit then fails the write with EFBIG, which is
    // reported, rather than killing the process half way.
    void begin_write_back() override { file_size_limit_.emplace(SIGXFSZ); }
    void end_write_back() override { file_size_limit_.reset(); }

    // Non-blocking and not following a link: a FIFO or a link put in its
    // place is refused, not waited on or followed. A read lease that another
    // program holds (Samba's oplocks, an NFS server's delegations) makes
    // that open fail with EWOULDBLOCK while the kernel asks the holder to
    // let go; the open is made again, still non-blocking, until the holder
    // has let go or the system's lease-break time, after which the kernel
    // breaks the lease itself, has passed.
    io_error open_for_writing() override
    {
        const auto open = [&] {
            return owned_fd(calls_.openat(origin_.dir.get(), origin_.leaf.c_str(),
                                          O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
        };
        write_file_ = open();
        if (!write_file_.valid() && errno == EWOULDBLOCK) {
            using clock = std::chrono::steady_clock;
            // A second more than the kernel takes, for the holder to be scheduled.
            const clock::time_point until =
                clock::now() + std::chrono::seconds(std::max(calls_.lease_break_time(), 0) + 1);
            long pause_ns = 1000000;
            do {
                const struct timespec pause {
                    0, pause_ns
                };
                (void)::nanosleep(&pause, nullptr);
                pause_ns = std::min(2 * pause_ns, 100000000L);
                write_file_ = open();
            } while (!write_file_.valid() && errno == EWOULDBLOCK && clock::now() < until);
        }
        if (write_file_.valid()) {
            return {};
        }
        // A symbolic link, nothing, a FIFO or a directory where the backup was.
        const int error = errno;
        if (error == ELOOP || error == ENOENT || error == ENXIO || error == EISDIR) {
            return {io_error::kind::changed, write_step::open, error};
        }
        if (error == EWOULDBLOCK) {
            return {io_error::kind::leased, write_step::open, error};
        }
        return {io_error::kind::refused, write_step::open, error};
    }

    bool open_for_writing_still() const override { return write_file_.valid(); }

    io_error state_of_written(file_state& state) override { return stat_of(write_file_.get(), state); }

    // What the name holds and whether it was made immutable or append-only,
    // in one call, so that nothing stands between this look and the rename.
    // Where the system can't tell the flags so, they are asked of the file
    // opened for writing, which the write-back only trusts where the name
    // still holds that very file.
    io_error state_at_name(file_state& state) override
    {
        struct stat info {};
        int locked = -1;
        if (calls_.look_at(origin_.dir.get(), origin_.leaf.c_str(), info, locked) != 0) {
            const int error = last_error();
            return error == ENOENT || error == ENOTDIR ? io_error(io_error::kind::changed, write_step::check, error)
                                                       : io_error(write_step::check, error);
        }
        state = state_of(info);
        state.locked = locked == 1;
        if (locked < 0 && write_file_.valid()) {
            if (const int error = locked_by_flags(calls_, write_file_.get(), state.locked); error != 0) {
                return {write_step::check, error};
            }
        }
        return {};
    }

    void hold_interruptions() override { held_.emplace(); }
    void release_interruptions() override { held_.reset(); }
    void identity_checked() override { calls_.after_identity_check(); }

    // --- By rename ---

    io_error create_temporary() override
    {
        temporary_.emplace(calls_, origin_.dir.get());
        const int error = temporary_->create();
        return error != 0 ? io_error(write_step::create, error) : io_error();
    }

    io_error carry_before_data() override
    {
        return copy_before_data(calls_, origin_.file.get(), *at_load_, temporary_->fd(), temporary_->self());
    }

    io_count write_temporary(std::span<const std::uint8_t> from) override
    {
        return uninterrupted([&] { return calls_.write(temporary_->fd(), from.data(), from.size()); });
    }

    io_error carry_after_data() override
    {
        return copy_after_data(calls_, origin_.file.get(), *at_load_, temporary_->fd());
    }

    io_error flush_temporary() override
    {
        return calls_.fsync(temporary_->fd()) == 0 ? io_error() : failed(write_step::flush);
    }

    // Nothing marks a file for deletion here, named streams and a DACL are
    // Windows' own, and the mode and the ACL came with the data.
    io_error unmark_temporary() override { return {}; }
    io_error copy_streams() override { return {}; }
    io_error copy_permissions() override { return {}; }
    io_error set_file_attributes() override { return {}; }
    // A rename replaces a file that is open; the backup's descriptors stay
    // for a rewrite in place, should the rename be refused.
    void close_backup() override {}

    io_error name_temporary() override
    {
        if (const int error = temporary_->give_a_name(); error != 0) {
            return {write_step::name, error};
        }
        return {};
    }

    rename_result rename_temporary() override
    {
        if (calls_.renameat(origin_.dir.get(), temporary_->name().c_str(), origin_.leaf.c_str()) == 0) {
            return {held_by::new_backup, {}};
        }
        // A rename that reports a failure may still have been made (a
        // network file system's retried request): what the name holds now
        // decides. A rename is one step: the old backup has it otherwise.
        const io_error error(write_step::replace, last_error());
        return {temporary_->is_at(origin_.leaf.c_str()) ? held_by::new_backup : held_by::old_backup, error};
    }

    void temporary_renamed() override { temporary_->keep(); }

    // Only a flushed directory holds the rename after a power loss. The new
    // backup's descriptor is closed after the rename, where its close (which
    // on a network file system may wait for the server) is no longer between
    // the last look at the name and the rename.
    io_error flush_renamed() override
    {
        if (calls_.fsync_directory(origin_.dir.get()) != 0) {
            return failed(write_step::flush_directory);
        }
        if (const int error = temporary_->close(); error != 0) {
            return {write_step::close, error};
        }
        return {};
    }

    io_error abandon_temporary() override
    {
        if (!temporary_) {
            return {};
        }
        if (const int error = temporary_->abandon(); error != 0) {
            return {write_step::create, error};
        }
        return {};
    }

    std::string temporary_name() override
    {
        return origin_.dir_path + (origin_.dir_path == "/" ? "" : "/") + (temporary_ ? temporary_->name() : "");
    }

    // The rename's end can always be told here (see rename_temporary).
    bool old_backup_beside_temporary() override { return false; }
    void keep_temporary() override { temporary_->keep(); }

    // --- In place ---

    io_error prepare_in_place() override
    {
        if (const int error = kept_.read(calls_, origin_.file.get(), static_cast<mode_t>(at_load_->mode)); error != 0) {
            return {write_step::read_attributes, error};
        }
        return {};
    }

    io_error room(disk_room& room) override
    {
        struct statvfs info {};
        if (calls_.fstatvfs(write_file_.get(), info) != 0) {
            return failed(write_step::room);
        }
        const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
        room = {static_cast<std::uint64_t>(info.f_bavail) * unit, std::max<std::uint64_t>(info.f_bsize, unit)};
        return {};
    }

    // Through the descriptor that read the backup at the load.
    io_count read_in_place_at(std::uint64_t offset, std::span<std::uint8_t> into) override
    {
        return read_at(origin_.file.get(), offset, into);
    }

    // A write that is not permitted (EPERM) meets a file made immutable or
    // append-only since it was opened: it may not be written at all, as
    // though it had been so from the start.
    io_count write_in_place_at(std::uint64_t offset, std::span<const std::uint8_t> from) override
    {
        io_count put = uninterrupted(
            [&] { return calls_.pwrite(write_file_.get(), from.data(), from.size(), static_cast<off_t>(offset)); });
        if (put.error.is(io_error::kind::system) && put.error.code == EPERM) {
            put.error.what = io_error::kind::refused;
        }
        return put;
    }

    io_error flush_in_place() override
    {
        return calls_.fsync(write_file_.get()) == 0 ? io_error() : failed(write_step::flush);
    }

    io_error put_back_after_writes() override
    {
        if (const int error = kept_.put_back(calls_, write_file_.get()); error != 0) {
            return {write_step::mode, error};
        }
        return {};
    }

    io_error close_in_place() override
    {
        const int error = write_file_.close_with(calls_);
        return error != 0 ? io_error(write_step::close, error) : io_error();
    }

private:
    io_error stat_of(int fd, file_state& state)
    {
        struct stat info {};
        if (calls_.fstat(fd, info) != 0) {
            return failed(write_step::check);
        }
        state = state_of(info);
        return {};
    }

    // Read at offsets, the same as from the start on a regular file: the
    // descriptor's position is never relied on.
    io_count read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> into)
    {
        io_count got =
            uninterrupted([&] { return calls_.pread(fd, into.data(), into.size(), static_cast<off_t>(offset)); });
        got.error.step = write_step::read;
        return got;
    }

    const posix_calls& calls_;
    file_origin& origin_;
    const file_state* at_load_;  // none while it is loaded
    owned_fd write_file_;        // the backup, opened for writing
    std::optional<temporary_file> temporary_;
    kept_on_write kept_;
    std::optional<signals_held_to_the_end> held_;  // SIGINT, SIGTERM and SIGHUP, to the last line
    std::optional<signal_ignored> file_size_limit_;
};

}  // namespace

outcome<file_image> load_file(const std::string& path)
{
    const posix_calls calls = system_posix_calls();
    // Non-blocking, so that a FIFO is turned away rather than waited on.
    const owned_fd file(calls.openat(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
    struct stat info {};
    // fstat of a descriptor just opened does not fail; its type decides.
    if (!file.valid() || calls.fstat(file.get(), info) != 0 || !S_ISREG(info.st_mode)) {
        return cant_open_file(path);
    }
    std::uint64_t offset = 0;
    return read_whole_file(path, static_cast<std::uint64_t>(info.st_size), [&](std::span<std::uint8_t> into) {
        io_count got = uninterrupted(
            [&] { return calls.pread(file.get(), into.data(), into.size(), static_cast<off_t>(offset)); });
        offset += got.done;
        return got;
    });
}

outcome<loaded_backup> load_backup(const std::string& path)
{
    return load_backup(path, system_posix_calls());
}

outcome<loaded_backup> load_backup(const std::string& path, const posix_calls& calls)
{
    auto place = std::make_shared<file_origin>();
    posix_backup system(calls, *place);
    return load_backup_through(path, system, std::move(place));
}

checked save_backup(const backup_origin& origin, const file_image& backup)
{
    return save_backup(origin, backup, system_posix_calls());
}

checked save_backup(const backup_origin& origin, const file_image& backup, const posix_calls& calls)
{
    // An image made in memory comes from no file that could be replaced.
    if (!origin.place) {
        return cant_open_destination();
    }
    posix_backup system(calls, *origin.place, &origin.at_load);
    return save_backup_through(system, origin, backup);
}

}  // namespace vul
