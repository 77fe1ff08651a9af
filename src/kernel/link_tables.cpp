#include "kernel/link_tables.h"

#include <optional>
#include <string>

#include "bytes/big_endian.h"

namespace vul {

namespace {

constexpr std::uint32_t IMPORT_PRESENCE = 116;
constexpr std::uint32_t GAP_BEFORE_RELOCATIONS = 6;
constexpr std::uint16_t WIDTH_16_BIT = 0x8000;
constexpr std::uint16_t INDEX_MASK = 0x7FFF;
constexpr std::uint32_t FIELD16_MASK = 0x7FFF;

enum class field_width { bits16, bits32 };

// Bit 15 of a symbol's index word, or of a self-relocation word, marks a
// 16-bit field.
field_width width_of(std::uint16_t word)
{
    return (word & WIDTH_16_BIT) != 0 ? field_width::bits16 : field_width::bits32;
}

// One running position through the tables; it only moves forward. Table
// words are read from the image as it stands, so a patch that lands on a
// table word ahead is seen when the walk gets there.
struct table_walk {
    file_image& kernel;
    std::uint64_t position;
    const char* table;
};

outcome<std::uint16_t> next_word(table_walk& walk)
{
    const std::optional<std::uint16_t> word = read_be16(walk.kernel.bytes(), walk.position);
    if (!word) {
        return kernel_damaged(walk.kernel, std::string(walk.table) + " runs past the end of the file at offset " +
                                               std::to_string(walk.position));
    }
    walk.position += 2;
    return *word;
}

// A 16-bit field lies at (d + 88) with bit 15 and up cleared, so high data
// offsets wrap to the start of the file; a 32-bit field lies at d + 88.
checked patch_field(table_walk& walk, std::uint16_t data_offset, field_width width, std::uint32_t value)
{
    const std::span<std::uint8_t> bytes = walk.kernel.bytes();
    const std::uint32_t at = std::uint32_t{data_offset} + DATA_BASE;
    const bool patched = width == field_width::bits16 ? add_be16(bytes, at & FIELD16_MASK, value)
                                                      : add_be32(bytes, at, value);
    if (!patched) {
        const std::uint32_t offset = width == field_width::bits16 ? (at & FIELD16_MASK) : at;
        return kernel_damaged(walk.kernel, std::string(walk.table) + " at offset " +
                                               std::to_string(walk.position - 2) + " patches a " +
                                               (width == field_width::bits16 ? "16" : "32") +
                                               "-bit field at offset " + std::to_string(offset) +
                                               ", past the end of the file (" + std::to_string(walk.kernel.length) +
                                               " bytes)");
    }
    return ok();
}

// Words until a word 0, each the data offset of a field into which `value`
// is added; `width` tells a field's width from its word.
template <typename Width>
checked patch_until_zero(table_walk& walk, Width width, std::uint32_t value)
{
    for (;;) {
        const outcome<std::uint16_t> word = next_word(walk);
        if (!word) {
            return word.error();
        }
        if (word.value() == 0) {
            return ok();
        }
        const checked patched = patch_field(walk, word.value(), width(word.value()), value);
        if (!patched) {
            return patched;
        }
    }
}

// An entry's fields all have the width its first word chose.
checked patch_entry_fields(table_walk& walk, field_width width, std::uint32_t value)
{
    return patch_until_zero(walk, [width](std::uint16_t) { return width; }, value);
}

// A table's count word holds the number of entries less one, so 0 means one
// entry and 0xFFFF means 65536; `link_entry` handles each in turn.
template <typename Entry>
checked for_each_entry(table_walk& walk, Entry link_entry)
{
    const outcome<std::uint16_t> count = next_word(walk);
    if (!count) {
        return count.error();
    }
    for (std::uint32_t entry = 0; entry <= count.value(); ++entry) {
        const checked linked = link_entry();
        if (!linked) {
            return linked;
        }
    }
    return ok();
}

// Import entries: a ROM slot, then the 32-bit fields that receive its address.
checked link_imports(table_walk& walk, const rom_slot_table& slots)
{
    return for_each_entry(walk, [&]() -> checked {
        const outcome<std::uint16_t> slot = next_word(walk);
        if (!slot) {
            return slot.error();
        }
        if (slot.value() >= ROM_SLOT_COUNT) {
            return kernel_damaged(walk.kernel, "import table at offset " + std::to_string(walk.position - 2) +
                                                   " names ROM slot " + std::to_string(slot.value()) +
                                                   ", outside 0-969");
        }
        const std::uint32_t address = slots[slot.value()];
        if (address == 0) {
            return failure{"Internal error 002\n\n", STATUS_MISSING_IMPORT};
        }
        return patch_entry_fields(walk, field_width::bits32, address);
    });
}

std::optional<std::uint32_t> symbol_value(std::uint16_t index, const kernel_layout& layout,
                                          std::int32_t version_code, const rom_slot_table& slots)
{
    switch (index) {
    case SYM_KERNEL_START:
        return layout.kernel_start;
    case SYM_KERNEL_COUNT:
        return (static_cast<std::uint32_t>(layout.kernel_size) >> 2) - 1u;
    case SYM_VERSION_CODE:
        return static_cast<std::uint32_t>(version_code);
    default:
        if (index < ROM_SLOT_COUNT) {
            return slots[index];  // 0 when the slot is not provided: added all the same
        }
        return std::nullopt;
    }
}

// Symbol entries: an index word (bit 15 chooses 16-bit fields), then fields.
checked link_symbols(table_walk& walk, const kernel_layout& layout, std::int32_t version_code,
                     const rom_slot_table& slots)
{
    return for_each_entry(walk, [&]() -> checked {
        const outcome<std::uint16_t> index_word = next_word(walk);
        if (!index_word) {
            return index_word.error();
        }
        const std::uint16_t index = index_word.value() & INDEX_MASK;
        const std::optional<std::uint32_t> value = symbol_value(index, layout, version_code, slots);
        if (!value) {
            return kernel_damaged(walk.kernel, "symbol table at offset " + std::to_string(walk.position - 2) +
                                                   " names symbol " + std::to_string(index) +
                                                   ", which is neither a ROM slot 0-969 nor 0xF01 to 0xF03");
        }
        return patch_entry_fields(walk, width_of(index_word.value()), *value);
    });
}

// Each word names its own field: bit 15 set, a 16-bit field, whose offset is
// the low 15 bits plus 88 with the same wrap as other 16-bit fields.
checked link_relocations(table_walk& walk, std::uint32_t kernel_start)
{
    return patch_until_zero(walk, width_of, kernel_start);
}

}  // namespace

checked link_kernel(file_image& kernel, const kernel_layout& layout, std::int32_t version_code,
                    const rom_slot_table& slots)
{
    table_walk walk{kernel, HEADER_WORD, "header"};
    const outcome<std::uint16_t> header = next_word(walk);
    if (!header) {
        return header.error();
    }
    if (header.value() != 0) {
        return failure{"Internal error 001\n\n", STATUS_BAD_HEADER};
    }

    // Without an import table there is no symbol table either: the import
    // table's zero presence word stands in for the symbol table's, and the
    // relocations begin at 122.
    walk.table = "import table";
    const outcome<std::uint16_t> imports = next_word(walk);
    if (!imports) {
        return imports.error();
    }
    if (imports.value() == 0) {
        walk.position = IMPORT_PRESENCE;
    } else {
        const checked linked = link_imports(walk, slots);
        if (!linked) {
            return linked;
        }
        walk.table = "symbol table";
        const outcome<std::uint16_t> symbols = next_word(walk);
        if (!symbols) {
            return symbols.error();
        }
        if (symbols.value() == 0) {
            walk.position -= 2;
        } else {
            const checked linked_symbols = link_symbols(walk, layout, version_code, slots);
            if (!linked_symbols) {
                return linked_symbols;
            }
        }
    }

    walk.position += GAP_BEFORE_RELOCATIONS;
    walk.table = "self-relocation list";
    return link_relocations(walk, layout.kernel_start);
}

}  // namespace vul
