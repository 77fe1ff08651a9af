// A temporary file's life on POSIX systems, kept apart from what it is
// for: a descriptor that is closed once, the signals that must remove a
// named temporary file before they end the program, and the new backup's
// temporary file itself, from its making to its name.
#pragma once

#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <utility>

#include "io/posix_calls.h"

namespace vul {

// A descriptor that its owner closes: once, through `close_with` where the
// result matters (and the seam sees it), else when it goes out of scope.
class owned_fd {
public:
    owned_fd() = default;
    explicit owned_fd(int fd) : fd_(fd) {}
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    owned_fd(owned_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    owned_fd& operator=(owned_fd&& other) noexcept;
    ~owned_fd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes it; the error number, or 0. Afterwards it owns nothing.
    int close_with(const posix_calls& calls);

private:
    int fd_ = -1;
};

// Holds SIGINT, SIGTERM and SIGHUP for as long as it lives; they arrive
// when it ends.
class signals_held {
public:
    signals_held();
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;
    ~signals_held();

private:
    sigset_t before_{};
};

// Ignores one signal for its lifetime. An exceeded file-size limit then
// fails the write with EFBIG, which is reported, rather than killing the
// process half way.
class signal_ignored {
public:
    explicit signal_ignored(int number);
    signal_ignored(const signal_ignored&) = delete;
    signal_ignored& operator=(const signal_ignored&) = delete;
    ~signal_ignored();

private:
    int number_;
    struct sigaction previous_ {};
    bool changed_ = false;
};

// Installs, for its lifetime, handlers of SIGINT, SIGTERM and SIGHUP that
// remove the temporary file listed with `arm` and then let the signal take
// its course; a signal the user chose to ignore (nohup) stays ignored. The
// previous handlers are put back at the end.
class cleanup_on_signals {
public:
    cleanup_on_signals();
    cleanup_on_signals(const cleanup_on_signals&) = delete;
    cleanup_on_signals& operator=(const cleanup_on_signals&) = delete;
    ~cleanup_on_signals();

    // Call with the signals held.
    static void arm(int dir_fd, const std::string& name);
    static void disarm();

private:
    static constexpr int COUNT = 3;
    struct sigaction previous_[COUNT] {};
    bool installed_[COUNT]{};
};

// The new backup's temporary file in the backup's directory while it is
// made: unnamed (O_TMPFILE) where the file system can, so that a killed run
// leaves nothing, else under a random name of its own from the start. Its
// name is removed by the signal handlers as long as it has one, and when
// the value ends unless `keep` was called.
class temporary_file {
public:
    temporary_file(const posix_calls& calls, int dir_fd) : calls_(calls), dir_fd_(dir_fd) {}
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;
    ~temporary_file() { (void)abandon(); }

    // Makes it; the error number, or 0.
    int create();
    int fd() const { return fd_.get(); }
    const struct stat& self() const { return self_; }
    const std::string& name() const { return name_; }

    // Gives the whole, flushed unnamed file a name (a named one has one
    // already); the error number, or 0. Call with SIGINT, SIGTERM and
    // SIGHUP held, as the write-back holds them from before the naming to
    // the rename.
    int give_a_name();
    // Closes it; the error number, or 0.
    int close() { return fd_.close_with(calls_); }
    // Whether `entry` in the directory is this very file.
    bool is_at(const char* entry) const;
    // It has taken the backup's name: nothing is to be removed any more.
    // Call with the signals held.
    void keep();
    // Removes its name, if it has one, and closes it: the old backup is
    // untouched and nothing is left beside it. The error number of a name
    // that could not be removed (the file then stays under it), or 0.
    int abandon();

private:
    // A seed for the names, from the system's entropy where it gives some,
    // else from the clock, the process and an address: O_EXCL makes any
    // name safe, so a weak seed only makes a taken name likelier, and
    // nothing here may throw (libc++'s random_device throws where it cannot
    // open /dev/urandom, too few descriptors left, say).
    static std::uint64_t name_seed() noexcept;
    // Tries random names until `make` succeeds with one (it leaves errno on
    // failure) or fails for another reason than a name already taken. Each
    // name is made and listed for the handlers with the signals held,
    // unless the caller holds them already.
    template <typename Make>
    int under_a_new_name(Make make, bool signals_already_held);
    // Makes a file under a random name of its own, where there are no
    // unnamed ones; the error number, or 0. After a create that reported a
    // failure, the file it made all the same has the name (to be removed).
    int create_named();
    // Removes the name, as abandon() does; the error number, or 0 (the name
    // is then no longer this file's).
    int remove_name();

    // First, so that it is the last to go: the handlers stand until the
    // name is removed.
    cleanup_on_signals cleanup_;
    const posix_calls& calls_;
    int dir_fd_;
    owned_fd fd_;
    struct stat self_ {};                 // device and inode, to know it under a name
    std::string name_;                    // empty while it has none
    std::uint64_t random_ = name_seed();  // the state the names are drawn from
};

}  // namespace vul
