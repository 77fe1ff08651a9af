// The console and environment on POSIX systems: bytes as they are, since
// both are already in the user's encoding.
#include "io/console.h"

#include <cstdio>
#include <cstdlib>

namespace vul {

void print_to_console(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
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
