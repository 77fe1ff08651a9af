// What a run must make of the builder's files, worked out from their plans
// with plain loops and none of the linker's code: the tests compare the
// program's bytes with these.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "builder.h"

namespace vul::reference {

using build::bytes;

// The 16-bit sum of every byte but the last two, one byte at a time.
std::uint16_t backup_checksum(std::span<const std::uint8_t> image);

// The top of calculator RAM and the version code for a ROM version text.
std::uint32_t ram_top(const std::string& version);
std::int32_t version_code(const std::string& version);

// The kernel file of `kernel` linked for `version` with the addresses of
// `rom_table`: every field its tables name receives its value, and the
// export records stand behind the marker.
bytes linked_kernel(const build::kernel_plan& kernel, const std::vector<build::rom_section>& rom_table,
                    const std::string& version);

// The backup of `backup` with that kernel's payload behind "tblInput", the
// word at 730 set and the trailer summed.
bytes linked_backup(const build::backup_plan& backup, const build::kernel_plan& kernel,
                    const std::vector<build::rom_section>& rom_table);

// The same for a backup that is already bytes, such as a real one, whose
// first "tblInput" stands at `tbl_input`.
bytes linked_backup(bytes backup, std::uint32_t tbl_input, const std::string& version, const build::kernel_plan& kernel,
                    const std::vector<build::rom_section>& rom_table);

// The four summary lines the run prints for these plans.
std::string summary(const std::string& version, const build::kernel_plan& kernel);

}  // namespace vul::reference
