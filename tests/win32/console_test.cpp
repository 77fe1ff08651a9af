// The ways a console ends, against whole runs of the Windows build, run
// under Wine. Windows tells a console program of Ctrl+C, Ctrl+Break, its
// window closed, a logoff and a shutdown by calling its handler on a thread
// of its own. So each event is delivered through the program's handler
// before each call of a run's write-back in turn, by rename and in place,
// the run's output captured as the console would show it. Every run must
// end once: at once, with the text printed so far and the backup's name
// holding the old bytes or the whole new ones and no temporary file that
// would outlive the process; or, where the event waited for the
// write-back, after the run's last line, "Done" printed once. Both with
// the status of an interrupted run. (The handler used to return to
// Windows' own, which ended the process on its thread while the main one
// printed "Done": it came out twice, or the process hung.)
#include <windows.h>

#include <atomic>
#include <condition_variable>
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
#include "driver/run.h"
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
    std::string installation;
    bytes old_backup;
    bytes new_backup;
    std::string whole_output;  // what a run without an event prints
};

struct event_kind {
    DWORD type;
    const char* name;
};

// What the console shows, and how the handler ended the run. The handler's
// ends are plain functions, as Windows calls it with no context: so these
// are the test's own state, one run at a time.
std::string console_text;
struct ending_seen {
    std::atomic<bool> now{false};
    std::atomic<bool> after_the_last_line{false};
    unsigned long status = 0;
    std::string text_at_the_end;
    std::function<void()> check_disk;
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
};
ending_seen* seen = nullptr;

void ended_now(unsigned long status)
{
    // The console's text is held: this is all the user sees.
    seen->text_at_the_end = console_text;
    seen->status = status;
    if (seen->check_disk) {
        seen->check_disk();
    }
    seen->now = true;
}

void ended_after_the_last_line()
{
    seen->after_the_last_line = true;
    std::unique_lock<std::mutex> lock(seen->mutex);
    seen->released.wait(lock, [] { return seen->release; });
}

void print_captured(std::string_view text)
{
    const std::lock_guard<std::timed_mutex> held(console_text_lock());
    console_text += text;
}

void lay_out(const place& p, bool in_place)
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
}

// A whole run through `seam`, its text in console_text: its status.
int run_with(const place& p, const win32_calls& seam, bool& saving)
{
    console_text.clear();
    run_services services;
    services.print = print_captured;
    services.environment = [&p](const char* name) -> std::optional<std::string> {
        return std::string(name) == "VUL" ? std::optional<std::string>(p.installation) : std::nullopt;
    };
    services.load = [](const std::string& path) { return load_file(path); };
    services.load_backup = [&seam](const std::string& path) { return load_backup(path, seam); };
    services.save = [&seam, &saving](const backup_origin& origin, const file_image& image) {
        saving = true;
        const checked saved = save_backup(origin, image, seam);
        saving = false;
        return saved;
    };
    const std::vector<std::string> args{"vullink", utf8_from_utf16(p.backup.wstring())};
    return run(args, services);
}

// One run with `event` delivered right before its write-back's `at`th
// call. Returns false once `at` is past its last call.
bool deliver_during_a_run(const place& p, bool in_place, const event_kind& event, int at)
{
    lay_out(p, in_place);
    const std::string what =
        std::string(event.name) + (in_place ? " in place" : " by rename") + " before call " + std::to_string(at);
    console_gate().forget_the_waiting();
    ending_seen ending;
    seen = &ending;

    int calls = 0;
    bool saving = false;
    temporary_seen temporary;
    bool delivered = false;
    std::atomic<bool> returned{false};
    std::thread handler;
    ending.check_disk = [&] {
        const std::optional<bytes> now = read_now(p.backup);
        expect(now && (*now == p.old_backup || *now == p.new_backup),
               what + ": the run ended at once with the backup neither old nor new");
        expect(!temporary.would_stay(), what + ": the run ended at once with " +
                                            utf8_from_utf16(temporary.path.filename().wstring()) +
                                            " beside the backup, which the end of the process would leave");
    };
    const std::function<void()> before = [&] {
        if (!saving || delivered || ++calls != at) {
            return;
        }
        delivered = true;
        handler = std::thread([&] {
            (void)on_console_event(event.type);
            returned = true;
        });
        // The handler ends the run at once, or waits at the gate while the
        // write-back goes on.
        for (int spin = 0; spin < 10000 && !returned && !ending.now && console_gate().waiting() == 0; ++spin) {
            Sleep(1);
        }
        expect(!returned || ending.now || ending.after_the_last_line,
               what +
                   ": the handler returned to Windows' own, which ends the process on its thread while the run "
                   "goes on");
    };
    const win32_calls seam = seam_with(before, temporary);
    const int status = run_with(p, seam, saving);
    if (!delivered) {
        return false;
    }
    // As wmain ends the run.
    const unsigned long ended_with = console_gate().waited() ? INTERRUPTED_STATUS : static_cast<unsigned long>(status);
    for (int spin = 0; spin < 10000 && !returned && !ending.now && !ending.after_the_last_line; ++spin) {
        Sleep(1);
    }
    const std::string cut = p.whole_output.substr(0, p.whole_output.size() - std::string("Done\n").size());
    if (ending.now) {
        expect(!ending.after_the_last_line, what + ": the run ended twice");
        expect(ending.status == INTERRUPTED_STATUS, what + ": ended at once with another status than 0xC000013A");
        expect(ending.text_at_the_end == cut, what + ": ended at once after printing\n" + ending.text_at_the_end);
    } else {
        expect(ending.after_the_last_line, what + ": the event neither ended the run nor waited for its end");
        expect(ended_with == INTERRUPTED_STATUS,
               what + ": a run the event waited for ended with status " + std::to_string(ended_with));
        expect(console_text == p.whole_output, what + ": a run the event waited for printed\n" + console_text);
        expect(read_now(p.backup) == p.new_backup, what + ": the new backup is not in place");
    }
    {
        const std::lock_guard<std::mutex> lock(ending.mutex);
        ending.release = true;
    }
    ending.released.notify_all();
    handler.join();
    seen = nullptr;
    return true;
}

// The handler is in the process's list, where Windows calls it, for the
// whole run, and only then. (Wine delivers no event that
// GenerateConsoleCtrlEvent asks for, so the list is asked: removing a
// handler that is not in it fails.)
void the_handler_is_installed_for_the_run()
{
    console_gate().forget_the_waiting();
    {
        const console_events_handled handled;
        const bool listed = SetConsoleCtrlHandler(on_console_event, FALSE) != 0;
        expect(listed, "the handler is not in the process's list during the run");
        if (listed) {
            SetConsoleCtrlHandler(on_console_event, TRUE);
        }
    }
    expect(SetConsoleCtrlHandler(on_console_event, FALSE) == 0,
           "the handler is still in the process's list once the run is over");
}

std::optional<bytes> read_file_bytes(const fs::path& path)
{
    return read_now(path);
}

}  // namespace
}  // namespace vul

int main(int argc, char** argv)
{
    using namespace vul;
    if (argc < 2) {
        std::printf("usage: vullink_win32_console_tests SAMPLE_DIR (the project's sample installation)\n");
        return 2;
    }
    console_event_ending() = {ended_now, ended_after_the_last_line};
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    place p;
    const fs::path root =
        fs::path(std::wstring(temp, length)) / (L"vullink-console-" + std::to_wstring(GetCurrentProcessId()));
    p.dir = root / L"calc";
    p.backup = p.dir / L"b.92b";
    p.link = p.dir / L"snapshot.92b";
    p.installation = argv[1];
    const std::optional<bytes> sample = read_file_bytes(fs::path(argv[1]) / L"backup-1.12.92b");
    if (!sample) {
        std::printf("FAILED: no backup-1.12.92b in %s\n", argv[1]);
        return 1;
    }
    p.old_backup = *sample;
    {
        lay_out(p, false);
        bool saving = false;
        temporary_seen unused;
        const std::function<void()> nothing = [] {};
        const int status = run_with(p, seam_with(nothing, unused), saving);
        expect(status == 0, "a run without an event ended with " + std::to_string(status) + ":\n" + console_text);
        p.whole_output = console_text;
        p.new_backup = read_now(p.backup).value_or(bytes{});
        expect(p.new_backup != p.old_backup && p.whole_output.ends_with("Writing new backup... Done\n"),
               "a run without an event did not link the backup");
    }

    const event_kind events[] = {{CTRL_C_EVENT, "Ctrl+C"},
                                 {CTRL_BREAK_EVENT, "Ctrl+Break"},
                                 {CTRL_CLOSE_EVENT, "the window closed"},
                                 {CTRL_LOGOFF_EVENT, "a logoff"},
                                 {CTRL_SHUTDOWN_EVENT, "a shutdown"}};
    int runs = 0;
    for (const bool in_place : {false, true}) {
        for (const event_kind& event : events) {
            for (int at = 1; deliver_during_a_run(p, in_place, event, at); ++at) {
                ++runs;
            }
        }
    }
    the_handler_is_installed_for_the_run();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    std::printf("console events: %d runs with an event, %d failures\n", runs, failures);
    return failures == 0 ? 0 : 1;
}
