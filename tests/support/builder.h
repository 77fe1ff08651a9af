// Builds calculator files from a description of their content: the kernel
// by its tables, the ROM table by its sections, the backup by its version
// text and the place of its "tblInput" entry. The sample installation and
// the tests are made from these.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vul::build {

using bytes = std::vector<std::uint8_t>;

// A TI-92 variable file's program data begins at file offset 88, and every
// offset stored in the kernel's tables counts from there.
inline constexpr std::uint32_t DATA_BASE = 88;

constexpr std::uint16_t data_offset(std::uint32_t file_offset)
{
    return static_cast<std::uint16_t>(file_offset - DATA_BASE);
}

constexpr std::uint32_t file_offset(std::uint32_t data_offset)
{
    return data_offset + DATA_BASE;
}

// The system entry of a backup behind which the kernel goes.
inline constexpr std::array<std::uint8_t, 8> TBL_INPUT = {'t', 'b', 'l', 'I', 'n', 'p', 'u', 't'};

// Room behind a kernel's "ROM " for all 970 export records and the end word.
inline constexpr std::uint32_t EXPORT_ROOM = 970 * 6 + 2;

struct import_entry {
    std::uint16_t slot;
    std::vector<std::uint16_t> fields;  // data offsets of 32-bit fields
};

struct symbol_entry {
    std::uint16_t index_word;  // bit 15 set: 16-bit fields
    std::vector<std::uint16_t> fields;
};

// Bytes to put at a file offset after everything else, for addends in
// fields and for deliberately damaged files. build_kernel refuses a poke
// that does not lie wholly inside the kernel (std::out_of_range).
struct poke {
    std::uint32_t offset;
    bytes content;
};

struct kernel_plan {
    std::uint32_t length = 6001;
    std::uint16_t boot_offset = 32;            // word at 90
    std::uint16_t payload_data_offset = 4000;  // word at 100
    std::uint16_t header_word = 0;             // word at 114
    bool import_table = false;
    std::vector<import_entry> imports;  // at least one when import_table
    bool symbol_table = false;
    std::vector<symbol_entry> symbols;
    std::vector<std::uint16_t> relocations;  // the ending word 0 is added
    bool end_relocations = true;
    std::uint32_t boot_marker = 4100;  // file offset of "TY"; 0 for none
    std::uint32_t export_marker = 0;   // file offset of "ROM "; 0 for none
    std::vector<poke> pokes;
    // Wrap the kernel in a TI-92 program variable file: signature, folder,
    // comment, name, type 0x12, sizes and the trailing checksum.
    bool variable_file = true;
    std::string variable_name = "vul";
};

struct rom_section {
    std::string version;  // "1.12"; the name is "tios_" and this, space-padded
    std::vector<std::pair<std::uint16_t, std::uint32_t>> records;
    bool terminated = true;
};

struct backup_plan {
    std::string version = "1.12";
    std::uint32_t length = 131072;
    std::uint32_t tbl_input = 0x1000;  // offset of "tblInput"
    std::uint32_t seed = 1;            // for the memory image's bytes
    bool ti_header = true;             // TI-92 backup header and checksum
};

bytes build_kernel(const kernel_plan& plan);
bytes build_rom_table(const std::vector<rom_section>& sections);
bytes build_backup(const backup_plan& plan);

// Writes `content` as the whole file at `path`; false when that fails.
bool write_file(const std::filesystem::path& path, const bytes& content);

// The little-endian 16-bit sum TI link software puts at the end of a file:
// of the bytes from `from` to the third-last.
std::uint16_t ti_file_checksum(const bytes& file, std::size_t from);

// The sample installation: a kernel that uses every kind of link table entry
// and a ROM table with sections for 1.1, 1.2, 1.11, 1.12 and 2.1.
kernel_plan sample_kernel();
std::vector<rom_section> sample_rom_sections();

}  // namespace vul::build
