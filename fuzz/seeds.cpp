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
        seeds.push_back({"vul-unset", c, -1});
        c.root = root_choice::empty;
        seeds.push_back({"vul-empty", c, 0});
        c.root = root_choice::trailing_separator;
        seeds.push_back({"vul-trailing-separator", c, 0});
        c.root = root_choice::fixed;
        c.save_fails = true;
        seeds.push_back({"save-refused", c, -10});
        c.save_fails = false;
        c.extra_argument = true;
        seeds.push_back({"extra-argument", c, 0});
    }

    // The fixed failure ends.
    seeds.push_back({"unsupported-version", made(small_backup("1.5"), full_kernel(), rom), -1});
    {
        build::kernel_plan k = full_kernel();
        k.header_word = 1;
        seeds.push_back({"header-word-set", made(small_backup("1.12"), k, rom), 1});
    }
    {
        build::kernel_plan k = importing_kernel();
        k.imports.push_back({0x3A0, {data(4420)}});  // no section provides slot 0x3A0
        seeds.push_back({"import-of-missing-slot", made(small_backup("1.12"), k, rom), 2});
    }

    // Damaged and cut files.
    {
        build::kernel_plan k = importing_kernel();
        k.imports.push_back({1000, {data(4420)}});
        seeds.push_back({"import-slot-out-of-range", made(small_backup("1.12"), k, rom), 3});
    }
    {
        build::kernel_plan k = full_kernel();
        k.symbols.push_back({0x0F04, {data(4540)}});
        seeds.push_back({"unknown-symbol", made(small_backup("1.12"), k, rom), 3});
    }
    {
        build::kernel_plan k = small_kernel();
        k.relocations = {data(6000)};  // a 32-bit field past the end
        seeds.push_back({"relocation-past-end", made(small_backup("1.12"), k, rom), 3});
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
        seeds.push_back({"relocations-run-to-end", c, 3});
    }
    {
        build::kernel_plan k = small_kernel();
        k.boot_marker = 0;
        seeds.push_back({"no-boot-marker", made(small_backup("1.12"), k, rom), 3});
    }
    {
        build::kernel_plan k = small_kernel();
        k.export_marker = 0;
        seeds.push_back({"no-export-marker", made(small_backup("1.12"), k, rom), 3});
    }
    {
        build::backup_plan b = small_backup("1.12");
        b.tbl_input = 0xFFFFFF;
        seeds.push_back({"no-tblInput", made(b, small_kernel(), rom), 3});
    }
    {
        build::backup_plan b = small_backup("1.12");
        b.length = 2048;
        seeds.push_back({"payload-too-large", made(b, small_kernel(), rom), 3});
    }
    {
        std::vector<build::rom_section> sections = build::sample_rom_sections();
        for (build::rom_section& s : sections) {
            s.terminated = false;
        }
        bytes cut = build::build_rom_table(sections);
        cut.resize(cut.size() - 3);  // the last record loses its address's low half
        seeds.push_back({"rom-table-cut", made(small_backup("2.1"), small_kernel(), cut), 3});
    }
    {
        std::vector<build::rom_section> sections = build::sample_rom_sections();
        sections[3].records.push_back({970, 0x1234});  // 1.12
        seeds.push_back({"rom-record-slot-out-of-range",
                         made(small_backup("1.12"), small_kernel(), build::build_rom_table(sections)), 3});
    }
    seeds.push_back({"rom-table-empty", made(small_backup("1.12"), small_kernel(), {}), -1});

    // Tiny files.
    {
        fuzz_case c = made(small_backup("1.12"), small_kernel(), rom);
        fuzz_case tiny = c;
        tiny.backup.clear();
        seeds.push_back({"backup-empty", tiny, 3});
        tiny.backup.assign(c.backup.begin(), c.backup.begin() + 67);
        seeds.push_back({"backup-67-bytes", tiny, 3});
        tiny.backup.assign(68, 'x');  // a version text without its ending zero
        seeds.push_back({"backup-version-unterminated", tiny, 3});
        tiny = c;
        tiny.kernel.clear();
        seeds.push_back({"kernel-empty", tiny, 3});
        tiny.kernel.assign(c.kernel.begin(), c.kernel.begin() + 101);
        seeds.push_back({"kernel-101-bytes", tiny, 3});
        tiny.kernel.assign(c.kernel.begin(), c.kernel.begin() + 4101);  // "TY" cut in half
        seeds.push_back({"kernel-cut-in-boot-marker", tiny, 3});
    }
    seeds.push_back({"all-empty", fuzz_case{}, 3});
    return seeds;
}

}  // namespace vul::fuzz
