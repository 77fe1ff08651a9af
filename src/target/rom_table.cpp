#include "target/rom_table.h"

#include <optional>
#include <span>
#include <string>

#include "bytes/big_endian.h"
#include "target/backup.h"

namespace vul {

namespace {

constexpr std::uint32_t SECTION_HEADER = 18;  // the name and 6 bytes not read
constexpr std::uint32_t RECORD_SIZE = 6;
constexpr std::uint16_t SECTION_END = 0xFFFF;
constexpr std::uint32_t HIGH_ROM = 0x200000;

failure damaged(const file_image& rom_table, const std::array<char, 12>& name, const std::string& what)
{
    return {"ROM table file " + rom_table.path + " is damaged: section \"" + std::string(name.begin(), name.end()) +
                "\" " + what + "\n",
            STATUS_DAMAGED_INPUT};
}

}  // namespace

checked fill_rom_slot_table(const file_image& rom_table, const std::array<char, 12>& rom_table_name,
                            std::uint32_t ram_top, rom_slot_table& slots)
{
    const std::span<const std::uint8_t> bytes = rom_table.bytes();
    const std::span<const std::uint8_t> name(reinterpret_cast<const std::uint8_t*>(rom_table_name.data()),
                                             rom_table_name.size());
    const std::optional<std::uint32_t> section = find_marker(bytes, 0, name);
    if (!section) {
        return failure{std::string(UNSUPPORTED_ROM_VERSION), STATUS_CANT_OPEN};
    }

    for (std::uint64_t q = std::uint64_t{*section} + SECTION_HEADER;; q += RECORD_SIZE) {
        const std::optional<std::uint16_t> slot = read_be16(bytes, q);
        if (!slot) {
            return damaged(
                rom_table, rom_table_name,
                "runs past the end of the file at offset " + std::to_string(q) + " without its end word 0xFFFF");
        }
        if (*slot == SECTION_END) {
            return ok();
        }
        if (*slot >= ROM_SLOT_COUNT) {
            return damaged(rom_table, rom_table_name,
                           "has a record at offset " + std::to_string(q) + " for slot " + std::to_string(*slot) +
                               ", outside 0-969");
        }
        const std::optional<std::uint32_t> address = read_be32(bytes, q + 2);
        if (!address) {
            return damaged(
                rom_table, rom_table_name,
                "runs past the end of the file at offset " + std::to_string(q + 2) + " without its end word 0xFFFF");
        }
        // A 128 KB calculator sees the upper ROM 0x200000 lower.
        std::uint32_t value = *address;
        if (ram_top == RAM_TOP_128K && value > HIGH_ROM) {
            value -= HIGH_ROM;
        }
        slots[*slot] = value;
    }
}

}  // namespace vul
