#include "run_endings.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "bytes/endings.h"
#include "fake_system.h"
#include "reference.h"

namespace vul::endings {

namespace {

using build::data_offset;

// What every run prints first, and what it prints before the write-back.
const std::string BANNER = "[vul] kernel linker 1.1c by Halvorn Projects\n";
const std::string WRITING = "Writing new backup... ";

// The sample installation with a change that designated initialisers of
// run_input cannot make: one inside the backup's, kernel's or ROM table's
// plan.
run_input sample_with(const std::function<void(run_input&)>& change)
{
    run_input input;
    change(input);
    return input;
}

// A kernel without a variable file around it whose link tables are `words`
// from offset 116 and then `repeat` over and over to the end of the file, so
// that one table runs out where the file ends. Its "TY" at 3880 stands where
// one of the words would: there it names the 32-bit field at 0x5459 + 88.
build::kernel_plan endless_tables(std::uint32_t length, const std::vector<std::uint16_t>& words,
                                  const std::vector<std::uint16_t>& repeat)
{
    build::kernel_plan k;
    k.length = length;
    k.boot_marker = 3880;
    k.export_marker = 0;
    k.end_relocations = false;
    k.variable_file = false;
    bytes tables;
    const auto put = [&tables, length](std::uint16_t word) {
        for (const std::uint8_t byte : {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)}) {
            if (116 + tables.size() < length) {
                tables.push_back(byte);
            }
        }
    };
    for (const std::uint16_t word : words) {
        put(word);
    }
    while (116 + tables.size() < length) {
        for (const std::uint16_t word : repeat) {
            put(word);
        }
    }
    k.pokes.push_back({116, tables});
    k.pokes.push_back({3880, {'T', 'Y'}});
    return k;
}

// The field word 0x0004 names the 32-bit field at file offset 92.
constexpr std::uint16_t FIELD_AT_92 = 0x0004;

// The import entry's fields end with the file's last word: no word is left
// for the symbol table's presence word.
build::kernel_plan imports_ending_with_the_file()
{
    build::kernel_plan k = endless_tables(24000, {1, 0, 0x0A}, {FIELD_AT_92});
    k.pokes.push_back({23998, {0, 0}});
    return k;
}

// A 6001-byte kernel whose payload (from 4088, 1913 bytes) fits a 4 KB
// backup, with its export table behind "ROM " at 5000 and no link tables.
build::kernel_plan small_kernel()
{
    build::kernel_plan k;
    k.length = 6001;
    k.boot_offset = 32;
    k.payload_data_offset = data_offset(4088);
    k.boot_marker = 4100;
    k.export_marker = 5000;
    return k;
}

build::kernel_plan importing_kernel()
{
    build::kernel_plan k = small_kernel();
    k.import_table = true;
    k.imports = {{0x0A, {data_offset(1000), data_offset(4400)}},
                 {0x52, {data_offset(4404), data_offset(4408)}},
                 {0x3C8, {data_offset(4412)}}};
    return k;
}

// Imports, a symbol for each link-time constant in both widths and for ROM
// slots, and self-relocations of both widths.
build::kernel_plan full_kernel()
{
    build::kernel_plan k = importing_kernel();
    k.symbol_table = true;
    k.symbols = {
        {0x0F01, {data_offset(4500), data_offset(1100)}},  // kernel start
        {0x8F01, {data_offset(4504)}},
        {0x0F02, {data_offset(4508)}},  // kernel length in longwords less one
        {0x8F02, {data_offset(4512)}},
        {0x0F03, {data_offset(4516)}},  // version code
        {0x8F03, {data_offset(4520), data_offset(1104)}},
        {0x0052, {data_offset(4524)}},          // a ROM slot, 32-bit
        {0x8000 | 0x10F, {data_offset(4528)}},  // a ROM slot, 16-bit
    };
    k.relocations = {data_offset(4600), data_offset(1200), static_cast<std::uint16_t>(0x8000 | data_offset(4604))};
    return k;
}

// 16-bit data offsets at and past 0x7FFF wrap to the start of the file.
build::kernel_plan wrapping_relocations()
{
    build::kernel_plan k = small_kernel();
    k.relocations = {data_offset(4700), static_cast<std::uint16_t>(0x8000 | data_offset(4704)), 0xFFFF, 0xFFA8};
    return k;
}

// No ending word: the list runs through words that each patch the field at
// 92 until the file ends one byte into a word, just after the "TY" that
// stands at an odd offset where the walk steps over it.
build::kernel_plan endless_relocations()
{
    build::kernel_plan k = small_kernel();
    k.length = 5993;
    k.end_relocations = false;
    k.boot_marker = 5991;
    k.export_marker = 0;
    k.variable_file = false;
    bytes words;
    for (std::uint32_t at = 122; at < 5991; ++at) {
        words.push_back(at % 2 == 0 ? 0x00 : 0x04);
    }
    k.pokes.push_back({122, words});
    return k;
}

// A 4 KB backup for the small kernels.
build::backup_plan small_backup(const std::string& version)
{
    return {version, 4096, 0x300, 7, true};
}

bytes cut(bytes file, const std::optional<std::uint32_t>& length)
{
    if (length && *length < file.size()) {
        file.resize(*length);
    }
    return file;
}

}  // namespace

on_disk lay_out(const run_input& input, const std::filesystem::path& dir)
{
    namespace fs = std::filesystem;
    on_disk where{.top = dir.string(),
                  .installed = (dir / "vul").string(),
                  .backup = (dir / "my.92b").string(),
                  .file = (dir / "my.92b").string(),
                  .directory = dir.string()};
    const auto backup_in = [&where](const fs::path& directory, const std::string& name) {
        where.directory = directory.string();
        where.file = (directory / name).string();
        where.backup = where.file;
    };
    switch (input.where) {
    case arrangement::plain:
    case arrangement::hard_link:
    case arrangement::few_descriptors:
        break;
    case arrangement::symbolic_link:
        backup_in(dir / "calc", "real.92b");
        where.backup = (dir / "link.92b").string();
        break;
    case arrangement::read_only_directory:
        backup_in(dir / "locked", "my.92b");
        break;
    case arrangement::other_owner:
        backup_in(dir / "shared", "my.92b");
        break;
    case arrangement::long_name:
        backup_in(dir, std::string(236, 'n') + ".92b");
        break;
    case arrangement::name_outside_ascii:
        where.installed = (dir / "日本" / "vul").string();
        backup_in(dir / "Josué", "café-日本.92b");
        break;
    }

    const fs::path kernel_dir = fs::path(where.installed) / "asm" / "kernel";
    fs::create_directories(kernel_dir);
    fs::create_directories(where.directory);
    bool written = build::write_file(kernel_dir / "vul.92p", kernel_file(input));
    if (input.rom_table_exists) {
        written = written && build::write_file(kernel_dir / "romtbl.o", rom_table_file(input));
    }
    if (input.fault == disk_fault::backup_is_a_directory) {
        fs::create_directory(where.file);
    } else if (input.backup_exists) {
        written = written && build::write_file(where.file, backup_file(input));
        if (input.fault == disk_fault::backup_of_4_gib) {
            fs::resize_file(where.file, 0x100000000ull);  // sparse: it costs no disk
        }
    }
    if (!written) {
        throw std::runtime_error("can't write the files of a run under " + dir.string());
    }
    if (input.backup_exists && input.where == arrangement::hard_link) {
        where.others.push_back((dir / "snapshot.92b").string());
        fs::create_hard_link(where.file, where.others.back());
    }
    if (input.where == arrangement::symbolic_link) {
        fs::create_symlink(fs::path("calc") / "real.92b", where.backup);
    }
    if (input.where == arrangement::other_owner) {
        // Anyone may create files here and remove their own, as in /tmp.
        fs::permissions(where.directory, fs::perms(01777));
        if (input.backup_exists) {
            fs::permissions(where.file, fs::perms(0666));
        }
    }
    if (input.where == arrangement::read_only_directory) {
        fs::permissions(where.directory, fs::perms(0555));
    }
    return where;
}

std::optional<std::string> vul_for(const run_input& input, const std::string& installed)
{
    switch (input.root) {
    case root_setting::installation:
        return installed;
    case root_setting::unset:
        return std::nullopt;
    case root_setting::empty:
        return std::string();
    case root_setting::elsewhere:
        return installed + "-elsewhere";
    case root_setting::trailing_separator:
        return installed + "/";
    }
    return installed;
}

std::vector<std::string> arguments_for(const run_input& input, const std::string& backup_path)
{
    std::vector<std::string> args;
    if (input.name_backup) {
        args.push_back(input.empty_argument ? std::string() : backup_path);
    }
    if (input.extra_argument) {
        args.emplace_back("ignored");
    }
    return args;
}

played play_in_memory(const run_ending& ending)
{
    const run_input& in = ending.input;
    fake_system sys;
    sys.vul_root = vul_for(in, MEMORY_ROOT);
    const bytes backup = backup_file(in);
    if (in.backup_exists) {
        sys.files[MEMORY_BACKUP] = backup;
    }
    // Where the run looks for them: the trailing separator doubles.
    const std::string root = in.root == root_setting::trailing_separator ? MEMORY_ROOT + "/" : MEMORY_ROOT;
    sys.files[root + "/asm/kernel/vul.92p"] = kernel_file(in);
    if (in.rom_table_exists) {
        sys.files[root + "/asm/kernel/romtbl.o"] = rom_table_file(in);
    }
    const std::vector<std::string> args = arguments_for(in, MEMORY_BACKUP);
    played p;
    p.status = sys.run_with(args);
    p.console = sys.console;
    p.opened = sys.loaded;
    const auto saved = sys.saved.find(MEMORY_BACKUP);
    p.backup = saved != sys.saved.end() ? saved->second : backup;
    return p;
}

std::span<const run_ending> all()
{
    // Each message is the exact text a run ends with; "{backup}", "{root}"
    // and "{reason}" stand for what differs from run to run (filled_in).
    static const run_ending table[] = {
        // Runs that end in "Done".
        {.name = "linked",
         .input = {},
         .reaches = stage::writing,
         .message = "Done\n",
         .status = STATUS_SUCCESS,
         .backup = left::linked_by_rename},
        {.name = "linked-256k",
         .input = {.backup = build::backup_plan{"2.1", 32768, 0x1200, 6, true}},
         .reaches = stage::writing,
         .message = "Done\n",
         .status = STATUS_SUCCESS,
         .backup = left::linked_by_rename},
        {.name = "linked-one-digit-after-the-point",
         .input = sample_with([](run_input& i) { i.backup.version = "1.1"; }),
         .reaches = stage::writing,
         .message = "Done\n",
         .status = STATUS_SUCCESS,
         .backup = left::linked_by_rename},
        // Nothing in a backup tells its length: one cut short after the
        // kernel's place (a broken transfer) links like any other, with
        // the checksum over what there is.
        {.name = "linked-backup-cut-short",
         .input = sample_with([](run_input& i) {
             i.backup.length = 131072;
             i.backup_cut_to = 100000;
         }),
         .reaches = stage::writing,
         .message = "Done\n",
         .status = STATUS_SUCCESS,
         .backup = left::linked_by_rename},
        {.name = "linked-extra-argument-ignored",
         .input = {.extra_argument = true},
         .reaches = stage::writing,
         .message = "Done\n",
         .status = STATUS_SUCCESS,
         .backup = left::linked_by_rename},
        // The kernel ends exactly where the backup's trailer begins.
        {.name = "linked-payload-fills-backup",
         .input = sample_with([](run_input& i) { i.backup.length = 0x800 + 16 + 8088 + 2; }),
         .reaches = stage::writing,
         .message = "Done\n",
         .status = STATUS_SUCCESS,
         .backup = left::linked_by_rename},

        // The same with other kernels and backups, each using other link
        // table entries: the fuzzer starts from these too.
        {.name = "linked-without-import-table",
         .input = {.backup = small_backup("1.12"), .kernel = small_kernel()},
         .reaches = stage::writing,
         .message = "Done\n",
         .status = STATUS_SUCCESS,
         .backup = left::linked_by_rename},
        {.name = "linked-imports-only",
         .input = {.backup = small_backup("1.12"), .kernel = importing_kernel()},
         .reaches = stage::writing,
         .message = "Done\n",
         .status = STATUS_SUCCESS,
         .backup = left::linked_by_rename},
        {.name = "linked-symbols-and-relocations",
         .input = {.backup = small_backup("1.12"), .kernel = full_kernel()},
         .reaches = stage::writing,
         .message = "Done\n",
         .status = STATUS_SUCCESS,
         .backup = left::linked_by_rename},
        {.name = "linked-256k-symbols-and-relocations",
         .input = {.backup = small_backup("2.1"), .kernel = full_kernel()},
         .reaches = stage::writing,
         .message = "Done\n",
         .status = STATUS_SUCCESS,
         .backup = left::linked_by_rename},
        {.name = "linked-1.1-symbols-and-relocations",
         .input = {.backup = small_backup("1.1"), .kernel = full_kernel()},
         .reaches = stage::writing,
         .message = "Done\n",
         .status = STATUS_SUCCESS,
         .backup = left::linked_by_rename},
        {.name = "linked-1.11-imports-only",
         .input = {.backup = small_backup("1.11"), .kernel = importing_kernel()},
         .reaches = stage::writing,
         .message = "Done\n",
         .status = STATUS_SUCCESS,
         .backup = left::linked_by_rename},
        {.name = "linked-self-relocations-wrapping",
         .input = {.backup = small_backup("1.12"), .kernel = wrapping_relocations()},
         .reaches = stage::writing,
         .message = "Done\n",
         .status = STATUS_SUCCESS,
         .backup = left::linked_by_rename},
        // A boot section counted from past the marker: its size is negative
        // and prints with a sign.
        {.name = "linked-negative-boot-section-size",
         .input = sample_with([](run_input& i) { i.kernel.boot_offset = 0xF000; }),
         .reaches = stage::writing,
         .message = "Done\n",
         .status = STATUS_SUCCESS,
         .backup = left::linked_by_rename},
        {.name = "linked-backup-without-ti-header",
         .input = sample_with([](run_input& i) { i.backup.ti_header = false; }),
         .reaches = stage::writing,
         .message = "Done\n",
         .status = STATUS_SUCCESS,
         .backup = left::linked_by_rename},
        {.name = "linked-root-with-trailing-separator",
         .input = {.root = root_setting::trailing_separator},
         .reaches = stage::writing,
         .message = "Done\n",
         .status = STATUS_SUCCESS,
         .backup = left::linked_by_rename},

        // The usage text.
        {.name = "no-argument",
         .input = {.name_backup = false},
         .reaches = stage::banner,
         .message = "\nCalling options:    vullink <backupfile>\n\n",
         .status = STATUS_SUCCESS},
        {.name = "empty-argument",
         .input = {.empty_argument = true},
         .reaches = stage::banner,
         .message = "\nCalling options:    vullink <backupfile>\n\n",
         .status = STATUS_SUCCESS},
        // An empty first argument is no backup, whatever follows it.
        {.name = "empty-argument-before-another",
         .input = {.empty_argument = true, .extra_argument = true},
         .reaches = stage::banner,
         .message = "\nCalling options:    vullink <backupfile>\n\n",
         .status = STATUS_SUCCESS},

        // Files that cannot be opened.
        {.name = "backup-missing",
         .input = {.backup_exists = false},
         .reaches = stage::banner,
         .message = "Can't open file {backup}\n",
         .status = STATUS_CANT_OPEN},
        {.name = "vul-unset",
         .input = {.root = root_setting::unset},
         .reaches = stage::banner,
         .message = "Can't open file (null)/asm/kernel/vul.92p\n",
         .status = STATUS_CANT_OPEN},
        {.name = "vul-empty",
         .input = {.root = root_setting::empty},
         .reaches = stage::banner,
         .message = "Can't open file /asm/kernel/vul.92p\n",
         .status = STATUS_CANT_OPEN},
        {.name = "kernel-missing",
         .input = {.root = root_setting::elsewhere},
         .reaches = stage::banner,
         .message = "Can't open file {root}/asm/kernel/vul.92p\n",
         .status = STATUS_CANT_OPEN},
        {.name = "rom-table-missing",
         .input = {.rom_table_exists = false},
         .reaches = stage::summary,
         .message = "Can't open file {root}/asm/kernel/romtbl.o\n",
         .status = STATUS_CANT_OPEN},

        // The fixed failure ends.
        {.name = "unsupported-rom-version",
         .input = sample_with([](run_input& i) { i.backup.version = "9.99"; }),
         .reaches = stage::summary,
         .message = "Your ROM version is not supported by [vul], please contact Halvorn Projects\n\n",
         .status = STATUS_CANT_OPEN},
        // A file given by mistake, or made to attack the terminal: the
        // summary shows its version text's bytes, and those a terminal acts
        // on (a screen cleared, a window title set, a bell; a C1 control
        // sequence introducer, a byte above 0x7E) in a visible form.
        {.name = "version-text-with-control-bytes",
         .input = sample_with([](run_input& i) { i.backup.version = "1.1\x1B[2J\x1B]0;x\a\x7F\x9B\xFF\\"; }),
         .reaches = stage::summary,
         .message = "Your ROM version is not supported by [vul], please contact Halvorn Projects\n\n",
         .status = STATUS_CANT_OPEN,
         .version_shown = "1.1\\x1B[2J\\x1B]0;x\\x07\\x7F\\x9B\\xFF\\"},
        {.name = "rom-table-empty",
         .input = {.rom_table = {}},
         .reaches = stage::summary,
         .message = "Your ROM version is not supported by [vul], please contact Halvorn Projects\n\n",
         .status = STATUS_CANT_OPEN},
        {.name = "kernel-header-word-set",
         .input = sample_with([](run_input& i) { i.kernel.header_word = 1; }),
         .reaches = stage::summary,
         .message = "Internal error 001\n\n",
         .status = STATUS_BAD_HEADER},
        // No section provides slot 0x100.
        {.name = "import-without-address",
         .input = sample_with([](run_input& i) {
             i.kernel.imports.push_back({0x100, {data_offset(4920)}});
         }),
         .reaches = stage::summary,
         .message = "Internal error 002\n\n",
         .status = STATUS_MISSING_IMPORT},

        // Damaged and cut backups.
        {.name = "backup-empty",
         .input = {.backup_cut_to = 0},
         .reaches = stage::banner,
         .message = "Backup file {backup} is damaged: it is 0 bytes long, too short for the ROM version at offsets 64 "
                    "to 67\n",
         .status = STATUS_DAMAGED_INPUT},
        {.name = "backup-cut-in-version",
         .input = {.backup_cut_to = 67},
         .reaches = stage::banner,
         .message = "Backup file {backup} is damaged: it is 67 bytes long, too short for the ROM version at offsets "
                    "64 to 67\n",
         .status = STATUS_DAMAGED_INPUT},
        // "1.12" fills offsets 64 to 67 and the file ends before its zero byte.
        {.name = "backup-version-unterminated",
         .input = {.backup_cut_to = 68},
         .reaches = stage::banner,
         .message = "Backup file {backup} is damaged: the ROM version text at offset 64 has no ending zero byte\n",
         .status = STATUS_DAMAGED_INPUT},
        // "tblInput" comes before 730, but the file ends first.
        {.name = "backup-shorter-than-730",
         .input = sample_with([](run_input& i) {
             i.backup.length = 700;
             i.backup.tbl_input = 0x100;
         }),
         .reaches = stage::summary,
         .message = "Backup file {backup} is damaged: it is 700 bytes long, too short for the word at offsets 730 and "
                    "731\n",
         .status = STATUS_DAMAGED_INPUT},
        {.name = "backup-without-tblInput",
         .input = sample_with([](run_input& i) { i.backup.tbl_input = 0xFFFFFF; }),
         .reaches = stage::summary,
         .message = "Backup file {backup} is damaged: it has no \"tblInput\" entry to place the kernel behind\n",
         .status = STATUS_DAMAGED_INPUT},
        {.name = "kernel-does-not-fit-backup",
         .input = sample_with([](run_input& i) { i.backup.length = 8192; }),
         .reaches = stage::summary,
         .message = "Backup file {backup} is damaged: the kernel's 8088 bytes do not fit between \"tblInput\" at "
                    "offset 2048 and the checksum at offset 8190\n",
         .status = STATUS_DAMAGED_INPUT},

        // Damaged and cut kernels.
        {.name = "kernel-empty",
         .input = {.kernel_cut_to = 0},
         .reaches = stage::banner,
         .message = "Kernel file {root}/asm/kernel/vul.92p is damaged: it is 0 bytes long, too short for its header "
                    "words at offsets 90 and 100\n",
         .status = STATUS_DAMAGED_INPUT},
        {.name = "kernel-cut-in-header-words",
         .input = {.kernel_cut_to = 101},
         .reaches = stage::banner,
         .message = "Kernel file {root}/asm/kernel/vul.92p is damaged: it is 101 bytes long, too short for its header "
                    "words at offsets 90 and 100\n",
         .status = STATUS_DAMAGED_INPUT},
        {.name = "kernel-cut-in-boot-marker",
         .input = {.kernel_cut_to = 4201},
         .reaches = stage::banner,
         .message = "Kernel file {root}/asm/kernel/vul.92p is damaged: it has no \"TY\" boot marker at or after "
                    "offset 3880\n",
         .status = STATUS_DAMAGED_INPUT},
        {.name = "kernel-without-boot-marker",
         .input = sample_with([](run_input& i) { i.kernel.boot_marker = 0; }),
         .reaches = stage::banner,
         .message = "Kernel file {root}/asm/kernel/vul.92p is damaged: it has no \"TY\" boot marker at or after "
                    "offset 3880\n",
         .status = STATUS_DAMAGED_INPUT},
        // Five import entries from 120 end at 164, where this one's slot stands.
        {.name = "import-slot-outside-the-table",
         .input = sample_with([](run_input& i) {
             i.kernel.imports.push_back({1000, {data_offset(4920)}});
         }),
         .reaches = stage::summary,
         .message = "Kernel file {root}/asm/kernel/vul.92p is damaged: import table at offset 164 names ROM slot "
                    "1000, outside 0-969\n",
         .status = STATUS_DAMAGED_INPUT},
        // The symbol table from 164 holds seven entries up to 218.
        {.name = "symbol-unknown",
         .input = sample_with([](run_input& i) {
             i.kernel.symbols.push_back({0x0F04, {data_offset(4920)}});
         }),
         .reaches = stage::summary,
         .message = "Kernel file {root}/asm/kernel/vul.92p is damaged: symbol table at offset 218 names symbol 3844, "
                    "which is neither a ROM slot 0-969 nor 0xF01 to 0xF03\n",
         .status = STATUS_DAMAGED_INPUT},
        // The sixth self-relocation word, after five from 224, stands at 234.
        {.name = "relocation-past-the-end",
         .input = sample_with([](run_input& i) { i.kernel.relocations.push_back(data_offset(12286)); }),
         .reaches = stage::summary,
         .message = "Kernel file {root}/asm/kernel/vul.92p is damaged: self-relocation list at offset 234 patches a "
                    "32-bit field at offset 12286, past the end of the file (12288 bytes)\n",
         .status = STATUS_DAMAGED_INPUT},
        // One import entry whose fields never end.
        {.name = "import-table-runs-to-the-end",
         .input = {.kernel = endless_tables(24001, {1, 0, 0x0A}, {FIELD_AT_92})},
         .reaches = stage::summary,
         .message = "Kernel file {root}/asm/kernel/vul.92p is damaged: import table runs past the end of the file at "
                    "offset 24000\n",
         .status = STATUS_DAMAGED_INPUT},
        // Each table in turn runs out where the file ends. First 0xFFFF + 1
        // import entries of 6 bytes from 120; the file ends where a slot
        // word would begin.
        {.name = "import-entries-run-to-the-end",
         .input = {.kernel =
                       endless_tables(24002, {1, 0xFFFF, 0x0A, FIELD_AT_92, FIELD_AT_92, 0}, {0x0A, FIELD_AT_92, 0})},
         .reaches = stage::summary,
         .message = "Kernel file {root}/asm/kernel/vul.92p is damaged: import table runs past the end of the file at "
                    "offset 24002\n",
         .status = STATUS_DAMAGED_INPUT},
        {.name = "symbol-fields-run-to-the-end",
         .input = {.kernel = endless_tables(24001, {1, 0, 0x0A, FIELD_AT_92, 0, 1, 0, 0x0F01}, {FIELD_AT_92})},
         .reaches = stage::summary,
         .message = "Kernel file {root}/asm/kernel/vul.92p is damaged: symbol table runs past the end of the file at "
                    "offset 24000\n",
         .status = STATUS_DAMAGED_INPUT},
        {.name = "symbol-entries-run-to-the-end",
         .input = {.kernel = endless_tables(
                       24002, {1, 0, 0x0A, FIELD_AT_92, 0, 1, 0xFFFF, 0x0F01, FIELD_AT_92, FIELD_AT_92, FIELD_AT_92, 0},
                       {0x0F01, FIELD_AT_92, 0})},
         .reaches = stage::summary,
         .message = "Kernel file {root}/asm/kernel/vul.92p is damaged: symbol table runs past the end of the file at "
                    "offset 24002\n",
         .status = STATUS_DAMAGED_INPUT},
        {.name = "imports-end-with-the-file",
         .input = {.kernel = imports_ending_with_the_file()},
         .reaches = stage::summary,
         .message = "Kernel file {root}/asm/kernel/vul.92p is damaged: symbol table runs past the end of the file at "
                    "offset 24000\n",
         .status = STATUS_DAMAGED_INPUT},
        {.name = "relocations-run-to-the-end",
         .input = {.backup = small_backup("1.12"), .kernel = endless_relocations()},
         .reaches = stage::summary,
         .message = "Kernel file {root}/asm/kernel/vul.92p is damaged: self-relocation list runs past the end of the "
                    "file at offset 5992\n",
         .status = STATUS_DAMAGED_INPUT},
        {.name = "kernel-without-export-marker",
         .input = sample_with([](run_input& i) { i.kernel.export_marker = 0; }),
         .reaches = stage::summary,
         .message = "Kernel file {root}/asm/kernel/vul.92p is damaged: it has no \"ROM \" marker for its export "
                    "table\n",
         .status = STATUS_DAMAGED_INPUT},
        // 30 records and the end word take 182 bytes; 6 are left behind "ROM ".
        {.name = "export-table-past-the-end",
         .input = sample_with([](run_input& i) { i.kernel.export_marker = 12278; }),
         .reaches = stage::summary,
         .message = "Kernel file {root}/asm/kernel/vul.92p is damaged: its export table of 30 records behind \"ROM \" "
                    "at offset 12278 runs past the end of the file (12288 bytes)\n",
         .status = STATUS_DAMAGED_INPUT},

        // Damaged ROM tables. Each of the sample's five sections takes 200
        // bytes: its name and count in 18, 30 records of 6, the end word.
        // 2.1 is the last: without the end words it runs into the end of the
        // file, 5 x 198 bytes long.
        {.name = "rom-section-runs-to-the-end",
         .input = sample_with([](run_input& i) {
             i.backup.version = "2.1";
             for (build::rom_section& s : i.rom_table) {
                 s.terminated = false;
             }
         }),
         .reaches = stage::summary,
         .message = "ROM table file {root}/asm/kernel/romtbl.o is damaged: section \"tios_2.1    \" runs past the end "
                    "of the file at offset 990 without its end word 0xFFFF\n",
         .status = STATUS_DAMAGED_INPUT},
        // A 31st record for the fourth section, 1.12, which begins at 600: its
        // records at 618, 30 before this one.
        {.name = "rom-record-slot-outside-the-table",
         .input = sample_with([](run_input& i) {
             i.rom_table[3].records.push_back({970, 0x1234});
         }),
         .reaches = stage::summary,
         .message = "ROM table file {root}/asm/kernel/romtbl.o is damaged: section \"tios_1.12   \" has a record at "
                    "offset 798 for slot 970, outside 0-969\n",
         .status = STATUS_DAMAGED_INPUT},

        // The disk.
        {.name = "backup-is-a-directory",
         .input = {.fault = disk_fault::backup_is_a_directory},
         .reaches = stage::banner,
         .message = "Can't open file {backup}\n",
         .status = STATUS_CANT_OPEN},
        {.name = "backup-of-4-gib",
         .input = {.fault = disk_fault::backup_of_4_gib},
         .reaches = stage::banner,
         .message = "File {backup} is too large: 4294967296 bytes, and calculator files are under 4 GiB\n",
         .status = STATUS_DAMAGED_INPUT},
        {.name = "backup-read-only",
         .input = {.fault = disk_fault::backup_read_only},
         .reaches = stage::writing,
         .message = "Can't open destination file during backupwriteback\n",
         .status = STATUS_WRITE_BACK,
         .failed_at = failed_step{write_step::open, EACCES}},
        {.name = "file-size-limit",
         .input = {.fault = disk_fault::file_size_limit},
         .reaches = stage::writing,
         .message = "Can't write backup file {backup}: {reason}\n",
         .status = STATUS_WRITE_BACK,
         .failed_at = failed_step{write_step::write, EFBIG}},
        {.name = "backup-changed-while-linked",
         .input = {.fault = disk_fault::changed_while_linked},
         .reaches = stage::writing,
         .message = "Backup file {backup} changed while the kernel was linked; nothing was written\n",
         .status = STATUS_WRITE_BACK,
         .backup = left::others_file,
         .failed_at = failed_step{write_step::check}},
        {.name = "directory-flush-fails",
         .input = {.fault = disk_fault::directory_flush_fails},
         .reaches = stage::writing,
         .message = "The new backup {backup} is in place, but flushing its directory failed: {reason}; it may not "
                    "survive a power loss\n",
         .status = STATUS_WRITTEN_UNFLUSHED,
         .backup = left::linked_by_rename,
         .failed_at = failed_step{write_step::flush, EIO}},
        // No room for the temporary copy is a clean failure, never a rewrite
        // in place, which on a copy-on-write file system could run out of
        // room half way and leave the backup half old, half new.
        {.name = "no-room-for-a-temporary-copy",
         .input = {.fault = disk_fault::no_room_for_temporary},
         .reaches = stage::writing,
         .message = "Can't create a temporary file for backup file {backup}: {reason}\n",
         .status = STATUS_WRITE_BACK,
         .failed_at = failed_step{write_step::create, ENOSPC}},
        {.name = "in-place-write-fails",
         .input = {.fault = disk_fault::in_place_write_fails},
         .reaches = stage::writing,
         .message = "Can't write backup file {backup}: {reason}\n",
         .status = STATUS_WRITE_BACK,
         .failed_at = failed_step{write_step::write, EIO}},
        {.name = "in-place-without-room-for-the-undo",
         .input = {.fault = disk_fault::in_place_without_room},
         .reaches = stage::writing,
         .message = "Can't rewrite backup file {backup} in place: the disk has 4194304 bytes free, and writing it so "
                    "that it can be undone needs 7340032\n",
         .status = STATUS_WRITE_BACK,
         .failed_at = failed_step{write_step::room}},
        {.name = "out-of-memory",
         .input = {.fault = disk_fault::out_of_memory},
         .reaches = stage::writing,
         .message = "Out of memory: the backup was left as it was\n",
         .status = STATUS_OUT_OF_MEMORY},
        {.name = "in-place-undo-fails",
         .input = {.fault = disk_fault::in_place_undo_fails},
         .reaches = stage::writing,
         .message = "Backup file {backup} may be damaged: writing it in place failed ({reason}), and so did putting "
                    "its old bytes back ({reason})\n",
         .status = STATUS_MAYBE_DAMAGED,
         .backup = left::neither,
         .failed_at = failed_step{write_step::write, EIO}},
        {.name = "file-size-limit-signal-at-default",
         .input = {.fault = disk_fault::file_size_limit_signal_at_default},
         .reaches = stage::writing,
         .message = "Can't write backup file {backup}: {reason}\n",
         .status = STATUS_WRITE_BACK,
         .failed_at = failed_step{write_step::write, EFBIG}},

        // Where the backup lies, which decides whether it is replaced or
        // rewritten in place. A replacement would give one name the new
        // backup and leave the other with the old one.
        {.name = "linked-in-place-hard-link",
         .input = {.where = arrangement::hard_link},
         .reaches = stage::writing,
         .message = "Done\n",
         .status = STATUS_SUCCESS,
         .backup = left::linked_in_place},
        // The file the link points to is replaced; the link stays a link to it.
        {.name = "linked-through-symbolic-link",
         .input = {.where = arrangement::symbolic_link},
         .reaches = stage::writing,
         .message = "Done\n",
         .status = STATUS_SUCCESS,
         .backup = left::linked_by_rename},
        // No temporary file can be made there, but the backup can be written.
        {.name = "linked-in-place-read-only-directory",
         .input = {.where = arrangement::read_only_directory},
         .reaches = stage::writing,
         .message = "Done\n",
         .status = STATUS_SUCCESS,
         .backup = left::linked_in_place},
        // A new file would belong to this user: in place, the owner stays.
        {.name = "linked-in-place-other-owner",
         .input = {.where = arrangement::other_owner},
         .reaches = stage::writing,
         .message = "Done\n",
         .status = STATUS_SUCCESS,
         .backup = left::linked_in_place},
        // The temporary file's name takes nothing from the backup's (its name
        // and a suffix used to be too long, and the backup was rewritten in
        // place instead).
        {.name = "linked-long-name",
         .input = {.where = arrangement::long_name},
         .reaches = stage::writing,
         .message = "Done\n",
         .status = STATUS_SUCCESS,
         .backup = left::linked_by_rename},
        // Too few descriptors for the temporary file is a clean failure; it
        // used to rewrite the backup in place, unasked.
        {.name = "few-descriptors",
         .input = {.where = arrangement::few_descriptors},
         .reaches = stage::writing,
         .message = "Can't create a temporary file for backup file {backup}: {reason}\n",
         .status = STATUS_WRITE_BACK,
         .failed_at = failed_step{write_step::create, EMFILE}},
        // The Windows build once took its arguments and VUL through the ANSI
        // code page and renamed through std::filesystem: café.92b ended with
        // "Can't replace backup file caf?.92b", a backup in Josué\ was
        // rewritten in place without a word, and 日本.92b (outside every
        // Western code page) could not be opened. Messages name the files as
        // typed.
        {.name = "linked-name-outside-ascii",
         .input = {.where = arrangement::name_outside_ascii},
         .reaches = stage::writing,
         .message = "Done\n",
         .status = STATUS_SUCCESS,
         .backup = left::linked_by_rename},
        {.name = "backup-missing-name-outside-ascii",
         .input = {.backup_exists = false, .where = arrangement::name_outside_ascii},
         .reaches = stage::banner,
         .message = "Can't open file {backup}\n",
         .status = STATUS_CANT_OPEN},
        {.name = "kernel-missing-name-outside-ascii",
         .input = {.root = root_setting::elsewhere, .where = arrangement::name_outside_ascii},
         .reaches = stage::banner,
         .message = "Can't open file {root}/asm/kernel/vul.92p\n",
         .status = STATUS_CANT_OPEN},
        {.name = "backup-read-only-name-outside-ascii",
         .input = {.fault = disk_fault::backup_read_only, .where = arrangement::name_outside_ascii},
         .reaches = stage::writing,
         .message = "Can't open destination file during backupwriteback\n",
         .status = STATUS_WRITE_BACK,
         .failed_at = failed_step{write_step::open, EACCES}},
        // In place, the writes past the limit fail and the ones before it are
        // undone; SIGXFSZ is ignored while the backup is written either way.
        {.name = "file-size-limit-in-place",
         .input = {.fault = disk_fault::file_size_limit, .where = arrangement::hard_link},
         .reaches = stage::writing,
         .message = "Can't write backup file {backup}: {reason}\n",
         .status = STATUS_WRITE_BACK,
         .failed_at = failed_step{write_step::write, EFBIG}},
        {.name = "file-size-limit-signal-at-default-in-place",
         .input = {.fault = disk_fault::file_size_limit_signal_at_default, .where = arrangement::hard_link},
         .reaches = stage::writing,
         .message = "Can't write backup file {backup}: {reason}\n",
         .status = STATUS_WRITE_BACK,
         .failed_at = failed_step{write_step::write, EFBIG}},
    };
    return table;
}

const run_ending& named(std::string_view name)
{
    for (const run_ending& e : all()) {
        if (e.name == name) {
            return e;
        }
    }
    throw std::out_of_range("no run ending is named " + std::string(name));
}

std::string fill_in(std::string_view text, const filled_in& values)
{
    const std::pair<std::string_view, std::string_view> names[] = {
        {"{backup}", values.backup},
        {"{root}", values.root},
        {"{reason}", values.reason ? std::string_view(*values.reason) : std::string_view("{reason}")},
    };
    std::string out;
    while (!text.empty()) {
        const auto found = std::find_if(std::begin(names), std::end(names),
                                        [text](const auto& n) { return text.starts_with(n.first); });
        if (found != std::end(names)) {
            out += found->second;
            text.remove_prefix(found->first.size());
        } else {
            out += text.front();
            text.remove_prefix(1);
        }
    }
    return out;
}

std::string console_for(const run_ending& ending, const filled_in& values)
{
    std::string text = BANNER;
    if (ending.reaches != stage::banner) {
        build::kernel_plan kernel = ending.input.kernel;
        kernel.length = std::min(kernel.length, ending.input.kernel_cut_to.value_or(kernel.length));
        std::string summary = reference::summary(ending.input.backup.version, kernel);
        if (ending.version_shown) {
            summary.replace(std::string_view("Backupversion:   ").size(), ending.input.backup.version.size(),
                            *ending.version_shown);
        }
        text += summary;
    }
    if (ending.reaches == stage::writing) {
        text += WRITING;
    }
    filled_in with_reason = values;
    if (!with_reason.reason && ending.failed_at && ending.failed_at->error != 0) {
        with_reason.reason = std::strerror(ending.failed_at->error);
    }
    return text + fill_in(ending.message, with_reason);
}

std::string last_line(const std::string& console)
{
    std::string last;
    std::size_t start = 0;
    while (start < console.size()) {
        std::size_t end = console.find('\n', start);
        if (end == std::string::npos) {
            end = console.size();
        }
        if (end > start) {
            last = console.substr(start, end - start);
        }
        start = end + 1;
    }
    if (last.rfind(WRITING, 0) == 0) {
        last.erase(0, WRITING.size());
    }
    return last;
}

bytes backup_file(const run_input& input)
{
    return cut(build::build_backup(input.backup), input.backup_cut_to);
}

bytes kernel_file(const run_input& input)
{
    return cut(build::build_kernel(input.kernel), input.kernel_cut_to);
}

bytes rom_table_file(const run_input& input)
{
    return cut(build::build_rom_table(input.rom_table), input.rom_table_cut_to);
}

bytes linked_backup_file(const run_input& input)
{
    return reference::linked_backup(backup_file(input), input.backup.tbl_input, input.backup.version, input.kernel,
                                    input.rom_table);
}

std::optional<bytes> backup_after(const run_ending& ending)
{
    switch (ending.backup) {
    case left::as_it_was:
        return backup_file(ending.input);
    case left::linked_by_rename:
    case left::linked_in_place:
        return linked_backup_file(ending.input);
    case left::others_file:
        return others_file();
    case left::neither:
        return std::nullopt;
    }
    return std::nullopt;
}

bytes others_file()
{
    return bytes(4096, 0x5A);
}

}  // namespace vul::endings
