/*
 * Counts the provided slots first, to size the export table and check its room, then walks the
 * slots again to add the records. A missing marker or a table that does not fit returns before the
 * first addition, so a failure leaves the image as it was.
 */
#include "kernel/export_table.h"

#include <algorithm>
#include <optional>
#include <string>

#include "bytes/big_endian.h"
#include "kernel/kernel_image.h"

namespace vul {

namespace {

// A braced list has no closing zero, so sizeof is 4 and the table starts right behind the space.
constexpr std::uint8_t EXPORT_MARKER[] = {'R', 'O', 'M', ' '};
constexpr std::uint64_t RECORD_SIZE = 6;
constexpr std::uint32_t TABLE_END = 0xFFFF;

}  // namespace

checked fill_export_table(file_image& kernel, const rom_slot_table& slots)
{
    const std::optional<std::uint32_t> marker = find_marker(kernel.bytes(), 0, EXPORT_MARKER);
    if (!marker) {
        return kernel_damaged(kernel, "it has no \"ROM \" marker for its export table");
    }
    const auto provided = static_cast<std::uint64_t>(
        std::count_if(slots.begin(), slots.end(), [](std::uint32_t address) { return address != 0; }));
    const std::uint64_t start = std::uint64_t{*marker} + sizeof EXPORT_MARKER;
    // Three provided slots take 3 * 6 + 2 = 20 bytes; with none, the end word still needs 2.
    const std::uint64_t size = provided * RECORD_SIZE + 2;
    if (!field_fits(kernel.bytes(), start, size)) {
        return kernel_damaged(kernel, "its export table of " + std::to_string(provided) +
                                          " records behind \"ROM \" at offset " + std::to_string(*marker) +
                                          " runs past the end of the file (" + std::to_string(kernel.length) +
                                          " bytes)");
    }

    // The whole table fits, so no addition below can fail.
    std::uint64_t position = start;
    for (std::uint32_t slot = 0; slot < ROM_SLOT_COUNT; ++slot) {
        // This has to stay the same test as in the count, or the writes would leave the checked
        // range.
        if (slots[slot] != 0) {
            (void)add_be16(kernel.bytes(), position, slot);
            (void)add_be32(kernel.bytes(), position + 2, slots[slot]);
            position += RECORD_SIZE;
        }
    }
    (void)add_be16(kernel.bytes(), position, TABLE_END);
    return ok();
}

}  // namespace vul
