// The user's console and environment, the two things besides files that a
// run reads or writes. Each platform has its own half: on Windows the text
// and the variable are UTF-16 at the system's side.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vul {

// Writes UTF-8 text to standard output and lets it reach the terminal
// before returning.
void print_to_console(std::string_view text);

// The value of the environment variable `name` in UTF-8, or nullopt when
// it is unset.
std::optional<std::string> environment_variable(const char* name);

}  // namespace vul
