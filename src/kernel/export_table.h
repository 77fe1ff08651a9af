// The kernel's own table of ROM addresses, filled behind its first "ROM "
// marker: a record of 16-bit slot and 32-bit address for each slot that the
// ROM table provides, in ascending slot order, then the word 0xFFFF.
#pragma once

#include "bytes/file_image.h"
#include "bytes/outcome.h"
#include "target/rom_table.h"

namespace vul {

// Adds the records into the image (the bytes there act as addends). Checks
// that the marker exists and that the whole table fits before it patches.
checked fill_export_table(file_image& kernel, const rom_slot_table& slots);

}  // namespace vul
