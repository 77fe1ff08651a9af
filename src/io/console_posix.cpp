// The console and environment on POSIX systems: bytes as they are, since
// both are already in the user's encoding.
#include "io/console.h"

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

}  // namespace vul
