// The calculator files of the tests, made from plans: the kernel with its
// link tables, the ROM table by sections and the backup with its header.
#include "builder.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vul::build {

namespace {

void put16(bytes& out, std::size_t at, std::uint32_t value)
{
    out.at(at) = static_cast<std::uint8_t>(value >> 8);
    out.at(at + 1) = static_cast<std::uint8_t>(value);
}

void put_le16(bytes& out, std::size_t at, std::uint32_t value)
{
    out.at(at) = static_cast<std::uint8_t>(value);
    out.at(at + 1) = static_cast<std::uint8_t>(value >> 8);
}

void put_le32(bytes& out, std::size_t at, std::uint32_t value)
{
    put_le16(out, at, value);
    put_le16(out, at + 2, value >> 16);
}

void put_text(bytes& out, std::size_t at, const std::string& text)
{
    std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

void append16(bytes& out, std::uint32_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// Deterministic bytes for program code and calculator memory.
struct filler {
    std::uint32_t state;
    std::uint8_t next()
    {
        state = state * 1103515245u + 12345u;
        return static_cast<std::uint8_t>(state >> 16);
    }
};

// The 88-byte header of a single-variable TI-92 file (program or backup)
// with the file's size; the caller fills in what differs.
void ti92_header(bytes& out, const std::string& comment)
{
    put_text(out, 0, "**TI92**");
    out[8] = 0x01;
    put_text(out, 18, comment.substr(0, 40));
    put_le16(out, 0x3A, 1);
    put_le32(out, 0x3C, 0x52);
    put_le32(out, 0x4C, static_cast<std::uint32_t>(out.size()));
    out[0x50] = 0xA5;
    out[0x51] = 0x5A;
}

}  // namespace

bool write_file(const std::filesystem::path& path, const bytes& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    out.close();
    return static_cast<bool>(out);
}

std::uint16_t ti_file_checksum(const bytes& file, std::size_t from)
{
    std::uint32_t sum = 0;
    for (std::size_t i = from; i + 2 < file.size(); ++i) {
        sum += file[i];
    }
    return static_cast<std::uint16_t>(sum);
}

bytes build_kernel(const kernel_plan& plan)
{
    bytes out(plan.length, 0);
    filler code{0x5eed};
    // Program bytes below 0x40 never spell "TY" or "ROM ".
    for (std::size_t i = DATA_BASE; i < out.size(); ++i) {
        out[i] = code.next() & 0x3F;
    }
    // A marker that does not fit the file's length is left out, as a cut
    // file would lose it.
    if (plan.export_marker != 0 && std::size_t{plan.export_marker} + 4 <= out.size()) {
        put_text(out, plan.export_marker, "ROM ");
        const std::size_t room = std::min<std::size_t>(EXPORT_ROOM, out.size() - plan.export_marker - 4);
        std::fill_n(out.begin() + plan.export_marker + 4, room, 0);
    }
    if (plan.boot_marker != 0 && std::size_t{plan.boot_marker} + 2 <= out.size()) {
        put_text(out, plan.boot_marker, "TY");
    }
    put16(out, 90, plan.boot_offset);
    put16(out, 100, plan.payload_data_offset);
    put16(out, 114, plan.header_word);

    bytes tables;
    append16(tables, plan.import_table ? 1 : 0);
    if (plan.import_table) {
        append16(tables, static_cast<std::uint32_t>(plan.imports.size() - 1));
        for (const import_entry& entry : plan.imports) {
            append16(tables, entry.slot);
            for (std::uint16_t field : entry.fields) {
                append16(tables, field);
            }
            append16(tables, 0);
        }
        append16(tables, plan.symbol_table ? 1 : 0);
        if (plan.symbol_table) {
            append16(tables, static_cast<std::uint32_t>(plan.symbols.size() - 1));
            for (const symbol_entry& entry : plan.symbols) {
                append16(tables, entry.index_word);
                for (std::uint16_t field : entry.fields) {
                    append16(tables, field);
                }
                append16(tables, 0);
            }
        } else {
            tables.resize(tables.size() - 2);  // the zero word is the first of the six below
        }
    }
    if (!plan.import_table) {
        tables.resize(tables.size() - 2);
    }
    tables.insert(tables.end(), 6, 0);
    for (std::uint16_t word : plan.relocations) {
        append16(tables, word);
    }
    if (plan.end_relocations) {
        append16(tables, 0);
    }
    const std::size_t room = out.size() > 116 ? out.size() - 116 : 0;
    std::copy_n(tables.begin(), std::min(room, tables.size()), out.begin() + 116);

    for (const poke& p : plan.pokes) {
        // A poke that does not fit is a mistake in the plan, not a file to
        // make: a cut kernel is made by its length, and its pokes left out.
        if (std::size_t{p.offset} > out.size() || out.size() - p.offset < p.content.size()) {
            throw std::out_of_range("kernel plan: a poke of " + std::to_string(p.content.size()) + " bytes at offset " +
                                    std::to_string(p.offset) + " runs past the end of the kernel (" +
                                    std::to_string(out.size()) + " bytes)");
        }
        std::copy(p.content.begin(), p.content.end(), out.begin() + p.offset);
    }

    if (plan.variable_file && out.size() >= 92) {
        ti92_header(out, "vul resident kernel, unlinked");
        put_text(out, 0x0A, "main");
        put_text(out, 0x40, plan.variable_name.substr(0, 8));
        out[0x48] = 0x12;  // assembly program
        put16(out, 86, static_cast<std::uint32_t>(out.size() - 90));
        out[out.size() - 3] = 0xF3;  // the tag that closes an assembly program's data
        put_le16(out, out.size() - 2, ti_file_checksum(out, 86));
    }
    return out;
}

bytes build_rom_table(const std::vector<rom_section>& sections)
{
    bytes out;
    for (const rom_section& section : sections) {
        std::string name = "tios_" + section.version;
        name.resize(12, ' ');
        out.insert(out.end(), name.begin(), name.end());
        append16(out, static_cast<std::uint32_t>(section.records.size()));
        out.insert(out.end(), 4, 0);
        for (const auto& [slot, address] : section.records) {
            append16(out, slot);
            append16(out, address >> 16);
            append16(out, address);
        }
        if (section.terminated) {
            append16(out, 0xFFFF);
        }
    }
    return out;
}

bytes build_backup(const backup_plan& plan)
{
    bytes out(plan.length, 0);
    filler memory{plan.seed};
    for (std::size_t i = 0x52; i < out.size(); ++i) {
        out[i] = memory.next();
    }
    if (plan.ti_header && out.size() >= 0x56) {
        ti92_header(out, "Backup made by vullink's make_samples");
        std::fill_n(out.begin() + 0x40, 8, 0);
        out[0x48] = 0x1D;  // backup
        put16(out, 0x52, 0x0001);
        put16(out, 0x54, static_cast<std::uint32_t>(out.size() - 0x56 - 2));
    }
    if (out.size() >= 64 + plan.version.size() + 1) {
        put_text(out, 64, plan.version);
        out[64 + plan.version.size()] = 0;
    }
    if (plan.tbl_input + 8 <= out.size()) {
        put_text(out, plan.tbl_input, "tblInput");
    }
    if (plan.ti_header && out.size() >= 0x56) {
        put_le16(out, out.size() - 2, ti_file_checksum(out, 0x52));
    }
    return out;
}

kernel_plan sample_kernel()
{
    // A 12 KB kernel: a boot section up to the "TY" at 4200, the resident
    // part from there (the payload) with room for all 970 export records
    // behind "ROM " at 6200. Fields are given as data offsets of file offsets.
    kernel_plan k;
    k.length = 12288;
    k.boot_offset = 32;
    k.payload_data_offset = data_offset(4200);
    k.boot_marker = 4200;
    k.export_marker = 6200;
    k.import_table = true;
    k.imports = {
        {0x0A, {data_offset(1000), data_offset(4400), data_offset(4520)}},
        {0x1C3, {data_offset(1100), data_offset(4404)}},
        {0x52, {data_offset(4408), data_offset(4412), data_offset(4416), data_offset(5200)}},
        {0x2E5, {data_offset(1200), data_offset(4600)}},
        {0x3C8, {data_offset(4700)}},
    };
    k.symbol_table = true;
    k.symbols = {
        {0x0F01, {data_offset(4800), data_offset(4804)}},   // kernel start, 32-bit
        {0x8F01, {data_offset(1300), data_offset(4808)}},   // kernel start, 16-bit
        {0x8F02, {data_offset(4812)}},                      // kernel length in longwords less one
        {0x8F03, {data_offset(1400), data_offset(4814)}},   // version code, 16-bit
        {0x0F03, {data_offset(4816)}},                      // version code, 32-bit
        {0x8000 | 0x10F, {data_offset(4820)}},              // ROM slot into a 16-bit field
        {0x0052, {data_offset(4824), data_offset(12200)}},  // ROM slot into 32-bit fields
    };
    k.relocations = {
        data_offset(4900),
        data_offset(4904),
        static_cast<std::uint16_t>(0x8000 | data_offset(4908)),
        data_offset(12210),
        static_cast<std::uint16_t>(0x8000 | data_offset(1500)),
    };
    // Addends: each patched field starts from what the unlinked code holds.
    const std::vector<std::pair<std::uint32_t, bytes>> addends = {
        {1000, {0, 0, 0, 0}},
        {4400, {0, 0, 0, 0}},
        {4520, {0, 0, 0, 8}},
        {1100, {0, 0, 0, 0}},
        {4404, {0, 0, 0, 0x10}},
        {4408, {0, 0, 0, 0}},
        {4412, {0, 0, 0, 0}},
        {4416, {0, 0, 0, 2}},
        {5200, {0, 0, 0, 0}},
        {1200, {0, 0, 0, 0}},
        {4600, {0, 0, 0, 0}},
        {4700, {0, 0, 0, 0}},
        {4800, {0, 0, 0, 0}},
        {4804, {0, 0, 0x01, 0x20}},
        {1300, {0, 0}},
        {4808, {0, 0}},
        {4812, {0, 0}},
        {1400, {0, 0}},
        {4814, {0, 0}},
        {4816, {0, 0, 0, 0}},
        {4820, {0, 0}},
        {4824, {0, 0, 0, 0}},
        {12200, {0, 0, 0, 0}},
        {4900, {0, 0, 0x02, 0x00}},
        {4904, {0, 0, 0x11, 0x34}},
        {4908, {0x00, 0x40}},
        {12210, {0, 0, 0, 0x44}},
        {1500, {0, 0}},
    };
    for (const auto& [offset, content] : addends) {
        k.pokes.push_back({offset, content});
    }
    return k;
}

std::vector<rom_section> sample_rom_sections()
{
    // Every section provides the slots the sample kernel imports, and a few
    // dozen more; addresses above 0x200000 lie in the upper ROM.
    const std::vector<std::uint16_t> slots = {0x3C8, 0x0A,  0x1C3, 0x010, 0x2E5, 0x052, 0x10F, 0x001, 0x3C9, 0x200,
                                              0x0FF, 0x033, 0x150, 0x2A0, 0x011, 0x3A1, 0x0B2, 0x1F0, 0x002, 0x271,
                                              0x300, 0x0C4, 0x18A, 0x3B0, 0x044, 0x099, 0x123, 0x3C0, 0x005, 0x2F0};
    const std::vector<std::pair<std::string, std::uint32_t>> versions = {
        {"1.1", 0x210000}, {"1.2", 0x212000}, {"1.11", 0x214400}, {"1.12", 0x216800}, {"2.1", 0x400000}};
    std::vector<rom_section> sections;
    for (const auto& [version, base] : versions) {
        rom_section section{version, {}, true};
        for (std::size_t i = 0; i < slots.size(); ++i) {
            // Alternate between the lower ROM area and the upper one.
            const std::uint32_t offset =
                static_cast<std::uint32_t>(slots[i]) * 0x52u + static_cast<std::uint32_t>(i) * 6u;
            const std::uint32_t address = (i % 3 == 0) ? 0x1A000u + offset : base + offset;
            section.records.emplace_back(slots[i], address);
        }
        sections.push_back(section);
    }
    return sections;
}

}  // namespace vul::build
