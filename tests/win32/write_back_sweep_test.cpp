// The Windows write-back under every fault its Win32 calls can report, run
// under Wine: each call of the seam fails in turn, at its 1st, 2nd, ...
// occurrence, with each error that matters (or does its work and reports a
// failure all the same), on the replacing path (a rename with POSIX
// semantics, a plain rename, a rename by name), on the rewrite in place of
// a hard-linked backup and on the rewrite in place after a refused
// replacement. After each run the backup's directory is checked:
// the old backup or the whole new one and nothing beside it, the status and
// message saying what is there, success only for flushed bytes; and the
// ending is the one the write-back's policy promises for that call and error.
// Then the attributes a user sets (Hidden, System, a cleared Archive) must
// come through both paths.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sddl.h>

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
bytes linked(bytes b)
{
    return backup_bytes::linked(std::move(b), 2000, 1000);
}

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

// FileRenameInfoEx, which they give only to programs for Windows 10 1709 on.
constexpr FILE_INFO_BY_HANDLE_CLASS RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

enum class fault_kind {
    fail,               // the call does nothing and fails with the error
    fail_from_then_on,  // that call and every later one of the same function
    short_write,        // writes half of what it was given and says so
    short_then_fail,    // writes half and says so; the next write fails with the error
    partial_fail,       // writes half, and fails with the error all the same
    done_then_fail,     // the call does its work, then reports the error (a network redirector's retry)
};

struct fault {
    std::string call;  // the member of win32_calls
    int nth = 1;
    DWORD error = 0;
    fault_kind kind = fault_kind::fail;
    std::string at;  // where not empty: only the calls on what the watch names so count

    fault(std::string c, int n, DWORD e, fault_kind k, std::string on = {})
        : call(std::move(c)), nth(n), error(e), kind(k), at(std::move(on))
    {
    }
};

// What the watched seam saw of a run.
struct watch {
    std::wstring backup_name;  // the backup's file name, to know its handles
    // A clock too coarse to see a write: the backup's times as the load saw
    // them, whatever is written to it afterwards.
    bool coarse_clock = false;
    std::uint64_t frozen_index = 0;
    FILETIME frozen_write{};
    LARGE_INTEGER frozen_change{};
    fs::path elsewhere;  // where a moved-away old backup goes, outside its directory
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
    // How the system takes a rename through a handle. As Microsoft documents
    // it for Windows 10 1607 on NTFS, FileRenameInfoEx with POSIX semantics
    // works; Wine 8 refuses that class with ERROR_INVALID_PARAMETER, as
    // older Windows does, and renames with FileRenameInfo; a file system
    // that renames nothing through a handle refuses both so, and the
    // rename goes by name (MoveFileExW). `refused` is the system's answer
    // to every rename: Access is denied, for an old backup that another
    // program holds open without delete sharing.
    enum class renames { posix, plain, by_name, refused } rename = renames::posix;
    // Named streams, which Wine does not have (it makes "name:stream" a file
    // of its own): with `streams`, the seam keeps each file's streams itself,
    // as files in `stream_dir` named by the file's index, lists them for
    // FileStreamInfo and opens them for "name:stream", so that they go with
    // the file when it is renamed, as on NTFS.
    bool streams = false;
    fs::path stream_dir;
    std::map<HANDLE, std::uint64_t> stream_of;  // a stream's handle: the index of its file
    // DACLs, which Wine turns into Unix modes and back, so that one set is
    // not the one read: with `acls`, the seam keeps each file's security
    // descriptor itself, by index, as NTFS does, a new file having what its
    // directory passes on.
    bool acls = false;
    std::map<std::uint64_t, bytes> acl_of;
    bytes inherited_acl;
    // A folder renamed by another program, from and to: Wine's
    // GetFinalPathNameByHandleW goes on naming a file open in it by its old
    // path; Windows names it where it is now, as the seam does.
    fs::path folder_from, folder_to;
    // ReFS, whose 64-bit file index is not unique: with `shared_index`
    // every file reports the same one, and only the 128-bit FileIdInfo
    // tells them apart.
    bool shared_index = false;
    // The rule that Windows applies and Wine does not: a name that is not
    // in the \\?\ form, relative ones included, is refused once its full
    // path reaches MAX_PATH (without the long-paths policy).
    bool max_path_rule = false;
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

// A stream's name ("file:stream"), split: the file's path and the stream's
// part from its colon on; an empty second part for a file's own name.
std::pair<std::wstring, std::wstring> split_stream(const std::wstring& path)
{
    const std::size_t leaf = path.find_last_of(L"\\/");
    const std::size_t colon = path.find(L':', leaf == std::wstring::npos ? 2 : leaf + 1);
    if (colon == std::wstring::npos) {
        return {path, L""};
    }
    return {path.substr(0, colon), path.substr(colon)};
}

std::string open_name(watch& w, const wchar_t* name, DWORD access)
{
    const std::wstring path(name);
    if (!split_stream(path).second.empty()) {
        return path.find(L"~vul") != std::wstring::npos ? "temporary stream" : "stream";
    }
    if (access == FILE_READ_ATTRIBUTES) {
        return "look";  // what a name holds, after a failed rename
    }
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

// The seam's streams of the file of index `index`: each stream's name
// (":name:$DATA") and the file that holds it.
std::map<std::wstring, fs::path> streams_of(const watch& w, std::uint64_t index)
{
    std::map<std::wstring, fs::path> found;
    const std::wstring prefix = std::to_wstring(index) + L"_";
    std::error_code ignored;
    for (const fs::directory_entry& e : fs::directory_iterator(w.stream_dir, ignored)) {
        const std::wstring name = e.path().filename().wstring();
        if (name.starts_with(prefix)) {
            found[L":" + name.substr(prefix.size()) + L":$DATA"] = e.path();
        }
    }
    return found;
}

// What the seam says of FileStreamInfo: the file's own data, then each stream.
BOOL list_streams(const watch& w, HANDLE h, void* info, DWORD size)
{
    std::vector<std::pair<std::wstring, std::uint64_t>> entries;
    BY_HANDLE_FILE_INFORMATION own{};
    GetFileInformationByHandle(h, &own);
    entries.emplace_back(L"::$DATA", std::uint64_t{own.nFileSizeHigh} << 32 | own.nFileSizeLow);
    for (const auto& [name, file] : streams_of(w, index_of(h))) {
        entries.emplace_back(name, fs::file_size(file));
    }
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t at = out.size();
        const std::size_t length =
            (offsetof(FILE_STREAM_INFO, StreamName) + entries[i].first.size() * 2 + 7) & ~std::size_t{7};
        out.resize(at + length);
        FILE_STREAM_INFO entry{};
        entry.NextEntryOffset = i + 1 < entries.size() ? static_cast<DWORD>(length) : 0;
        entry.StreamNameLength = static_cast<DWORD>(entries[i].first.size() * 2);
        entry.StreamSize.QuadPart = static_cast<LONGLONG>(entries[i].second);
        std::memcpy(out.data() + at, &entry, offsetof(FILE_STREAM_INFO, StreamName));
        std::memcpy(out.data() + at + offsetof(FILE_STREAM_INFO, StreamName), entries[i].first.data(),
                    entries[i].first.size() * 2);
    }
    if (out.size() > size) {
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::memcpy(info, out.data(), out.size());
    return TRUE;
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
        const int count_at = ++w.counts[call + " " + what];
        for (const fault& f : w.plan) {
            if (f.call != call || (!f.at.empty() && f.at != what)) {
                continue;
            }
            bool hits = (f.at.empty() ? count : count_at) == f.nth;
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
        if (w.max_path_rule && !std::wstring_view(name).starts_with(L"\\\\?\\") &&
            GetFullPathNameW(name, 0, nullptr, nullptr) > MAX_PATH) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        HANDLE h = INVALID_HANDLE_VALUE;
        const auto [file, stream] = split_stream(name);
        if (w.streams && !stream.empty()) {
            const std::uint64_t index = file_index(file);
            if (index == 0) {
                SetLastError(ERROR_FILE_NOT_FOUND);
                return INVALID_HANDLE_VALUE;
            }
            const std::wstring bare = stream.substr(1, stream.find(L':', 1) - 1);
            const fs::path shadow = w.stream_dir / (std::to_wstring(index) + L"_" + bare);
            h = real.create_file(shadow.c_str(), access, share, disposition, attributes);
            if (h != INVALID_HANDLE_VALUE) {
                w.stream_of[h] = index;
            }
        } else {
            h = real.create_file(name, access, share, disposition, attributes);
        }
        if (h != INVALID_HANDLE_VALUE && !w.loading) {
            w.handles[h] = what;
        }
        if (h != INVALID_HANDLE_VALUE && what == "temporary") {
            w.temporary_path = name;
            w.temporary_handle = h;
            w.temporary_marked = false;
        }
        if (h != INVALID_HANDLE_VALUE && w.ntfs && disposition == CREATE_NEW && what == "temporary") {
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
        if (flushed != 0 && what != "temporary stream") {
            (what == "temporary"                     ? w.temporary_flushed
             : what == "placed" || what == "renamed" ? w.entry_flushed
                                                     : w.backup_flushed) = true;
        }
        return flushed;
    };
    // A failing close has closed the handle all the same.
    c.close_handle = [&w, real, due](HANDLE h) -> BOOL {
        const std::string what = handle_name(w, h);
        w.handles.erase(h);
        w.stream_of.erase(h);
        // Wine removes a file marked for deletion by the path it was opened
        // by, which is gone once its folder is renamed; Windows removes the
        // file itself, wherever it is now, as the seam does.
        std::error_code ignored;
        const bool moved_away = h == w.temporary_handle && w.temporary_marked && !w.folder_from.empty() &&
                                !fs::exists(w.folder_from, ignored);
        if (h == w.temporary_handle) {
            w.temporary_handle = INVALID_HANDLE_VALUE;
        }
        const BOOL closed = real.close_handle(h);
        if (moved_away) {
            fs::remove(w.folder_to / fs::path(w.temporary_path).filename(), ignored);
        }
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
        if (const auto stream = w.stream_of.find(h); stream != w.stream_of.end()) {
            info->nFileIndexHigh = static_cast<DWORD>(stream->second >> 32);
            info->nFileIndexLow = static_cast<DWORD>(stream->second);
        }
        if (w.shared_index) {
            info->nFileIndexHigh = 0;
            info->nFileIndexLow = 1;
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
        const std::string asked = kind == FileStreamInfo ? "streams " : "info_ex ";
        if (const fault* f = due("get_file_information_by_handle_ex", asked + handle_name(w, h))) {
            SetLastError(f->error);
            return FALSE;
        }
        if (w.streams && kind == FileStreamInfo) {
            return list_streams(w, h, info, size);
        }
        if (real.get_file_information_by_handle_ex(h, kind, info, size) == 0) {
            return FALSE;
        }
        if (const auto stream = w.stream_of.find(h); stream != w.stream_of.end() && kind == FileIdInfo) {
            FILE_ID_INFO* id = static_cast<FILE_ID_INFO*>(info);
            std::fill(std::begin(id->FileId.Identifier), std::end(id->FileId.Identifier), BYTE{0});
            for (std::size_t i = 0; i < 8; ++i) {
                id->FileId.Identifier[i] = static_cast<BYTE>(stream->second >> (8 * i));
            }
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
        const bool rename = kind == FileRenameInfo || kind == RENAME_INFO_EX;
        std::string what = "attributes";
        if (kind == FileDispositionInfo) {
            what = static_cast<FILE_DISPOSITION_INFO*>(info)->DeleteFile ? "dispose" : "keep";
        } else if (rename) {
            what = kind == FileRenameInfo ? "rename" : "rename_ex";
        }
        const fault* f = due("set_file_information_by_handle", what + " " + handle_name(w, h));
        if (f != nullptr && f->kind != fault_kind::done_then_fail) {
            SetLastError(f->error);
            return FALSE;
        }
        if (w.marks_nothing && kind == FileDispositionInfo) {
            SetLastError(f != nullptr ? f->error : DWORD{ERROR_INVALID_FUNCTION});
            return FALSE;
        }
        BOOL done = FALSE;
        if (rename) {
            using renames = watch::renames;
            if (w.rename == renames::refused) {
                SetLastError(ERROR_ACCESS_DENIED);
                return FALSE;
            }
            if (w.rename == renames::by_name || (kind == RENAME_INFO_EX && w.rename == renames::plain)) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            // Wine knows FileRenameInfo only: the documented Ex class, its
            // Flags in the place of ReplaceIfExists, renames as that does
            // for a backup whose handles are all closed.
            std::vector<std::uint8_t> plain(static_cast<const std::uint8_t*>(info),
                                            static_cast<const std::uint8_t*>(info) + size);
            const DWORD flags = *static_cast<const DWORD*>(info);
            std::fill(plain.begin(), plain.begin() + sizeof(DWORD), std::uint8_t{0});
            reinterpret_cast<FILE_RENAME_INFO*>(plain.data())->ReplaceIfExists =
                (kind == FileRenameInfo ? static_cast<const FILE_RENAME_INFO*>(info)->ReplaceIfExists != 0
                                        : (flags & FILE_RENAME_FLAG_REPLACE_IF_EXISTS) != 0)
                    ? TRUE
                    : FALSE;
            done = real.set_file_information_by_handle(h, FileRenameInfo, plain.data(), size);
            if (done != 0) {
                w.replaced = true;
                w.handles[h] = "renamed";
            }
        } else {
            done = real.set_file_information_by_handle(h, kind, info, size);
        }
        if (f != nullptr) {
            SetLastError(f->error);
            return FALSE;
        }
        if (done == 0) {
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
    c.get_kernel_object_security = [&w, real, due](HANDLE h, SECURITY_INFORMATION which, PSECURITY_DESCRIPTOR into,
                                                   DWORD size, DWORD* needed) -> BOOL {
        if (const fault* f = due("get_kernel_object_security", "security " + handle_name(w, h))) {
            SetLastError(f->error);
            return FALSE;
        }
        if (!w.acls) {
            return real.get_kernel_object_security(h, which, into, size, needed);
        }
        const auto known = w.acl_of.find(index_of(h));
        const bytes& acl = known != w.acl_of.end() ? known->second : w.inherited_acl;
        *needed = static_cast<DWORD>(acl.size());
        if (acl.size() > size) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::copy(acl.begin(), acl.end(), static_cast<std::uint8_t*>(into));
        return TRUE;
    };
    c.set_kernel_object_security = [&w, real, due](HANDLE h, SECURITY_INFORMATION which,
                                                   PSECURITY_DESCRIPTOR descriptor) -> BOOL {
        if (const fault* f = due("set_kernel_object_security", "set security " + handle_name(w, h))) {
            SetLastError(f->error);
            return FALSE;
        }
        if (!w.acls) {
            return real.set_kernel_object_security(h, which, descriptor);
        }
        const auto* start = static_cast<const std::uint8_t*>(descriptor);
        w.acl_of[index_of(h)] = bytes(start, start + GetSecurityDescriptorLength(descriptor));
        return TRUE;
    };
    c.move_file_ex = [&w, real, due](const wchar_t* from, const wchar_t* to, DWORD flags) -> BOOL {
        const fault* f = due("move_file_ex", "move");
        if (f != nullptr && f->kind != fault_kind::done_then_fail) {
            SetLastError(f->error);
            return FALSE;
        }
        // Written through, the move is on the disk when it returns; the
        // run must flush the file in its place all the same before "Done".
        // Before, it did not.
        const BOOL moved = real.move_file_ex(from, to, flags);
        w.replaced = moved != 0;
        if (f != nullptr) {
            SetLastError(f->error);
            return FALSE;
        }
        return moved;
    };
    c.get_final_path_name = [&w, real](HANDLE h, wchar_t* path, DWORD size, DWORD flags) -> DWORD {
        const DWORD length = real.get_final_path_name(h, path, size, flags);
        std::error_code ignored;
        if (length == 0 || length >= size || w.folder_from.empty() || fs::exists(w.folder_from, ignored)) {
            return length;
        }
        const std::wstring from = L"\\\\?\\" + w.folder_from.wstring() + L"\\";
        std::wstring now(path, length);
        if (!now.starts_with(from)) {
            return length;
        }
        now = L"\\\\?\\" + w.folder_to.wstring() + L"\\" + now.substr(from.size());
        if (now.size() >= size) {
            return static_cast<DWORD>(now.size() + 1);
        }
        std::copy(now.begin(), now.end(), path);
        path[now.size()] = L'\0';
        return static_cast<DWORD>(now.size());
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
    "create_file",
    "read_file",
    "write_file",
    "flush_file_buffers",
    "close_handle",
    "get_file_information_by_handle",
    "get_file_information_by_handle_ex",
    "set_file_information_by_handle",
    "get_kernel_object_security",
    "set_kernel_object_security",
    "move_file_ex",
    "delete_file",
    "get_disk_free_space",
};

// --- The endings the write-back promises ------------------------------------

enum class end_kind {
    replaced,   // success: the new backup is a new file under the name
    in_place,   // success: the same file now holds the new backup
    refused,    // -10 "Can't ACTION backup file P: reason", the old backup as it was
    cant_open,  // -10 "Can't open destination file during backupwriteback"
    changed,    // -10 "... changed while the kernel was linked; nothing was written"
    unflushed,  // 4: the new backup in place, "... but WHAT failed: ..."
    damaged,    // 5: the undo of a rewrite in place failed too
    kept,       // 5: the old backup gone from its name (or not to be seen), the new one kept under its
                // temporary name
    left,       // -10 "Can't remove the temporary file T of backup file P", the old backup as it was
    no_room,    // -10 "Can't rewrite backup file P in place: the disk has N bytes free, ...", the old backup
};

struct ending {
    end_kind kind;
    std::string words;  // the action of `refused`, what failed for `unflushed`, the free bytes for `no_room`
    DWORD error = 0;    // whose reason the message gives
    bool stream_passed_over = false;  // one named stream, unreadable, not carried over
};

// The oracle: for the call that a fault hit (as the watch names it) and the
// fault, how the run must end. This is the write-back's policy said once
// more, independently: no right to make a second copy sends it in place;
// any other failure before the replacement, no room included, leaves the
// old backup with a reason; after it, only the flush can fail, and says so.
ending expected(const std::string& hit, const fault& f, bool renames_by_name)
{
    const DWORD e = f.error;
    const bool from_then_on = f.kind == fault_kind::fail_from_then_on;
    if (f.kind == fault_kind::short_write) {
        return {hit.starts_with("write temporary") ? end_kind::replaced : end_kind::in_place, "", 0};
    }
    // The rename, through the temporary file's handle or by its name: one
    // step, after which the name holds the old backup or the new one. One
    // that did its work and failed all the same is judged by the name; one
    // refused leaves the old backup, and Access is denied sends it in place.
    if (hit == "rename_ex temporary" || hit == "rename temporary" || hit == "move") {
        if (f.kind == fault_kind::done_then_fail) {
            return {end_kind::replaced, "", 0};
        }
        return e == ERROR_ACCESS_DENIED ? ending{end_kind::in_place, "", 0} : ending{end_kind::refused, "replace", e};
    }
    // Whatever the user set beside the data, carried over once the new file
    // is whole: a stream that another program holds unreadable is passed
    // over, any other failure leaves the old backup.
    if (hit == "open stream" && (e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED)) {
        return {end_kind::replaced, "", 0, true};
    }
    // What the name holds, looked at after a rename by handle that the file
    // system does not know (the rename by name follows) or that was refused:
    // where that can't be told, the temporary file's handle tells that it
    // did not move.
    // A name said to hold nothing is taken at its word: the new backup stays,
    // named in the message.
    if (hit == "open look" && (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)) {
        return {end_kind::kept, "", 0};
    }
    if (hit == "open look" || hit == "info look" || hit == "info_ex look" || hit == "close look") {
        return {end_kind::replaced, "", 0};
    }
    // Closed for a rename by name; otherwise only as it is removed.
    if (hit == "close temporary" && !renames_by_name) {
        return {end_kind::replaced, "", 0};
    }
    if (hit == "streams origin" || hit == "open stream" || hit == "info stream" || hit == "info_ex stream" ||
        hit == "read stream" || hit.ends_with("temporary stream")) {
        return {end_kind::refused, "copy the named streams of", e};
    }
    if (hit == "security origin" || hit == "security temporary" || hit == "set security temporary") {
        return {end_kind::refused, "copy the permissions of", e};
    }
    // Which file it is, asked right after its making: a failure of that
    // step, Access is denied sending it in place as for the making.
    if (hit == "info temporary" || hit == "info_ex temporary") {
        return e == ERROR_ACCESS_DENIED ? ending{end_kind::in_place, "", 0}
                                        : ending{end_kind::refused, "create a temporary file for", e};
    }
    // The backup opened for writing, and opened again after a refused
    // rename: the same open, with the same ends.
    if (hit == "open backup" || hit == "open reopened") {
        return {e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? end_kind::changed : end_kind::cant_open, "",
                0};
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
    if (hit == "write temporary" || hit == "flush temporary" || hit == "keep temporary" || hit == "close temporary") {
        const char* action = hit == "write temporary" ? "write" : hit == "flush temporary" ? "flush" : "close";
        return {end_kind::refused, action, e};
    }
    if (hit == "attributes temporary") {
        return {end_kind::refused, "set the attributes of", e};
    }
    // Nothing to do with the outcome: a mark that only matters to a killed
    // run, a handle closed after its use.
    if (hit == "dispose temporary" || hit == "close check" || hit == "close backup" || hit == "close origin" ||
        hit == "close placed" || hit == "close stream" || hit == "close look") {
        return {end_kind::replaced, "", 0};
    }
    if (hit == "open placed" || hit == "info placed" || hit == "info_ex placed" || hit == "flush placed" ||
        hit == "flush renamed") {
        return {end_kind::unflushed, "flushing it in its place", e};
    }
    if (hit == "close renamed") {
        return {end_kind::unflushed, "closing it", e};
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
    return {end_kind::damaged, "no ending known for \"" + hit + "\"", 0};
}

// --- One run -----------------------------------------------------------------

enum class arrangement {
    single,     // the backup alone: replaced
    hard_link,  // a second name for it: rewritten in place
};

struct run_result {
    checked result = ok();
    watch seen;
    // The seam's streams and DACL of the file under the name after the run,
    // and before it.
    std::map<std::wstring, bytes> streams_before, streams_after;
    bytes acl_before, acl_after;
    std::set<std::wstring> names;
    std::optional<bytes> content;
    bool same_file = false;
    DWORD attributes_before = 0;  // as the system (or the NTFS of the seam) reports them
    DWORD attributes_after = 0;
};

struct sweep_dir {
    fs::path root;
    fs::path dir;
    fs::path moved_dir;  // where the backup's folder is renamed to
    fs::path stream_dir;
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
    fs::remove_all(d.moved_dir, ignored);
    fs::remove_all(d.stream_dir, ignored);
    fs::remove_all(d.elsewhere.parent_path(), ignored);
    fs::create_directories(d.dir);
    fs::create_directories(d.stream_dir);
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
    r.seen.stream_dir = d.stream_dir;
    if (disk_of) {
        disk_of(r.seen);
    }
    if (r.seen.streams) {
        // The mark of a file downloaded from the internet, and one stream
        // larger than a chunk of the copy.
        write_bytes(d.stream_dir / (std::to_wstring(index) + L"_Zone.Identifier"),
                    {'[', 'Z',  'o',  'n', 'e', 'T', 'r', 'a', 'n', 's', 'f', 'e',  'r',
                     ']', '\r', '\n', 'Z', 'o', 'n', 'e', 'I', 'd', '=', '3', '\r', '\n'});
        write_bytes(d.stream_dir / (std::to_wstring(index) + L"_thumbnail"), pattern(70000, 7));
        for (const auto& [name, file] : streams_of(r.seen, index)) {
            r.streams_before[name] = *read_bytes(file);
        }
    }
    if (r.seen.acls) {
        // Protected from inheritance, and not what the directory passes on.
        for (const auto& [sddl, into] : {std::pair{L"D:P(A;;FA;;;WD)(A;;FR;;;BU)", &r.acl_before},
                                         std::pair{L"D:AI(A;ID;FA;;;SY)", &r.seen.inherited_acl}}) {
            PSECURITY_DESCRIPTOR sd = nullptr;
            ULONG length = 0;
            ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, &length);
            *into = bytes(static_cast<std::uint8_t*>(sd), static_cast<std::uint8_t*>(sd) + length);
            LocalFree(sd);
        }
        r.seen.acl_of[index] = r.acl_before;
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
        outcome<loaded_backup> loaded = load_backup(utf8_from_utf16(d.backup.wstring()), calls);
        r.seen.loading = false;
        if (!loaded) {
            r.result = loaded.error();
            return r;
        }
        file_image& image = loaded.value().image;
        std::copy(d.new_backup.begin(), d.new_backup.end(), image.storage.get());
        r.result = save_backup(loaded.value().origin, image, calls);
    }
    r.names = names_in(d.dir);
    r.content = read_bytes(d.backup);
    const std::uint64_t now = file_index(d.backup);
    r.same_file = index != 0 && now == index;
    if (r.seen.streams) {
        for (const auto& [name, file] : streams_of(r.seen, now)) {
            r.streams_after[name] = *read_bytes(file);
        }
    }
    if (r.seen.acls) {
        const auto known = r.seen.acl_of.find(now);
        r.acl_after = known != r.seen.acl_of.end() ? known->second : r.seen.inherited_acl;
    }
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
    // What the user set beside the data is under the name whatever the
    // ending: the old file's, or the same carried over to the new one.
    if (r.seen.streams && want.kind != end_kind::kept) {
        std::size_t carried = 0;
        for (const auto& [name, content] : r.streams_after) {
            const auto before = r.streams_before.find(name);
            carried += before != r.streams_before.end() && before->second == content ? 1u : 0u;
        }
        const std::size_t wanted = r.streams_before.size() - (want.stream_passed_over && !r.same_file ? 1 : 0);
        t.expect(carried == wanted && r.streams_after.size() == wanted,
                 "the named streams under the name are not the old file's");
    }
    if (r.seen.acls && want.kind != end_kind::kept) {
        t.expect(r.acl_after == r.acl_before, "the DACL under the name is not the old file's");
    }
    // A kill leaves nothing beside the backup, but in the moment between
    // the temporary file's losing its mark and the replacement (and after a
    // refused one, until the file is removed by its name). Before, the
    // identity checks and the read-back of the old backup came after the
    // mark was taken off.
    const std::set<std::string> kill_window = {"streams origin",
                                               "open stream",
                                               "info stream",
                                               "info_ex stream",
                                               "read stream",
                                               "close stream",
                                               "open temporary stream",
                                               "write temporary stream",
                                               "flush temporary stream",
                                               "close temporary stream",
                                               "security origin",
                                               "security temporary",
                                               "set security temporary",
                                               "close backup",
                                               "close origin",
                                               "rename_ex temporary",
                                               "rename temporary",
                                               "close temporary",
                                               "move",
                                               "open look",
                                               "info look",
                                               "info_ex look",
                                               "close look",
                                               "dispose temporary",
                                               "delete"};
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
    case ERROR_DISK_FULL:
        return "ERROR_DISK_FULL";
    case ERROR_HANDLE_DISK_FULL:
        return "ERROR_HANDLE_DISK_FULL";
    case QUOTA_EXCEEDED:
        return "quota exceeded";
    case ERROR_ACCESS_DENIED:
        return "ERROR_ACCESS_DENIED";
    case ERROR_SHARING_VIOLATION:
        return "ERROR_SHARING_VIOLATION";
    case ERROR_WRITE_FAULT:
        return "ERROR_WRITE_FAULT";
    case ERROR_FILE_NOT_FOUND:
        return "ERROR_FILE_NOT_FOUND";
    case ERROR_FILE_EXISTS:
        return "ERROR_FILE_EXISTS";
    case ERROR_PATH_NOT_FOUND:
        return "ERROR_PATH_NOT_FOUND";
    case ERROR_ALREADY_EXISTS:
        return "ERROR_ALREADY_EXISTS";
    default:
        return std::to_string(e);
    }
}

const char* kind_name(fault_kind k)
{
    switch (k) {
    case fault_kind::fail:
        return "fails";
    case fault_kind::fail_from_then_on:
        return "fails from then on";
    case fault_kind::short_write:
        return "writes short";
    case fault_kind::short_then_fail:
        return "writes short, then fails";
    case fault_kind::partial_fail:
        return "writes half and fails";
    case fault_kind::done_then_fail:
        return "does its work, then fails";
    }
    return "?";
}

std::string describe(const char* path_name, const std::vector<fault>& plan)
{
    std::string out = path_name;
    for (const fault& f : plan) {
        out += ", " + f.call + (f.at.empty() ? "" : " on \"" + f.at + "\"") + " #" + std::to_string(f.nth) + " " +
               kind_name(f.kind) + (f.error != 0 ? " with " + error_name(f.error) : "");
    }
    return out;
}

// The errors every call is failed with.
const std::vector<DWORD> ERRORS = {
    ERROR_DISK_FULL,         ERROR_HANDLE_DISK_FULL, QUOTA_EXCEEDED,       ERROR_ACCESS_DENIED,
    ERROR_SHARING_VIOLATION, ERROR_WRITE_FAULT,      ERROR_FILE_NOT_FOUND, ERROR_FILE_EXISTS,
};

// And those of an open alone: a directory of the path gone, and what
// CREATE_NEW never says of a name in use (ERROR_FILE_EXISTS is that), so
// that it is no reason to try another name.
const std::vector<DWORD> OPEN_ERRORS = {ERROR_PATH_NOT_FOUND, ERROR_ALREADY_EXISTS};

// A path of the write-back and how to make it: a lone backup is replaced,
// by each of the three renames, also where the file system can't mark the
// temporary file for deletion, which is then removed by its name on every
// failure, and with named streams and a DACL of its own to carry over; a
// hard-linked one is rewritten in place, also on the seam's NTFS (where
// each write sets the Archive attribute) for a backup without it, which the
// flush must clear again; a lone one whose rename is refused with
// ERROR_ACCESS_DENIED is rewritten in place too.
struct write_back_path {
    const char* name;
    arrangement how;
    std::vector<fault> setup;  // faults that put the run on this path
    DWORD attributes = 0;      // set on the backup first, if not 0
    bool ntfs = false;
    bool marks_nothing = false;
    watch::renames rename = watch::renames::posix;
    bool streams_and_acls = false;
    // The calls swept, where not every one: a path that differs from
    // another only in one call is swept on that call alone.
    std::vector<std::string> only = {};
};

// What a path asks of the seam's disk.
std::function<void(watch&)> disk_for(watch::renames rename, bool streams_and_acls = false)
{
    return [rename, streams_and_acls](watch& w) {
        w.rename = rename;
        w.streams = streams_and_acls;
        w.acls = streams_and_acls;
    };
}

// Fails each call of the seam at each of its occurrences in turn, until a
// run no longer reaches it.
void sweep(runner& t, const sweep_dir& d)
{
    const std::vector<write_back_path> paths = {
        {"replacing", arrangement::single, {}},
        {"replacing where FileRenameInfoEx is unknown",
         arrangement::single,
         {},
         0,
         false,
         false,
         watch::renames::plain,
         false,
         {"set_file_information_by_handle"}},
        {"replacing where nothing is renamed through a handle",
         arrangement::single,
         {},
         0,
         false,
         false,
         watch::renames::by_name},
        {"replacing where no file can be marked for deletion", arrangement::single, {}, 0, false, true},
        {"replacing a backup with named streams and a DACL of its own",
         arrangement::single,
         {},
         0,
         false,
         false,
         watch::renames::posix,
         true},
        {"in place for a hard link", arrangement::hard_link, {}},
        {"in place for a hard link, Archive cleared", arrangement::hard_link, {}, FILE_ATTRIBUTE_NORMAL, true},
        {"in place after a refused rename", arrangement::single, {}, 0, false, false, watch::renames::refused},
    };
    for (const write_back_path& p : paths) {
        for (const std::string& call : SEAM_CALLS) {
            if (!p.only.empty() && std::find(p.only.begin(), p.only.end(), call) == p.only.end()) {
                continue;
            }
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
            if (call == "set_file_information_by_handle" || call == "move_file_ex") {
                kinds.push_back({call, 0, ERROR_WRITE_FAULT, fault_kind::done_then_fail});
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
                    const run_result r = run_once(d, p.how, plan, p.attributes, p.ntfs, "", {}, false, p.marks_nothing,
                                                  disk_for(p.rename, p.streams_and_acls));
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
                    ending want = expected(hits.front(), k, p.rename == watch::renames::by_name);
                    // A fault that changes nothing ends the path as it
                    // ends without one: in place, where the replacement is
                    // refused all the same or never tried.
                    if ((p.rename == watch::renames::refused || p.how == arrangement::hard_link) &&
                        want.kind == end_kind::replaced) {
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

// A rename that fails, and what the name holds then, judged by identity:
// the old backup (the temporary file removed, the reason given), the new
// one (a rename that did its work and failed all the same: success), or
// nothing that can be looked at (the temporary file's own handle, or its
// name after a rename by name, tells). Before, a failed ReplaceFileW was
// judged by whether some file had the name, and a backup gone from it was
// reported as refused while the new one sat unreported beside it.
void refused_renames(runner& t, const sweep_dir& d)
{
    using renames = watch::renames;
    const fault look_fails{"create_file", 1, ERROR_SHARING_VIOLATION, fault_kind::fail, "open look"};
    const fault second_look_fails{"create_file", 2, ERROR_SHARING_VIOLATION, fault_kind::fail, "open look"};
    struct refusal {
        const char* name;
        renames rename;
        std::vector<fault> faults;
        ending want;
    };
    const std::vector<refusal> refusals = {
        {"refused, the name not to be looked at",
         renames::posix,
         {{"set_file_information_by_handle", 1, ERROR_WRITE_FAULT, fault_kind::fail, "rename_ex temporary"},
          look_fails},
         {end_kind::refused, "replace", ERROR_WRITE_FAULT}},
        {"made, reported as failed, the name not to be looked at",
         renames::posix,
         {{"set_file_information_by_handle", 1, ERROR_WRITE_FAULT, fault_kind::done_then_fail, "rename_ex temporary"},
          look_fails},
         {end_kind::replaced, "", 0}},
        // By name, the name is looked at first after the refused rename by
        // handle, then after the rename by name.
        {"by name, made, reported as failed, the name not to be looked at",
         renames::by_name,
         {{"move_file_ex", 1, ERROR_WRITE_FAULT, fault_kind::done_then_fail}, second_look_fails},
         {end_kind::replaced, "", 0}},
        {"by name, refused, the name not to be looked at",
         renames::by_name,
         {{"move_file_ex", 1, ERROR_WRITE_FAULT, fault_kind::fail}, second_look_fails},
         {end_kind::refused, "replace", ERROR_WRITE_FAULT}},
        {"by name, refused, and the new file not to be looked at either",
         renames::by_name,
         {{"move_file_ex", 1, ERROR_WRITE_FAULT, fault_kind::fail},
          second_look_fails,
          {"create_file", 3, ERROR_SHARING_VIOLATION, fault_kind::fail, "open look"}},
         {end_kind::kept, "", 0}},
        {"plain, refused with Access is denied",
         renames::plain,
         {{"set_file_information_by_handle", 1, ERROR_ACCESS_DENIED, fault_kind::fail, "rename temporary"}},
         {end_kind::in_place, "", 0}},
    };
    for (const refusal& c : refusals) {
        t.begin(describe((std::string("rename ") + c.name).c_str(), c.faults));
        const run_result r =
            run_once(d, arrangement::single, c.faults, 0, false, "", {}, false, false, disk_for(c.rename));
        check(t, d, arrangement::single, r, c.want);
        t.end();
    }
}

// Another program at the moment of the rename: the backup's folder renamed
// (the backup moved with it, unchanged: nothing was written), the backup
// moved away and a copy put under its name (the rename replaces the copy,
// as it replaces whatever the name holds in the moment after the last
// check; and where the rename fails, the copy stays), the backup moved away
// and nothing put there (the new backup stays, named).
void others_at_the_rename(runner& t, const sweep_dir& d)
{
    const std::string path = utf8_from_utf16(d.backup.wstring());
    const fault fails{"set_file_information_by_handle", 1, ERROR_WRITE_FAULT, fault_kind::fail, "rename_ex temporary"};
    const fault denied{"set_file_information_by_handle", 1, ERROR_ACCESS_DENIED, fault_kind::fail,
                       "rename_ex temporary"};
    const auto copy_put = [&] {
        MoveFileExW(d.backup.c_str(), d.elsewhere.c_str(), 0);
        CopyFileW(d.elsewhere.c_str(), d.backup.c_str(), TRUE);
    };
    const auto moved_away = [&] { MoveFileExW(d.backup.c_str(), d.elsewhere.c_str(), 0); };
    const auto folder_renamed = [&] { MoveFileExW(d.dir.c_str(), d.moved_dir.c_str(), 0); };
    struct other {
        const char* name;
        std::function<void()> act;
        std::vector<fault> faults;
        end_kind want;
    };
    const std::vector<other> others = {
        {"the folder renamed", folder_renamed, {}, end_kind::changed},
        {"the folder renamed, the rename refused", folder_renamed, {fails}, end_kind::changed},
        {"a copy put under the name", copy_put, {}, end_kind::replaced},
        {"a copy put under the name, the rename refused", copy_put, {denied}, end_kind::changed},
        {"the backup moved away, the rename refused", moved_away, {fails}, end_kind::kept},
    };
    for (const other& o : others) {
        t.begin(std::string("at the rename: ") + o.name);
        const std::function<void(watch&)> disk_of = [&d](watch& w) {
            w.folder_from = d.dir;
            w.folder_to = d.moved_dir;
        };
        const run_result r =
            run_once(d, arrangement::single, o.faults, 0, false, "rename_ex temporary", o.act, false, false, disk_of);
        t.expect(!r.seen.meanwhile, "the run never came to the rename");
        const int status = r.result ? 0 : r.result.error().status;
        const std::string message = r.result ? "" : r.result.error().message;
        const std::optional<bytes> moved = read_bytes(d.elsewhere);
        switch (o.want) {
        case end_kind::changed:
            t.expect(message == "Backup file " + path + " changed while the kernel was linked; nothing was written\n",
                     "not \"changed\": " + message);
            if (!fs::exists(d.dir)) {
                t.expect(names_in(d.moved_dir) == std::set<std::wstring>{d.backup.filename().wstring()},
                         "beside the moved backup: " + narrow(names_in(d.moved_dir)));
                t.expect(read_bytes(d.moved_dir / d.backup.filename()) == d.old_backup,
                         "the moved backup is not the old one");
            } else {
                t.expect(r.names == std::set<std::wstring>{d.backup.filename().wstring()},
                         "beside the copy: " + narrow(r.names));
                t.expect(r.content == d.old_backup, "the copy was changed");
            }
            break;
        case end_kind::replaced:
            t.expect(status == 0 && r.content == d.new_backup, "the copy was not replaced: " + message);
            t.expect(r.names == std::set<std::wstring>{d.backup.filename().wstring()},
                     "beside the backup: " + narrow(r.names));
            t.expect(moved == d.old_backup, "the backup moved away was changed");
            break;
        default:
            check(t, d, arrangement::single, r, {end_kind::kept, "", 0});
            t.expect(moved == d.old_backup, "the backup moved away was changed");
            break;
        }
        t.end();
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

// A backup named by a relative path whose full path is longer than
// MAX_PATH, though it was typed shorter: Windows refuses such a name unless
// it is made absolute and given the \\?\ form, which Wine does not (the
// seam applies Windows' rule). Before, only the typed length was judged,
// and the run ended with "Can't open file".
void long_relative_path(runner& t, const sweep_dir& d)
{
    std::error_code ignored;
    // The current directory long, the typed path short: their sum passes
    // MAX_PATH, the typed path alone far from it.
    const fs::path base = d.root / std::wstring(100, L'c');
    std::wstring relative;
    while ((base / relative).wstring().size() < MAX_PATH + 5) {
        relative += std::wstring(40, L'd') + L"\\";
    }
    fs::create_directories(base / relative);
    relative += L"b.92b";
    write_bytes(base / relative, d.old_backup);
    wchar_t was[MAX_PATH + 1];
    GetCurrentDirectoryW(MAX_PATH + 1, was);
    SetCurrentDirectoryW(base.c_str());
    t.begin("a relative path of " + std::to_string(relative.size()) + " characters, " +
            std::to_string((base / relative).wstring().size()) + " in full");
    watch w;
    w.backup_name = L"b.92b";
    w.max_path_rule = true;
    checked result = ok();
    {
        const win32_calls calls = watched(w);
        w.loading = true;
        outcome<loaded_backup> loaded = load_backup(utf8_from_utf16(relative), calls);
        w.loading = false;
        if (loaded) {
            std::copy(d.new_backup.begin(), d.new_backup.end(), loaded.value().image.storage.get());
            result = save_backup(loaded.value().origin, loaded.value().image, calls);
        } else {
            result = loaded.error();
        }
    }
    SetCurrentDirectoryW(was);
    t.expect(static_cast<bool>(result), result ? "" : result.error().message);
    t.expect(read_bytes(base / relative) == d.new_backup, "not the new backup");
    t.end();
    // Removed in the \\?\ form, as the path is too long for the plain one.
    DeleteFileW((L"\\\\?\\" + (base / relative).wstring()).c_str());
    for (fs::path dir = (base / relative).parent_path(); dir != d.root; dir = dir.parent_path()) {
        RemoveDirectoryW((L"\\\\?\\" + dir.wstring()).c_str());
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
        bool shared_index;
    };
    const auto copy_put = [&] {
        MoveFileExW(d.backup.c_str(), d.elsewhere.c_str(), 0);
        CopyFileW(d.elsewhere.c_str(), d.backup.c_str(), TRUE);
    };
    const std::vector<change> changes = {
        {"rewritten, same size", [&] { write_bytes(d.backup, other); }, &other, false, false},
        {"grown by a byte", [&] { write_bytes(d.backup, longer); }, &longer, false, false},
        {"one byte, in the same clock tick", [&] { write_bytes(d.backup, one_byte); }, &one_byte, true, false},
        // Only the name tells: the moved file is unchanged, the copy holds
        // the same bytes, and the clock shows nothing. Before, the copy
        // would have been replaced had the check of the name been dropped.
        {"renamed away and a copy put in its place", copy_put, &d.old_backup, true, false},
        // On ReFS the copy may have the same 64-bit index: only the 128-bit
        // file ID tells. Before, the identity was the 64-bit index alone.
        {"renamed away and a copy of the same 64-bit index put in its place", copy_put, &d.old_backup, true, true},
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
        // All handles closed for the rename, which is refused: the backup
        // is opened once more, and must still be the file read.
        {"before a refused rename",
         arrangement::single,
         "rename_ex temporary",
         {{"set_file_information_by_handle", 1, ERROR_ACCESS_DENIED, fault_kind::fail, "rename_ex temporary"}}},
    };
    const std::string path = utf8_from_utf16(d.backup.wstring());
    for (const moment& m : moments) {
        for (const change& c : changes) {
            t.begin(std::string("changed ") + m.name + ": " + c.name);
            const std::function<void(watch&)> disk_of = [&c](watch& w) { w.shared_index = c.shared_index; };
            const run_result r = run_once(d, m.how, m.faults, 0, false, m.at, c.act, c.coarse_clock, false, disk_of);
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
        watch::renames rename;
    };
    const std::vector<way> ways = {
        {"renamed over the old file", arrangement::single, {}, false, watch::renames::posix},
        {"renamed over the old file by name", arrangement::single, {}, false, watch::renames::by_name},
        {"rewritten in place for a hard link", arrangement::hard_link, {}, true, watch::renames::posix},
        {"rewritten in place after a refused rename", arrangement::single, {}, true, watch::renames::refused},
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
          {0x1020, 0x20},  // Offline
          {0x120, 0x20},   // Temporary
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
                const run_result r =
                    run_once(d, w.how, w.faults, attributes, fs_kind.ntfs, "", {}, false, false, disk_for(w.rename));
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
    d.moved_dir = d.root / L"calc-renamed";
    d.stream_dir = d.root / L"streams";
    d.backup = d.dir / L"b.92b";
    d.link = d.dir / L"snapshot.92b";
    d.elsewhere = d.root / L"elsewhere" / L"moved.92b";

    runner t;
    sweep(t, d);
    refused_renames(t, d);
    others_at_the_rename(t, d);
    unmarkable(t, d);
    room_in_place(t, d);
    long_relative_path(t, d);
    changed_meanwhile(t, d);
    attributes_kept(t, d);
    std::error_code ignored;
    fs::remove_all(d.root, ignored);
    std::printf("%d passed, %d failed\n", t.passed, t.failed);
    return t.failed == 0 ? 0 : 1;
}
