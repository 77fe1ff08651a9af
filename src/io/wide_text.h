// Paths and messages live in the program as UTF-8; Windows takes and gives
// them as UTF-16. These conversions sit at that border. They are plain code,
// built and tested everywhere, and they keep every Windows name intact: a
// name may hold a lone surrogate, which goes to UTF-8 as its three-byte form
// and comes back as the same unit, so any file that can be named is opened.
#pragma once

#include <string>
#include <string_view>

namespace vul {

// UTF-16 code units, one per wchar_t (16 bits on Windows; elsewhere the
// wider wchar_t still holds one unit each).
std::wstring utf16_from_utf8(std::string_view text);

// A byte that starts no valid sequence becomes U+FFFD.
std::string utf8_from_utf16(std::wstring_view text);

}  // namespace vul
