// The one stand-in for the disk, the environment and the console that the
// in-memory runs share: files are bytes in a map, what the run prints is
// collected, and what it saves is kept.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/run.h"

namespace vul {

struct fake_system {
    std::map<std::string, std::vector<std::uint8_t>> files;
    // A path that is not in `files` is looked up on the real disk, where the
    // tests make sure nothing is, so that its message is the program's own;
    // the fuzzer, which must not touch the disk, turns this off.
    bool look_up_missing_files_on_disk = true;
    std::optional<std::string> vul_root;  // the value of VUL; nullopt when unset
    std::optional<failure> save_fails;    // what saving the backup hands back instead

    // What the run did.
    std::string console;
    std::vector<std::string> loaded;     // every path it asked for, in order
    std::vector<std::string> looked_up;  // every environment variable it asked for
    std::map<std::string, std::vector<std::uint8_t>> saved;
    std::vector<std::uint8_t> refused;  // what a save that `save_fails` refused was handed
    int save_calls = 0;

    run_services services();
    // Runs `vullink` with `args` after the program name; the exit status.
    int run_with(std::vector<std::string> args);
};

}  // namespace vul
