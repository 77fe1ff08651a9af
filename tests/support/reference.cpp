#include "reference.h"

#include <algorithm>
#include <map>
#include <sstream>

namespace vul::reference {

namespace {

using build::DATA_BASE;

void add_field(bytes& image, std::uint32_t at, std::uint64_t value, unsigned width)
{
    std::uint64_t field = 0;
    for (unsigned i = 0; i < width; ++i) {
        field = field << 8 | image.at(at + i);
    }
    field += value;
    for (unsigned i = width; i-- > 0; field >>= 8) {
        image.at(at + i) = static_cast<std::uint8_t>(field);
    }
}

std::string section_name(const std::string& version)
{
    std::string name = "tios_" + version.substr(0, 7);
    name.resize(12, ' ');
    return name;
}

// The addresses the first section named for `version` provides, reduced
// into the lower 2 MB for a 128 KB calculator.
std::map<std::uint16_t, std::uint32_t> slot_addresses(const std::vector<build::rom_section>& rom_table,
                                                      const std::string& version)
{
    std::map<std::uint16_t, std::uint32_t> slots;
    for (const build::rom_section& section : rom_table) {
        std::string name = "tios_" + section.version;
        name.resize(12, ' ');
        if (name != section_name(version)) {
            continue;
        }
        for (const auto& [slot, address] : section.records) {
            const bool reduce = ram_top(version) == 0x20000 && address > 0x200000;
            slots[slot] = reduce ? address - 0x200000 : address;
        }
        break;
    }
    return slots;
}

std::uint32_t kernel_size(const build::kernel_plan& kernel)
{
    return kernel.length - (kernel.boot_marker - DATA_BASE) + 4;
}

std::uint32_t kernel_start(const build::kernel_plan& kernel, const std::string& version)
{
    return ram_top(version) - (kernel_size(kernel) & ~3u) - 4;
}

}  // namespace

std::uint16_t backup_checksum(std::span<const std::uint8_t> image)
{
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i + 2 < image.size(); ++i) {
        sum = static_cast<std::uint16_t>(sum + image[i]);
    }
    return sum;
}

std::uint32_t ram_top(const std::string& version)
{
    return version == "2.1" ? 0x40000 : 0x20000;
}

std::int32_t version_code(const std::string& version)
{
    const auto digit = [&version](std::size_t i) { return i < version.size() ? version[i] - '0' : 0; };
    return 0xF000 + digit(0) * 256 + digit(2) * 16 + digit(3);
}

bytes linked_kernel(const build::kernel_plan& kernel, const std::vector<build::rom_section>& rom_table,
                    const std::string& version)
{
    bytes image = build::build_kernel(kernel);
    const std::map<std::uint16_t, std::uint32_t> slots = slot_addresses(rom_table, version);
    const std::uint32_t start = kernel_start(kernel, version);
    const auto address_of = [&slots](std::uint16_t slot) {
        const auto found = slots.find(slot);
        return found == slots.end() ? 0u : found->second;
    };
    const auto field16 = [](std::uint16_t d) { return (d + DATA_BASE) & 0x7FFFu; };

    for (const build::import_entry& entry : kernel.imports) {
        for (std::uint16_t d : entry.fields) {
            add_field(image, d + DATA_BASE, address_of(entry.slot), 4);
        }
    }
    for (const build::symbol_entry& entry : kernel.symbols) {
        const std::uint16_t index = entry.index_word & 0x7FFF;
        std::uint32_t value = address_of(index);
        if (index == 0xF01) {
            value = start;
        } else if (index == 0xF02) {
            value = (kernel_size(kernel) >> 2) - 1;
        } else if (index == 0xF03) {
            value = static_cast<std::uint32_t>(version_code(version));
        }
        for (std::uint16_t d : entry.fields) {
            if ((entry.index_word & 0x8000) != 0) {
                add_field(image, field16(d), value & 0xFFFF, 2);
            } else {
                add_field(image, d + DATA_BASE, value, 4);
            }
        }
    }
    for (std::uint16_t w : kernel.relocations) {
        if ((w & 0x8000) != 0) {
            add_field(image, field16(w), start & 0xFFFF, 2);
        } else {
            add_field(image, w + DATA_BASE, start, 4);
        }
    }
    std::uint32_t at = kernel.export_marker + 4;
    for (const auto& [slot, address] : slots) {
        if (address != 0) {
            add_field(image, at, slot, 2);
            add_field(image, at + 2, address, 4);
            at += 6;
        }
    }
    add_field(image, at, 0xFFFF, 2);
    return image;
}

bytes linked_backup(bytes backup, std::uint32_t tbl_input, const std::string& version, const build::kernel_plan& kernel,
                    const std::vector<build::rom_section>& rom_table)
{
    const bytes linked = linked_kernel(kernel, rom_table, version);
    const std::uint32_t point = tbl_input + 16;
    const std::uint32_t word = (point + (ram_top(version) == 0x40000 ? 0x57A8 : 0x54C8)) & 0xFFFF;
    backup.at(730) = static_cast<std::uint8_t>(word >> 8);
    backup.at(731) = static_cast<std::uint8_t>(word);
    const std::size_t payload = kernel.payload_data_offset + std::size_t{DATA_BASE};
    if (payload < linked.size()) {
        std::copy(linked.begin() + static_cast<std::ptrdiff_t>(payload), linked.end(), backup.begin() + point);
    }
    const std::uint16_t sum = backup_checksum(backup);
    backup.at(backup.size() - 2) = static_cast<std::uint8_t>(sum >> 8);
    backup.at(backup.size() - 1) = static_cast<std::uint8_t>(sum);
    return backup;
}

bytes linked_backup(const build::backup_plan& backup, const build::kernel_plan& kernel,
                    const std::vector<build::rom_section>& rom_table)
{
    return linked_backup(build::build_backup(backup), backup.tbl_input, backup.version, kernel, rom_table);
}

std::string summary(const std::string& version, const build::kernel_plan& kernel)
{
    const std::int32_t boot_size =
        static_cast<std::int32_t>(kernel.boot_marker - DATA_BASE) - static_cast<std::int32_t>(kernel.boot_offset);
    std::ostringstream text;
    text << "Backupversion:   " << version << "\nBoot section is: " << boot_size
         << "\t bytes\nKernel size:     " << static_cast<std::int32_t>(kernel_size(kernel))
         << "\t bytes\nKernel start at: " << std::hex << kernel_start(kernel, version) << "\n";
    return text.str();
}

}  // namespace vul::reference
