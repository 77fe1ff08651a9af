// One whole link run in memory on a backup, a kernel and a ROM table taken
// from arbitrary bytes, with the properties every run must keep checked
// afterwards. The libFuzzer target and the regression test share it, so an
// input the fuzzer once broke is replayed by the ordinary test suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vul::fuzz {

// How the run's environment looks; the low two bits of the input's first byte.
enum class root_choice : std::uint8_t {
    fixed = 0,               // VUL=/vul
    unset = 1,               // no VUL: the paths begin with "(null)", where no file is
    empty = 2,               // VUL="": the paths are the tails alone
    trailing_separator = 3,  // VUL=vul/: the paths hold "//"
};

struct fuzz_case {
    std::vector<std::uint8_t> backup;
    std::vector<std::uint8_t> kernel;
    std::vector<std::uint8_t> rom_table;
    root_choice root = root_choice::fixed;
    bool save_fails = false;      // the disk refuses the new backup
    bool extra_argument = false;  // a second argument, which the run ignores
    bool empty_argument = false;  // the backup named by "": the usage text
    bool backup_missing = false;  // the backup cannot be opened
    bool rom_table_missing = false;
};

// Input layout:
//   byte 0      options: bits 0-1 root_choice, bit 2 save_fails, bit 3 extra_argument,
//               bit 4 empty_argument, bit 5 backup_missing, bit 6 rom_table_missing
//   bytes 1-3   backup length, 24-bit big-endian
//   bytes 4-6   kernel length, 24-bit big-endian
//   then the backup, the kernel, and the ROM table in all that is left.
// A length that runs past the end of the input is cut to what is there, so
// every input is a case.
inline constexpr std::size_t INPUT_HEADER = 7;

fuzz_case split_input(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> join_input(const fuzz_case& c);

// Why `saved` cannot be what the run made of the case's backup: its length
// differs, its trailer is not the 16-bit sum of the bytes before it, or a
// byte changed outside the word at 730 and the kernel's room behind the
// first "tblInput" (at most the kernel file's length). Empty when it can be.
std::string saved_backup_problem(const fuzz_case& c, std::span<const std::uint8_t> saved);

struct run_report {
    int status = 0;
    std::string output;  // everything the run printed
    int load_calls = 0;
    int save_calls = 0;
    std::string violation;  // empty when every property held
};

// Runs `vullink backup.92b` over the case's images and checks the result:
// the banner comes first; an empty argument gives the usage text alone and
// touches no file; the status is one the tool defines; a run ends in "Done"
// exactly when it succeeds and has saved once, with the summary of the
// backup's version text; a saved backup keeps its length, carries the
// checksum of its bytes and differs from the old one only in the word at
// 730, behind "tblInput" and in the trailer; a failing run leaves the backup
// unsaved; an unset VUL fails on the "(null)" kernel path and a missing file
// on its own path; the internal
// errors match the kernel's header word and message.
run_report run_case(const fuzz_case& c);

}  // namespace vul::fuzz
