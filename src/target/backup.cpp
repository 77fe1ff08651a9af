#include "target/backup.h"

#include <algorithm>
#include <cstring>

#include "bytes/big_endian.h"

namespace vul {

namespace {

constexpr std::uint8_t TBL_INPUT[] = {'t', 'b', 'l', 'I', 'n', 'p', 'u', 't'};
constexpr std::uint32_t NAME_AND_HEADER = 16;  // "tblInput" and the 8 bytes after it
constexpr std::uint32_t WORD_BASE_128K = 0x54C8;
constexpr std::uint32_t WORD_BASE_256K = 0x57A8;

failure damaged(const file_image& backup, const std::string& what)
{
    return {"Backup file " + backup.path + " is damaged: " + what + "\n", STATUS_DAMAGED_INPUT};
}

}  // namespace

outcome<target_info> read_target_info(const file_image& backup)
{
    const std::span<const std::uint8_t> bytes = backup.bytes();
    // Bytes 64 to 67 are read whatever the length of the text.
    if (bytes.size() < VERSION_TEXT_OFFSET + 4) {
        return damaged(backup, "it is " + std::to_string(bytes.size()) +
                                   " bytes long, too short for the ROM version at offsets 64 to 67");
    }
    const std::uint8_t* text = bytes.data() + VERSION_TEXT_OFFSET;
    const void* end = std::memchr(text, 0, bytes.size() - VERSION_TEXT_OFFSET);
    if (end == nullptr) {
        return damaged(backup, "the ROM version text at offset 64 has no ending zero byte");
    }

    target_info info;
    info.version_text.assign(reinterpret_cast<const char*>(text),
                             static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - text));
    info.rom_table_name.fill(' ');
    constexpr char PREFIX[] = "tios_";
    std::copy_n(PREFIX, 5, info.rom_table_name.begin());
    std::copy_n(info.version_text.begin(), std::min<std::size_t>(info.version_text.size(), 7),
                info.rom_table_name.begin() + 5);

    info.ram_top = info.version_text == "2.1" ? RAM_TOP_256K : RAM_TOP_128K;

    // The digits are not checked: a byte below '0' makes its term negative.
    const std::int32_t major = std::int32_t{text[0]} - '0';
    const std::int32_t minor = std::int32_t{text[2]} - '0';
    std::int32_t code = 0xF000 + major * 256 + minor * 16;
    if (text[3] != 0) {
        code += std::int32_t{text[3]} - '0';
    }
    info.version_code = code;
    return info;
}

std::optional<std::uint32_t> find_insertion_point(const file_image& backup)
{
    const std::optional<std::uint32_t> name = find_marker(backup.bytes(), 0, TBL_INPUT);
    if (!name) {
        return std::nullopt;
    }
    // A backup's length is below 4 GiB and the name lies inside it, so this
    // cannot wrap; whether the point lies inside is checked by the caller.
    return *name + NAME_AND_HEADER;
}

checked place_payload(file_image& backup, std::uint32_t ram_top, std::span<const std::uint8_t> payload)
{
    const std::optional<std::uint32_t> found = find_insertion_point(backup);
    if (!found) {
        return damaged(backup, "it has no \"tblInput\" entry to place the kernel behind");
    }
    const std::uint64_t point = *found;
    if (backup.length < KERNEL_WORD_OFFSET + 2) {
        return damaged(backup, "it is " + std::to_string(backup.length) +
                                   " bytes long, too short for the word at offsets 730 and 731");
    }
    // The payload must end before the two-byte checksum trailer.
    const std::uint64_t trailer = backup.length - 2u;
    if (point > trailer || trailer - point < payload.size()) {
        return damaged(backup, "the kernel's " + std::to_string(payload.size()) +
                                   " bytes do not fit between \"tblInput\" at offset " +
                                   std::to_string(point - NAME_AND_HEADER) + " and the checksum at offset " +
                                   std::to_string(trailer));
    }

    const std::uint32_t base = ram_top == RAM_TOP_256K ? WORD_BASE_256K : WORD_BASE_128K;
    // A plain store, not an addition: the old word does not count.
    store_be16(backup.storage.get() + KERNEL_WORD_OFFSET, static_cast<std::uint32_t>(point) + base);
    std::copy(payload.begin(), payload.end(), backup.storage.get() + point);
    return ok();
}

std::uint16_t backup_checksum(std::span<const std::uint8_t> image)
{
    if (image.size() < 2) {
        return 0;
    }
    const std::uint8_t* const bytes = image.data();
    const std::size_t summed = image.size() - 2;
    // Only the sum modulo 65536 counts, and 16-bit additions wrap exactly
    // there. Each block of a fixed 256 bytes is summed in 16 bits: a loop of
    // known length over narrow lanes, which the compiler turns into vector
    // additions of 16 bytes at a time at -O2 as well as at -O3. The block
    // sums and the bytes left over go into a 32-bit sum, whose low 16 bits
    // are the same.
    constexpr std::size_t BLOCK = 256;
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; summed - i >= BLOCK; i += BLOCK) {
        std::uint16_t block = 0;
        for (std::size_t k = 0; k < BLOCK; ++k) {
            block = static_cast<std::uint16_t>(block + bytes[i + k]);
        }
        sum += block;
    }
    for (; i < summed; ++i) {
        sum += bytes[i];
    }
    return static_cast<std::uint16_t>(sum);
}

checked write_backup(file_image& backup, const file_saver& save)
{
    if (backup.length < 2) {
        return damaged(backup, "it is too short for a checksum trailer");
    }
    const std::uint16_t sum = backup_checksum(backup.bytes());
    store_be16(backup.storage.get() + backup.length - 2, sum);
    return save(backup);
}

}  // namespace vul
