// Inputs for the benchmarks, made with the test builder: a backup of any
// size with "tblInput" near its end, and kernels whose link tables patch a
// given number of fields.
#pragma once

#include <cstdint>
#include <string>

#include "builder.h"

namespace vul::bench {

// A ROM 2.1 backup of `length` bytes whose "tblInput" entry lies far enough
// from the end to take `payload_length` bytes of kernel behind it, so a
// search for it runs through nearly the whole image. Empty when the length
// is too small for that.
build::bytes large_backup(std::uint32_t length, std::uint32_t payload_length);

// A kernel whose import and symbol tables patch `fields` fields, half of them
// 32-bit ROM addresses and half kernel-start and version-code constants in
// 16-bit and 32-bit fields. A table word is two bytes, so 60,000 fields take
// 120 KB of tables, more than a 16-bit data offset (or the 32 KiB to which a
// 16-bit field wraps) can reach past: the fields therefore share a few
// offsets, where their values add up, in the bytes between the header words
// at 90 and 100 and the header word at 114, which the linker does not read.
// The payload starts right there, so the patched fields reach the backup.
// Empty when the table words would spell a marker ahead of its place.
build::bytes many_field_kernel(std::uint32_t fields);

// Bytes from the start of the kernel's payload to its end.
std::uint32_t payload_length(const build::bytes& kernel);

}  // namespace vul::bench
