// The walk through the kernel's link tables: one position from the header
// word at 114 through the import table, the symbol table and the
// self-relocation list, patching the image as each field is named.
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

// The one running position through the tables and the name of the table it
// is in, for the messages. Table words are read from the image as it stands,
// so a patch that lands on a table word ahead is seen when the walk gets there.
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

// The start of the import or the symbol table: a presence word and, when it
// is not 0, a count word holding the number of entries less one (0 is one
// entry, 0xFFFF is 65536). The number of entries; 0 for an absent table.
outcome<std::uint32_t> table_entries(table_walk& walk)
{
    const outcome<std::uint16_t> presence = next_word(walk);
    if (!presence) {
        return presence.error();
    }
    if (presence.value() == 0) {
        return 0u;
    }
    const outcome<std::uint16_t> count = next_word(walk);
    if (!count) {
        return count.error();
    }
    return std::uint32_t{count.value()} + 1;
}

// Adds `value` into the field named by the word just read. A 16-bit field
// lies at (d + 88) with bit 15 and up cleared, so high data offsets wrap to
// the start of the file; a 32-bit field lies at d + 88.
checked patch_field(table_walk& walk, std::uint16_t data_offset, field_width width, std::uint32_t value)
{
    const std::span<std::uint8_t> bytes = walk.kernel.bytes();
    const std::uint32_t at = std::uint32_t{data_offset} + DATA_BASE;
    const bool patched =
        width == field_width::bits16 ? add_be16(bytes, at & FIELD16_MASK, value) : add_be32(bytes, at, value);
    if (!patched) {
        const std::uint32_t offset = width == field_width::bits16 ? (at & FIELD16_MASK) : at;
        return kernel_damaged(walk.kernel, std::string(walk.table) + " at offset " + std::to_string(walk.position - 2) +
                                               " patches a " + (width == field_width::bits16 ? "16" : "32") +
                                               "-bit field at offset " + std::to_string(offset) +
                                               ", past the end of the file (" + std::to_string(walk.kernel.length) +
                                               " bytes)");
    }
    return ok();
}

// The rest of an import or symbol entry: the data offsets of its fields, all
// of the width its first word chose, up to a word 0.
checked patch_entry_fields(table_walk& walk, field_width width, std::uint32_t value)
{
    for (;;) {
        const outcome<std::uint16_t> field = next_word(walk);
        if (!field) {
            return field.error();
        }
        if (field.value() == 0) {
            return ok();
        }
        const checked patched = patch_field(walk, field.value(), width, value);
        if (!patched) {
            return patched;
        }
    }
}

std::optional<std::uint32_t> symbol_value(std::uint16_t index, const kernel_layout& layout, std::int32_t version_code,
                                          const rom_slot_table& slots)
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
        return failure{std::string(HEADER_WORD_NOT_ZERO), STATUS_BAD_HEADER};
    }

    // The import table at 116: per entry a ROM slot, then the 32-bit fields
    // that receive its address.
    walk.table = "import table";
    const outcome<std::uint32_t> imports = table_entries(walk);
    if (!imports) {
        return imports.error();
    }
    for (std::uint32_t entry = 0; entry < imports.value(); ++entry) {
        const outcome<std::uint16_t> slot = next_word(walk);
        if (!slot) {
            return slot.error();
        }
        if (slot.value() >= ROM_SLOT_COUNT) {
            return kernel_damaged(kernel, "import table at offset " + std::to_string(walk.position - 2) +
                                              " names ROM slot " + std::to_string(slot.value()) + ", outside 0-969");
        }
        const std::uint32_t address = slots[slot.value()];
        if (address == 0) {
            return failure{std::string(IMPORT_WITHOUT_ADDRESS), STATUS_MISSING_IMPORT};
        }
        const checked patched = patch_entry_fields(walk, field_width::bits32, address);
        if (!patched) {
            return patched;
        }
    }
    if (imports.value() == 0) {
        // A kernel without imports has no symbol table either, and no word of
        // its own that says so: the import table's zero word at 116 stands for
        // both. Step back onto it so that it is read again, as the symbol
        // table's presence word.
        walk.position = IMPORT_PRESENCE;
    }

    // The symbol table: per entry an index word (bit 15 chooses 16-bit
    // fields; the rest names a ROM slot or one of the kernel's own values),
    // then the fields that receive the value.
    walk.table = "symbol table";
    const outcome<std::uint32_t> symbols = table_entries(walk);
    if (!symbols) {
        return symbols.error();
    }
    for (std::uint32_t entry = 0; entry < symbols.value(); ++entry) {
        const outcome<std::uint16_t> index_word = next_word(walk);
        if (!index_word) {
            return index_word.error();
        }
        const std::uint16_t index = index_word.value() & INDEX_MASK;
        const std::optional<std::uint32_t> value = symbol_value(index, layout, version_code, slots);
        if (!value) {
            return kernel_damaged(kernel, "symbol table at offset " + std::to_string(walk.position - 2) +
                                              " names symbol " + std::to_string(index) +
                                              ", which is neither a ROM slot 0-969 nor 0xF01 to 0xF03");
        }
        const checked patched = patch_entry_fields(walk, width_of(index_word.value()), *value);
        if (!patched) {
            return patched;
        }
    }
    if (symbols.value() == 0) {
        // An absent symbol table's zero word is the first word of the gap
        // before the self-relocation list, not a word ahead of it: step back
        // so that the gap is counted from there (the list begins at 122 when
        // there are no imports).
        walk.position -= 2;
    }

    // The self-relocation list, 6 bytes on: words up to a word 0, each naming
    // its own field, into which the kernel's start address is added. Bit 15
    // set is a 16-bit field, at the low 15 bits plus 88 with the same wrap as
    // other 16-bit fields.
    walk.position += GAP_BEFORE_RELOCATIONS;
    walk.table = "self-relocation list";
    for (;;) {
        const outcome<std::uint16_t> word = next_word(walk);
        if (!word) {
            return word.error();
        }
        if (word.value() == 0) {
            return ok();
        }
        const checked patched = patch_field(walk, word.value(), width_of(word.value()), layout.kernel_start);
        if (!patched) {
            return patched;
        }
    }
}

}  // namespace vul
