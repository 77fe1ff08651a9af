// The POSIX half of io/files.h. The backup is named once: its path is
// resolved when it is loaded, and everything after goes through descriptors
// of its directory and of the file itself, so a name swapped meanwhile (for
// a symbolic link to another file, say) is never followed. The new backup
// replaces the old one by a rename where that keeps what the user has, and
// is written in place, range by range and undoably, where it cannot; the
// one function that picks between them and the one table of failures that
// send the backup in place are at the end.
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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/files.h"
#include "io/files_common.h"
#include "io/in_place.h"
#include "io/posix_calls.h"
#include "io/posix_metadata.h"
#include "io/posix_temporary.h"

namespace vul {

// The backup as it was found when it was read: its directory, its name in
// that directory, the file itself (read-only, to compare with and to read
// back from in place), what fstat said of it then and a digest of its bytes.
struct file_origin {
    owned_fd dir;
    std::string dir_path;  // as resolved, for naming a file left in it
    std::string leaf;
    owned_fd file;
    struct stat at_load {};
    digest_value digest{};
};

namespace {

// Large enough that a whole backup is one or a few system calls.
constexpr std::size_t WRITE_CHUNK = std::size_t{1} << 20;

std::string reason(int error)
{
    return std::strerror(error);
}

// The error number of the call that just failed. A failing call always
// sets errno; EIO stands in should one not, so that a failure is never
// taken for success.
int last_error()
{
    return errno != 0 ? errno : EIO;
}

// Makes `call` (a read or a write: a count, or -1 and errno) again for as
// long as a signal interrupts it. A regular file's read or write is
// interrupted only on a network file system.
template <typename Call>
io_step uninterrupted(Call call)
{
    for (;;) {
        const ssize_t moved = call();
        if (moved >= 0) {
            return {static_cast<std::size_t>(moved), 0};
        }
        if (errno != EINTR) {
            return {0, last_error()};
        }
    }
}

// Reads the regular file open on `fd`; anything else (a directory, a FIFO)
// is a file that can't be opened. Read at offsets, the same as from the
// start on a regular file: the descriptor's position is never relied on.
outcome<file_image> read_descriptor(const posix_calls& calls, const std::string& path, int fd, struct stat& info)
{
    // fstat of a descriptor just opened does not fail; its type decides.
    if (calls.fstat(fd, info) != 0 || !S_ISREG(info.st_mode)) {
        return cant_open_file(path);
    }
    std::uint64_t offset = 0;
    return read_whole_file(path, static_cast<std::uint64_t>(info.st_size), [&](std::span<std::uint8_t> into) {
        const io_step got =
            uninterrupted([&] { return calls.pread(fd, into.data(), into.size(), static_cast<off_t>(offset)); });
        offset += got.done;
        return io_result{got.done, got.error != 0 ? reason(got.error) : std::string()};
    });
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

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What another program that rewrote the file, or moved a newer backup into
// its place, changes besides its bytes (which are compared as well; see
// still_the_backup): its size, its modification time, its mode or owner.
// Not its change time: an overlay copies a file of its lower layer up on
// the first open for writing, which changes the change time and nothing
// else, and every write shows in the bytes.
bool same_fields(const struct stat& now, const struct stat& then)
{
    return now.st_size == then.st_size && now.st_mtim.tv_sec == then.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == then.st_mtim.tv_nsec && now.st_mode == then.st_mode && now.st_uid == then.st_uid &&
           now.st_gid == then.st_gid;
}

// --- The write-back ----------------------------------------------------------

struct write_back_job {
    const posix_calls& calls;
    const file_origin& origin;
    const std::string& path;  // as typed, for messages
    std::span<const std::uint8_t> image;
    owned_fd& write_file;       // the backup, opened for writing and checked to be the one read; in place closes it
    const struct stat& opened;  // what fstat said of it then: its device and inode after an overlay's copy-up
};

// Writes all of `bytes` from where `fd` stands; the error number, or 0.
int write_all(const posix_calls& calls, int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const io_step written =
            uninterrupted([&] { return calls.write(fd, bytes.data(), std::min(bytes.size(), WRITE_CHUNK)); });
        if (written.error != 0) {
            return written.error;
        }
        // No progress: the system would only say the same again. (No write
        // reports more than it was given.)
        if (written.done == 0 || written.done > bytes.size()) {
            return EIO;
        }
        bytes = bytes.subspan(written.done);
    }
    return 0;
}

// Reads the backup from `offset` through the descriptor that read it at
// the load, as often as a signal interrupts it.
io_step read_origin_at(const write_back_job& job, std::uint64_t offset, std::span<std::uint8_t> into)
{
    return uninterrupted(
        [&] { return job.calls.pread(job.origin.file.get(), into.data(), into.size(), static_cast<off_t>(offset)); });
}

// The name of the backup must still hold the very file that was opened for
// writing, unchanged since it was read (see same_fields).
checked still_named(const write_back_job& job)
{
    struct stat now {};
    if (job.calls.fstatat(job.origin.dir.get(), job.origin.leaf.c_str(), now) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return changed_while_linked(job.path);
        }
        return cant_write_back(write_step::check, job.path, reason(errno));
    }
    if (!same_file(now, job.opened) || !same_fields(now, job.origin.at_load)) {
        return changed_while_linked(job.path);
    }
    return ok();
}

// The name still holds the file, and the file the same bytes (read back
// through the descriptor that read them, so no name is looked up), since a
// write inside one tick of a coarse clock changes none of the times.
checked still_the_backup(const write_back_job& job)
{
    if (checked named = still_named(job); !named) {
        return named;
    }
    const int compared = compare_with_digest(
        [&](std::uint64_t offset, std::span<std::uint8_t> into) { return read_origin_at(job, offset, into); },
        job.origin.digest, std::min(WRITE_CHUNK, job.image.size()));
    if (compared == NO_MATCH) {
        return changed_while_linked(job.path);
    }
    if (compared != 0) {
        return cant_write_back(write_step::check, job.path, reason(compared));
    }
    return ok();
}

// How the rename path ended: with a result of its own (the new backup in
// place, a change by another program), or with a failure of one step for
// the policy to judge, the temporary file removed.
struct rename_end {
    std::optional<checked> result;
    write_error error{write_step::write, 0};
};

// The new backup in a temporary file, renamed over the old one.
rename_end replace_by_rename(const write_back_job& job)
{
    const posix_calls& calls = job.calls;
    const struct stat& old_info = job.origin.at_load;
    const int old_fd = job.origin.file.get();
    temporary_file temporary(calls, job.origin.dir.get());
    // Every end before the rename removes the temporary file; one that
    // cannot be removed is what the run ends with, since it stays.
    const auto abandoned = [&](rename_end end) -> rename_end {
        const std::string left = job.origin.dir_path + (job.origin.dir_path == "/" ? "" : "/") + temporary.name();
        if (const int error = temporary.abandon(); error != 0) {
            return {temporary_left(left, job.path, reason(error)), {}};
        }
        return end;
    };
    const auto failed = [&](write_step step, int code) { return abandoned({std::nullopt, {step, code}}); };

    if (const int error = temporary.create(); error != 0) {
        return failed(write_step::create, error);
    }
    // What the user set, put on the descriptor around the data.
    if (std::optional<write_error> e = copy_before_data(calls, old_fd, old_info, temporary.fd(), temporary.self())) {
        return failed(e->step, e->code);
    }
    if (const int error = write_all(calls, temporary.fd(), job.image); error != 0) {
        return failed(write_step::write, error);
    }
    if (std::optional<write_error> e = copy_after_data(calls, old_fd, old_info, temporary.fd())) {
        return failed(e->step, e->code);
    }
    if (calls.fsync(temporary.fd()) != 0) {
        return failed(write_step::flush, errno);
    }
    if (const int error = temporary.give_a_name(); error != 0) {
        return failed(write_step::name, error);
    }
    if (const int error = temporary.close(); error != 0) {
        return failed(write_step::close, error);
    }

    // Still the file that was read, unchanged, right before it is replaced.
    if (checked same = still_the_backup(job); !same) {
        return abandoned({std::move(same), {}});
    }
    // From the rename on, nothing is allocated: the message of any end is
    // composed into this.
    reserved_message message = message_for(job.path);
    {
        const signals_held held;
        if (calls.renameat(job.origin.dir.get(), temporary.name().c_str(), job.origin.leaf.c_str()) != 0) {
            // A rename that reports a failure may still have been made (a
            // network file system's retried request): what the name holds
            // now decides.
            const int error = errno;
            if (!temporary.is_at(job.origin.leaf.c_str())) {
                return failed(write_step::replace, error);
            }
        }
        temporary.keep();
    }

    // Only a flushed directory holds the rename after a power loss.
    if (calls.fsync_directory(job.origin.dir.get()) != 0) {
        return {written_but_unsure(message, job.path, "flushing its directory", std::strerror(errno)), {}};
    }
    return {ok(), {}};
}

// Only the ranges that change are written, their old bytes kept to be put
// back on a failure (see rewrite_in_place). SIGINT, SIGTERM and SIGHUP wait
// until it is done, so only SIGKILL or a crash can stop it half way.
checked replace_in_place(const write_back_job& job)
{
    const posix_calls& calls = job.calls;
    const int fd = job.write_file.get();
    const signals_held held;
    kept_on_write kept;
    if (const int error = kept.read(calls, job.origin.file.get(), job.origin.at_load.st_mode); error != 0) {
        return cant_write_back(write_step::read_attributes, job.path, reason(error));
    }

    in_place_calls in_place;
    in_place.read_at = [&](std::uint64_t offset, std::span<std::uint8_t> into) {
        return read_origin_at(job, offset, into);
    };
    in_place.write_at = [&](std::uint64_t offset, std::span<const std::uint8_t> from) {
        return uninterrupted([&] {
            return calls.pwrite(fd, from.data(), std::min(from.size(), WRITE_CHUNK), static_cast<off_t>(offset));
        });
    };
    in_place.flush = [&]() { return calls.fsync(fd) == 0 ? 0 : last_error(); };
    in_place.room = [&]() -> disk_room {
        struct statvfs info {};
        if (calls.fstatvfs(fd, info) != 0) {
            return {0, 0, last_error()};
        }
        const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
        return {static_cast<std::uint64_t>(info.f_bavail) * unit, std::max<std::uint64_t>(info.f_bsize, unit), 0};
    };
    // The name and then the bytes, after the room is known: the last look
    // before the first write, as before the rename.
    in_place.still_named = [&]() { return still_the_backup(job); };
    // Past a file-size limit nothing is written (EFBIG); the old bytes put
    // back there would fail the same way.
    in_place.wrote_only_what_it_said = [](int error) { return error == EFBIG; };
    in_place.after_writes = [&]() -> std::optional<write_error> {
        if (const int error = kept.put_back(calls, fd); error != 0) {
            return write_error{write_step::mode, error};
        }
        return std::nullopt;
    };
    in_place.describe = [](int error, std::span<char>) -> std::string_view { return std::strerror(error); };
    reserved_message message = message_for(job.path);

    checked rewritten = rewrite_in_place(job.path, job.image, job.origin.digest, in_place);
    if (!rewritten) {
        return rewritten;
    }
    // The new bytes are flushed already; a failing close may still mean
    // that they did not all arrive (on a network file system, say).
    if (const int error = job.write_file.close_with(calls); error != 0) {
        return written_but_unsure(message, job.path, "closing it", std::strerror(error));
    }
    return ok();
}

// --- The policy ----------------------------------------------------------------

// The failures of the rename path that are no failure of the run: where a
// rename cannot keep what the user has, the backup is rewritten in place
// instead. Lack of room is never among them: on a copy-on-write file system
// an overwrite needs new blocks too, and a rewrite in place that runs out of
// them half way could not be undone either.
constexpr write_error GOES_IN_PLACE[] = {
    // This user may not add a file to the directory.
    {write_step::create, EACCES},
    {write_step::create, EPERM},
    // The backup belongs to another user or group: a rename would give it away.
    {write_step::owner, EPERM},
    // An XFS project that only root may set.
    {write_step::project, EPERM},
    // XFS links or renames no file into a directory that passes its project
    // on unless the file is of that project: a backup of another project
    // (set by hand) keeps it only in place.
    {write_step::name, EXDEV},
    {write_step::replace, EXDEV},
    // A bind-mounted file, a sticky directory.
    {write_step::replace, EBUSY},
    {write_step::replace, EPERM},
    {write_step::replace, EACCES},
};

bool goes_in_place(const write_error& error)
{
    return std::ranges::find(GOES_IN_PLACE, error) != std::end(GOES_IN_PLACE);
}

// The one function that decides between the rename and the rewrite in place.
checked replace_backup(const write_back_job& job)
{
    // A rename would leave the other hard links with the old backup.
    if (job.origin.at_load.st_nlink > 1) {
        return replace_in_place(job);
    }
    rename_end renamed = replace_by_rename(job);
    if (renamed.result) {
        return std::move(*renamed.result);
    }
    if (goes_in_place(renamed.error)) {
        return replace_in_place(job);
    }
    return cant_write_back(renamed.error.step, job.path, reason(renamed.error.code));
}

// Opens the backup for writing, without truncating it, non-blocking and not
// following a link: a FIFO or a link put in its place is refused, not
// waited on or followed. A read lease that another program holds (Samba's
// oplocks, an NFS server's delegations) makes that open fail with
// EWOULDBLOCK while the kernel asks the holder to let go; the open is made
// again, still non-blocking, until the holder has let go or the system's
// lease-break time, after which the kernel breaks the lease itself, has
// passed. The descriptor, or -1 and errno.
int open_for_writing(const posix_calls& calls, const file_origin& origin)
{
    const auto open = [&] {
        return calls.openat(origin.dir.get(), origin.leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    };
    int fd = open();
    if (fd >= 0 || errno != EWOULDBLOCK) {
        return fd;
    }
    using clock = std::chrono::steady_clock;
    // A second more than the kernel takes, for the holder to be scheduled.
    const clock::time_point until = clock::now() + std::chrono::seconds(std::max(calls.lease_break_time(), 0) + 1);
    long pause_ns = 1000000;
    do {
        const struct timespec pause {
            0, pause_ns
        };
        (void)::nanosleep(&pause, nullptr);
        pause_ns = std::min(2 * pause_ns, 100000000L);
        fd = open();
    } while (fd < 0 && errno == EWOULDBLOCK && clock::now() < until);
    return fd;
}

}  // namespace

outcome<file_image> load_file(const std::string& path)
{
    const posix_calls calls = system_posix_calls();
    // Non-blocking, so that a FIFO is turned away rather than waited on.
    const owned_fd file(calls.openat(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
    if (!file.valid()) {
        return cant_open_file(path);
    }
    struct stat info {};
    return read_descriptor(calls, path, file.get(), info);
}

outcome<file_image> load_backup(const std::string& path)
{
    return load_backup(path, system_posix_calls());
}

outcome<file_image> load_backup(const std::string& path, const posix_calls& calls)
{
    // Resolved once: through a symbolic link, the file it points to is the
    // backup, and the link stays.
    // Held so that it is freed even when copying it runs out of memory.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (resolved == nullptr) {
        return cant_open_file(path);
    }
    const std::string full(resolved.get());
    // realpath gives an absolute path, so there is a slash; only "/"
    // itself ends with one.
    const std::size_t slash = full.rfind('/');
    if (slash == std::string::npos || slash + 1 == full.size()) {
        return cant_open_file(path);
    }
    auto origin = std::make_shared<file_origin>();
    origin->leaf = full.substr(slash + 1);
    // A backup right in the root directory (where no test writes) has "/"
    // for its directory.
    origin->dir_path = slash == 0 ? "/" : full.substr(0, slash);
    origin->dir = open_directory(calls, origin->dir_path);
    if (!origin->dir.valid()) {
        return cant_open_file(path);
    }
    origin->file = owned_fd(
        calls.openat(origin->dir.get(), origin->leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (!origin->file.valid()) {
        return cant_open_file(path);
    }
    outcome<file_image> image = read_descriptor(calls, path, origin->file.get(), origin->at_load);
    if (image) {
        origin->digest = digest_of(image.value().bytes());
        image.value().origin = std::move(origin);
    }
    return image;
}

checked save_backup(const file_image& backup)
{
    return save_backup(backup, system_posix_calls());
}

checked save_backup(const file_image& backup, const posix_calls& calls)
{
    // An image made in memory comes from no file that could be replaced.
    if (!backup.origin) {
        return cant_open_destination();
    }
    const file_origin& origin = *backup.origin;
    const signal_ignored file_size_limit(SIGXFSZ);

    // Opening without truncating tells whether the backup may be written at
    // all, and changes nothing in it.
    owned_fd write_file(open_for_writing(calls, origin));
    if (!write_file.valid()) {
        // A symbolic link, nothing, a FIFO or a directory where the backup was.
        const int error = errno;
        if (error == ELOOP || error == ENOENT || error == ENXIO || error == EISDIR) {
            return changed_while_linked(backup.path);
        }
        if (error == EWOULDBLOCK) {
            return cant_write_back(write_step::open, backup.path, "another program holds a lease on it");
        }
        return cant_open_destination();
    }
    struct stat now {};
    if (calls.fstat(write_file.get(), now) != 0) {
        return cant_write_back(write_step::check, backup.path, reason(errno));
    }
    if (!same_file(now, origin.at_load)) {
        // An overlay whose lower and upper layers lie on different file
        // systems gives the file a new device and inode as the open copies
        // it up; the descriptor that read it then names the new one too. A
        // file swapped in under the name is never the one it names.
        struct stat read_now {};
        if (calls.fstat(origin.file.get(), read_now) != 0) {
            return cant_write_back(write_step::check, backup.path, reason(errno));
        }
        if (!same_file(now, read_now)) {
            return changed_while_linked(backup.path);
        }
    }
    if (!same_fields(now, origin.at_load)) {
        return changed_while_linked(backup.path);
    }
    calls.after_identity_check();

    const write_back_job job{calls, origin, backup.path, backup.bytes(), write_file, now};
    return replace_backup(job);
}

}  // namespace vul
