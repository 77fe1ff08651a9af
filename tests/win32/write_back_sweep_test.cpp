// The Windows write-back under every fault its Win32 calls can report, run
// under Wine: each call of the seam fails in turn, at its 1st, 2nd, ...
// occurrence, with each error that matters, on the replacing path, on the
// rewrite in place of a hard-linked backup and on the rewrite in place after
// a refused replacement. After each run the backup's directory is checked:
// the old backup or the whole new one and nothing beside it, the status and
// message saying what is there, success only for flushed bytes; and the
// ending is the one the write-back's policy promises for that call and error.
// Then the attributes a user sets (Hidden, System, a cleared Archive) must
// come through both paths.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup_bytes.h"
#include "io/files.h"
#include "io/wide_text.h"
#include "io/win32_calls.h"

namespace vul {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

// --- A runner: each case a line when it fails, and the count at the end ------

struct runner {
    int passed = 0;
    int failed = 0;
    std::string current;
    bool current_failed = false;

    void begin(const std::string& name)
    {
        current = name;
        current_failed = false;
    }
    void expect(bool holds, const std::string& what)
    {
        if (!holds) {
            std::printf("FAILED %s: %s\n", current.c_str(), what.c_str());
            current_failed = true;
        }
    }
    void end() { ++(current_failed ? failed : passed); }
};

// --- Files in a directory of their own --------------------------------------

using backup_bytes::pattern;

// The new image differs from the old backup in three ranges far apart, as
// a link changes one (a word in the header, the payload, the checksum), so
// a rewrite in place makes three writes and can fail between them.
bytes linked(bytes b) { return backup_bytes::linked(std::move(b), 2000, 1000); }

constexpr std::size_t BACKUP_SIZE = 6 * 1024;

void write_bytes(const fs::path& path, const bytes& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

std::optional<bytes> read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::wstring> names_in(const fs::path& dir)
{
    std::set<std::wstring> names;
    std::error_code ignored;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ignored)) {
        names.insert(e.path().filename().wstring());
    }
    return names;
}

std::string narrow(const std::set<std::wstring>& names)
{
    std::string out;
    for (const std::wstring& n : names) {
        if (!out.empty()) {
            out += ' ';
        }
        out += utf8_from_utf16(n);
    }
    return "{" + out + "}";
}

// The file index: a replacement gives the name another file.
std::uint64_t file_index(const fs::path& path)
{
    const HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info) != 0;
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
    }
    return known ? (std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow) : 0;
}

// The system's words for an error, as the write-back puts them in its
// messages.
std::string reason(DWORD error)
{
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = length != 0 && text != nullptr ? utf8_from_utf16(std::wstring_view(text, length)) : "";
    LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
        out.pop_back();
    }
    return out.empty() ? "error " + std::to_string(error) : out;
}

// --- The seam, watched and faulted ------------------------------------------

// ERROR_DISK_QUOTA_EXCEEDED, which mingw-w64's headers lack.
constexpr DWORD QUOTA_EXCEEDED = 1295;

enum class fault_kind {
    fail,              // the call does nothing and fails with the error
    fail_from_then_on, // that call and every later one of the same function
    short_write,       // writes half of what it was given and says so
    short_then_fail,   // writes half and says so; the next write fails with the error
    partial_fail,      // writes half, and fails with the error all the same
    replace_removed,   // ReplaceFileW removes the old file, then fails (ERROR_UNABLE_TO_MOVE_REPLACEMENT)
    replace_moved,     // ... moves the old file to another name, then fails (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)
};

struct fault {
    std::string call;  // the member of win32_calls
    int nth = 1;
    DWORD error = 0;
    fault_kind kind = fault_kind::fail;
};

// What the watched seam saw of a run.
struct watch {
    std::wstring backup_name;      // the backup's file name, to know its handles
    // A clock too coarse to see a write: the backup's times as the load saw
    // them, whatever is written to it afterwards.
    bool coarse_clock = false;
    std::uint64_t frozen_index = 0;
    FILETIME frozen_write{};
    LARGE_INTEGER frozen_change{};
    fs::path elsewhere;            // where a moved-away old backup goes, outside its directory
    // Wine keeps only Hidden and System and shows every file as Archive.
    // With `ntfs`, the seam keeps each file's attributes itself, by file
    // index, as NTFS does: a new file and every write set Archive, a rename
    // moves them with the file, and the seam's calls report them.
    bool ntfs = false;
    std::map<std::uint64_t, DWORD> ntfs_attributes;
    // A file system that marks no file for deletion: every such call fails
    // with ERROR_INVALID_FUNCTION, as the system says of a request the file
    // system does not know.
    bool marks_nothing = false;
    // A disk of this much free room and of clusters of this size, where not
    // 0: what the seam says of the room for a rewrite in place.
    std::uint64_t disk_available = 0;
    DWORD disk_cluster = 0;
    bool loading = false;  // the load's calls: not counted, never failed
    // Another program's doing, run once when the write-back comes to the
    // call the watch names so.
    std::string meanwhile_at;
    std::function<void()> meanwhile;
    std::map<HANDLE, std::string> handles;  // what each handle opened through the seam is
    bool backup_opened = false;
    bool replaced = false;
    std::vector<fault> plan;
    std::map<std::string, int> counts;
    std::vector<std::pair<std::string, std::string>> fired;  // each call a fault hit, and what it was
    bool next_write_fails = false;
    DWORD next_write_error = 0;
    // Whether what the run wrote reached the disk: the temporary file's
    // bytes, its directory entry once in place, the backup rewritten in place.
    bool temporary_written = false, temporary_flushed = false, entry_flushed = false;
    bool backup_written = false, backup_flushed = false;
    // What a kill would leave: the temporary file, whether its handle is
    // open and marked for deletion, and each call made while a kill would
    // leave it beside the backup (once it was marked: where the system
    // marks nothing, a kill leaves it at any moment).
    std::wstring temporary_path;
    HANDLE temporary_handle = INVALID_HANDLE_VALUE;
    bool temporary_marked = false, temporary_ever_marked = false;
    std::vector<std::string> left_by_a_kill;
};

// What a handle is in the run: the backup opened for writing, the check of
// its name before the replacement, the temporary file, the new backup
// opened in its place, the backup opened again for the rewrite in place;
// "in place" once that rewrite reads it; the load's own handle otherwise.
std::string handle_name(const watch& w, HANDLE h)
{
    const auto it = w.handles.find(h);
    return it != w.handles.end() ? it->second : "origin";
}

std::string open_name(watch& w, const wchar_t* name, DWORD access)
{
    const std::wstring path(name);
    if (path.find(L"~vul") != std::wstring::npos) {
        return "temporary";
    }
    if (!path.ends_with(w.backup_name)) {
        return "other";
    }
    if ((access & GENERIC_WRITE) == 0) {
        return "check";
    }
    if (!w.backup_opened) {
        w.backup_opened = true;
        return "backup";
    }
    return w.replaced ? "placed" : "reopened";
}

std::uint64_t index_of(HANDLE h)
{
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileInformationByHandle(h, &info) != 0 ? std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow
                                                     : 0;
}

// The attributes of a file as NTFS would report them, for a file the seam
// keeps them of; what Wine said otherwise.
DWORD ntfs_view(const watch& w, std::uint64_t index, DWORD wine)
{
    const auto it = w.ntfs_attributes.find(index);
    return it != w.ntfs_attributes.end() ? it->second : wine;
}

// The watched seam: the real calls, each counted; the planned fault where
// its call comes round; and, for the checks, where handles point and what
// was flushed.
win32_calls watched(watch& w)
{
    const win32_calls real = system_win32_calls();
    win32_calls c = real;

    // The planned fault for this occurrence of `call`, if any; records `what`.
    // A fault from then on hits only what its first occurrence hit (the
    // temporary file, the backup in place), not a file of another path.
    const auto due = [&w](const std::string& call, const std::string& what) -> const fault* {
        if (w.loading) {
            return nullptr;
        }
        if (w.temporary_ever_marked && !(w.temporary_handle != INVALID_HANDLE_VALUE && w.temporary_marked) &&
            GetFileAttributesW(w.temporary_path.c_str()) != INVALID_FILE_ATTRIBUTES) {
            w.left_by_a_kill.push_back(what);
        }
        if (w.meanwhile && what == w.meanwhile_at) {
            const std::function<void()> act = std::move(w.meanwhile);
            w.meanwhile = nullptr;
            act();
        }
        const int count = ++w.counts[call];
        for (const fault& f : w.plan) {
            if (f.call != call) {
                continue;
            }
            bool hits = count == f.nth;
            if (f.kind == fault_kind::fail_from_then_on && count > f.nth) {
                for (const auto& [fired_call, fired_what] : w.fired) {
                    hits = hits || (fired_call == call && fired_what == what);
                }
            }
            if (hits) {
                w.fired.emplace_back(call, what);
                return &f;
            }
        }
        return nullptr;
    };

    c.create_file = [&w, real, due](const wchar_t* name, DWORD access, DWORD share, DWORD disposition,
                                    DWORD attributes) -> HANDLE {
        const std::string what = w.loading ? "origin" : open_name(w, name, access);
        if (const fault* f = due("create_file", "open " + what)) {
            SetLastError(f->error);
            return INVALID_HANDLE_VALUE;
        }
        const HANDLE h = real.create_file(name, access, share, disposition, attributes);
        if (h != INVALID_HANDLE_VALUE && !w.loading) {
            w.handles[h] = what;
        }
        if (h != INVALID_HANDLE_VALUE && what == "temporary") {
            w.temporary_path = name;
            w.temporary_handle = h;
            w.temporary_marked = false;
        }
        if (h != INVALID_HANDLE_VALUE && w.ntfs && disposition == CREATE_NEW) {
            w.ntfs_attributes[index_of(h)] = FILE_ATTRIBUTE_ARCHIVE;
        }
        return h;
    };
    c.read_file = [&w, real, due](HANDLE h, void* data, DWORD size, DWORD* done, OVERLAPPED* at) -> BOOL {
        const auto known = w.handles.find(h);
        if (known != w.handles.end() && (known->second == "backup" || known->second == "reopened")) {
            known->second = "in place";
        }
        if (const fault* f = due("read_file", "read " + handle_name(w, h))) {
            *done = 0;
            SetLastError(f->error);
            return FALSE;
        }
        return real.read_file(h, data, size, done, at);
    };
    c.write_file = [&w, real, due](HANDLE h, const void* data, DWORD size, DWORD* done, OVERLAPPED* at) -> BOOL {
        const std::string what = handle_name(w, h);
        (what == "temporary" ? w.temporary_written : w.backup_written) = true;
        (what == "temporary" ? w.temporary_flushed : w.backup_flushed) = false;
        const fault* f = due("write_file", "write " + what);
        if (f == nullptr && w.next_write_fails) {
            w.next_write_fails = false;
            *done = 0;
            SetLastError(w.next_write_error);
            return FALSE;
        }
        DWORD put = size;
        BOOL result = TRUE;
        if (f != nullptr) {
            if (f->kind == fault_kind::fail || f->kind == fault_kind::fail_from_then_on) {
                *done = 0;
                SetLastError(f->error);
                return FALSE;
            }
            put = std::max<DWORD>(1, size / 2);
            if (f->kind == fault_kind::short_then_fail) {
                w.next_write_fails = true;
                w.next_write_error = f->error;
            }
            result = f->kind == fault_kind::partial_fail ? FALSE : TRUE;
        }
        if (real.write_file(h, data, put, done, at) == 0) {
            return FALSE;
        }
        if (w.ntfs) {
            DWORD& attributes = w.ntfs_attributes[index_of(h)];
            attributes = (attributes & ~DWORD{FILE_ATTRIBUTE_NORMAL}) | FILE_ATTRIBUTE_ARCHIVE;
        }
        if (result == FALSE) {
            SetLastError(f->error);
        }
        return result;
    };
    c.flush_file_buffers = [&w, real, due](HANDLE h) -> BOOL {
        const std::string what = handle_name(w, h);
        if (const fault* f = due("flush_file_buffers", "flush " + what)) {
            SetLastError(f->error);
            return FALSE;
        }
        const BOOL flushed = real.flush_file_buffers(h);
        if (flushed != 0) {
            (what == "temporary" ? w.temporary_flushed : what == "placed" ? w.entry_flushed : w.backup_flushed) =
                true;
        }
        return flushed;
    };
    // A failing close has closed the handle all the same.
    c.close_handle = [&w, real, due](HANDLE h) -> BOOL {
        const std::string what = handle_name(w, h);
        w.handles.erase(h);
        if (h == w.temporary_handle) {
            w.temporary_handle = INVALID_HANDLE_VALUE;
        }
        const BOOL closed = real.close_handle(h);
        if (const fault* f = due("close_handle", "close " + what)) {
            SetLastError(f->error);
            return FALSE;
        }
        return closed;
    };
    c.get_file_information_by_handle = [&w, real, due](HANDLE h, BY_HANDLE_FILE_INFORMATION* info) -> BOOL {
        if (const fault* f = due("get_file_information_by_handle", "info " + handle_name(w, h))) {
            SetLastError(f->error);
            return FALSE;
        }
        if (real.get_file_information_by_handle(h, info) == 0) {
            return FALSE;
        }
        if (w.coarse_clock) {
            const std::uint64_t index = std::uint64_t{info->nFileIndexHigh} << 32 | info->nFileIndexLow;
            if (w.loading) {
                w.frozen_index = index;
                w.frozen_write = info->ftLastWriteTime;
            } else if (index == w.frozen_index) {
                info->ftLastWriteTime = w.frozen_write;
            }
        }
        if (w.ntfs) {
            info->dwFileAttributes = ntfs_view(w, index_of(h), info->dwFileAttributes);
        }
        return TRUE;
    };
    c.get_file_information_by_handle_ex = [&w, real, due](HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, void* info,
                                                          DWORD size) -> BOOL {
        if (const fault* f = due("get_file_information_by_handle_ex", "info_ex " + handle_name(w, h))) {
            SetLastError(f->error);
            return FALSE;
        }
        if (real.get_file_information_by_handle_ex(h, kind, info, size) == 0) {
            return FALSE;
        }
        if (w.coarse_clock && kind == FileBasicInfo) {
            FILE_BASIC_INFO* basic = static_cast<FILE_BASIC_INFO*>(info);
            if (w.loading) {
                w.frozen_change = basic->ChangeTime;
            } else if (index_of(h) == w.frozen_index) {
                basic->ChangeTime = w.frozen_change;
                basic->LastWriteTime.LowPart = w.frozen_write.dwLowDateTime;
                basic->LastWriteTime.HighPart = static_cast<LONG>(w.frozen_write.dwHighDateTime);
            }
        }
        if (w.ntfs && kind == FileBasicInfo) {
            FILE_BASIC_INFO* basic = static_cast<FILE_BASIC_INFO*>(info);
            basic->FileAttributes = ntfs_view(w, index_of(h), basic->FileAttributes);
        }
        return TRUE;
    };
    c.set_file_information_by_handle = [&w, real, due](HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, void* info,
                                                       DWORD size) -> BOOL {
        std::string what = "attributes";
        if (kind == FileDispositionInfo) {
            what = static_cast<FILE_DISPOSITION_INFO*>(info)->DeleteFile ? "dispose" : "keep";
        }
        if (const fault* f = due("set_file_information_by_handle", what + " " + handle_name(w, h))) {
            SetLastError(f->error);
            return FALSE;
        }
        if (w.marks_nothing && kind == FileDispositionInfo) {
            SetLastError(ERROR_INVALID_FUNCTION);
            return FALSE;
        }
        if (real.set_file_information_by_handle(h, kind, info, size) == 0) {
            return FALSE;
        }
        if (kind == FileDispositionInfo && h == w.temporary_handle) {
            w.temporary_marked = static_cast<FILE_DISPOSITION_INFO*>(info)->DeleteFile != FALSE;
            w.temporary_ever_marked = w.temporary_ever_marked || w.temporary_marked;
        }
        if (w.ntfs && kind == FileBasicInfo && static_cast<FILE_BASIC_INFO*>(info)->FileAttributes != 0) {
            w.ntfs_attributes[index_of(h)] = static_cast<FILE_BASIC_INFO*>(info)->FileAttributes;
        }
        return TRUE;
    };
    c.replace_file = [&w, real, due](const wchar_t* replaced, const wchar_t* replacement, DWORD flags) -> BOOL {
        if (const fault* f = due("replace_file", "replace")) {
            // What ReplaceFileW leaves on disk with each of its failures,
            // called as the write-back calls it (no name for a copy of the
            // old file): ERROR_UNABLE_TO_REMOVE_REPLACED and the rest leave
            // both files as they were.
            if (f->kind == fault_kind::replace_removed) {
                DeleteFileW(replaced);
            } else if (f->kind == fault_kind::replace_moved) {
                MoveFileExW(replaced, w.elsewhere.c_str(), MOVEFILE_COPY_ALLOWED);
            }
            SetLastError(f->error);
            return FALSE;
        }
        const BOOL done = real.replace_file(replaced, replacement, flags);
        w.replaced = done != 0;
        return done;
    };
    c.move_file_ex = [&w, real, due](const wchar_t* from, const wchar_t* to, DWORD flags) -> BOOL {
        if (const fault* f = due("move_file_ex", "move")) {
            SetLastError(f->error);
            return FALSE;
        }
        const BOOL moved = real.move_file_ex(from, to, flags);
        w.replaced = moved != 0;
        w.entry_flushed = moved != 0 && (flags & MOVEFILE_WRITE_THROUGH) != 0;
        return moved;
    };
    c.get_file_attributes = [&w, real, due](const wchar_t* name) -> DWORD {
        if (const fault* f = due("get_file_attributes", "attributes of the name")) {
            SetLastError(f->error);
            return INVALID_FILE_ATTRIBUTES;
        }
        const DWORD attributes = real.get_file_attributes(name);
        return w.ntfs && attributes != INVALID_FILE_ATTRIBUTES ? ntfs_view(w, file_index(name), attributes)
                                                               : attributes;
    };
    c.delete_file = [real, due](const wchar_t* name) -> BOOL {
        if (const fault* f = due("delete_file", "delete")) {
            SetLastError(f->error);
            return FALSE;
        }
        return real.delete_file(name);
    };
    c.get_disk_free_space = [&w, real, due](const wchar_t* directory, ULARGE_INTEGER* available,
                                            DWORD* cluster) -> BOOL {
        if (const fault* f = due("get_disk_free_space", "room in place")) {
            SetLastError(f->error);
            return FALSE;
        }
        if (real.get_disk_free_space(directory, available, cluster) == 0) {
            return FALSE;
        }
        if (w.disk_available != 0) {
            available->QuadPart = w.disk_available;
            *cluster = w.disk_cluster;
        }
        return TRUE;
    };
    return c;
}

const std::vector<std::string> SEAM_CALLS = {
    "create_file", "read_file", "write_file", "flush_file_buffers", "close_handle",
    "get_file_information_by_handle", "get_file_information_by_handle_ex", "set_file_information_by_handle",
    "replace_file", "move_file_ex", "get_file_attributes", "delete_file", "get_disk_free_space",
};

// --- The endings the write-back promises ------------------------------------

enum class end_kind {
    replaced,     // success: the new backup is a new file under the name
    in_place,     // success: the same file now holds the new backup
    refused,      // -10 "Can't ACTION backup file P: reason", the old backup as it was
    cant_open,    // -10 "Can't open destination file during backupwriteback"
    changed,      // -10 "... changed while the kernel was linked; nothing was written"
    unflushed,    // 4: the new backup in place, "... but WHAT failed: ..."
    damaged,      // 5: the undo of a rewrite in place failed too
    kept,         // 5: the old backup gone from its name (or not to be seen), the new one kept under its
                  // temporary name
    left,         // -10 "Can't remove the temporary file T of backup file P", the old backup as it was
    no_room,      // -10 "Can't rewrite backup file P in place: the disk has N bytes free, ...", the old backup
};

struct ending {
    end_kind kind;
    std::string words;  // the action of `refused`, what failed for `unflushed`, the free bytes for `no_room`
    DWORD error = 0;    // whose reason the message gives
};


// The oracle: for the call that a fault hit (as the watch names it) and the
// fault, how the run must end. This is the write-back's policy said once
// more, independently: no right to make a second copy sends it in place;
// any other failure before the replacement, no room included, leaves the
// old backup with a reason; after it, only the flush can fail, and says so.
ending expected(const std::string& hit, const fault& f)
{
    const DWORD e = f.error;
    const bool from_then_on = f.kind == fault_kind::fail_from_then_on;
    if (f.kind == fault_kind::short_write) {
        return {hit == "write temporary" ? end_kind::replaced : end_kind::in_place, "", 0};
    }
    if (hit == "open backup") {
        return {e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? end_kind::changed : end_kind::cant_open, "",
                0};
    }
    if (hit == "open reopened") {
        return {end_kind::cant_open, "", 0};
    }
    if (hit == "info backup" || hit == "info_ex backup" || hit == "info reopened" || hit == "info_ex reopened" ||
        hit == "open check" || hit == "info check" || hit == "info_ex check") {
        return {end_kind::changed, "", 0};
    }
    if (hit == "open temporary") {
        if (e == ERROR_FILE_EXISTS) {
            return {end_kind::replaced, "", 0};  // another name is tried
        }
        return e == ERROR_ACCESS_DENIED ? ending{end_kind::in_place, "", 0}
                                        : ending{end_kind::refused, "create a temporary file for", e};
    }
    if (hit == "write temporary" || hit == "flush temporary" || hit == "keep temporary" ||
        hit == "close temporary") {
        const char* action = hit == "write temporary" ? "write" : hit == "flush temporary" ? "flush" : "close";
        return {end_kind::refused, action, e};
    }
    if (hit == "attributes temporary") {
        return {end_kind::refused, "set the attributes of", e};
    }
    // Nothing to do with the outcome: a mark that only matters to a killed
    // run, a handle closed after its use.
    if (hit == "dispose temporary" || hit == "close check" || hit == "close backup" || hit == "close origin" ||
        hit == "close placed") {
        return {end_kind::replaced, "", 0};
    }
    if (hit == "replace") {
        return {end_kind::replaced, "", 0};  // the rename over the old file follows
    }
    if (hit == "open placed" || hit == "flush placed") {
        return {end_kind::unflushed, "flushing it in its place", e};
    }
    // The bytes read back through the load's handle, right before the
    // replacement.
    if (hit == "read origin") {
        return {end_kind::refused, "check", e};
    }
    if (hit == "read in place") {
        return {end_kind::refused, "read", e};
    }
    if (hit == "room in place") {
        return {end_kind::refused, "find the free room for", e};
    }
    if (hit == "write in place") {
        if (f.kind == fault_kind::partial_fail) {
            return {end_kind::in_place, "", 0};  // what reached the file counts; the rest is written again
        }
        // Failing for good from the second range on, the first range cannot be put back.
        if (from_then_on && f.nth >= 2) {
            return {end_kind::damaged, "", e};
        }
        return {end_kind::refused, "write", e};
    }
    // The attributes put back after the writes, then the flush. Failing
    // from then on, they fail for the old bytes too, which are the backup
    // all the same: only their write and flush make it damaged.
    if (hit == "info in place" || hit == "attributes in place") {
        return {end_kind::refused, "set the attributes of", e};
    }
    if (hit == "flush in place") {
        return from_then_on ? ending{end_kind::damaged, "", e} : ending{end_kind::refused, "flush", e};
    }
    if (hit == "close in place") {
        return {end_kind::unflushed, "closing it", e};
    }
    // The temporary file, closed, removed by its name after a refused
    // replacement: tried again, and where that never works, nothing more.
    if (hit == "delete") {
        return from_then_on ? ending{end_kind::left, "", e} : ending{end_kind::replaced, "", 0};
    }
    // Whether the old backup is still under its name, after the rename over
    // it failed: where that can't be told, the new one stays.
    if (hit == "attributes of the name") {
        return {end_kind::kept, "", 0};
    }
    return {end_kind::damaged, "no ending known for \"" + hit + "\"", 0};
}

// The ending of a refused ReplaceFileW (with what it did on disk) followed
// by a refused rename over the old file.
ending expected_after_refused_rename(const fault& replace, const fault& move)
{
    if (replace.kind == fault_kind::replace_removed || replace.kind == fault_kind::replace_moved) {
        return {end_kind::kept, "", 0};
    }
    if (replace.error == ERROR_ACCESS_DENIED || move.error == ERROR_ACCESS_DENIED) {
        return {end_kind::in_place, "", 0};
    }
    return {end_kind::refused, "replace", move.error};
}

// --- One run -----------------------------------------------------------------

enum class arrangement {
    single,      // the backup alone: replaced
    hard_link,   // a second name for it: rewritten in place
};

struct run_result {
    checked result = ok();
    watch seen;
    std::set<std::wstring> names;
    std::optional<bytes> content;
    bool same_file = false;
    DWORD attributes_before = 0;  // as the system (or the NTFS of the seam) reports them
    DWORD attributes_after = 0;
};

struct sweep_dir {
    fs::path root;
    fs::path dir;
    fs::path backup;
    fs::path link;
    fs::path elsewhere;
    bytes old_backup = pattern(BACKUP_SIZE, 1);
    bytes new_backup = linked(pattern(BACKUP_SIZE, 1));
};

// Lays out the backup, loads it as the run does, saves the linked image
// through the watched seam with `plan`, and reads back what is on disk.
run_result run_once(const sweep_dir& d, arrangement how, const std::vector<fault>& plan, DWORD attributes = 0,
                    bool ntfs = false, const std::string& meanwhile_at = "", std::function<void()> meanwhile = {},
                    bool coarse_clock = false, bool marks_nothing = false,
                    const std::function<void(watch&)>& disk_of = {})
{
    std::error_code ignored;
    fs::remove_all(d.dir, ignored);
    fs::remove_all(d.elsewhere.parent_path(), ignored);
    fs::create_directories(d.dir);
    fs::create_directories(d.elsewhere.parent_path());
    write_bytes(d.backup, d.old_backup);
    if (how == arrangement::hard_link) {
        CreateHardLinkW(d.link.c_str(), d.backup.c_str(), nullptr);
    }
    const std::uint64_t index = file_index(d.backup);

    run_result r;
    r.seen.backup_name = d.backup.filename().wstring();
    r.seen.elsewhere = d.elsewhere;
    r.seen.plan = plan;
    r.seen.ntfs = ntfs;
    r.seen.meanwhile_at = meanwhile_at;
    r.seen.meanwhile = std::move(meanwhile);
    r.seen.coarse_clock = coarse_clock;
    r.seen.marks_nothing = marks_nothing;
    if (disk_of) {
        disk_of(r.seen);
    }
    if (ntfs) {
        r.seen.ntfs_attributes[index] = attributes != 0 ? attributes : DWORD{FILE_ATTRIBUTE_ARCHIVE};
    } else if (attributes != 0) {
        SetFileAttributesW(d.backup.c_str(), attributes);
    }
    r.attributes_before = ntfs ? r.seen.ntfs_attributes[index] : GetFileAttributesW(d.backup.c_str());
    {
        const win32_calls calls = watched(r.seen);
        r.seen.loading = true;
        outcome<file_image> loaded = load_backup(utf8_from_utf16(d.backup.wstring()), calls);
        r.seen.loading = false;
        if (!loaded) {
            r.result = loaded.error();
            return r;
        }
        file_image image = std::move(loaded.value());
        std::copy(d.new_backup.begin(), d.new_backup.end(), image.storage.get());
        r.result = save_backup(image, calls);
    }
    r.names = names_in(d.dir);
    r.content = read_bytes(d.backup);
    const std::uint64_t now = file_index(d.backup);
    r.same_file = index != 0 && now == index;
    r.attributes_after = ntfs ? ntfs_view(r.seen, now, 0) : GetFileAttributesW(d.backup.c_str());
    return r;
}

// The invariant, whatever the fault, and then the ending the policy promises.
void check(runner& t, const sweep_dir& d, arrangement how, const run_result& r, const ending& want)
{
    const std::string path = utf8_from_utf16(d.backup.wstring());
    const bool is_old = r.content && *r.content == d.old_backup;
    const bool is_new = r.content && *r.content == d.new_backup;
    std::set<std::wstring> alone = {d.backup.filename().wstring()};
    if (how == arrangement::hard_link) {
        alone.insert(d.link.filename().wstring());
    }
    const int status = r.result ? 0 : r.result.error().status;
    const std::string message = r.result ? "" : r.result.error().message;

    // Whatever happened: the old backup or the whole new one, nothing beside
    // it, and words that say which.
    if (want.kind != end_kind::kept && want.kind != end_kind::left) {
        t.expect(r.names == alone, "beside the backup: " + narrow(r.names));
    }
    if (status == 0) {
        t.expect(is_new, "success, but the backup is not the new one");
        const bool flushed = r.same_file ? r.seen.backup_flushed
                                         : r.seen.temporary_written && r.seen.temporary_flushed && r.seen.entry_flushed;
        t.expect(flushed, "success, but the new backup or its directory entry was not flushed");
    } else if (status == STATUS_WRITE_BACK) {
        t.expect(is_old && r.same_file, "status -10, but the backup is not the old one: " + message);
    } else if (status == STATUS_WRITTEN_UNFLUSHED) {
        t.expect(is_new, "status 4, but the backup is not the new one");
    } else if (status == STATUS_MAYBE_DAMAGED) {
        t.expect(message.find("may be damaged") != std::string::npos ||
                     message.find("the new backup is kept as ") != std::string::npos,
                 "status 5 that names no damage and no kept copy: " + message);
    } else {
        t.expect(false, "status " + std::to_string(status) + ": " + message);
    }
    if (how == arrangement::hard_link) {
        t.expect(read_bytes(d.link) == r.content, "the other link does not see the backup");
    }
    // A kill leaves nothing beside the backup, but in the moment between
    // the temporary file's losing its mark and the replacement (and after a
    // refused one, until the file is removed by its name). Before, the
    // identity checks and the read-back of the old backup came after the
    // mark was taken off.
    const std::set<std::string> kill_window = {"close temporary", "close backup", "close origin", "replace",
                                               "move", "attributes of the name", "delete"};
    for (const std::string& call : r.seen.left_by_a_kill) {
        t.expect(kill_window.count(call) != 0, "a kill at \"" + call + "\" leaves the temporary file beside it");
    }

    // The ending promised for this fault.
    switch (want.kind) {
    case end_kind::replaced:
        t.expect(status == 0 && !r.same_file, "not replaced: " + message);
        break;
    case end_kind::in_place:
        t.expect(status == 0 && r.same_file, "not rewritten in place: " + message);
        break;
    case end_kind::refused:
        t.expect(message == "Can't " + want.words + " backup file " + path + ": " + reason(want.error) + "\n",
                 "not \"Can't " + want.words + "\" with " + reason(want.error) + ": " + message);
        break;
    case end_kind::no_room:
        t.expect(status == STATUS_WRITE_BACK &&
                     message.starts_with("Can't rewrite backup file " + path + " in place: the disk has " + want.words +
                                         " bytes free, and writing it so that it can be undone needs "),
                 "not \"Can't rewrite ... in place\": " + message);
        break;
    case end_kind::cant_open:
        t.expect(message == CANT_OPEN_DESTINATION, "not \"Can't open destination\": " + message);
        break;
    case end_kind::changed:
        t.expect(message == "Backup file " + path + " changed while the kernel was linked; nothing was written\n",
                 "not \"changed\": " + message);
        break;
    case end_kind::unflushed:
        t.expect(status == STATUS_WRITTEN_UNFLUSHED &&
                     message.starts_with("The new backup " + path + " is in place, but " + want.words +
                                         " failed: " + reason(want.error) + ";"),
                 "not status 4 for " + want.words + ": " + message);
        break;
    case end_kind::damaged:
        t.expect(want.words.empty(), want.words);
        t.expect(status == STATUS_MAYBE_DAMAGED &&
                     message.starts_with("Backup file " + path + " may be damaged: writing it in place failed ("),
                 "not status 5 for a failed undo: " + message);
        break;
    case end_kind::kept:
    case end_kind::left: {
        // The two ends in which the temporary file stays, named in the
        // message: kept, the whole new backup, because the old one is not to
        // be seen under its name any more; left, because it could not be
        // removed, beside the old backup as it was.
        std::set<std::wstring> others = r.names;
        others.erase(d.backup.filename().wstring());
        t.expect(others.size() == 1 && others.begin()->starts_with(L"~vul"),
                 "not one temporary file beside the backup: " + narrow(r.names));
        const std::string temporary = others.empty() ? "?" : utf8_from_utf16(*others.begin());
        if (want.kind == end_kind::kept) {
            t.expect(status == STATUS_MAYBE_DAMAGED, "not status 5: " + message);
            t.expect(!r.content || is_old, "the backup under its name is neither gone nor the old one");
            t.expect(!others.empty() && read_bytes(d.dir / *others.begin()) == d.new_backup,
                     "the kept file is not the whole new backup");
            t.expect(message.find("the new backup is kept as ") != std::string::npos &&
                         message.find(temporary + "\n") != std::string::npos,
                     "the message does not name the kept file: " + message);
        } else {
            t.expect(message.starts_with("Can't remove the temporary file ") &&
                         message.find(temporary + " of backup file " + path + ": " + reason(want.error) + "\n") !=
                             std::string::npos,
                     "not \"Can't remove the temporary file\" naming it: " + message);
        }
        break;
    }
    }
}

std::string error_name(DWORD e)
{
    switch (e) {
    case ERROR_DISK_FULL: return "ERROR_DISK_FULL";
    case ERROR_HANDLE_DISK_FULL: return "ERROR_HANDLE_DISK_FULL";
    case QUOTA_EXCEEDED: return "quota exceeded";
    case ERROR_ACCESS_DENIED: return "ERROR_ACCESS_DENIED";
    case ERROR_SHARING_VIOLATION: return "ERROR_SHARING_VIOLATION";
    case ERROR_WRITE_FAULT: return "ERROR_WRITE_FAULT";
    case ERROR_FILE_NOT_FOUND: return "ERROR_FILE_NOT_FOUND";
    case ERROR_FILE_EXISTS: return "ERROR_FILE_EXISTS";
    case ERROR_PATH_NOT_FOUND: return "ERROR_PATH_NOT_FOUND";
    case ERROR_ALREADY_EXISTS: return "ERROR_ALREADY_EXISTS";
    case ERROR_UNABLE_TO_REMOVE_REPLACED: return "ERROR_UNABLE_TO_REMOVE_REPLACED";
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT: return "ERROR_UNABLE_TO_MOVE_REPLACEMENT";
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2: return "ERROR_UNABLE_TO_MOVE_REPLACEMENT_2";
    default: return std::to_string(e);
    }
}

const char* kind_name(fault_kind k)
{
    switch (k) {
    case fault_kind::fail: return "fails";
    case fault_kind::fail_from_then_on: return "fails from then on";
    case fault_kind::short_write: return "writes short";
    case fault_kind::short_then_fail: return "writes short, then fails";
    case fault_kind::partial_fail: return "writes half and fails";
    case fault_kind::replace_removed: return "removes the old file and fails";
    case fault_kind::replace_moved: return "moves the old file away and fails";
    }
    return "?";
}

std::string describe(const char* path_name, const std::vector<fault>& plan)
{
    std::string out = path_name;
    for (const fault& f : plan) {
        out += ", " + f.call + " #" + std::to_string(f.nth) + " " + kind_name(f.kind) +
               (f.error != 0 ? " with " + error_name(f.error) : "");
    }
    return out;
}

// The errors every call is failed with.
const std::vector<DWORD> ERRORS = {
    ERROR_DISK_FULL,      ERROR_HANDLE_DISK_FULL, QUOTA_EXCEEDED, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION,
    ERROR_WRITE_FAULT,    ERROR_FILE_NOT_FOUND,   ERROR_FILE_EXISTS,
};

// And those of an open alone: a directory of the path gone, and what
// CREATE_NEW never says of a name in use (ERROR_FILE_EXISTS is that), so
// that it is no reason to try another name.
const std::vector<DWORD> OPEN_ERRORS = {ERROR_PATH_NOT_FOUND, ERROR_ALREADY_EXISTS};

// A path of the write-back and how to make it: a lone backup is replaced,
// also where the file system can't mark the temporary file for deletion,
// which is then removed by its name on every failure; a hard-linked one is rewritten in place, also on the seam's NTFS (where each
// write sets the Archive attribute) for a backup without it, which the
// flush must clear again; a lone one whose replacement and rename are refused
// with ERROR_ACCESS_DENIED is rewritten in place too.
struct write_back_path {
    const char* name;
    arrangement how;
    std::vector<fault> setup;  // faults that put the run on this path
    DWORD attributes = 0;      // set on the backup first, if not 0
    bool ntfs = false;
    bool marks_nothing = false;
};

// Fails each call of the seam at each of its occurrences in turn, until a
// run no longer reaches it.
void sweep(runner& t, const sweep_dir& d)
{
    const std::vector<write_back_path> paths = {
        {"replacing", arrangement::single, {}},
        {"replacing where no file can be marked for deletion", arrangement::single, {}, 0, false, true},
        {"in place for a hard link", arrangement::hard_link, {}},
        {"in place for a hard link, Archive cleared", arrangement::hard_link, {}, FILE_ATTRIBUTE_NORMAL, true},
        {"in place after a refused replacement",
         arrangement::single,
         {{"replace_file", 1, ERROR_ACCESS_DENIED, fault_kind::fail},
          {"move_file_ex", 1, ERROR_ACCESS_DENIED, fault_kind::fail}}},
    };
    for (const write_back_path& p : paths) {
        for (const std::string& call : SEAM_CALLS) {
            std::vector<DWORD> errors = ERRORS;
            if (call == "create_file") {
                errors.insert(errors.end(), OPEN_ERRORS.begin(), OPEN_ERRORS.end());
            }
            std::vector<fault> kinds;
            for (DWORD e : errors) {
                if (call == "delete_file" && e == ERROR_FILE_NOT_FOUND) {
                    continue;  // that is success for a removal
                }
                kinds.push_back({call, 0, e, fault_kind::fail});
                kinds.push_back({call, 0, e, fault_kind::fail_from_then_on});
            }
            if (call == "write_file") {
                kinds.push_back({call, 0, 0, fault_kind::short_write});
                for (DWORD e : {DWORD{ERROR_DISK_FULL}, DWORD{ERROR_WRITE_FAULT}}) {
                    kinds.push_back({call, 0, e, fault_kind::short_then_fail});
                    kinds.push_back({call, 0, e, fault_kind::partial_fail});
                }
            }
            for (fault k : kinds) {
                for (int nth = 1;; ++nth) {
                    // The path's own faults come first; this one is counted past them.
                    std::vector<fault> plan = p.setup;
                    bool taken = false;
                    for (const fault& s : p.setup) {
                        taken = taken || s.call == call;
                    }
                    if (taken) {
                        break;  // the call that makes this path is swept on the others
                    }
                    k.nth = nth;
                    plan.push_back(k);
                    t.begin(describe(p.name, plan));
                    const run_result r =
                        run_once(d, p.how, plan, p.attributes, p.ntfs, "", {}, false, p.marks_nothing);
                    std::vector<std::string> hits;
                    for (const auto& [fired_call, fired_what] : r.seen.fired) {
                        if (fired_call == call) {
                            hits.push_back(fired_what);
                        }
                    }
                    if (hits.empty()) {
                        break;  // the run no longer reaches this occurrence
                    }
                    if (k.kind == fault_kind::fail_from_then_on && hits.size() == 1) {
                        break;  // the same run as the plain failure: no later call of it
                    }
                    ending want = expected(hits.front(), k);
                    // A fault that changes nothing ends the path as it
                    // ends without one: in place, where the replacement is
                    // refused all the same or never tried.
                    if ((!p.setup.empty() || p.how == arrangement::hard_link) && want.kind == end_kind::replaced) {
                        want.kind = end_kind::in_place;
                    }
                    t.current += " [" + hits.front() + "]";
                    check(t, d, p.how, r, want);
                    t.end();
                }
            }
        }
    }
}

// ReplaceFileW refused with each of its documented failures, and with the
// errors any call may give, then the rename after it refused or not.
void refused_replacements(runner& t, const sweep_dir& d)
{
    std::vector<fault> replaces = {
        {"replace_file", 1, ERROR_UNABLE_TO_REMOVE_REPLACED, fault_kind::fail},
        {"replace_file", 1, ERROR_UNABLE_TO_MOVE_REPLACEMENT, fault_kind::replace_removed},
        {"replace_file", 1, ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, fault_kind::replace_moved},
    };
    for (DWORD e : ERRORS) {
        replaces.push_back({"replace_file", 1, e, fault_kind::fail});
    }
    for (const fault& replace : replaces) {
        t.begin(describe("replacing", {replace}));
        check(t, d, arrangement::single, run_once(d, arrangement::single, {replace}), {end_kind::replaced, "", 0});
        t.end();
        for (DWORD e : ERRORS) {
            const fault move{"move_file_ex", 1, e, fault_kind::fail};
            t.begin(describe("replacing", {replace, move}));
            check(t, d, arrangement::single, run_once(d, arrangement::single, {replace, move}),
                  expected_after_refused_rename(replace, move));
            t.end();
        }
    }
}

// On a file system that can't mark a file for deletion, the mark is neither
// set nor taken off: both calls fail with ERROR_INVALID_FUNCTION, and the
// run replaces the backup all the same. Before, the failed unmark failed
// every run there ("Can't close backup file ...: Invalid function").
void unmarkable(runner& t, const sweep_dir& d)
{
    t.begin("replacing where no file can be marked for deletion, no other fault");
    const run_result r = run_once(d, arrangement::single, {}, 0, false, "", {}, false, true);
    check(t, d, arrangement::single, r, {end_kind::replaced, "", 0});
    t.end();
}

// The room a rewrite in place needs, in the clusters of the backup's disk:
// the three changed ranges of a small backup take one cluster each, twice,
// and 1 MiB more. 1.2 MB free is room enough in clusters of 4 KiB, not in
// clusters of 64 KiB (exFAT's and large NTFS volumes'), where the run must
// stop before it writes. Before, every disk was taken to have clusters of
// 4 KiB.
void room_in_place(runner& t, const sweep_dir& d)
{
    struct disk {
        DWORD cluster;
        bool room;
    };
    for (const disk& k : {disk{4096, true}, disk{65536, false}}) {
        t.begin("in place for a hard link, 1200000 bytes free in clusters of " + std::to_string(k.cluster));
        const std::function<void(watch&)> disk_of = [&k](watch& w) {
            w.disk_available = 1200000;
            w.disk_cluster = k.cluster;
        };
        const run_result r = run_once(d, arrangement::hard_link, {}, 0, false, "", {}, false, false, disk_of);
        check(t, d, arrangement::hard_link, r,
              k.room ? ending{end_kind::in_place, "", 0} : ending{end_kind::no_room, "1200000", 0});
        t.end();
    }
}

// --- Another program meanwhile ------------------------------------------------

// The backup changed by another program after it was read: before the
// write-back opens it, while the new backup is being written beside it, or
// before it is opened again for a rewrite in place after a refused
// replacement. Nothing is written then, and what that program left stays as it left it.
// (No other file can be moved over it while it is open, as it is from its
// load on: Windows, and Wine, refuse that. But the open backup can be moved
// away, its handles sharing deletion, and a copy put under its name.)
void changed_meanwhile(runner& t, const sweep_dir& d)
{
    const bytes other = pattern(BACKUP_SIZE, 9);
    const bytes longer = pattern(BACKUP_SIZE + 1, 1);
    // One byte written in place where the clock cannot see it: only the
    // bytes tell. Before, that write was replaced and the run said "Done".
    bytes one_byte = d.old_backup;
    one_byte[100] = static_cast<std::uint8_t>(one_byte[100] ^ 0x5A);
    struct change {
        const char* name;
        std::function<void()> act;
        const bytes* leaves;
        bool coarse_clock;
    };
    const std::vector<change> changes = {
        {"rewritten, same size", [&] { write_bytes(d.backup, other); }, &other, false},
        {"grown by a byte", [&] { write_bytes(d.backup, longer); }, &longer, false},
        {"one byte, in the same clock tick", [&] { write_bytes(d.backup, one_byte); }, &one_byte, true},
        // Only the name tells: the moved file is unchanged, the copy holds
        // the same bytes, and the clock shows nothing. Before, the copy
        // would have been replaced had the check of the name been dropped.
        {"renamed away and a copy put in its place",
         [&] {
             MoveFileExW(d.backup.c_str(), d.elsewhere.c_str(), 0);
             CopyFileW(d.elsewhere.c_str(), d.backup.c_str(), TRUE);
         },
         &d.old_backup, true},
    };
    struct moment {
        const char* name;
        arrangement how;
        const char* at;
        std::vector<fault> faults;  // that put the run on its path
    };
    const std::vector<moment> moments = {
        {"before the write-back", arrangement::single, "open backup", {}},
        {"while the new backup is written", arrangement::single, "flush temporary", {}},
        {"before the rewrite in place", arrangement::hard_link, "open backup", {}},
        // All handles closed for the replacement, which is refused: the
        // backup is opened once more, and must still be the file read.
        {"before a refused replacement",
         arrangement::single,
         "replace",
         {{"replace_file", 1, ERROR_ACCESS_DENIED, fault_kind::fail},
          {"move_file_ex", 1, ERROR_ACCESS_DENIED, fault_kind::fail}}},
    };
    const std::string path = utf8_from_utf16(d.backup.wstring());
    for (const moment& m : moments) {
        for (const change& c : changes) {
            t.begin(std::string("changed ") + m.name + ": " + c.name);
            const run_result r = run_once(d, m.how, m.faults, 0, false, m.at, c.act, c.coarse_clock);
            t.expect(!r.seen.meanwhile, "the run never came to " + std::string(m.at));
            t.expect(!r.result && r.result.error().message == "Backup file " + path +
                                                                  " changed while the kernel was linked; nothing "
                                                                  "was written\n",
                     r.result ? "success" : r.result.error().message);
            t.expect(r.content == *c.leaves, "not what the other program left");
            std::set<std::wstring> alone = {d.backup.filename().wstring()};
            if (m.how == arrangement::hard_link) {
                alone.insert(d.link.filename().wstring());
            }
            t.expect(r.names == alone, "beside the backup: " + narrow(r.names));
            t.end();
        }
    }
}

// --- Attributes ---------------------------------------------------------------

// Wine keeps Hidden and System in an extended attribute of the file: not
// on a file system without them.
bool wine_keeps_attributes(const sweep_dir& d)
{
    std::error_code ignored;
    fs::create_directories(d.dir, ignored);
    const fs::path probe = d.dir / L"probe";
    write_bytes(probe, {1});
    SetFileAttributesW(probe.c_str(), FILE_ATTRIBUTE_HIDDEN);
    const bool kept = (GetFileAttributesW(probe.c_str()) & FILE_ATTRIBUTE_HIDDEN) != 0;
    SetFileAttributesW(probe.c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove(probe, ignored);
    return kept;
}

// Hidden, System and a cleared Archive attribute (NORMAL), alone and
// together, with Not-content-indexed: what the user set comes back, on
// every path. Under Wine itself, which keeps Hidden and System; on the
// seam's NTFS, which keeps them all and sets Archive on every write. Offline
// and Temporary are no user's: a new file does not take them over (before,
// it did, and a freshly written backup said its data was elsewhere), while
// a file rewritten in place keeps what it has.
void attributes_kept(runner& t, const sweep_dir& d)
{
    struct way {
        const char* name;
        arrangement how;
        std::vector<fault> faults;
        bool same_file;
    };
    const std::vector<way> ways = {
        {"replaced by ReplaceFileW", arrangement::single, {}, false},
        {"renamed over the old file after a refused ReplaceFileW", arrangement::single,
         {{"replace_file", 1, ERROR_UNABLE_TO_REMOVE_REPLACED, fault_kind::fail}}, false},
        {"rewritten in place for a hard link", arrangement::hard_link, {}, true},
        {"rewritten in place after a refused replacement", arrangement::single,
         {{"replace_file", 1, ERROR_ACCESS_DENIED, fault_kind::fail},
          {"move_file_ex", 1, ERROR_ACCESS_DENIED, fault_kind::fail}},
         true},
    };
    struct attributes_case {
        DWORD before;
        DWORD replaced;  // what a new file under the name has
    };
    struct file_system {
        const char* name;
        bool ntfs;
        std::vector<attributes_case> attributes;
    };
    const std::vector<file_system> systems = {
        {"Wine", false, {{0x22, 0x22}, {0x24, 0x24}, {0x26, 0x26}}},
        {"NTFS",
         true,
         {{0x22, 0x22},
          {0x24, 0x24},
          {0x26, 0x26},
          {0x80, 0x80},
          {0x06, 0x06},
          {0x2002, 0x2002},
          {0x2020, 0x2020},
          {0x2000, 0x2000},
          {0x1020, 0x20},    // Offline
          {0x120, 0x20},     // Temporary
          {0x3126, 0x2026}}},
    };
    for (const file_system& fs_kind : systems) {
        if (!fs_kind.ntfs && !wine_keeps_attributes(d)) {
            std::printf("SKIPPED attributes on Wine: this file system keeps no Windows attributes for it\n");
            continue;
        }
        for (const way& w : ways) {
            for (const attributes_case& a : fs_kind.attributes) {
                const DWORD attributes = a.before;
                const DWORD after = w.same_file ? a.before : a.replaced;
                char name[200];
                std::snprintf(name, sizeof name, "attributes 0x%lx on %s, %s", static_cast<unsigned long>(attributes),
                              fs_kind.name, w.name);
                t.begin(name);
                const run_result r = run_once(d, w.how, w.faults, attributes, fs_kind.ntfs);
                t.expect(static_cast<bool>(r.result), r.result ? "" : r.result.error().message);
                t.expect(r.content == d.new_backup, "not the new backup");
                t.expect(r.same_file == w.same_file, w.same_file ? "replaced" : "not replaced");
                t.expect(r.attributes_before == attributes, "the system did not take them");
                char got[80];
                std::snprintf(got, sizeof got, "attributes 0x%lx after the run",
                              static_cast<unsigned long>(r.attributes_after));
                t.expect(r.attributes_after == after, got);
                t.end();
            }
        }
    }
}

}  // namespace
}  // namespace vul

int main()
{
    using namespace vul;
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    sweep_dir d;
    d.root = fs::path(std::wstring(temp, length)) / (L"vullink-sweep-" + std::to_wstring(GetCurrentProcessId()));
    d.dir = d.root / L"calc";
    d.backup = d.dir / L"b.92b";
    d.link = d.dir / L"snapshot.92b";
    d.elsewhere = d.root / L"elsewhere" / L"moved.92b";

    runner t;
    sweep(t, d);
    refused_replacements(t, d);
    unmarkable(t, d);
    room_in_place(t, d);
    changed_meanwhile(t, d);
    attributes_kept(t, d);
    std::error_code ignored;
    fs::remove_all(d.root, ignored);
    std::printf("%d passed, %d failed\n", t.passed, t.failed);
    return t.failed == 0 ? 0 : 1;
}
