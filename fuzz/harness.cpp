#include "harness.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "builder.h"
#include "fake_system.h"
#include "io/console.h"
#include "reference.h"

namespace vul::fuzz {

namespace {

constexpr std::string_view BACKUP_PATH = "backup.92b";
// Both tails begin with a slash because they are appended to the root text with no separator
// added.
constexpr std::string_view KERNEL_TAIL = "/asm/kernel/vul.92p";
constexpr std::string_view ROM_TABLE_TAIL = "/asm/kernel/romtbl.o";
// The fake disk fails with this text and check_end looks for the same text at the end of the
// output, so both must use this one constant.
constexpr std::string_view SAVE_REFUSED = "Can't write backup file backup.92b: No space left on device\n";

constexpr std::uint8_t ROOT_BITS = 0x03;
constexpr std::uint8_t SAVE_FAILS_BIT = 0x04;
constexpr std::uint8_t EXTRA_ARGUMENT_BIT = 0x08;
constexpr std::uint8_t EMPTY_ARGUMENT_BIT = 0x10;
constexpr std::uint8_t BACKUP_MISSING_BIT = 0x20;
constexpr std::uint8_t ROM_TABLE_MISSING_BIT = 0x40;
constexpr std::uint32_t MAX_PART = 0xFFFFFF;

// nullopt (VUL unset) and an empty string (VUL set to nothing) are different results: the first
// makes the paths begin with "(null)", the second leaves the tails alone.
std::optional<std::string> root_text(root_choice root)
{
    switch (root) {
    case root_choice::fixed:
        return std::string("/vul");
    case root_choice::unset:
        return std::nullopt;
    case root_choice::empty:
        return std::string();
    case root_choice::trailing_separator:
        return std::string("vul/");
    }
    return std::nullopt;
}

std::uint32_t read24(std::span<const std::uint8_t> data, std::size_t at)
{
    // Bytes 00 01 2C give 300. There is no bounds check here, so the caller must make sure that at
    // + 2 lies inside the data.
    return (std::uint32_t{data[at]} << 16) | (std::uint32_t{data[at + 1]} << 8) | std::uint32_t{data[at + 2]};
}

void put24(std::vector<std::uint8_t>& out, std::size_t length)
{
    // Without the cap, a length of 0x1000000 would lose its top byte and be written as 0.
    const std::uint32_t value = static_cast<std::uint32_t>(std::min<std::size_t>(length, MAX_PART));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// Takes up to `length` bytes from the front of `rest`.
std::vector<std::uint8_t> take(std::span<const std::uint8_t>& rest, std::size_t length)
{
    const std::size_t n = std::min(length, rest.size());
    std::vector<std::uint8_t> part(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    // Moving the front of the caller's span is what lets successive calls cut consecutive parts.
    rest = rest.subspan(n);
    return part;
}

bool ends_with(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

std::string saved_backup_problem(const fuzz_case& c, std::span<const std::uint8_t> saved)
{
    const std::span<const std::uint8_t> old(c.backup);
    // Equal sizes come first because the loop below uses one index for both images.
    if (saved.size() != old.size()) {
        return "the saved backup has " + std::to_string(saved.size()) + " bytes, the loaded one " +
               std::to_string(old.size());
    }
    if (saved.size() < 2) {
        return "a backup of " + std::to_string(saved.size()) + " bytes was saved without room for its checksum";
    }
    // The subtraction would wrap for fewer than two bytes, which the check above rules out.
    const std::size_t trailer = saved.size() - 2;
    const std::uint32_t sum = reference::backup_checksum(saved);
    // The trailer is big-endian: bytes 12 34 in hex are 0x1234, or 4660.
    const std::uint32_t stored = (std::uint32_t{saved[trailer]} << 8) | saved[trailer + 1];
    if (stored != sum) {
        return "the saved checksum trailer is " + std::to_string(stored) + ", the bytes before it sum to " +
               std::to_string(sum);
    }
    // The kernel goes behind the first "tblInput" of the loaded backup and is
    // at most as long as the kernel file.
    const auto name = std::search(old.begin(), old.end(), build::TBL_INPUT.begin(), build::TBL_INPUT.end());
    if (name == old.end()) {
        return "a backup without \"tblInput\" was saved";
    }
    // With the marker at offset 1000 and a kernel file of 200 bytes, point is 1016 and offsets
    // 1016 to 1215 may change.
    const std::size_t point = static_cast<std::size_t>(name - old.begin()) + 16;
    const std::size_t window_end = point + c.kernel.size();
    // The loop stops before the trailer, which was already compared with the sum. It also bounds
    // the window, so a window_end past the image does no harm.
    for (std::size_t i = 0; i < trailer; ++i) {
        const bool may_change = i == 730 || i == 731 || (i >= point && i < window_end);
        if (!may_change && saved[i] != old[i]) {
            return "the saved backup differs at offset " + std::to_string(i) +
                   ", outside the word at 730 and the kernel behind \"tblInput\" at " + std::to_string(point);
        }
    }
    return {};
}

namespace {

// The properties of a run's end; empty when all hold.
std::string check_end(const fuzz_case& c, const run_report& r)
{
    const std::string_view out = r.output;
    if (out.substr(0, BANNER.size()) != BANNER) {
        return "the output does not begin with the banner";
    }
    if (c.empty_argument) {
        const std::string usage = std::string(BANNER) + std::string(USAGE);
        if (r.status != STATUS_SUCCESS || out != usage || r.load_calls != 0 || r.save_calls != 0) {
            return "an empty argument did not end the run with the usage text, status 0 and no file touched";
        }
        return {};
    }
    constexpr std::array<int, 6> statuses = {STATUS_SUCCESS,        STATUS_CANT_OPEN,     STATUS_BAD_HEADER,
                                             STATUS_MISSING_IMPORT, STATUS_DAMAGED_INPUT, STATUS_WRITE_BACK};
    if (std::find(statuses.begin(), statuses.end(), r.status) == statuses.end()) {
        return "status " + std::to_string(r.status) + " is none the tool defines";
    }
    if (r.save_calls > 1) {
        return "the backup was saved " + std::to_string(r.save_calls) + " times";
    }
    if (r.status == STATUS_SUCCESS) {
        if (r.save_calls != 1 || c.save_fails) {
            return "the run reported success without saving the backup";
        }
        if (!ends_with(out, std::string(WRITING_BACKUP) + std::string(DONE))) {
            return "a successful run does not end in \"Writing new backup... Done\"";
        }
        // The summary follows the banner and shows the text at offset 64 as
        // stored where it is printable, every other byte as \xHH.
        const auto text_end = std::find(c.backup.begin() + std::min<std::ptrdiff_t>(64, std::ssize(c.backup)),
                                        c.backup.end(), std::uint8_t{0});
        const std::string version(c.backup.begin() + std::min<std::ptrdiff_t>(64, std::ssize(c.backup)), text_end);
        const std::string summary_start = "Backupversion:   " + visible_text(version) + "\nBoot section is: ";
        if (out.substr(BANNER.size(), summary_start.size()) != summary_start) {
            return "a successful run's summary does not follow the banner with the backup's version text";
        }
        return {};
    }
    if (ends_with(out, DONE)) {
        return "the run printed \"Done\" and ended with status " + std::to_string(r.status);
    }
    if (r.save_calls == 1) {
        if (!c.save_fails) {
            return "the run saved the backup and still ended with status " + std::to_string(r.status);
        }
        const std::string refused = std::string(WRITING_BACKUP) + std::string(SAVE_REFUSED);
        if (r.status != STATUS_WRITE_BACK || !ends_with(out, refused)) {
            return "a refused save did not end the run with the disk's message and status -10";
        }
        return {};
    }
    if (c.backup_missing) {
        const std::string missing = std::string(BANNER) + "Can't open file " + std::string(BACKUP_PATH) + "\n";
        if (r.status != STATUS_CANT_OPEN || out != missing || r.load_calls != 1) {
            return "a backup that cannot be opened did not end the run at once with its path and status -1";
        }
        return {};
    }
    if (c.root == root_choice::unset && r.status != STATUS_DAMAGED_INPUT) {
        const std::string missing = "Can't open file (null)" + std::string(KERNEL_TAIL) + "\n";
        if (r.status != STATUS_CANT_OPEN || !ends_with(out, missing)) {
            return "with VUL unset the run did not fail on the \"(null)\" kernel path";
        }
        return {};
    }
    const std::optional<std::string> root = root_text(c.root);
    if (c.rom_table_missing && root && r.status != STATUS_DAMAGED_INPUT) {
        const std::string missing = "Can't open file " + *root + std::string(ROM_TABLE_TAIL) + "\n";
        if (r.status != STATUS_CANT_OPEN || !ends_with(out, missing) ||
            out.find("\nKernel start at: ") == std::string_view::npos) {
            return "a ROM table that cannot be opened did not end the run after the summary with its path";
        }
        return {};
    }
    switch (r.status) {
    case STATUS_CANT_OPEN:
        if (!ends_with(out, UNSUPPORTED_ROM_VERSION)) {
            return "status -1 with every file there, but not the unsupported-version message";
        }
        return {};
    case STATUS_BAD_HEADER:
        if (!ends_with(out, HEADER_WORD_NOT_ZERO) || c.kernel.size() < 116 ||
            (c.kernel[114] == 0 && c.kernel[115] == 0)) {
            return "internal error 001 without a non-zero header word at 114, or with another message";
        }
        return {};
    case STATUS_MISSING_IMPORT:
        if (!ends_with(out, IMPORT_WITHOUT_ADDRESS)) {
            return "status 2 without \"Internal error 002\"";
        }
        return {};
    case STATUS_DAMAGED_INPUT:
        if (out.find(" is damaged: ") == std::string_view::npos || !ends_with(out, "\n")) {
            return "status 3 without a damaged-file message";
        }
        return {};
    default:
        return "the run ended with status " + std::to_string(r.status) + " before the backup was written";
    }
}

}  // namespace

fuzz_case split_input(std::span<const std::uint8_t> data)
{
    fuzz_case c;
    // An input too short for the header becomes the default case: three empty images, the fixed
    // root and no option set.
    if (data.size() < INPUT_HEADER) {
        return c;
    }
    const std::uint8_t options = data[0];
    // The mask leaves 0 to 3, each of which is an enumerator. An options byte of 0x29 means VUL
    // unset, an extra argument and a missing backup; bit 7 is ignored.
    c.root = static_cast<root_choice>(options & ROOT_BITS);
    c.save_fails = (options & SAVE_FAILS_BIT) != 0;
    c.extra_argument = (options & EXTRA_ARGUMENT_BIT) != 0;
    c.empty_argument = (options & EMPTY_ARGUMENT_BIT) != 0;
    c.backup_missing = (options & BACKUP_MISSING_BIT) != 0;
    c.rom_table_missing = (options & ROM_TABLE_MISSING_BIT) != 0;
    const std::uint32_t backup_length = read24(data, 1);
    const std::uint32_t kernel_length = read24(data, 4);
    std::span<const std::uint8_t> rest = data.subspan(INPUT_HEADER);
    // The order of these calls is the layout. With lengths 10 and 20 but only 25 bytes left, the
    // backup gets 10, the kernel 15 and the ROM table none.
    c.backup = take(rest, backup_length);
    c.kernel = take(rest, kernel_length);
    c.rom_table = take(rest, rest.size());
    return c;
}

// Undoes split_input for parts that fit a 24-bit length. The ROM table's length is not stored,
// since it takes whatever follows the kernel.
std::vector<std::uint8_t> join_input(const fuzz_case& c)
{
    std::vector<std::uint8_t> out;
    std::uint8_t options = static_cast<std::uint8_t>(c.root);
    if (c.save_fails) {
        options |= SAVE_FAILS_BIT;
    }
    if (c.extra_argument) {
        options |= EXTRA_ARGUMENT_BIT;
    }
    if (c.empty_argument) {
        options |= EMPTY_ARGUMENT_BIT;
    }
    if (c.backup_missing) {
        options |= BACKUP_MISSING_BIT;
    }
    if (c.rom_table_missing) {
        options |= ROM_TABLE_MISSING_BIT;
    }
    out.push_back(options);
    put24(out, c.backup.size());
    put24(out, c.kernel.size());
    out.insert(out.end(), c.backup.begin(), c.backup.end());
    out.insert(out.end(), c.kernel.begin(), c.kernel.end());
    out.insert(out.end(), c.rom_table.begin(), c.rom_table.end());
    return out;
}

run_report run_case(const fuzz_case& c)
{
    const std::optional<std::string> root = root_text(c.root);
    // The root choices give "/vul/asm/...", "(null)/asm/...", "/asm/..." and "vul//asm/...".
    const std::string kernel_path = (root ? *root : "(null)") + std::string(KERNEL_TAIL);
    const std::string rom_table_path = (root ? *root : "(null)") + std::string(ROM_TABLE_TAIL);

    fake_system sys;
    // The missing-file cases depend on a path left out of `files` being absent, so the disk must
    // not fill the gap.
    sys.look_up_missing_files_on_disk = false;
    sys.vul_root = root;
    if (!c.backup_missing) {
        sys.files[std::string(BACKUP_PATH)] = c.backup;
    }
    // With VUL unset, no file stands at the "(null)" paths.
    if (root) {
        sys.files[kernel_path] = c.kernel;
        if (!c.rom_table_missing) {
            sys.files[rom_table_path] = c.rom_table;
        }
    }
    if (c.save_fails) {
        sys.save_fails = failure{std::string(SAVE_REFUSED), STATUS_WRITE_BACK};
    }

    std::vector<std::string> args = {c.empty_argument ? std::string() : std::string(BACKUP_PATH)};
    if (c.extra_argument) {
        args.emplace_back("ignored");
    }
    run_report report;
    // The console, the counters and the recorded paths below are read only after this call, as
    // they describe the finished run.
    report.status = sys.run_with(args);
    report.output = sys.console;
    report.load_calls = static_cast<int>(sys.loaded.size());
    report.save_calls = sys.save_calls;

    // Holds the first problem found; the later loops leave it alone once it is set.
    std::string problem;
    for (const std::string& name : sys.looked_up) {
        if (name != "VUL" && problem.empty()) {
            problem = "the run looked up the environment variable " + name;
        }
    }
    for (const std::string& path : sys.loaded) {
        if (path != BACKUP_PATH && path != kernel_path && path != rom_table_path && problem.empty()) {
            problem = "the run asked for the file " + path + ", which it has no reason to read";
        }
    }
    for (const auto& [path, saved] : sys.saved) {
        if (!problem.empty()) {
            break;
        }
        // The path is judged before the bytes, so contents are compared only for a save to the
        // backup's own path.
        problem = path != BACKUP_PATH ? "the run saved to " + path + " instead of the backup's path"
                                      : saved_backup_problem(c, saved);
    }
    if (problem.empty() && c.save_fails && sys.save_calls == 1) {
        // The refused save still shows what would have been written.
        problem = saved_backup_problem(c, sys.refused);
    }
    // check_end reads the status, output and counters from the report, so they must be filled in
    // before this line.
    report.violation = problem.empty() ? check_end(c, report) : problem;
    return report;
}

}  // namespace vul::fuzz
