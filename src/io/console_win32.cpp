// The console and environment on Windows. A console window shows UTF-16:
// text written to it as bytes would pass through its code page, and a path
// such as 日本.92b would come out as question marks. So the text goes to a
// console through WriteConsoleW; to a pipe or a file it goes as UTF-8 bytes,
// with the C runtime's text mode ending each line in CR LF as Windows
// programs' output does. The environment is read wide, for the same reason.
// A console window that is the program's own waits for a key before it
// closes, and the console's ends wait for the write-back and end the run
// once (see console.h).
#include "io/console.h"

#include <windows.h>

#include <array>
#include <chrono>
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
        if (WriteConsoleW(console, rest.data(), static_cast<DWORD>(count), &written, nullptr) == 0 || written == 0) {
            return;  // a console that was closed: nothing left to tell
        }
        rest.remove_prefix(std::min<std::size_t>(written, rest.size()));
    }
}

}  // namespace

std::timed_mutex& console_text_lock()
{
    static std::timed_mutex lock;
    return lock;
}

void print_to_console(std::string_view text)
{
    const std::lock_guard<std::timed_mutex> held(console_text_lock());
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

namespace {

bool is_console(DWORD which)
{
    const HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

console_facts facts_of_this_console()
{
    console_facts facts;
    // With too small a list the count is still returned, the list left
    // empty; 0 is a failure, as without a console.
    std::array<DWORD, 2> ids{};
    facts.processes = GetConsoleProcessList(ids.data(), static_cast<DWORD>(ids.size()));
    facts.input_is_console = is_console(STD_INPUT_HANDLE);
    facts.output_is_console = is_console(STD_OUTPUT_HANDLE);
    return facts;
}

}  // namespace

void hold_a_console_of_its_own()
{
    if (!waits_for_a_key(facts_of_this_console())) {
        return;
    }
    print_to_console(CLOSE_PROMPT);
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    // Keys pressed during the run do not close the window unread; and
    // Ctrl+C is a key like any other here, not an end with another status.
    (void)FlushConsoleInputBuffer(input);
    DWORD mode = 0;
    const bool mode_known = GetConsoleMode(input, &mode) != 0;
    if (mode_known) {
        (void)SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT));
    }
    INPUT_RECORD record{};
    DWORD read = 0;
    while (ReadConsoleInputW(input, &record, 1, &read) != 0 && read == 1) {
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown != 0) {
            break;
        }
    }
    if (mode_known) {
        (void)SetConsoleMode(input, mode);
    }
}

write_back_gate& console_gate()
{
    static write_back_gate gate;
    return gate;
}

namespace {

// TerminateProcess ends the process where it stands, running nothing of
// it: no flush of the C runtime's buffers (each piece of text was flushed
// as it was printed), no lock to wait for.
void end_the_process_now(unsigned long status)
{
    (void)TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
}

void wait_for_the_end()
{
    for (;;) {
        Sleep(INFINITE);
    }
}

// A piece of text takes far less; a console that takes none (its window
// paused by a selection, a pipe nobody reads) does not keep the process
// from ending.
constexpr std::chrono::seconds TEXT_WAIT{1};

}  // namespace

console_event_ends& console_event_ending()
{
    static console_event_ends ends{end_the_process_now, wait_for_the_end};
    return ends;
}

int __stdcall on_console_event(unsigned long event)
{
    (void)event;  // each of them ends the program, once the backup is whole
    if (console_gate().wait_until_open()) {
        console_event_ending().after_the_last_line();
        return TRUE;
    }
    std::unique_lock<std::timed_mutex> text(console_text_lock(), std::defer_lock);
    (void)text.try_lock_for(TEXT_WAIT);
    console_event_ending().now(INTERRUPTED_STATUS);
    return TRUE;
}

console_events_handled::console_events_handled()
{
    installed_ = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
}

// Windows may hold its list of handlers locked while one of them runs, so
// it is not touched while a handler could be waiting, or waits for the end.
console_events_handled::~console_events_handled()
{
    if (installed_ && console_gate().waiting() == 0 && !console_gate().waited()) {
        (void)SetConsoleCtrlHandler(on_console_event, FALSE);
    }
}

console_events_held::console_events_held()
{
    console_gate().close();
}

console_events_held::~console_events_held()
{
    console_gate().open();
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
