// The ways a console ends, against the Windows write-back, run under Wine.
// Windows tells a console program of Ctrl+C, Ctrl+Break, its window closed,
// a logoff and a shutdown by calling its handler on a thread of its own,
// and ends the process as soon as the handler returns. So each event is
// delivered through the program's handler before each call of a write-back
// in turn, by rename and in place: wherever the handler returns, the
// backup's name must hold the old bytes or the whole new ones, and no
// temporary file may be left that would outlive the process.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup_bytes.h"
#include "io/console.h"
#include "io/files.h"
#include "io/wide_text.h"
#include "io/win32_calls.h"

namespace vul {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

int failures = 0;

void expect(bool holds, const std::string& what)
{
    if (!holds) {
        std::printf("FAILED %s\n", what.c_str());
        ++failures;
    }
}

// The bytes under `path` as another program would read them now, sharing
// everything, so that no step of the write-back is refused for it.
std::optional<bytes> read_now(const fs::path& path)
{
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    bytes content;
    std::uint8_t chunk[4096];
    DWORD got = 0;
    while (ReadFile(h, chunk, sizeof chunk, &got, nullptr) != 0 && got > 0) {
        content.insert(content.end(), chunk, chunk + got);
    }
    CloseHandle(h);
    return content;
}

// The new backup's temporary file as the seam saw it made and marked for
// deletion: Windows opens no file that is so marked and Wine does, and
// tells no mark, so the mark is what the calls set.
struct temporary_seen {
    HANDLE handle = INVALID_HANDLE_VALUE;
    fs::path path;
    bool marked = false;

    // Whether it would stay when the process is ended now: it is there,
    // and not open with the mark on it.
    bool would_stay() const
    {
        return !path.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES &&
               !(handle != INVALID_HANDLE_VALUE && marked);
    }
};

// Every call of the seam first passes `before`.
template <typename R, typename... A>
std::function<R(A...)> after(const std::function<void()>& before, std::function<R(A...)> real)
{
    return [&before, real](A... a) {
        before();
        return real(a...);
    };
}

win32_calls seam_with(const std::function<void()>& before, temporary_seen& temporary)
{
    const win32_calls real = system_win32_calls();
    // The calls that every way of the write-back makes; any other goes
    // unwatched, as the real one.
    win32_calls c = real;
    c.create_file = [&before, &temporary, real](const wchar_t* name, DWORD access, DWORD share, DWORD disposition,
                                                DWORD attributes) {
        before();
        const HANDLE h = real.create_file(name, access, share, disposition, attributes);
        if (h != INVALID_HANDLE_VALUE && disposition == CREATE_NEW) {
            temporary = {h, name, false};
        }
        return h;
    };
    c.set_file_information_by_handle = [&before, &temporary, real](HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, void* info,
                                                                   DWORD size) {
        before();
        const BOOL done = real.set_file_information_by_handle(h, kind, info, size);
        if (done != 0 && h == temporary.handle && kind == FileDispositionInfo) {
            temporary.marked = static_cast<const FILE_DISPOSITION_INFO*>(info)->DeleteFile != FALSE;
        }
        return done;
    };
    c.close_handle = [&before, &temporary, real](HANDLE h) {
        before();
        if (h == temporary.handle) {
            temporary.handle = INVALID_HANDLE_VALUE;
        }
        return real.close_handle(h);
    };
    c.read_file = after(before, real.read_file);
    c.write_file = after(before, real.write_file);
    c.flush_file_buffers = after(before, real.flush_file_buffers);
    c.get_file_information_by_handle = after(before, real.get_file_information_by_handle);
    c.get_file_information_by_handle_ex = after(before, real.get_file_information_by_handle_ex);
    c.move_file_ex = after(before, real.move_file_ex);
    c.delete_file = after(before, real.delete_file);
    c.get_disk_free_space = after(before, real.get_disk_free_space);
    return c;
}

struct place {
    fs::path dir;
    fs::path backup;
    fs::path link;  // a second name: the backup is then rewritten in place
    bytes old_backup;
    bytes new_backup;
};

struct event_kind {
    DWORD type;
    const char* name;
};

// One write-back with `event` delivered right before its `at`th call.
// Returns false once `at` is past its last call.
bool deliver_during_write_back(const place& p, bool in_place, const event_kind& event, int at)
{
    std::error_code ignored;
    fs::remove_all(p.dir, ignored);
    fs::create_directories(p.dir);
    {
        std::ofstream out(p.backup, std::ios::binary);
        out.write(reinterpret_cast<const char*>(p.old_backup.data()),
                  static_cast<std::streamsize>(p.old_backup.size()));
    }
    if (in_place) {
        CreateHardLinkW(p.link.c_str(), p.backup.c_str(), nullptr);
    }
    const std::string what =
        std::string(event.name) + (in_place ? " in place" : " by rename") + " before call " + std::to_string(at);

    int calls = 0;
    bool loading = true;
    temporary_seen temporary;
    bool delivered = false;
    bool seen = false;  // the disk seen as the handler returned
    std::atomic<bool> returned{false};
    std::thread handler;
    const auto check_whole = [&](const char* when) {
        seen = true;
        const std::optional<bytes> now = read_now(p.backup);
        expect(now && (*now == p.old_backup || *now == p.new_backup),
               what + ": the handler returned " + when + " with the backup neither old nor new");
        expect(!temporary.would_stay(), what + ": the handler returned " + when + " with " +
                                            utf8_from_utf16(temporary.path.filename().wstring()) +
                                            " beside the backup, which the end of the process would leave");
    };
    const std::function<void()> before = [&] {
        if (loading) {
            return;
        }
        if (delivered && !seen && returned) {
            check_whole("after the write-back went on");
        }
        if (++calls != at) {
            return;
        }
        delivered = true;
        handler = std::thread([&] {
            (void)on_console_event(event.type);
            returned = true;
        });
        // The handler returns at once, and the process would end here, or
        // it waits at the gate while the write-back goes on.
        for (int spin = 0; spin < 10000 && !returned && console_gate().waiting() == 0; ++spin) {
            Sleep(1);
        }
        if (returned) {
            check_whole("at once");
        }
    };
    const win32_calls seam = seam_with(before, temporary);
    outcome<loaded_backup> loaded = load_backup(utf8_from_utf16(p.backup.wstring()), seam);
    if (!loaded) {
        expect(false, what + ": the backup did not load");
        return false;
    }
    loading = false;
    file_image& image = loaded.value().image;
    std::copy(p.new_backup.begin(), p.new_backup.end(), image.storage.get());
    const checked saved = save_backup(loaded.value().origin, image, seam);
    if (!delivered) {
        return false;
    }
    handler.join();
    if (!seen) {
        check_whole("once the write-back was done");
    }
    expect(bool(saved), what + ": the write-back failed: " + (saved ? "" : saved.error().message));
    expect(read_now(p.backup) == p.new_backup, what + ": the new backup is not in place");
    return true;
}

// The handler is in the process's list, where Windows calls it, for as
// long as the write-back holds the events, and only then. (Wine delivers
// no event that GenerateConsoleCtrlEvent asks for, so the list is asked:
// removing a handler that is not in it fails.)
void the_handler_is_installed_while_events_are_held()
{
    {
        const console_events_held held;
        const bool listed = SetConsoleCtrlHandler(on_console_event, FALSE) != 0;
        expect(listed, "the handler is not in the process's list while a write-back holds the events");
        if (listed) {
            SetConsoleCtrlHandler(on_console_event, TRUE);
        }
    }
    expect(SetConsoleCtrlHandler(on_console_event, FALSE) == 0,
           "the handler is still in the process's list once the write-back is done");
}

}  // namespace
}  // namespace vul

int main()
{
    using namespace vul;
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    place p;
    const fs::path root =
        fs::path(std::wstring(temp, length)) / (L"vullink-console-" + std::to_wstring(GetCurrentProcessId()));
    p.dir = root / L"calc";
    p.backup = p.dir / L"b.92b";
    p.link = p.dir / L"snapshot.92b";
    p.old_backup = backup_bytes::pattern(6 * 1024, 3);
    p.new_backup = backup_bytes::linked(p.old_backup, 2000, 1000);

    const event_kind events[] = {{CTRL_C_EVENT, "Ctrl+C"},
                                 {CTRL_BREAK_EVENT, "Ctrl+Break"},
                                 {CTRL_CLOSE_EVENT, "the window closed"},
                                 {CTRL_LOGOFF_EVENT, "a logoff"},
                                 {CTRL_SHUTDOWN_EVENT, "a shutdown"}};
    int runs = 0;
    for (const bool in_place : {false, true}) {
        for (const event_kind& event : events) {
            for (int at = 1; deliver_during_write_back(p, in_place, event, at); ++at) {
                ++runs;
            }
        }
    }
    the_handler_is_installed_while_events_are_held();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    std::printf("console events: %d write-backs with an event, %d failures\n", runs, failures);
    return failures == 0 ? 0 : 1;
}
