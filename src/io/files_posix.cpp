// The POSIX half of io/files.h. The backup is named once: its path is
// resolved when it is loaded, and everything after goes through descriptors
// of its directory and of the file itself, so a name swapped meanwhile (for
// a symbolic link to another file, say) is never followed. The new backup
// replaces the old one by a rename where that keeps what the user has, and
// is written in place, range by range and undoably, where it cannot.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "io/files.h"
#include "io/files_common.h"
#include "io/posix_calls.h"

namespace vul {

// The backup as it was found when it was read: its directory, its name in
// that directory, the file itself (read-only, to compare with and to read
// back from in place) and what fstat said of it then.
struct file_origin {
    int dir_fd = -1;
    std::string leaf;
    int file_fd = -1;
    struct stat at_load {};
    digest_value digest{};  // of the bytes read

    file_origin() = default;
    file_origin(const file_origin&) = delete;
    file_origin& operator=(const file_origin&) = delete;
    ~file_origin()
    {
        if (file_fd >= 0) {
            ::close(file_fd);
        }
        if (dir_fd >= 0) {
            ::close(dir_fd);
        }
    }
};

namespace {

// Large enough that a whole backup is one or a few system calls.
constexpr std::size_t WRITE_CHUNK = std::size_t{1} << 20;

// The temporary file's name: short and free of the backup's own name, so
// that a backup whose name is as long as the system allows still gets one.
constexpr char TEMPORARY_PREFIX[] = ".vullink-";
constexpr int NAME_ATTEMPTS = 100;

std::string reason(int error) { return std::strerror(error); }

// A descriptor closed when it goes out of scope, unless closed before.
struct descriptor {
    int fd = -1;
    explicit descriptor(int f) : fd(f) {}
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

io_result read_some(int fd, std::span<std::uint8_t> into)
{
    for (;;) {
        const ssize_t got = ::read(fd, into.data(), into.size());
        if (got >= 0) {
            return {static_cast<std::size_t>(got), {}};
        }
        if (errno != EINTR) {
            return {0, reason(errno)};
        }
    }
}

// Reads the regular file open on `fd`; anything else (a directory, a FIFO)
// is a file that can't be opened.
outcome<file_image> read_descriptor(const std::string& path, int fd, struct stat& info)
{
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return cant_open_file(path);
    }
    return read_whole_file(path, static_cast<std::uint64_t>(info.st_size),
                           [fd](std::span<std::uint8_t> into) { return read_some(fd, into); });
}

// Opens the directory `dir` (an absolute path without symbolic links, as
// realpath gives it) one component at a time, never following a link, so
// that a component swapped for a link since it was resolved is refused.
int open_directory(const std::string& dir)
{
#if defined(O_PATH)
    constexpr int PASS_THROUGH = O_PATH;
#else
    constexpr int PASS_THROUGH = O_RDONLY;
#endif
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t at = 1;
    while (fd >= 0 && at < dir.size()) {
        const std::size_t end = std::min(dir.find('/', at), dir.size());
        const std::string component = dir.substr(at, end - at);
        const int flags = (end == dir.size() ? O_RDONLY : PASS_THROUGH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        const int next = ::openat(fd, component.c_str(), flags);
        ::close(fd);
        fd = next;
        at = end + 1;
    }
    return fd;
}

// A file system that does not keep a kind of attribute at all.
bool not_supported_here(int error)
{
    return error == ENOTTY || error == ENOTSUP || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Same file, and unchanged: another program that rewrote it or moved a
// newer backup into its place changed its size, its times or its inode.
bool unchanged(const struct stat& now, const struct stat& then)
{
    return same_file(now, then) && now.st_size == then.st_size && now.st_mtim.tv_sec == then.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == then.st_mtim.tv_nsec && now.st_ctim.tv_sec == then.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
}

// --- Signals -----------------------------------------------------------------

// While a temporary file has a name in the backup's directory, SIGINT,
// SIGTERM and SIGHUP remove it before they take their course. A signal
// handler can reach no other state than static state, so these two are the
// program's only ones; they are set only with the signals held.
volatile std::sig_atomic_t cleanup_dir_fd = -1;
char cleanup_name[32];

extern "C" void remove_temporary_and_reraise(int signal_number)
{
    const int dir_fd = cleanup_dir_fd;
    if (dir_fd >= 0) {
        (void)::unlinkat(dir_fd, cleanup_name, 0);
    }
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);  // delivered once this handler returns
}

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t cleanup_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int s : CLEANUP_SIGNALS) {
        sigaddset(&set, s);
    }
    return set;
}

// Holds SIGINT, SIGTERM and SIGHUP for as long as it lives; they arrive
// when it ends.
struct signals_held {
    sigset_t before{};
    signals_held()
    {
        const sigset_t set = cleanup_signal_set();
        ::sigprocmask(SIG_BLOCK, &set, &before);
    }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;
    ~signals_held() { ::sigprocmask(SIG_SETMASK, &before, nullptr); }
};

// Installs the removing handler for its lifetime, except for a signal the
// user chose to ignore (nohup), and puts the previous handlers back.
struct cleanup_on_signals {
    struct sigaction previous[std::size(CLEANUP_SIGNALS)] {};
    bool installed[std::size(CLEANUP_SIGNALS)] {};

    cleanup_on_signals()
    {
        struct sigaction action {};
        action.sa_handler = remove_temporary_and_reraise;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(CLEANUP_SIGNALS); ++i) {
            if (::sigaction(CLEANUP_SIGNALS[i], nullptr, &previous[i]) == 0 && previous[i].sa_handler != SIG_IGN) {
                installed[i] = ::sigaction(CLEANUP_SIGNALS[i], &action, nullptr) == 0;
            }
        }
    }
    cleanup_on_signals(const cleanup_on_signals&) = delete;
    cleanup_on_signals& operator=(const cleanup_on_signals&) = delete;
    ~cleanup_on_signals()
    {
        const signals_held held;
        cleanup_dir_fd = -1;
        for (std::size_t i = 0; i < std::size(CLEANUP_SIGNALS); ++i) {
            if (installed[i]) {
                ::sigaction(CLEANUP_SIGNALS[i], &previous[i], nullptr);
            }
        }
    }

    // Call with the signals held.
    static void arm(int dir_fd, const std::string& name)
    {
        const std::size_t n = std::min(name.size(), sizeof cleanup_name - 1);
        std::memcpy(cleanup_name, name.data(), n);
        cleanup_name[n] = '\0';
        cleanup_dir_fd = dir_fd;
    }
    static void disarm() { cleanup_dir_fd = -1; }
};

// Ignores one signal for its lifetime. An exceeded file-size limit then
// fails the write with EFBIG, which is reported, rather than killing the
// process half way.
struct signal_ignored {
    int number;
    struct sigaction previous {};
    bool changed = false;
    explicit signal_ignored(int n) : number(n)
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        changed = ::sigaction(number, &ignore, &previous) == 0;
    }
    signal_ignored(const signal_ignored&) = delete;
    signal_ignored& operator=(const signal_ignored&) = delete;
    ~signal_ignored()
    {
        if (changed) {
            ::sigaction(number, &previous, nullptr);
        }
    }
};

// --- The write-back ----------------------------------------------------------

struct write_back_job {
    const posix_calls& calls;
    const file_origin& origin;
    const std::string& path;  // as typed, for messages
    std::span<const std::uint8_t> image;
    descriptor& write_file;  // the backup, opened for writing and checked to be the one read; in place closes it
};

// The steps of the rename path at which a failure may send the backup to
// the rewrite in place.
enum class rename_step { create, owner, project, metadata, write, flush, name, rename };

// The one place that says when a failure of the rename path is no failure of
// the run: where a rename cannot keep what the user has, the backup is
// rewritten in place instead. Lack of room is never such a reason: on a
// copy-on-write file system an overwrite needs new blocks too, and a
// rewrite in place that runs out of them half way could not be undone.
bool calls_for_in_place(rename_step step, int error)
{
    switch (step) {
    case rename_step::create:  // this user may not add a file to the directory
        return error == EACCES || error == EPERM;
    case rename_step::owner:  // the backup belongs to another user or group: a rename would give it away
    case rename_step::project:  // an XFS project only root may set
        return error == EPERM;
    case rename_step::metadata:  // the mode, attributes and flags can be put on any file this user owns
    case rename_step::write:
    case rename_step::flush:
        return false;
    // XFS links or renames no file into a directory that passes its project
    // on unless the file is of that project: a backup of another project
    // (set by hand) keeps it only in place.
    case rename_step::name:
        return error == EXDEV;
    case rename_step::rename:  // a bind-mounted file, a sticky directory, that XFS project
        return error == EBUSY || error == EPERM || error == EACCES || error == EXDEV;
    }
    return false;
}

std::string random_temporary_name(std::mt19937& random)
{
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof LETTERS - 2);
    std::string name = TEMPORARY_PREFIX;
    for (int i = 0; i < 6; ++i) {
        name += LETTERS[pick(random)];
    }
    return name;
}

// Writes all of `bytes` from where `fd` stands; the error number, or 0.
int write_all(const posix_calls& calls, int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = calls.write(fd, bytes.data(), std::min(bytes.size(), WRITE_CHUNK));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno != 0 ? errno : EIO;
        }
        if (written == 0 || static_cast<std::size_t>(written) > bytes.size()) {
            return EIO;  // no progress: the system would only say the same again
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return 0;
}

// The names of the extended attributes of `fd`, each ended by a zero byte;
// empty on a file system without them. The error number, or 0.
int list_attributes(const posix_calls& calls, int fd, std::vector<char>& names)
{
    names.clear();
    for (int attempt = 0;; ++attempt) {
        const ssize_t size = calls.flistxattr(fd, nullptr, 0);
        if (size < 0) {
            return errno == ENOTSUP ? 0 : errno;  // a file system without them
        }
        names.resize(static_cast<std::size_t>(size));
        const ssize_t got = size == 0 ? 0 : calls.flistxattr(fd, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            return 0;
        }
        if (errno != ERANGE || attempt == 3) {
            return errno;
        }
    }
}

bool listed(const std::vector<char>& names, std::string_view name)
{
    for (std::size_t at = 0; at < names.size();) {
        const std::string_view here(names.data() + at);
        if (here == name) {
            return true;
        }
        at += here.size() + 1;
    }
    return false;
}

// The value of attribute `name` of `fd` into `value`. ENODATA when it has none.
int read_attribute(const posix_calls& calls, int fd, const char* name, std::vector<char>& value)
{
    for (int attempt = 0;; ++attempt) {
        const ssize_t size = calls.fgetxattr(fd, name, nullptr, 0);
        if (size < 0) {
            return errno;
        }
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = size == 0 ? 0 : calls.fgetxattr(fd, name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return 0;
        }
        if (errno != ERANGE || attempt == 3) {
            return errno;
        }
    }
}

// security.* attributes (a file capability, a label) are cleared by a write
// to the file, so they are put on after the data.
bool security_attribute(std::string_view name) { return name.starts_with("security."); }

// The extended attributes of `from` on `to`, those for which `now(name)` is
// true: user.* and, as system.posix_acl_access, the access ACL, which also
// sets the group bits to the ACL's mask as they were. The error number, or 0.
template <typename Pick>
int copy_extended_attributes(const posix_calls& calls, int from, int to, Pick now)
{
    std::vector<char> names;
    if (const int error = list_attributes(calls, from, names); error != 0) {
        return error;
    }
    std::vector<char> value;
    std::vector<char> present;
    for (std::size_t at = 0; at < names.size();) {
        const char* name = names.data() + at;
        at += std::strlen(name) + 1;
        if (!now(std::string_view(name))) {
            continue;
        }
        if (const int error = read_attribute(calls, from, name, value); error != 0) {
            if (error == ENODATA) {
                continue;  // removed meanwhile
            }
            return error;
        }
        if (calls.fsetxattr(to, name, value.data(), value.size()) != 0) {
            // A label the system gave the new file itself (security.*) may
            // be refused though the file already carries it.
            const int error = errno;
            present.resize(value.size() + 1);
            const ssize_t has = calls.fgetxattr(to, name, present.data(), present.size());
            if (has != static_cast<ssize_t>(value.size()) || !std::equal(value.begin(), value.end(), present.begin())) {
                return error;
            }
        }
    }
    return 0;
}

// What the new file got from its directory and the old file did not have:
// above all an access ACL made from the directory's default ACL, which
// would let someone read the new backup who could not read the old one.
// Labels the system gives (security.*) stay. The error number, or 0.
int remove_inherited_attributes(const posix_calls& calls, int old_fd, int new_fd)
{
    std::vector<char> old_names;
    std::vector<char> new_names;
    if (const int error = list_attributes(calls, old_fd, old_names); error != 0) {
        return error;
    }
    if (const int error = list_attributes(calls, new_fd, new_names); error != 0) {
        return error;
    }
    for (std::size_t at = 0; at < new_names.size();) {
        const std::string_view name(new_names.data() + at);
        at += name.size() + 1;
        if (!security_attribute(name) && !listed(old_names, name) && calls.fremovexattr(new_fd, name.data()) != 0 &&
            errno != ENODATA) {
            return errno;
        }
    }
    return 0;
}

// The file flags a user sets with chattr that say how the file is kept
// (no atime, no dump, synchronous, no copy-on-write, compression).
// Immutable and append-only are never copied: a new backup with them could
// not be replaced next time. Set before the data, since btrfs takes "no
// copy-on-write" only on an empty file. The error number, or 0.
int copy_file_flags([[maybe_unused]] const posix_calls& calls, [[maybe_unused]] int from, [[maybe_unused]] int to)
{
#if defined(FS_IOC_GETFLAGS)
    constexpr int COPIED = FS_NOATIME_FL | FS_NODUMP_FL | FS_SYNC_FL | FS_NOCOW_FL | FS_COMPR_FL | FS_NOCOMP_FL;
    int old_flags = 0;
    int new_flags = 0;
    if (calls.get_flags(from, old_flags) != 0 || calls.get_flags(to, new_flags) != 0) {
        return not_supported_here(errno) ? 0 : errno;
    }
    const int wanted = new_flags | (old_flags & COPIED);
    if (wanted != new_flags && calls.set_flags(to, wanted) != 0) {
        return errno;
    }
#endif
    return 0;
}

// The project ID by which XFS and ext4 count the file against a project's
// quota; a new file takes its directory's. The error number, or 0.
int copy_project(const posix_calls& calls, int from, int to)
{
    unsigned old_project = 0;
    unsigned new_project = 0;
    if (calls.get_project(from, old_project) != 0 || calls.get_project(to, new_project) != 0) {
        return not_supported_here(errno) ? 0 : errno;
    }
    if (old_project != new_project && calls.set_project(to, old_project) != 0) {
        return errno;
    }
    return 0;
}

// The new backup's temporary file while it is being made.
struct temporary_file {
    const posix_calls& calls;
    int dir_fd;
    int fd = -1;
    struct stat self {};  // device and inode, to know it under a name
    std::string name;     // empty while it has none
    std::mt19937 random{std::random_device{}()};

    temporary_file(const posix_calls& c, int dir) : calls(c), dir_fd(dir) {}
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;
    ~temporary_file() { abandon(); }

    // Removes its name, if it has one, and closes it: the old backup is
    // untouched and nothing is left beside it.
    void abandon()
    {
        if (!name.empty()) {
            const signals_held held;
            (void)calls.unlinkat(dir_fd, name.c_str());
            cleanup_on_signals::disarm();
            name.clear();
        }
        if (fd >= 0) {
            (void)calls.close(fd);
            fd = -1;
        }
    }

    // Where the file system refuses an unnamed temporary file: a named one,
    // made and listed for the signal handler with the signals held.
    int create_named()
    {
        return under_a_new_name([this](const char* candidate) {
            fd = calls.openat(dir_fd, candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            return fd >= 0;
        });
    }

    // Gives the whole, flushed unnamed file a name. A link that reports a
    // failure may still have been made (a network file system's retried
    // request): the name is then looked at, so that it is neither left
    // behind nor given twice.
    int link()
    {
        return under_a_new_name([this](const char* candidate) {
            if (calls.link_tmpfile(fd, dir_fd, candidate) == 0) {
                return true;
            }
            const int error = errno;
            if (holds_this_file(candidate)) {
                return true;
            }
            errno = error;
            return false;
        });
    }

    // Whether `entry` in the directory is this very file.
    bool holds_this_file(const char* entry) const
    {
        struct stat there {};
        return calls.fstatat(dir_fd, entry, there) == 0 && same_file(there, self);
    }

private:
    // Tries random names until `make` succeeds with one (it leaves errno on
    // failure) or fails for another reason than a name already taken; the
    // name is listed for the signal handler with the signals held.
    template <typename Make>
    int under_a_new_name(Make make)
    {
        for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
            const std::string candidate = random_temporary_name(random);
            const signals_held held;
            if (make(candidate.c_str())) {
                name = candidate;
                cleanup_on_signals::arm(dir_fd, name);
                return 0;
            }
            if (errno != EEXIST) {
                return errno;
            }
        }
        return EEXIST;
    }
};

// The name of the backup must still hold the very file that was read,
// unchanged: the same inode, size and times, and the same bytes (read back
// through the descriptor that read them, so no name is looked up), since a
// write inside one tick of a coarse clock changes none of the times.
checked still_the_backup(const write_back_job& job)
{
    const posix_calls& calls = job.calls;
    struct stat now {};
    if (calls.fstatat(job.origin.dir_fd, job.origin.leaf.c_str(), now) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return changed_while_linked(job.path);
        }
        return cant_check(job.path, reason(errno));
    }
    if (!unchanged(now, job.origin.at_load)) {
        return changed_while_linked(job.path);
    }
    content_digest on_disk;
    std::vector<std::uint8_t> chunk(std::min<std::size_t>(WRITE_CHUNK, std::max<std::size_t>(job.image.size(), 1)));
    for (std::uint64_t at = 0;;) {
        const ssize_t got = calls.pread(job.origin.file_fd, chunk.data(), chunk.size(), static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return cant_check(job.path, reason(errno));
        }
        if (got == 0) {
            break;
        }
        on_disk.add(std::span<const std::uint8_t>(chunk).first(static_cast<std::size_t>(got)));
        at += static_cast<std::uint64_t>(got);
    }
    if (on_disk.finish() != job.origin.digest) {
        return changed_while_linked(job.path);
    }
    return ok();
}

// The new backup in a temporary file, renamed over the old one. Nothing (no
// value) where the backup must be rewritten in place instead.
std::optional<checked> replace_by_rename(const write_back_job& job)
{
    const posix_calls& calls = job.calls;
    const struct stat& old_info = job.origin.at_load;
    const int old_fd = job.origin.file_fd;
    // The handlers outlive the temporary file: it is removed, if need be,
    // while they still stand.
    const cleanup_on_signals cleanup;
    temporary_file temporary(calls, job.origin.dir_fd);
    const auto fail = [&](rename_step step, int error, const char* action) -> std::optional<checked> {
        temporary.abandon();
        if (calls_for_in_place(step, error)) {
            return std::nullopt;
        }
        return checked(cant_write_back(action, job.path, reason(error)));
    };

    // Unnamed where the file system can, so that a killed run leaves nothing.
    temporary.fd = calls.open_tmpfile(job.origin.dir_fd);
    if (temporary.fd < 0) {
        int error = errno;
        if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL) {
            error = temporary.create_named();
        }
        if (temporary.fd < 0) {
            return fail(rename_step::create, error, "create a temporary file for");
        }
    }

    // What the user set on the old file, on the descriptor. The owner first,
    // since changing it clears the set-ID bits and a file capability; then
    // exactly the old file's ACL and attributes, nothing inherited from the
    // directory; the file flags and the project while the file is empty.
    if (calls.fstat(temporary.fd, temporary.self) != 0) {
        return fail(rename_step::create, errno, "create a temporary file for");
    }
    if ((temporary.self.st_uid != old_info.st_uid || temporary.self.st_gid != old_info.st_gid) &&
        calls.fchown(temporary.fd, old_info.st_uid, old_info.st_gid) != 0) {
        return fail(rename_step::owner, errno, "set the owner of");
    }
    if (const int error = copy_project(calls, old_fd, temporary.fd); error != 0) {
        return fail(rename_step::project, error, "set the project of");
    }
    if (const int error = remove_inherited_attributes(calls, old_fd, temporary.fd); error != 0) {
        return fail(rename_step::metadata, error, "copy the extended attributes of");
    }
    if (const int error = copy_extended_attributes(calls, old_fd, temporary.fd,
                                                   [](std::string_view name) { return !security_attribute(name); });
        error != 0) {
        return fail(rename_step::metadata, error, "copy the extended attributes of");
    }
    if (const int error = copy_file_flags(calls, old_fd, temporary.fd); error != 0) {
        return fail(rename_step::metadata, error, "copy the file flags of");
    }

    if (const int error = write_all(calls, temporary.fd, job.image); error != 0) {
        return fail(rename_step::write, error, "write");
    }
    // What a write clears goes on after it: the mode with its set-ID and
    // sticky bits (which also sets an ACL's mask to the group bits, as the
    // old file's were), then the security.* attributes.
    if (calls.fchmod(temporary.fd, old_info.st_mode & 07777) != 0) {
        return fail(rename_step::metadata, errno, "set the mode of");
    }
    if (const int error = copy_extended_attributes(calls, old_fd, temporary.fd, security_attribute); error != 0) {
        return fail(rename_step::metadata, error, "copy the extended attributes of");
    }
    if (calls.fsync(temporary.fd) != 0) {
        return fail(rename_step::flush, errno, "flush");
    }
    if (temporary.name.empty()) {
        if (const int error = temporary.link(); error != 0) {
            return fail(rename_step::name, error, "name the temporary file of");
        }
    }
    const int closed = calls.close(temporary.fd);
    temporary.fd = -1;
    if (closed != 0) {
        return fail(rename_step::write, errno, "close");
    }

    // Still the file that was read, unchanged, right before it is replaced.
    if (checked same = still_the_backup(job); !same) {
        temporary.abandon();
        return same;
    }
    // From the rename on, nothing is allocated: the message of any end is
    // composed into this.
    reserved_message message = message_for(job.path);
    {
        const signals_held held;
        if (calls.renameat(job.origin.dir_fd, temporary.name.c_str(), job.origin.leaf.c_str()) != 0) {
            // A rename that reports a failure may still have been made (a
            // network file system's retried request): what the name holds
            // now decides.
            const int error = errno;
            if (!temporary.holds_this_file(job.origin.leaf.c_str())) {
                return fail(rename_step::rename, error, "replace");
            }
        }
        cleanup_on_signals::disarm();
        temporary.name.clear();
    }

    // Only a flushed directory holds the rename after a power loss.
    if (calls.fsync_directory(job.origin.dir_fd) != 0) {
        return checked(written_but_unsure(message, job.path, "flushing its directory", std::strerror(errno)));
    }
    return checked(ok());
}

// A write by this user to a file clears its set-ID bits, and any write its
// file capability: both are put back as they were when the backup was read.
struct kept_on_write {
    mode_t mode = 0;
    bool has_capability = false;
    std::vector<char> capability;
    std::vector<char> scratch;  // room to read the capability back, allocated before any write

    int put_back(const posix_calls& calls, int fd) const
    {
        struct stat now {};
        if (calls.fstat(fd, now) != 0) {
            return errno;
        }
        if ((now.st_mode & 07777) != mode && calls.fchmod(fd, mode) != 0) {
            return errno;
        }
        if (!has_capability) {
            return 0;
        }
        const ssize_t has = calls.fgetxattr(fd, CAPABILITY, const_cast<char*>(scratch.data()), scratch.size());
        if (has == static_cast<ssize_t>(capability.size()) &&
            std::equal(capability.begin(), capability.end(), scratch.begin())) {
            return 0;
        }
        return calls.fsetxattr(fd, CAPABILITY, capability.data(), capability.size()) == 0 ? 0 : errno;
    }

    static constexpr const char* CAPABILITY = "security.capability";
};

// Only the ranges that change are written, their old bytes kept to be put
// back on a failure (see rewrite_in_place). SIGINT, SIGTERM and SIGHUP wait
// until it is done, so only SIGKILL or a crash can stop it half way.
checked replace_in_place(const write_back_job& job)
{
    const posix_calls& calls = job.calls;
    const signals_held held;
    kept_on_write kept;
    kept.mode = job.origin.at_load.st_mode & 07777;
    if (const int error = read_attribute(calls, job.origin.file_fd, kept_on_write::CAPABILITY, kept.capability);
        error == 0) {
        kept.has_capability = true;
        kept.scratch.resize(kept.capability.size() + 1);
    } else if (error != ENODATA && !not_supported_here(error)) {
        return cant_write_back("read the attributes of", job.path, reason(error));
    }

    in_place_calls in_place;
    in_place.read_at = [&](std::uint64_t offset, std::span<std::uint8_t> into) -> io_step {
        for (;;) {
            const ssize_t got = calls.pread(job.origin.file_fd, into.data(), into.size(), static_cast<off_t>(offset));
            if (got >= 0) {
                return {static_cast<std::size_t>(got), 0};
            }
            if (errno != EINTR) {
                return {0, errno != 0 ? errno : EIO};
            }
        }
    };
    in_place.write_at = [&](std::uint64_t offset, std::span<const std::uint8_t> from) -> io_step {
        for (;;) {
            const ssize_t put = calls.pwrite(job.write_file.fd, from.data(), std::min(from.size(), WRITE_CHUNK),
                                             static_cast<off_t>(offset));
            if (put >= 0) {
                return {static_cast<std::size_t>(put), 0};
            }
            if (errno != EINTR) {
                return {0, errno != 0 ? errno : EIO};
            }
        }
    };
    in_place.flush = [&]() { return calls.fsync(job.write_file.fd) == 0 ? 0 : (errno != 0 ? errno : EIO); };
    in_place.room = [&]() -> disk_room {
        struct statvfs info {};
        if (calls.fstatvfs(job.write_file.fd, info) != 0) {
            return {0, 0, errno != 0 ? errno : EIO};
        }
        const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
        return {static_cast<std::uint64_t>(info.f_bavail) * unit, std::max<std::uint64_t>(info.f_bsize, unit), 0};
    };
    in_place.after_writes = [&]() { return kept.put_back(calls, job.write_file.fd); };
    in_place.describe = [](int error, std::span<char>) -> std::string_view { return std::strerror(error); };
    reserved_message message = message_for(job.path);

    checked rewritten = rewrite_in_place(job.path, job.image, job.origin.digest, in_place);
    if (!rewritten) {
        return rewritten;
    }
    // The new bytes are flushed already; a failing close may still mean
    // that they did not all arrive (on a network file system, say).
    const int closed = calls.close(job.write_file.fd);
    job.write_file.fd = -1;
    if (closed != 0) {
        return written_but_unsure(message, job.path, "closing it", std::strerror(errno));
    }
    return ok();
}

// The one function that decides between the rename and the rewrite in place.
checked replace_backup(const write_back_job& job)
{
    // A rename would leave the other hard links with the old backup.
    if (job.origin.at_load.st_nlink > 1) {
        return replace_in_place(job);
    }
    if (std::optional<checked> renamed = replace_by_rename(job)) {
        return std::move(*renamed);
    }
    return replace_in_place(job);
}

}  // namespace

outcome<file_image> load_file(const std::string& path)
{
    // Non-blocking, so that a FIFO is turned away rather than waited on.
    const descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) {
        return cant_open_file(path);
    }
    struct stat info {};
    return read_descriptor(path, file.fd, info);
}

outcome<file_image> load_backup(const std::string& path)
{
    // Resolved once: through a symbolic link, the file it points to is the
    // backup, and the link stays.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return cant_open_file(path);
    }
    const std::string full(resolved);
    std::free(resolved);
    const std::size_t slash = full.rfind('/');
    if (slash == std::string::npos || slash + 1 == full.size()) {
        return cant_open_file(path);
    }
    auto origin = std::make_shared<file_origin>();
    origin->leaf = full.substr(slash + 1);
    origin->dir_fd = open_directory(slash == 0 ? "/" : full.substr(0, slash));
    if (origin->dir_fd < 0) {
        return cant_open_file(path);
    }
    origin->file_fd = ::openat(origin->dir_fd, origin->leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (origin->file_fd < 0) {
        return cant_open_file(path);
    }
    outcome<file_image> image = read_descriptor(path, origin->file_fd, origin->at_load);
    if (image) {
        origin->digest = digest_of(image.value().bytes());
        image.value().origin = std::move(origin);
    }
    return image;
}

posix_calls system_posix_calls()
{
    posix_calls c;
    c.openat = [](int dir_fd, const char* name, int flags, mode_t mode) { return ::openat(dir_fd, name, flags, mode); };
    c.open_tmpfile = [](int dir_fd) {
#if defined(O_TMPFILE)
        return ::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
#else
        (void)dir_fd;
        errno = EOPNOTSUPP;
        return -1;
#endif
    };
    c.fstat = [](int fd, struct stat& info) { return ::fstat(fd, &info); };
    c.fstatat = [](int dir_fd, const char* name, struct stat& info) {
        return ::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW);
    };
    c.fchown = [](int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); };
    c.fchmod = [](int fd, mode_t mode) { return ::fchmod(fd, mode); };
#if defined(__linux__)
    c.flistxattr = [](int fd, char* names, std::size_t size) { return ::flistxattr(fd, names, size); };
    c.fgetxattr = [](int fd, const char* name, void* value, std::size_t size) {
        return ::fgetxattr(fd, name, value, size);
    };
    c.fsetxattr = [](int fd, const char* name, const void* value, std::size_t size) {
        return ::fsetxattr(fd, name, value, size, 0);
    };
    c.fremovexattr = [](int fd, const char* name) { return ::fremovexattr(fd, name); };
#else
    c.flistxattr = [](int, char*, std::size_t) -> ssize_t {
        errno = ENOTSUP;
        return -1;
    };
    c.fgetxattr = [](int, const char*, void*, std::size_t) -> ssize_t {
        errno = ENOTSUP;
        return -1;
    };
    c.fsetxattr = [](int, const char*, const void*, std::size_t) {
        errno = ENOTSUP;
        return -1;
    };
    c.fremovexattr = [](int, const char*) {
        errno = ENOTSUP;
        return -1;
    };
#endif
#if defined(FS_IOC_GETFLAGS)
    c.get_flags = [](int fd, int& flags) { return ::ioctl(fd, FS_IOC_GETFLAGS, &flags); };
    c.set_flags = [](int fd, int flags) { return ::ioctl(fd, FS_IOC_SETFLAGS, &flags); };
#else
    c.get_flags = [](int, int&) {
        errno = ENOTTY;
        return -1;
    };
    c.set_flags = [](int, int) {
        errno = ENOTTY;
        return -1;
    };
#endif
#if defined(FS_IOC_FSGETXATTR)
    c.get_project = [](int fd, unsigned& project) {
        struct fsxattr info {};
        const int got = ::ioctl(fd, FS_IOC_FSGETXATTR, &info);
        project = info.fsx_projid;
        return got;
    };
    c.set_project = [](int fd, unsigned project) {
        struct fsxattr info {};
        if (::ioctl(fd, FS_IOC_FSGETXATTR, &info) != 0) {
            return -1;
        }
        info.fsx_projid = project;
        return ::ioctl(fd, FS_IOC_FSSETXATTR, &info);
    };
#else
    c.get_project = [](int, unsigned&) {
        errno = ENOTTY;
        return -1;
    };
    c.set_project = [](int, unsigned) {
        errno = ENOTTY;
        return -1;
    };
#endif
    c.fstatvfs = [](int fd, struct statvfs& info) { return ::fstatvfs(fd, &info); };
    c.write = [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); };
    c.pread = [](int fd, void* data, std::size_t size, off_t offset) { return ::pread(fd, data, size, offset); };
    c.pwrite = [](int fd, const void* data, std::size_t size, off_t offset) {
        return ::pwrite(fd, data, size, offset);
    };
    c.fsync = [](int fd) { return ::fsync(fd); };
    c.close = [](int fd) { return ::close(fd); };
    c.link_tmpfile = [](int fd, int dir_fd, const char* name) {
        char proc_path[40];
        std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
        const int linked = ::linkat(AT_FDCWD, proc_path, dir_fd, name, AT_SYMLINK_FOLLOW);
#if defined(AT_EMPTY_PATH)
        if (linked != 0 && errno == ENOENT) {
            return ::linkat(fd, "", dir_fd, name, AT_EMPTY_PATH);  // no /proc; needs privileges
        }
#endif
        return linked;
    };
    c.renameat = [](int dir_fd, const char* from, const char* to) { return ::renameat(dir_fd, from, dir_fd, to); };
    c.unlinkat = [](int dir_fd, const char* name) { return ::unlinkat(dir_fd, name, 0); };
    c.fsync_directory = [](int dir_fd) { return ::fsync(dir_fd); };
    c.after_identity_check = [] {};
    return c;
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
    // all, and changes nothing in it. Non-blocking and not following a link:
    // a FIFO or a link put in its place is refused, not waited on or followed.
    descriptor write_file(
        calls.openat(origin.dir_fd, origin.leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (write_file.fd < 0) {
        // A symbolic link, nothing, a FIFO or a directory where the backup was.
        const int error = errno;
        if (error == ELOOP || error == ENOENT || error == ENXIO || error == EISDIR) {
            return changed_while_linked(backup.path);
        }
        return cant_open_destination();
    }
    struct stat now {};
    if (calls.fstat(write_file.fd, now) != 0) {
        return cant_check(backup.path, reason(errno));
    }
    if (!unchanged(now, origin.at_load)) {
        return changed_while_linked(backup.path);
    }
    calls.after_identity_check();

    const write_back_job job{calls, origin, backup.path, backup.bytes(), write_file};
    return replace_backup(job);
}

}  // namespace vul
