#include "seeds.h"

#include <fstream>
#include <iterator>

#include "builder.h"

namespace vul::fuzz {

namespace {

using build::bytes;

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

// Data offset of a file offset in the kernel.
constexpr std::uint16_t data(std::uint32_t file_offset)
{
    return static_cast<std::uint16_t>(file_offset - 88);
}

// A 6001-byte kernel whose payload (from 4088, 1913 bytes) fits a 4 KB
// backup, with its export table behind "ROM " at 5000.
build::kernel_plan small_kernel()
{
    build::kernel_plan k;
    k.length = 6001;
    k.boot_offset = 32;
    k.payload_data_offset = data(4088);
    k.boot_marker = 4100;
    k.export_marker = 5000;
    return k;
}

build::kernel_plan importing_kernel()
{
    build::kernel_plan k = small_kernel();
    k.import_table = true;
    k.imports = {{0x0A, {data(1000), data(4400)}}, {0x52, {data(4404), data(4408)}}, {0x3C8, {data(4412)}}};
    return k;
}

// Imports, a symbol for each link-time constant in both widths and for ROM
// slots, and self-relocations of both widths.
build::kernel_plan full_kernel()
{
    build::kernel_plan k = importing_kernel();
    k.symbol_table = true;
    k.symbols = {
        {0x0F01, {data(4500), data(1100)}},  // kernel start
        {0x8F01, {data(4504)}},
        {0x0F02, {data(4508)}},              // kernel length in longwords less one
        {0x8F02, {data(4512)}},
        {0x0F03, {data(4516)}},              // version code
        {0x8F03, {data(4520), data(1104)}},
        {0x0052, {data(4524)}},              // a ROM slot, 32-bit
        {0x8000 | 0x10F, {data(4528)}},      // a ROM slot, 16-bit
    };
    k.relocations = {data(4600), data(1200), static_cast<std::uint16_t>(0x8000 | data(4604))};
    return k;
}

build::backup_plan small_backup(const std::string& version)
{
    return {version, 4096, 0x300, 7, true};
}

bytes sample_rom_table()
{
    return build::build_rom_table(build::sample_rom_sections());
}

// A kernel of `length` bytes whose link tables are `words` from offset 116
// and then `repeat` over and over to the end of the file, so that one table
// runs out where the file ends. Its "TY" at 3880 stands where one of the
// words would, and must fall on a field: there it patches the 32-bit field
// at 0x5459 + 88, inside a file of 24 KB.
bytes endless_tables(std::uint32_t length, const std::vector<std::uint16_t>& words,
                     const std::vector<std::uint16_t>& repeat)
{
    build::kernel_plan k;
    k.length = length;
    k.boot_marker = 3880;
    k.export_marker = 0;
    k.end_relocations = false;
    k.variable_file = false;
    bytes out = build::build_kernel(k);
    std::size_t at = 116;
    const auto put = [&out, &at](std::uint16_t word) {
        for (const std::uint8_t byte : {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)}) {
            if (at < out.size()) {
                out[at++] = byte;
            }
        }
    };
    for (const std::uint16_t word : words) {
        put(word);
    }
    while (at < out.size()) {
        for (const std::uint16_t word : repeat) {
            put(word);
        }
    }
    out[3880] = 'T';
    out[3881] = 'Y';
    return out;
}

fuzz_case made(const build::backup_plan& backup, const build::kernel_plan& kernel, bytes rom_table)
{
    fuzz_case c;
    c.backup = build::build_backup(backup);
    c.kernel = build::build_kernel(kernel);
    c.rom_table = std::move(rom_table);
    return c;
}

}  // namespace

std::optional<std::vector<seed>> sample_seeds(const std::filesystem::path& root)
{
    const std::optional<bytes> kernel = read_whole(root / "asm" / "kernel" / "vul.92p");
    const std::optional<bytes> rom_table = read_whole(root / "asm" / "kernel" / "romtbl.o");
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
        seeds.push_back({std::string("sample-") + name, std::move(c), 0});
    }
    return seeds;
}

std::vector<seed> builder_seeds()
{
    std::vector<seed> seeds;
    const bytes rom = sample_rom_table();

    // Runs that end in "Done".
    seeds.push_back({"no-import-table", made(small_backup("1.12"), small_kernel(), rom), 0});
    seeds.push_back({"import-only", made(small_backup("1.12"), importing_kernel(), rom), 0});
    seeds.push_back({"symbols-and-relocations", made(small_backup("1.12"), full_kernel(), rom), 0});
    seeds.push_back({"version-2.1", made(small_backup("2.1"), full_kernel(), rom), 0});
    seeds.push_back({"version-1.1", made(small_backup("1.1"), full_kernel(), rom), 0});
    seeds.push_back({"version-1.11", made(small_backup("1.11"), importing_kernel(), rom), 0});
    {
        build::kernel_plan k = small_kernel();
        // 16-bit data offsets at and past 0x7FFF wrap to the start of the file.
        k.relocations = {data(4700), static_cast<std::uint16_t>(0x8000 | data(4704)), 0xFFFF, 0xFFA8};
        seeds.push_back({"self-relocations-wrapping", made(small_backup("1.12"), k, rom), 0});
    }
    {
        build::backup_plan b = small_backup("1.12");
        b.ti_header = false;
        seeds.push_back({"backup-without-header", made(b, full_kernel(), rom), 0});
    }
    {
        // The kernel ends exactly where the backup's trailer begins.
        build::backup_plan b = small_backup("1.12");
        b.length = 0x300 + 16 + 1913 + 2;
        seeds.push_back({"payload-fills-backup", made(b, small_kernel(), rom), 0});
    }

    // The environment and the disk.
    {
        fuzz_case c = made(small_backup("1.12"), full_kernel(), rom);
        c.root = root_choice::unset;
        seeds.push_back({"vul-unset", c, -1, "Can't open file (null)/asm/kernel/vul.92p"});
        c.root = root_choice::empty;
        seeds.push_back({"vul-empty", c, 0});
        c.root = root_choice::trailing_separator;
        seeds.push_back({"vul-trailing-separator", c, 0});
        c.root = root_choice::fixed;
        c.save_fails = true;
        seeds.push_back({"save-refused", c, -10, "No space left on device"});
        c.save_fails = false;
        c.extra_argument = true;
        seeds.push_back({"extra-argument", c, 0});
        c.empty_argument = true;
        seeds.push_back({"empty-argument", c, 0, "Calling options:    vullink <backupfile>"});
        c.empty_argument = false;
        c.extra_argument = false;
        c.backup_missing = true;
        seeds.push_back({"backup-missing", c, -1, "Can't open file backup.92b\n"});
        c.backup_missing = false;
        c.rom_table_missing = true;
        seeds.push_back({"rom-table-missing", c, -1, "Can't open file /vul/asm/kernel/romtbl.o\n"});
    }

    // The fixed failure ends.
    seeds.push_back({"unsupported-version", made(small_backup("1.5"), full_kernel(), rom), -1, "not supported"});
    {
        build::kernel_plan k = full_kernel();
        k.header_word = 1;
        seeds.push_back({"header-word-set", made(small_backup("1.12"), k, rom), 1, "Internal error 001"});
    }
    {
        build::kernel_plan k = importing_kernel();
        k.imports.push_back({0x3A0, {data(4420)}});  // no section provides slot 0x3A0
        seeds.push_back({"import-of-missing-slot", made(small_backup("1.12"), k, rom), 2, "Internal error 002"});
    }

    // Damaged and cut files.
    {
        build::kernel_plan k = importing_kernel();
        k.imports.push_back({1000, {data(4420)}});
        seeds.push_back({"import-slot-out-of-range", made(small_backup("1.12"), k, rom), 3,
                         "import table at offset 142 names ROM slot 1000"});
    }
    {
        build::kernel_plan k = full_kernel();
        k.symbols.push_back({0x0F04, {data(4540)}});
        seeds.push_back({"unknown-symbol", made(small_backup("1.12"), k, rom), 3, "names symbol 3844"});
    }
    {
        build::kernel_plan k = small_kernel();
        k.relocations = {data(6000)};  // a 32-bit field past the end
        seeds.push_back({"relocation-past-end", made(small_backup("1.12"), k, rom), 3,
                         "patches a 32-bit field at offset 6000"});
    }
    {
        // No ending word: the list runs through words that each patch the
        // field at 92 until the file ends one byte into a word, just after
        // the "TY" that stands at an odd offset where the walk steps over it.
        build::kernel_plan k = small_kernel();
        k.end_relocations = false;
        k.boot_marker = 5991;
        k.export_marker = 0;
        k.variable_file = false;
        bytes words;
        for (std::uint32_t at = 122; at < 5991; ++at) {
            words.push_back(at % 2 == 0 ? 0x00 : 0x04);
        }
        k.pokes.push_back({122, words});
        fuzz_case c = made(small_backup("1.12"), k, rom);
        c.kernel.resize(5993);
        seeds.push_back({"relocations-run-to-end", c, 3,
                         "self-relocation list runs past the end of the file at offset 5992"});
    }
    {
        // Each table in turn runs out at the end of the file. The field word
        // 0x0004 patches the 32-bit field at 92.
        const fuzz_case base = made(small_backup("1.12"), small_kernel(), rom);
        const std::uint16_t FIELD = 0x0004;
        struct endless_case {
            const char* name;
            bytes kernel;
            const char* says;
        };
        const std::vector<endless_case> endless = {
            // One import entry whose fields never end.
            {"import-fields-run-to-end", endless_tables(24001, {1, 0, 0x0A}, {FIELD}),
             "import table runs past the end of the file at offset 24000"},
            // 0xFFFF + 1 import entries of 6 bytes from 128; the file ends where a slot word would begin.
            {"import-entries-run-to-end", endless_tables(24002, {1, 0xFFFF, 0x0A, FIELD, FIELD, 0}, {0x0A, FIELD, 0}),
             "import table runs past the end of the file at offset 24002"},
            {"symbol-fields-run-to-end", endless_tables(24001, {1, 0, 0x0A, FIELD, 0, 1, 0, 0x0F01}, {FIELD}),
             "symbol table runs past the end of the file at offset 24000"},
            {"symbol-entries-run-to-end",
             endless_tables(24002, {1, 0, 0x0A, FIELD, 0, 1, 0xFFFF, 0x0F01, FIELD, FIELD, FIELD, 0},
                            {0x0F01, FIELD, 0}),
             "symbol table runs past the end of the file at offset 24002"},
        };
        for (const endless_case& e : endless) {
            fuzz_case c = base;
            c.kernel = e.kernel;
            seeds.push_back({e.name, c, 3, e.says});
        }
        // The import entry's fields end with the file's last word: no word
        // is left for the symbol table's.
        fuzz_case c = base;
        c.kernel = endless_tables(24000, {1, 0, 0x0A}, {FIELD});
        c.kernel[23998] = 0;
        c.kernel[23999] = 0;
        seeds.push_back({"imports-end-with-file", c, 3, "symbol table runs past the end of the file at offset 24000"});
    }
    {
        // "tblInput" is there but the file ends before the word at 730.
        build::backup_plan b = small_backup("1.12");
        b.length = 700;
        b.tbl_input = 0x100;
        seeds.push_back({"backup-shorter-than-730", made(b, small_kernel(), rom), 3,
                         "too short for the word at offsets 730 and 731"});
    }
    {
        build::kernel_plan k = small_kernel();
        k.boot_marker = 0;
        seeds.push_back({"no-boot-marker", made(small_backup("1.12"), k, rom), 3, "no \"TY\" boot marker"});
    }
    {
        build::kernel_plan k = small_kernel();
        k.export_marker = 0;
        seeds.push_back({"no-export-marker", made(small_backup("1.12"), k, rom), 3, "no \"ROM \" marker"});
    }
    {
        build::backup_plan b = small_backup("1.12");
        b.tbl_input = 0xFFFFFF;
        seeds.push_back({"no-tblInput", made(b, small_kernel(), rom), 3, "no \"tblInput\" entry"});
    }
    {
        build::backup_plan b = small_backup("1.12");
        b.length = 2048;
        seeds.push_back({"payload-too-large", made(b, small_kernel(), rom), 3, "the kernel's 1913 bytes do not fit"});
    }
    {
        std::vector<build::rom_section> sections = build::sample_rom_sections();
        for (build::rom_section& s : sections) {
            s.terminated = false;
        }
        bytes cut = build::build_rom_table(sections);
        cut.resize(cut.size() - 3);  // the last record loses its address's low half
        seeds.push_back({"rom-table-cut", made(small_backup("2.1"), small_kernel(), cut), 3,
                         "section \"tios_2.1    \" runs past the end of the file"});
    }
    {
        std::vector<build::rom_section> sections = build::sample_rom_sections();
        sections[3].records.push_back({970, 0x1234});  // 1.12
        seeds.push_back({"rom-record-slot-out-of-range",
                         made(small_backup("1.12"), small_kernel(), build::build_rom_table(sections)), 3,
                         "for slot 970, outside 0-969"});
    }
    seeds.push_back({"rom-table-empty", made(small_backup("1.12"), small_kernel(), {}), -1, "not supported"});

    // Tiny files.
    {
        fuzz_case c = made(small_backup("1.12"), small_kernel(), rom);
        fuzz_case tiny = c;
        tiny.backup.clear();
        seeds.push_back({"backup-empty", tiny, 3, "it is 0 bytes long"});
        tiny.backup.assign(c.backup.begin(), c.backup.begin() + 67);
        seeds.push_back({"backup-67-bytes", tiny, 3, "it is 67 bytes long"});
        tiny.backup.assign(68, 'x');  // a version text without its ending zero
        seeds.push_back({"backup-version-unterminated", tiny, 3, "has no ending zero byte"});
        tiny = c;
        tiny.kernel.clear();
        seeds.push_back({"kernel-empty", tiny, 3,
                         "Kernel file /vul/asm/kernel/vul.92p is damaged: it is 0 bytes long"});
        tiny.kernel.assign(c.kernel.begin(), c.kernel.begin() + 101);
        seeds.push_back({"kernel-101-bytes", tiny, 3, "it is 101 bytes long"});
        tiny.kernel.assign(c.kernel.begin(), c.kernel.begin() + 4101);  // "TY" cut in half
        seeds.push_back({"kernel-cut-in-boot-marker", tiny, 3, "no \"TY\" boot marker"});
    }
    seeds.push_back({"all-empty", fuzz_case{}, 3, "Backup file backup.92b is damaged: it is 0 bytes long"});
    return seeds;
}

}  // namespace vul::fuzz
