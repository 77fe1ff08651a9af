// One run of the linker, from command line to exit status. Everything the
// run touches outside memory goes through run_services, so a whole run can
// be made in memory by the tests and the fuzzer.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bytes/file_image.h"
#include "io/write_back.h"
#include "target/backup.h"

namespace vul {

struct run_services {
    // Text for the user; each piece must reach a terminal when it is printed.
    std::function<void(std::string_view text)> print;
    // An environment variable's value, or nullopt when it is unset.
    std::function<std::optional<std::string>(const char* name)> environment;
    // The kernel and the ROM table.
    std::function<outcome<file_image>(const std::string& path)> load;
    // The backup and where it was read from, which `save` later replaces
    // with the linked image.
    std::function<outcome<loaded_backup>(const std::string& path)> load_backup;
    std::function<checked(const backup_origin& origin, const file_image& backup)> save;
};

// The real console, environment and files.
run_services system_services();

// `args` holds the program name and the arguments. Returns the exit status.
int run(std::span<const std::string> args, const run_services& services);

}  // namespace vul
