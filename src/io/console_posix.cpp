// The console and environment on POSIX systems: bytes as they are, since
// both are already in the user's encoding. And the signals that wait for
// the write-back until the run's last line (see console.h).
#include "io/console.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>

#include <unistd.h>

namespace vul {

// Straight to the descriptor: every message is written at once anyway, and
// C's stdio would first look at what standard output is (two system calls
// on every run). A console that takes no more (a closed pipe) ends the
// message; the backup's fate, not the console's, decides the run.
void print_to_console(std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::optional<std::string> environment_variable(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

namespace {

// What a hold found as it ended: a signal that waited, and the mask of the
// first hold's beginning, which lets it through at the run's end. Signals
// reach no state but static state, and these are set only with the
// signals blocked.
struct held_signals {
    bool one_waited = false;
    sigset_t before{};
};

held_signals& held()
{
    static held_signals state;
    return state;
}

sigset_t interrupt_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&set, s);
    }
    return set;
}

}  // namespace

signals_held_to_the_end::signals_held_to_the_end()
{
    const sigset_t set = interrupt_set();
    ::sigprocmask(SIG_BLOCK, &set, &before_);
}

signals_held_to_the_end::~signals_held_to_the_end()
{
    if (held().one_waited) {
        return;  // an earlier hold's signal: all stay held to the end
    }
    sigset_t pending;
    sigemptyset(&pending);
    (void)::sigpending(&pending);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigismember(&pending, s) == 1 && sigismember(&before_, s) == 0) {
            held().one_waited = true;
            held().before = before_;
            return;
        }
    }
    ::sigprocmask(SIG_SETMASK, &before_, nullptr);
}

void end_by_a_held_signal()
{
    if (!held().one_waited) {
        return;
    }
    held().one_waited = false;
    // Delivered before sigprocmask returns.
    ::sigprocmask(SIG_SETMASK, &held().before, nullptr);
}

}  // namespace vul
