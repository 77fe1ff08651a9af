// The fuzzer's seed inputs: the sample installation's files and small cases
// made by the test builder, each reaching a different end of the run. Each
// seed states the status it ends with, so the regression test can show the
// corpus still reaches the phases it was made for.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace vul::fuzz {

struct seed {
    std::string name;  // the corpus file's name
    fuzz_case input;
    int expected_status;
    std::string says = {};  // a part of the run's last message, where it tells a seed from its neighbours
};

// Each sample backup with the sample kernel and ROM table under `root` (an
// installation root such as the repository's sample/); nullopt when a file
// cannot be read.
std::optional<std::vector<seed>> sample_seeds(const std::filesystem::path& root);

// Every case of the table of run endings that the harness can play (it
// always names a backup and has no disk), saying the line its run ends
// with, and one whose save the harness refuses.
std::vector<seed> table_seeds();

}  // namespace vul::fuzz
