// The console and environment on Windows. A console window shows UTF-16:
// text written to it as bytes would pass through its code page, and a path
// such as 日本.92b would come out as question marks. So the text goes to a
// console through WriteConsoleW; to a pipe or a file it goes as UTF-8 bytes,
// with the C runtime's text mode ending each line in CR LF as Windows
// programs' output does. The environment is read wide, for the same reason.
#include "io/console.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "io/wide_text.h"

namespace vul {

namespace {

// Small enough for every console; a pair of surrogates is never split.
constexpr std::size_t CONSOLE_CHUNK = 4096;

void write_console(HANDLE console, std::string_view text)
{
    std::wstring wide;
    for (const wchar_t c : utf16_from_utf8(text)) {
        if (c == L'\n' && (wide.empty() || wide.back() != L'\r')) {
            wide += L'\r';
        }
        wide += c;
    }
    std::wstring_view rest = wide;
    while (!rest.empty()) {
        std::size_t count = std::min(rest.size(), CONSOLE_CHUNK);
        if (count < rest.size() && rest[count - 1] >= 0xD800 && rest[count - 1] < 0xDC00) {
            --count;
        }
        DWORD written = 0;
        if (WriteConsoleW(console, rest.data(), static_cast<DWORD>(count), &written, nullptr) == 0 ||
            written == 0) {
            return;  // a console that was closed: nothing left to tell
        }
        rest.remove_prefix(std::min<std::size_t>(written, rest.size()));
    }
}

}  // namespace

void print_to_console(std::string_view text)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode) != 0) {
        try {
            write_console(out, text);
        } catch (const std::bad_alloc&) {
            // No memory left to convert it: the bytes as they are, which the
            // console shows right wherever they are ASCII, as the tool's own
            // words are.
            DWORD written = 0;
            (void)WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        }
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::optional<std::string> environment_variable(const char* name)
{
    const wchar_t* value = _wgetenv(utf16_from_utf8(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return utf8_from_utf16(value);
}

}  // namespace vul
