// The temporary file of the POSIX write-back and the signal guards around
// it (see posix_temporary.h).
#include "io/posix_temporary.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>

#include "io/run_seed.h"

namespace vul {

namespace {

// The temporary file's name: short and free of the backup's own name, so
// that a backup whose name is as long as the system allows still gets one.
constexpr char TEMPORARY_PREFIX[] = ".vullink-";
// Six random letters of 62 each: a hundred names in a row already taken
// means something other than chance is taking them.
constexpr int NAME_ATTEMPTS = 100;

// While a temporary file has a name in the backup's directory, SIGINT,
// SIGTERM and SIGHUP remove it before they take their course. A signal
// handler can reach no other state than static state, so these two are the
// program's only ones; they are set only with the signals held.
volatile std::sig_atomic_t cleanup_dir_fd = -1;
char cleanup_name[32];

// Runs only as the signal ends the program (the tests see that from
// another process: the file is gone).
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

std::string random_temporary_name(std::uint64_t& random)
{
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr std::uint64_t COUNT = sizeof LETTERS - 1;
    std::string name = TEMPORARY_PREFIX;
    std::uint64_t word = splitmix64(random);
    for (int i = 0; i < 6; ++i) {
        name += LETTERS[word % COUNT];  // 62^6 of 2^64: the bias is below 2^-27
        word /= COUNT;
    }
    return name;
}

}  // namespace

owned_fd::~owned_fd()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

owned_fd& owned_fd::operator=(owned_fd&& other) noexcept
{
    if (this != &other) {  // fd = std::move(fd) keeps it
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

int owned_fd::close_with(const posix_calls& calls)
{
    if (fd_ < 0) {
        return 0;
    }
    const int closed = calls.close(fd_);
    const int error = errno;
    fd_ = -1;  // closed either way: a close is never repeated
    // EIO stands in for a failure that set no errno, which no system makes.
    return closed == 0 ? 0 : (error != 0 ? error : EIO);
}

signals_held::signals_held()
{
    const sigset_t set = cleanup_signal_set();
    ::sigprocmask(SIG_BLOCK, &set, &before_);
}

signals_held::~signals_held()
{
    ::sigprocmask(SIG_SETMASK, &before_, nullptr);
}

signal_ignored::signal_ignored(int number) : number_(number)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // sigaction fails only for a signal number that does not exist.
    changed_ = ::sigaction(number_, &ignore, &previous_) == 0;
}

signal_ignored::~signal_ignored()
{
    if (changed_) {
        ::sigaction(number_, &previous_, nullptr);
    }
}

static_assert(std::size(CLEANUP_SIGNALS) == 3);

cleanup_on_signals::cleanup_on_signals()
{
    struct sigaction action {};
    action.sa_handler = remove_temporary_and_reraise;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < COUNT; ++i) {
        // Asking for the handler of a signal that exists cannot fail.
        if (::sigaction(CLEANUP_SIGNALS[i], nullptr, &previous_[i]) == 0 && previous_[i].sa_handler != SIG_IGN) {
            installed_[i] = ::sigaction(CLEANUP_SIGNALS[i], &action, nullptr) == 0;
        }
    }
}

cleanup_on_signals::~cleanup_on_signals()
{
    const signals_held held;
    cleanup_dir_fd = -1;
    for (int i = 0; i < COUNT; ++i) {
        if (installed_[i]) {
            ::sigaction(CLEANUP_SIGNALS[i], &previous_[i], nullptr);
        }
    }
}

void cleanup_on_signals::arm(int dir_fd, const std::string& name)
{
    const std::size_t n = std::min(name.size(), sizeof cleanup_name - 1);
    std::memcpy(cleanup_name, name.data(), n);
    cleanup_name[n] = '\0';
    cleanup_dir_fd = dir_fd;
}

void cleanup_on_signals::disarm()
{
    cleanup_dir_fd = -1;
}

std::uint64_t temporary_file::name_seed() noexcept
{
    std::uint64_t seed = 0;
    if (system_entropy(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed))) {
        return seed;
    }
    return inner_seed();
}

template <typename Make>
int temporary_file::under_a_new_name(Make make, bool signals_already_held)
{
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        const std::string candidate = random_temporary_name(random_);
        std::optional<signals_held> held;  // named and listed for the handlers at once
        if (!signals_already_held) {
            held.emplace();
        }
        if (make(candidate.c_str())) {
            name_ = candidate;
            cleanup_on_signals::arm(dir_fd_, name_);
            return 0;
        }
        if (errno != EEXIST) {
            return errno;
        }
    }
    return EEXIST;
}

int temporary_file::create()
{
    fd_ = owned_fd(calls_.open_tmpfile(dir_fd_));
    if (!fd_.valid()) {
        const int error = errno;
        // A file system without unnamed files, or a kernel without them.
        if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL) {
            return error;
        }
        if (const int named = create_named(); named != 0) {
            return named;
        }
    }
    return calls_.fstat(fd_.get(), self_) == 0 ? 0 : errno;
}

int temporary_file::create_named()
{
    return under_a_new_name(
        [this](const char* candidate) {
            struct stat there {};
            if (calls_.fstatat(dir_fd_, candidate, there) == 0) {
                errno = EEXIST;  // taken already: passed over, never opened
                return false;
            }
            if (errno != ENOENT) {
                return false;
            }
            fd_ =
                owned_fd(calls_.openat(dir_fd_, candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (fd_.valid()) {
                return true;
            }
            const int error = errno;
            // EEXIST: another program took the name since it was looked at, or a
            // network file system's retried request found what its first try
            // made. Nothing tells the two apart (no descriptor came back to
            // compare with), so the file there is never removed: another name is
            // tried, and at worst an empty file of this run's own stays.
            if (error == EEXIST) {
                return false;
            }
            // Any other failure of a create may have made the file all the same
            // (a lost reply). The name was free a moment ago, so a file under it
            // now is this one: it gets the name, to be removed by abandon() with
            // the failure the create reported. A name that cannot be looked at
            // may hold it as well.
            there = {};
            if (calls_.fstatat(dir_fd_, candidate, there) == 0 || errno != ENOENT) {
                name_ = candidate;
                self_ = there;
                cleanup_on_signals::arm(dir_fd_, name_);
            }
            errno = error;
            return false;
        },
        false);
}

int temporary_file::give_a_name()
{
    if (!name_.empty()) {
        return 0;
    }
    // A link that reports a failure may still have been made (a network
    // file system's retried request): the name is then looked at, so that
    // it is neither left behind nor given twice.
    return under_a_new_name(
        [this](const char* candidate) {
            if (calls_.link_tmpfile(fd_.get(), dir_fd_, candidate) == 0) {
                return true;
            }
            const int error = errno;
            if (is_at(candidate)) {
                return true;
            }
            errno = error;
            return false;
        },
        true);
}

bool temporary_file::is_at(const char* entry) const
{
    struct stat there {};
    return calls_.fstatat(dir_fd_, entry, there) == 0 && there.st_dev == self_.st_dev && there.st_ino == self_.st_ino;
}

void temporary_file::keep()
{
    cleanup_on_signals::disarm();
    name_.clear();
}

int temporary_file::remove_name()
{
    const signals_held held;
    // An unlink that reports a failure may still have been made (a
    // network file system's retried request): the name decides.
    if (calls_.unlinkat(dir_fd_, name_.c_str()) != 0) {
        const int reported = errno != 0 ? errno : EIO;
        struct stat there {};
        const bool looked = calls_.fstatat(dir_fd_, name_.c_str(), there) == 0;
        // (A file that could not be looked at when it was made is
        // taken to be the one under its name.)
        const bool other = self_.st_ino != 0 && (there.st_dev != self_.st_dev || there.st_ino != self_.st_ino);
        const bool gone = looked ? other : errno == ENOENT;
        if (!gone) {
            return reported;
        }
    }
    cleanup_on_signals::disarm();
    name_.clear();
    return 0;
}

int temporary_file::abandon()
{
    int error = 0;
    if (!name_.empty()) {
        error = remove_name();
        const signals_held held;
        cleanup_on_signals::disarm();
        name_.clear();
    }
    (void)fd_.close_with(calls_);
    return error;
}

}  // namespace vul
