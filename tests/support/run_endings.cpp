#include "run_endings.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "bytes/endings.h"
#include "bytes/outcome.h"
#include "fake_system.h"
#include "reference.h"

namespace vul::endings {

namespace {

using build::data_offset;

const std::string BANNER(vul::BANNER);
const std::string USAGE = "\nCalling options:    vullink <backupfile>\n\n";
const std::string WRITING = "Writing new backup... ";
const std::string KERNEL = "{root}/asm/kernel/vul.92p";
const std::string ROM_TABLE = "{root}/asm/kernel/romtbl.o";

// The sample installation with one change.
run_input with(const std::function<void(run_input&)>& change)
{
    run_input input;
    change(input);
    return input;
}

std::string summary(const run_input& input)
{
    build::kernel_plan kernel = input.kernel;
    kernel.length = std::min(kernel.length, input.kernel_cut_to.value_or(kernel.length));
    return reference::summary(input.backup.version, kernel);
}

// What a run prints up to and including the summary.
std::string up_to_summary(const run_input& input)
{
    return BANNER + summary(input);
}

std::string kernel_damaged(const std::string& what)
{
    return "Kernel file " + KERNEL + " is damaged: " + what + "\n";
}

std::string backup_damaged(const std::string& what)
{
    return "Backup file {backup} is damaged: " + what + "\n";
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

// A 4 KB backup for the small kernels.
build::backup_plan small_backup(const std::string& version)
{
    return {version, 4096, 0x300, 7, true};
}

std::vector<run_ending> make_table()
{
    const run_input sample;
    std::vector<run_ending> t;

    // Runs that end in "Done".
    const auto done = [](const run_input& input) { return up_to_summary(input) + WRITING + "Done\n"; };
    t.push_back({"linked", sample, done(sample), STATUS_SUCCESS, true, file_after::replaced});
    {
        const run_input in = with([](run_input& i) { i.backup = {"2.1", 32768, 0x1200, 6, true}; });
        t.push_back({"linked-256k", in, done(in), STATUS_SUCCESS, true, file_after::replaced});
    }
    {
        const run_input in = with([](run_input& i) { i.backup.version = "1.1"; });
        t.push_back({"linked-one-digit-after-the-point", in, done(in), STATUS_SUCCESS, true, file_after::replaced});
    }
    {
        const run_input in = with([](run_input& i) { i.extra_argument = true; });
        t.push_back({"linked-extra-argument-ignored", in, done(in), STATUS_SUCCESS, true, file_after::replaced});
    }
    {
        // The kernel ends exactly where the backup's trailer begins.
        const run_input in = with([](run_input& i) { i.backup.length = 0x800 + 16 + 8088 + 2; });
        t.push_back({"linked-payload-fills-backup", in, done(in), STATUS_SUCCESS, true, file_after::replaced});
    }

    // The same with other kernels and backups, each using other link table
    // entries: the fuzzer starts from these too.
    const auto small = [](const std::string& version, const build::kernel_plan& kernel) {
        return with([&](run_input& i) {
            i.backup = small_backup(version);
            i.kernel = kernel;
        });
    };
    for (const auto& [name, in] : std::vector<std::pair<std::string, run_input>>{
             {"linked-without-import-table", small("1.12", small_kernel())},
             {"linked-imports-only", small("1.12", importing_kernel())},
             {"linked-symbols-and-relocations", small("1.12", full_kernel())},
             {"linked-256k-symbols-and-relocations", small("2.1", full_kernel())},
             {"linked-1.1-symbols-and-relocations", small("1.1", full_kernel())},
             {"linked-1.11-imports-only", small("1.11", importing_kernel())},
         }) {
        t.push_back({name, in, done(in), STATUS_SUCCESS, true, file_after::replaced});
    }
    {
        // 16-bit data offsets at and past 0x7FFF wrap to the start of the file.
        build::kernel_plan k = small_kernel();
        k.relocations = {data_offset(4700), static_cast<std::uint16_t>(0x8000 | data_offset(4704)), 0xFFFF, 0xFFA8};
        const run_input in = small("1.12", k);
        t.push_back({"linked-self-relocations-wrapping", in, done(in), STATUS_SUCCESS, true, file_after::replaced});
    }
    {
        // A boot section counted from past the marker: its size is negative
        // and prints with a sign.
        const run_input in = with([](run_input& i) { i.kernel.boot_offset = 0xF000; });
        t.push_back({"linked-negative-boot-section-size", in, done(in), STATUS_SUCCESS, true, file_after::replaced});
    }
    {
        const run_input in = with([](run_input& i) { i.backup.ti_header = false; });
        t.push_back({"linked-backup-without-ti-header", in, done(in), STATUS_SUCCESS, true, file_after::replaced});
    }
    {
        const run_input in = with([](run_input& i) { i.root = root_setting::trailing_separator; });
        t.push_back({"linked-root-with-trailing-separator", in, done(in), STATUS_SUCCESS, true, file_after::replaced});
    }

    // The usage text.
    t.push_back(
        {"no-argument", with([](run_input& i) { i.name_backup = false; }), BANNER + USAGE, STATUS_SUCCESS, false});
    t.push_back(
        {"empty-argument", with([](run_input& i) { i.empty_argument = true; }), BANNER + USAGE, STATUS_SUCCESS, false});
    // An empty first argument is no backup, whatever follows it.
    t.push_back({"empty-argument-before-another", with([](run_input& i) {
                     i.empty_argument = true;
                     i.extra_argument = true;
                 }),
                 BANNER + USAGE, STATUS_SUCCESS, false});

    // Files that cannot be opened.
    t.push_back({"backup-missing", with([](run_input& i) { i.backup_exists = false; }),
                 BANNER + "Can't open file {backup}\n", STATUS_CANT_OPEN, false});
    t.push_back({"vul-unset", with([](run_input& i) { i.root = root_setting::unset; }),
                 BANNER + "Can't open file (null)/asm/kernel/vul.92p\n", STATUS_CANT_OPEN, false});
    t.push_back({"vul-empty", with([](run_input& i) { i.root = root_setting::empty; }),
                 BANNER + "Can't open file /asm/kernel/vul.92p\n", STATUS_CANT_OPEN, false});
    t.push_back({"kernel-missing", with([](run_input& i) { i.root = root_setting::elsewhere; }),
                 BANNER + "Can't open file " + KERNEL + "\n", STATUS_CANT_OPEN, false});
    t.push_back({"rom-table-missing", with([](run_input& i) { i.rom_table_exists = false; }),
                 up_to_summary(sample) + "Can't open file " + ROM_TABLE + "\n", STATUS_CANT_OPEN, false});

    // The fixed failure ends.
    {
        const run_input in = with([](run_input& i) { i.backup.version = "9.99"; });
        t.push_back(
            {"unsupported-rom-version", in,
             up_to_summary(in) + "Your ROM version is not supported by [vul], please contact Halvorn Projects\n\n",
             STATUS_CANT_OPEN, false});
    }
    {
        const run_input in = with([](run_input& i) { i.rom_table.clear(); });
        t.push_back(
            {"rom-table-empty", in,
             up_to_summary(in) + "Your ROM version is not supported by [vul], please contact Halvorn Projects\n\n",
             STATUS_CANT_OPEN, false});
    }
    t.push_back({"kernel-header-word-set", with([](run_input& i) { i.kernel.header_word = 1; }),
                 up_to_summary(sample) + "Internal error 001\n\n", STATUS_BAD_HEADER, false});
    // No section provides slot 0x100.
    t.push_back({"import-without-address", with([](run_input& i) {
                     i.kernel.imports.push_back({0x100, {data_offset(4920)}});
                 }),
                 up_to_summary(sample) + "Internal error 002\n\n", STATUS_MISSING_IMPORT, false});

    // Damaged and cut backups.
    t.push_back({"backup-empty", with([](run_input& i) { i.backup_cut_to = 0; }),
                 BANNER + backup_damaged("it is 0 bytes long, too short for the ROM version at offsets 64 to 67"),
                 STATUS_DAMAGED_INPUT, false});
    t.push_back({"backup-cut-in-version", with([](run_input& i) { i.backup_cut_to = 67; }),
                 BANNER + backup_damaged("it is 67 bytes long, too short for the ROM version at offsets 64 to 67"),
                 STATUS_DAMAGED_INPUT, false});
    // "1.12" fills offsets 64 to 67 and the file ends before its zero byte.
    t.push_back({"backup-version-unterminated", with([](run_input& i) { i.backup_cut_to = 68; }),
                 BANNER + backup_damaged("the ROM version text at offset 64 has no ending zero byte"),
                 STATUS_DAMAGED_INPUT, false});
    {
        // "tblInput" comes before 730, but the file ends first.
        const run_input in = with([](run_input& i) {
            i.backup.length = 700;
            i.backup.tbl_input = 0x100;
        });
        t.push_back(
            {"backup-shorter-than-730", in,
             up_to_summary(in) + backup_damaged("it is 700 bytes long, too short for the word at offsets 730 and 731"),
             STATUS_DAMAGED_INPUT, false});
    }
    {
        const run_input in = with([](run_input& i) { i.backup.tbl_input = 0xFFFFFF; });
        t.push_back({"backup-without-tblInput", in,
                     up_to_summary(in) + backup_damaged("it has no \"tblInput\" entry to place the kernel behind"),
                     STATUS_DAMAGED_INPUT, false});
    }
    {
        const run_input in = with([](run_input& i) { i.backup.length = 8192; });
        t.push_back({"kernel-does-not-fit-backup", in,
                     up_to_summary(in) + backup_damaged("the kernel's 8088 bytes do not fit between \"tblInput\" "
                                                        "at offset 2048 and the checksum at offset 8190"),
                     STATUS_DAMAGED_INPUT, false});
    }

    // Damaged and cut kernels.
    t.push_back({"kernel-empty", with([](run_input& i) { i.kernel_cut_to = 0; }),
                 BANNER + kernel_damaged("it is 0 bytes long, too short for its header words at offsets 90 and 100"),
                 STATUS_DAMAGED_INPUT, false});
    t.push_back({"kernel-cut-in-header-words", with([](run_input& i) { i.kernel_cut_to = 101; }),
                 BANNER + kernel_damaged("it is 101 bytes long, too short for its header words at offsets 90 and 100"),
                 STATUS_DAMAGED_INPUT, false});
    t.push_back({"kernel-cut-in-boot-marker", with([](run_input& i) { i.kernel_cut_to = 4201; }),
                 BANNER + kernel_damaged("it has no \"TY\" boot marker at or after offset 3880"), STATUS_DAMAGED_INPUT,
                 false});
    t.push_back({"kernel-without-boot-marker", with([](run_input& i) { i.kernel.boot_marker = 0; }),
                 BANNER + kernel_damaged("it has no \"TY\" boot marker at or after offset 3880"), STATUS_DAMAGED_INPUT,
                 false});
    {
        // Five import entries from 120 end at 164, where this one's slot stands.
        const run_input in = with([](run_input& i) { i.kernel.imports.push_back({1000, {data_offset(4920)}}); });
        t.push_back(
            {"import-slot-outside-the-table", in,
             up_to_summary(in) + kernel_damaged("import table at offset 164 names ROM slot 1000, outside 0-969"),
             STATUS_DAMAGED_INPUT, false});
    }
    {
        // The symbol table from 164 holds seven entries up to 218.
        const run_input in = with([](run_input& i) { i.kernel.symbols.push_back({0x0F04, {data_offset(4920)}}); });
        t.push_back({"symbol-unknown", in,
                     up_to_summary(in) + kernel_damaged("symbol table at offset 218 names symbol 3844, which is "
                                                        "neither a ROM slot 0-969 nor 0xF01 to 0xF03"),
                     STATUS_DAMAGED_INPUT, false});
    }
    {
        // The sixth self-relocation word, after five from 224, stands at 234.
        const run_input in = with([](run_input& i) { i.kernel.relocations.push_back(data_offset(12286)); });
        t.push_back({"relocation-past-the-end", in,
                     up_to_summary(in) + kernel_damaged("self-relocation list at offset 234 patches a 32-bit field "
                                                        "at offset 12286, past the end of the file (12288 bytes)"),
                     STATUS_DAMAGED_INPUT, false});
    }
    {
        // One import entry whose fields never end.
        const run_input in = with([](run_input& i) { i.kernel = endless_tables(24001, {1, 0, 0x0A}, {FIELD_AT_92}); });
        t.push_back({"import-table-runs-to-the-end", in,
                     up_to_summary(in) + kernel_damaged("import table runs past the end of the file at offset 24000"),
                     STATUS_DAMAGED_INPUT, false});
    }
    {
        // Each table in turn runs out where the file ends.
        struct endless_case {
            const char* name;
            build::kernel_plan kernel;
            const char* says;
        };
        build::kernel_plan ends_with_file = endless_tables(24000, {1, 0, 0x0A}, {FIELD_AT_92});
        // The import entry's fields end with the file's last word: no word is
        // left for the symbol table's presence word.
        ends_with_file.pokes.push_back({23998, {0, 0}});
        const std::vector<endless_case> endless = {
            // 0xFFFF + 1 import entries of 6 bytes from 120; the file ends where a slot word would begin.
            {"import-entries-run-to-the-end",
             endless_tables(24002, {1, 0xFFFF, 0x0A, FIELD_AT_92, FIELD_AT_92, 0}, {0x0A, FIELD_AT_92, 0}),
             "import table runs past the end of the file at offset 24002"},
            {"symbol-fields-run-to-the-end",
             endless_tables(24001, {1, 0, 0x0A, FIELD_AT_92, 0, 1, 0, 0x0F01}, {FIELD_AT_92}),
             "symbol table runs past the end of the file at offset 24000"},
            {"symbol-entries-run-to-the-end",
             endless_tables(24002,
                            {1, 0, 0x0A, FIELD_AT_92, 0, 1, 0xFFFF, 0x0F01, FIELD_AT_92, FIELD_AT_92, FIELD_AT_92, 0},
                            {0x0F01, FIELD_AT_92, 0}),
             "symbol table runs past the end of the file at offset 24002"},
            {"imports-end-with-the-file", ends_with_file, "symbol table runs past the end of the file at offset 24000"},
        };
        for (const endless_case& e : endless) {
            const run_input in = with([&e](run_input& i) { i.kernel = e.kernel; });
            t.push_back({e.name, in, up_to_summary(in) + kernel_damaged(e.says), STATUS_DAMAGED_INPUT, false});
        }
    }
    {
        // No ending word: the list runs through words that each patch the
        // field at 92 until the file ends one byte into a word, just after
        // the "TY" that stands at an odd offset where the walk steps over it.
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
        const run_input in = small("1.12", k);
        t.push_back(
            {"relocations-run-to-the-end", in,
             up_to_summary(in) + kernel_damaged("self-relocation list runs past the end of the file at offset 5992"),
             STATUS_DAMAGED_INPUT, false});
    }
    {
        const run_input in = with([](run_input& i) { i.kernel.export_marker = 0; });
        t.push_back({"kernel-without-export-marker", in,
                     up_to_summary(in) + kernel_damaged("it has no \"ROM \" marker for its export table"),
                     STATUS_DAMAGED_INPUT, false});
    }
    {
        // 30 records and the end word take 182 bytes; 6 are left behind "ROM ".
        const run_input in = with([](run_input& i) { i.kernel.export_marker = 12278; });
        t.push_back({"export-table-past-the-end", in,
                     up_to_summary(in) + kernel_damaged("its export table of 30 records behind \"ROM \" at offset "
                                                        "12278 runs past the end of the file (12288 bytes)"),
                     STATUS_DAMAGED_INPUT, false});
    }

    // Damaged ROM tables.
    {
        // 2.1 is the last section: without its end word it runs into the end.
        const run_input in = with([](run_input& i) {
            i.backup.version = "2.1";
            for (build::rom_section& s : i.rom_table) {
                s.terminated = false;
            }
        });
        const std::size_t length = build::build_rom_table(in.rom_table).size();
        t.push_back({"rom-section-runs-to-the-end", in,
                     up_to_summary(in) + "ROM table file " + ROM_TABLE +
                         " is damaged: section \"tios_2.1    \" runs past the end of the file at offset " +
                         std::to_string(length) + " without its end word 0xFFFF\n",
                     STATUS_DAMAGED_INPUT, false});
    }
    {
        run_input in = with([](run_input& i) { i.rom_table[3].records.push_back({970, 0x1234}); });  // 1.12
        const bytes rom = build::build_rom_table(in.rom_table);
        const std::string name = "tios_1.12   ";
        const auto found = std::search(rom.begin(), rom.end(), name.begin(), name.end());
        const std::size_t record =
            static_cast<std::size_t>(found - rom.begin()) + 18 + 6 * (in.rom_table[3].records.size() - 1);
        t.push_back({"rom-record-slot-outside-the-table", in,
                     up_to_summary(in) + "ROM table file " + ROM_TABLE + " is damaged: section \"tios_1.12   \" " +
                         "has a record at offset " + std::to_string(record) + " for slot 970, outside 0-969\n",
                     STATUS_DAMAGED_INPUT, false});
    }

    // The disk.
    t.push_back({"backup-is-a-directory", with([](run_input& i) { i.fault = disk_fault::backup_is_a_directory; }),
                 BANNER + "Can't open file {backup}\n", STATUS_CANT_OPEN, false});
    t.push_back({"backup-of-4-gib", with([](run_input& i) { i.fault = disk_fault::backup_of_4_gib; }),
                 BANNER + "File {backup} is too large: 4294967296 bytes, and calculator files are under 4 GiB\n",
                 STATUS_DAMAGED_INPUT, false});
    t.push_back({"backup-read-only", with([](run_input& i) { i.fault = disk_fault::backup_read_only; }),
                 up_to_summary(sample) + WRITING + "Can't open destination file during backupwriteback\n",
                 STATUS_WRITE_BACK, false});
    t.push_back({"file-size-limit", with([](run_input& i) { i.fault = disk_fault::file_size_limit; }),
                 up_to_summary(sample) + WRITING + "Can't write backup file {backup}: File too large\n",
                 STATUS_WRITE_BACK, false});
    t.push_back({"backup-changed-while-linked", with([](run_input& i) { i.fault = disk_fault::changed_while_linked; }),
                 up_to_summary(sample) + WRITING +
                     "Backup file {backup} changed while the kernel was linked; nothing was written\n",
                 STATUS_WRITE_BACK, false, file_after::replaced});
    t.push_back({"directory-flush-fails", with([](run_input& i) { i.fault = disk_fault::directory_flush_fails; }),
                 up_to_summary(sample) + WRITING +
                     "The new backup {backup} is in place, but flushing its directory failed: Input/output error; "
                     "it may not survive a power loss\n",
                 STATUS_WRITTEN_UNFLUSHED, true, file_after::replaced});
    // No room for the temporary copy is a clean failure, never a rewrite in
    // place, which on a copy-on-write file system could run out of room
    // half way and leave the backup half old, half new.
    t.push_back({"no-room-for-a-temporary-copy",
                 with([](run_input& i) { i.fault = disk_fault::no_room_for_temporary; }),
                 up_to_summary(sample) + WRITING +
                     "Can't create a temporary file for backup file {backup}: No space left on device\n",
                 STATUS_WRITE_BACK, false, file_after::kept});
    t.push_back({"in-place-write-fails", with([](run_input& i) { i.fault = disk_fault::in_place_write_fails; }),
                 up_to_summary(sample) + WRITING + "Can't write backup file {backup}: Input/output error\n",
                 STATUS_WRITE_BACK, false});
    t.push_back({"in-place-without-room-for-the-undo",
                 with([](run_input& i) { i.fault = disk_fault::in_place_without_room; }),
                 up_to_summary(sample) + WRITING +
                     "Can't rewrite backup file {backup} in place: the disk has 4194304 bytes free, and writing it "
                     "so that it can be undone needs 7340032\n",
                 STATUS_WRITE_BACK, false});
    t.push_back({"out-of-memory", with([](run_input& i) { i.fault = disk_fault::out_of_memory; }),
                 up_to_summary(sample) + WRITING + "Out of memory: the backup was left as it was\n",
                 STATUS_OUT_OF_MEMORY, false});
    t.push_back({"in-place-undo-fails", with([](run_input& i) { i.fault = disk_fault::in_place_undo_fails; }),
                 up_to_summary(sample) + WRITING +
                     "Backup file {backup} may be damaged: writing it in place failed (Input/output error), and so "
                     "did putting its old bytes back (Input/output error)\n",
                 STATUS_MAYBE_DAMAGED, false});
    const std::string too_large =
        up_to_summary(sample) + WRITING + "Can't write backup file {backup}: File too large\n";
    t.push_back({"file-size-limit-signal-at-default",
                 with([](run_input& i) { i.fault = disk_fault::file_size_limit_signal_at_default; }), too_large,
                 STATUS_WRITE_BACK, false});

    // Where the backup lies, which decides whether it is replaced or
    // rewritten in place.
    const auto at = [](
                        arrangement where, const std::function<void(run_input&)>& change = [](run_input&) {}) {
        return with([&](run_input& i) {
            i.where = where;
            change(i);
        });
    };
    // A replacement would give one name the new backup and leave the other
    // with the old one.
    t.push_back({"linked-in-place-hard-link", at(arrangement::hard_link), done(sample), STATUS_SUCCESS, true,
                 file_after::kept});
    // The file the link points to is replaced; the link stays a link to it.
    t.push_back({"linked-through-symbolic-link", at(arrangement::symbolic_link), done(sample), STATUS_SUCCESS, true,
                 file_after::replaced});
    // No temporary file can be made there, but the backup can be written.
    t.push_back({"linked-in-place-read-only-directory", at(arrangement::read_only_directory), done(sample),
                 STATUS_SUCCESS, true, file_after::kept});
    // A new file would belong to this user: in place, the owner stays.
    t.push_back({"linked-in-place-other-owner", at(arrangement::other_owner), done(sample), STATUS_SUCCESS, true,
                 file_after::kept});
    // The temporary file's name takes nothing from the backup's (its name
    // and a suffix used to be too long, and the backup was rewritten in
    // place instead).
    t.push_back(
        {"linked-long-name", at(arrangement::long_name), done(sample), STATUS_SUCCESS, true, file_after::replaced});
    // Too few descriptors for the temporary file is a clean failure; it used
    // to rewrite the backup in place, unasked.
    t.push_back({"few-descriptors", at(arrangement::few_descriptors),
                 up_to_summary(sample) + WRITING +
                     "Can't create a temporary file for backup file {backup}: Too many open files\n",
                 STATUS_WRITE_BACK, false});
    // The Windows build once took its arguments and VUL through the ANSI
    // code page and renamed through std::filesystem: café.92b ended with
    // "Can't replace backup file caf?.92b", a backup in Josué\ was rewritten
    // in place without a word, and 日本.92b (outside every Western code
    // page) could not be opened. Messages name the files as typed.
    t.push_back({"linked-name-outside-ascii", at(arrangement::name_outside_ascii), done(sample), STATUS_SUCCESS, true,
                 file_after::replaced});
    t.push_back({"backup-missing-name-outside-ascii",
                 at(arrangement::name_outside_ascii, [](run_input& i) { i.backup_exists = false; }),
                 BANNER + "Can't open file {backup}\n", STATUS_CANT_OPEN, false});
    t.push_back({"kernel-missing-name-outside-ascii",
                 at(arrangement::name_outside_ascii, [](run_input& i) { i.root = root_setting::elsewhere; }),
                 BANNER + "Can't open file " + KERNEL + "\n", STATUS_CANT_OPEN, false});
    t.push_back({"backup-read-only-name-outside-ascii",
                 at(arrangement::name_outside_ascii, [](run_input& i) { i.fault = disk_fault::backup_read_only; }),
                 up_to_summary(sample) + WRITING + "Can't open destination file during backupwriteback\n",
                 STATUS_WRITE_BACK, false});
    // In place, the writes past the limit fail and the ones before it are
    // undone; SIGXFSZ is ignored while the backup is written either way.
    t.push_back({"file-size-limit-in-place",
                 at(arrangement::hard_link, [](run_input& i) { i.fault = disk_fault::file_size_limit; }), too_large,
                 STATUS_WRITE_BACK, false});
    t.push_back(
        {"file-size-limit-signal-at-default-in-place",
         at(arrangement::hard_link, [](run_input& i) { i.fault = disk_fault::file_size_limit_signal_at_default; }),
         too_large, STATUS_WRITE_BACK, false});
    return t;
}

void replace_all(std::string& text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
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
    on_disk where{(dir / "vul").string(), (dir / "my.92b").string(), (dir / "my.92b").string(), dir.string(), {}};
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

const std::vector<run_ending>& all()
{
    static const std::vector<run_ending> table = make_table();
    return table;
}

std::string console_for(const run_ending& ending, const std::string& backup_path, const std::string& root)
{
    std::string text = ending.console;
    replace_all(text, "{backup}", backup_path);
    replace_all(text, "{root}", root);
    return text;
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

bytes backup_after(const run_ending& ending)
{
    if (!ending.backup_linked) {
        return backup_file(ending.input);
    }
    return reference::linked_backup(ending.input.backup, ending.input.kernel, ending.input.rom_table);
}

}  // namespace vul::endings
