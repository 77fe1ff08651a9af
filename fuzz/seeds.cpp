/*
 * Builds the seed list from two sources: sample files read from disk and the shared table of run
 * endings, translated into harness cases. Table entries the harness has no setting for are
 * dropped, and two cases made from the "linked" entry are added by hand. Each seed carries its
 * expected status, and those from the table also the last line the run should print.
 */
#include "seeds.h"

#include <fstream>
#include <iterator>

#include "bytes/outcome.h"
#include "run_endings.h"

namespace vul::fuzz {

namespace {

using build::bytes;

// An empty file gives an empty vector, which callers can tell from the nullopt of a file that
// can't be opened.
std::optional<bytes> read_whole(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return content;
}

// The harness's setting for a case of the table, where it has one.
std::optional<fuzz_case> as_fuzz_case(const endings::run_ending& e)
{
    const endings::run_input& in = e.input;
    if (!in.name_backup || in.fault != endings::disk_fault::none || in.where != endings::arrangement::plain) {
        return std::nullopt;  // the harness always names a backup and has no disk
    }
    fuzz_case c;
    c.backup = endings::backup_file(in);
    c.kernel = endings::kernel_file(in);
    c.rom_table = endings::rom_table_file(in);
    c.extra_argument = in.extra_argument;
    c.empty_argument = in.empty_argument;
    c.backup_missing = !in.backup_exists;
    c.rom_table_missing = !in.rom_table_exists;
    // The three settings with a counterpart are mapped one by one; the other two drop the entry,
    // so the caller gets no seed for it.
    switch (in.root) {
    case endings::root_setting::installation:
        c.root = root_choice::fixed;
        break;
    case endings::root_setting::unset:
        c.root = root_choice::unset;
        break;
    case endings::root_setting::trailing_separator:
        c.root = root_choice::trailing_separator;
        break;
    case endings::root_setting::empty:      // the harness has the files at the tails alone
    case endings::root_setting::elsewhere:  // and has no root without them
        return std::nullopt;
    }
    return c;
}

}  // namespace

std::optional<std::vector<seed>> sample_seeds(const std::filesystem::path& root)
{
    const std::optional<bytes> kernel = read_whole(root / "asm" / "kernel" / "vul.92p");
    const std::optional<bytes> rom_table = read_whole(root / "asm" / "kernel" / "romtbl.o");
    // One unreadable file fails the whole call, so a caller never gets a partial sample list.
    if (!kernel || !rom_table) {
        return std::nullopt;
    }
    std::vector<seed> seeds;
    for (const char* name : {"backup-1.12.92b", "backup-2.1.92b"}) {
        const std::optional<bytes> backup = read_whole(root / name);
        if (!backup) {
            return std::nullopt;
        }
        fuzz_case c;
        c.backup = *backup;
        c.kernel = *kernel;
        c.rom_table = *rom_table;
        // A sample is expected to link with status 0. Its `says` stays empty, so no message text
        // is stated for it.
        seeds.push_back({std::string("sample-") + name, std::move(c), 0});
    }
    return seeds;
}

std::vector<seed> table_seeds()
{
    std::vector<seed> seeds;
    for (const endings::run_ending& e : endings::all()) {
        if (const std::optional<fuzz_case> c = as_fuzz_case(e)) {
            // The expected text is made with the backup name and fixed root that run_case uses,
            // because messages can contain those paths.
            seeds.push_back({e.name, *c, e.status,
                             endings::last_line(endings::console_for(e, {.backup = "backup.92b", .root = "/vul"}))});
        }
    }
    // The harness's own settings: a full disk, and files at the tails alone.
    fuzz_case c = *as_fuzz_case(endings::named("linked"));
    // Both extra seeds reuse one case that links, changing one setting each.
    c.save_fails = true;
    seeds.push_back({"save-refused", c, STATUS_WRITE_BACK, "No space left on device"});
    // The refusal must be cleared again, or the next seed would end with -10 instead of success.
    c.save_fails = false;
    c.root = root_choice::empty;
    seeds.push_back({"vul-empty-files-at-the-tails", c, STATUS_SUCCESS, "Done"});
    return seeds;
}

}  // namespace vul::fuzz
