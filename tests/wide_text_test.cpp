// The UTF-8 <-> UTF-16 conversion through which the Windows build passes
// every path, argument, variable and message: a name must come back from the
// round trip as the very name the system gave, or the file is not found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/wide_text.h"

namespace vul {
namespace {

struct text_case {
    const char* what;
    std::string utf8;
    std::wstring utf16;
};

// Both directions: the UTF-16 units a Windows name holds and the bytes the
// program keeps for it. A lone surrogate (Windows names may hold one) is
// kept as its own three bytes, so it survives.
const std::vector<text_case> BOTH_WAYS = {
    {"ASCII", "my.92b", L"my.92b"},
    {"two bytes", "caf\xC3\xA9.92b", {L'c', L'a', L'f', 0xE9, L'.', L'9', L'2', L'b'}},
    {"three bytes", "\xE6\x97\xA5\xE6\x9C\xAC", {0x65E5, 0x672C}},
    {"four bytes, a surrogate pair", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
    {"a lone high surrogate",
     "a\xED\xA0\x80"
     "b",
     {L'a', 0xD800, L'b'}},
    {"a lone low surrogate at the end", "a\xED\xBF\xBF", {L'a', 0xDFFF}},
    {"a high surrogate before a character past the surrogates", "\xED\xA0\x80\xEE\x80\x80", {0xD800, 0xE000}},
    {"a pair the wrong way round", "\xED\xB8\x80\xED\xA0\xBD", {0xDE00, 0xD83D}},
    {"the last code point", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
    {"empty", "", L""},
};

TEST(WideText, ConvertsBothWays)
{
    for (const text_case& c : BOTH_WAYS) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf16_from_utf8(c.utf8), c.utf16);
        EXPECT_EQ(utf8_from_utf16(c.utf16), c.utf8);
    }
}

// Bytes that no UTF-16 name gives: each byte that starts no well-formed
// sequence is one U+FFFD, and what follows it is read on.
TEST(WideText, MalformedBytesBecomeReplacementCharacters)
{
    constexpr wchar_t R = 0xFFFD;
    const std::vector<text_case> cases = {
        {"a stray continuation byte",
         "a\x80"
         "b",
         {L'a', R, L'b'}},
        {"an overlong slash", "\xC0\xAF", {R, R}},
        {"an overlong three-byte form", "\xE0\x80\xAF", {R, R, R}},
        {"a sequence cut short", "\xE6\x97", {R, R}},
        {"a sequence cut short by ASCII", "\xE6\x97z", {R, R, L'z'}},
        {"past U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}},
        {"a five-byte lead", "\xF8\x88\x80\x80\x80", {R, R, R, R, R}},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf16_from_utf8(c.utf8), c.utf16);
    }
}

}  // namespace
}  // namespace vul
