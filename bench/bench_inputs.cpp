#include "bench_inputs.h"

#include <algorithm>

#include "bytes/big_endian.h"

namespace vul::bench {

namespace {

constexpr std::uint32_t PAYLOAD_WORD = 100;
constexpr std::uint32_t TABLES_START = 116;
constexpr std::uint32_t BOOT_SEARCH_START = 3880;
constexpr std::size_t FIELDS_PER_ENTRY = 100;
constexpr std::uint16_t ROM_SLOT = 0x0A;  // provided by every section of the sample ROM table
constexpr std::uint16_t KERNEL_START_16 = 0x8F01;
constexpr std::uint16_t VERSION_CODE_32 = 0x0F03;

// File offsets 92-99 and 102-113, as data offsets.
constexpr std::uint16_t FIELDS_32[] = {4, 8, 14, 18, 22};
constexpr std::uint16_t FIELDS_16[] = {4, 6, 8, 10, 14, 16, 18, 20, 22, 24};

constexpr std::uint8_t BOOT_MARKER[] = {'T', 'Y'};
constexpr std::uint8_t EXPORT_MARKER[] = {'R', 'O', 'M', ' '};

// Entries of at most FIELDS_PER_ENTRY fields, `count` fields in all, their
// offsets taken in turn from `offsets`.
template <typename Entry, std::size_t N>
std::vector<Entry> entries(std::size_t count, const std::uint16_t (&offsets)[N], std::uint16_t head)
{
    std::vector<Entry> out;
    std::size_t next = 0;
    while (next < count) {
        Entry entry{head, {}};
        for (std::size_t i = 0; i < FIELDS_PER_ENTRY && next < count; ++i, ++next) {
            entry.fields.push_back(offsets[next % N]);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace

build::bytes large_backup(std::uint32_t length, std::uint32_t payload)
{
    constexpr std::uint32_t GAP = 4096;  // between the payload's end and the trailer
    if (length < 4096 || length - 4096 < std::uint64_t{payload} + 2 + 16 + GAP) {
        return {};
    }
    build::backup_plan plan;
    plan.version = "2.1";
    plan.length = length;
    plan.tbl_input = length - 2 - GAP - payload - 16;
    plan.seed = 7;
    build::bytes out = build::build_backup(plan);
    // The memory bytes are pseudo-random; make sure they do not spell the
    // name earlier by chance.
    if (find_marker(out, 0, build::TBL_INPUT) != plan.tbl_input) {
        return {};
    }
    return out;
}

build::bytes many_field_kernel(std::uint32_t fields)
{
    build::kernel_plan k;
    k.payload_data_offset = 4;
    k.boot_offset = 32;
    k.import_table = true;
    k.imports = entries<build::import_entry>((fields + 1) / 2, FIELDS_32, ROM_SLOT);
    if (k.imports.empty()) {
        k.imports.push_back({ROM_SLOT, {}});
    }
    const std::size_t symbol_fields = fields / 2;
    // Alternate 16-bit kernel-start entries and 32-bit version-code ones.
    std::vector<build::symbol_entry> sixteen =
        entries<build::symbol_entry>((symbol_fields + 1) / 2, FIELDS_16, KERNEL_START_16);
    std::vector<build::symbol_entry> thirty_two =
        entries<build::symbol_entry>(symbol_fields / 2, FIELDS_32, VERSION_CODE_32);
    for (std::size_t i = 0; i < std::max(sixteen.size(), thirty_two.size()); ++i) {
        if (i < sixteen.size()) {
            k.symbols.push_back(sixteen[i]);
        }
        if (i < thirty_two.size()) {
            k.symbols.push_back(thirty_two[i]);
        }
    }
    k.symbol_table = !k.symbols.empty();

    // Tables: two words per field and per entry, the four count and presence
    // words, the six-byte gap and the relocation list's end.
    const std::size_t table_bytes = 2 * (std::size_t{fields} + 2 * (k.imports.size() + k.symbols.size()) + 4) + 6 + 2;
    const std::size_t boot_marker = std::max<std::size_t>(BOOT_SEARCH_START, TABLES_START + table_bytes + 64);
    k.boot_marker = static_cast<std::uint32_t>(boot_marker);
    k.export_marker = static_cast<std::uint32_t>(boot_marker + 16);
    k.length = k.export_marker + 4 + build::EXPORT_ROOM + 256;
    // The fields start from zero; the program bytes would do as addends too.
    k.pokes.push_back({92, build::bytes(8, 0)});
    k.pokes.push_back({102, build::bytes(12, 0)});

    build::bytes out = build::build_kernel(k);
    // Table words must not spell either marker ahead of where it belongs.
    if (find_marker(out, BOOT_SEARCH_START, BOOT_MARKER) != k.boot_marker ||
        find_marker(out, 0, EXPORT_MARKER) != k.export_marker) {
        return {};
    }
    return out;
}

std::uint32_t payload_length(const build::bytes& kernel)
{
    const std::optional<std::uint16_t> word = read_be16(kernel, PAYLOAD_WORD);
    if (!word || kernel.size() <= std::size_t{*word} + build::DATA_BASE) {
        return 0;
    }
    return static_cast<std::uint32_t>(kernel.size() - *word - build::DATA_BASE);
}

}  // namespace vul::bench
