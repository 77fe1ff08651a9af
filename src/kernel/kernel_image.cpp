/*
 * Works out the kernel's sizes, load address and payload offset from two header words and the boot
 * marker, then cuts the payload out with that layout. The payload offset is first compared with
 * the file's length in the cut, not when the layout is made.
 */
#include "kernel/kernel_image.h"

#include <optional>

#include "bytes/big_endian.h"

namespace vul {

namespace {

constexpr std::uint8_t BOOT_MARKER[] = {'T', 'Y'};

}  // namespace

failure kernel_damaged(const file_image& kernel, const std::string& what)
{
    return {"Kernel file " + kernel.path + " is damaged: " + what + "\n", STATUS_DAMAGED_INPUT};
}

outcome<kernel_layout> read_kernel_layout(const file_image& kernel, std::uint32_t ram_top)
{
    const std::span<const std::uint8_t> bytes = kernel.bytes();
    const std::optional<std::uint16_t> boot_offset = read_be16(bytes, BOOT_OFFSET_WORD);
    const std::optional<std::uint16_t> payload_word = read_be16(bytes, PAYLOAD_OFFSET_WORD);
    if (!boot_offset || !payload_word) {
        return kernel_damaged(kernel, "it is " + std::to_string(kernel.length) +
                                          " bytes long, too short for its header words at offsets 90 and 100");
    }
    const std::optional<std::uint32_t> marker = find_marker(bytes, BOOT_MARKER_SEARCH_START, BOOT_MARKER);
    if (!marker) {
        return kernel_damaged(kernel, "it has no \"TY\" boot marker at or after offset 3880");
    }

    // All of this is 32-bit arithmetic that wraps, as on the calculator side.
    const std::uint32_t marker_offset = *marker - DATA_BASE;
    const std::uint32_t boot_size = marker_offset - *boot_offset;
    // The boot offset cancels out. With boot offset 10, the marker at 4000 and a length of 10002,
    // marker_offset is 3912, boot_size 3902 and kernel_size 10002 - 10 - 3902 + 4 = 6094.
    const std::uint32_t kernel_size = kernel.length - *boot_offset - boot_size + 4u;

    kernel_layout layout;
    layout.boot_size = static_cast<std::int32_t>(boot_size);
    layout.kernel_size = static_cast<std::int32_t>(kernel_size);
    // The shift drops a partial longword: 6094 gives 1523 * 4 = 6092, so the start is ram_top -
    // 6096.
    layout.kernel_start = ram_top - (kernel_size >> 2) * 4u - 4u;
    layout.payload_offset = std::uint32_t{*payload_word} + DATA_BASE;
    return layout;
}

std::span<const std::uint8_t> kernel_payload(const file_image& kernel, const kernel_layout& layout)
{
    const std::span<const std::uint8_t> bytes = kernel.bytes();
    // Needed before subspan, whose behaviour is undefined for an offset beyond the span.
    if (layout.payload_offset >= bytes.size()) {
        return {};
    }
    return bytes.subspan(layout.payload_offset);
}

}  // namespace vul
