// make_corpus SAMPLE_ROOT DIR: writes the fuzzer's seed inputs into DIR, one
// file per seed: the sample installation under SAMPLE_ROOT (the repository's
// sample/) and the builder-made cases of fuzz/seeds.cpp.
#include <filesystem>
#include <iostream>
#include <optional>
#include <vector>

#include "builder.h"
#include "harness.h"
#include "seeds.h"

// Returns 2 for a wrong argument count and 1 when the directory, a sample or a seed file fails.
// Seed files written before a failure stay in place.
int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: make_corpus SAMPLE_ROOT DIR\n";
        return 2;
    }
    const std::filesystem::path out_dir(argv[2]);
    std::error_code error;
    // A directory that already exists is no error, so the tool can be run again on the same one.
    // The error_code overload reports a failure here instead of throwing.
    std::filesystem::create_directories(out_dir, error);
    if (error) {
        std::cerr << "make_corpus: can't create " << out_dir.string() << ": " << error.message() << "\n";
        return 1;
    }
    const std::optional<std::vector<vul::fuzz::seed>> samples = vul::fuzz::sample_seeds(argv[1]);
    if (!samples) {
        std::cerr << "make_corpus: can't read the sample installation under " << argv[1] << "\n";
        return 1;
    }
    std::vector<vul::fuzz::seed> seeds = *samples;
    // The temporary vector lives until the loop ends, so its seeds can be moved out.
    for (vul::fuzz::seed& s : vul::fuzz::table_seeds()) {
        seeds.push_back(std::move(s));
    }
    for (const vul::fuzz::seed& s : seeds) {
        const std::vector<std::uint8_t> input = vul::fuzz::join_input(s.input);
        // The seed's name alone picks the file, so names must differ across both sources.
        const std::filesystem::path path = out_dir / s.name;
        if (!vul::build::write_file(path, input)) {
            std::cerr << "make_corpus: can't write " << path.string() << "\n";
            return 1;
        }
    }
    std::cout << "make_corpus: " << seeds.size() << " seeds in " << out_dir.string() << "\n";
    return 0;
}
