// The Windows sweep's recorder: the real Win32 calls, each counted and named
// by the handle it is made on ("write in place", "open look"), failed as the
// planned faults say and recorded at the step the table says it is; and the
// parts of NTFS that Wine lacks (attributes, named streams, DACLs, a folder
// renamed under an open file), played by the seam for the disks that need
// them.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "sweep.h"

namespace vul::sweep {

namespace {

// Where a call with this OVERLAPPED reads or writes; 0 for none.
std::uint64_t offset_of(const OVERLAPPED* at)
{
    return at != nullptr ? (std::uint64_t{at->OffsetHigh} << 32 | at->Offset) : 0;
}

// FileRenameInfoEx, which mingw-w64's headers give only to programs for
// Windows 10 1709 on.
constexpr FILE_INFO_BY_HANDLE_CLASS RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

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

}  // namespace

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

namespace {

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

}  // namespace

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
    // `data`: where a data call reads or writes, which tells its step.
    const auto due = [&w](const std::string& call, const std::string& what, const data_at& data = {}) -> const fault* {
        if (w.loading) {
            return nullptr;
        }
        if (w.temporary_ever_marked && !(w.temporary_handle != INVALID_HANDLE_VALUE && w.temporary_marked) &&
            GetFileAttributesW(w.temporary_path.c_str()) != INVALID_FILE_ATTRIBUTES) {
            w.left_by_a_kill.push_back(what);
        }
        w.trace.push_back(what);
        if (w.meanwhile && (w.act_at != 0 ? w.trace.size() == w.act_at : what == w.meanwhile_at)) {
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
            if (f.mode == fault_mode::fail_from_then_on && count > f.nth) {
                for (const auto& [hit_call, hit_what] : w.hits) {
                    hits = hits || (hit_call == call && hit_what == what);
                }
            }
            if (hits) {
                w.hits.emplace_back(call, what);
                w.fired.push_back({step_of(w, what, data), kind_of(f.mode), static_cast<int>(f.error)});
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
        if (w.disk.max_path_rule && !std::wstring_view(name).starts_with(L"\\\\?\\") &&
            GetFullPathNameW(name, 0, nullptr, nullptr) > MAX_PATH) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        HANDLE h = INVALID_HANDLE_VALUE;
        const auto [file, stream] = split_stream(name);
        if (w.disk.streams && !stream.empty()) {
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
        if (h != INVALID_HANDLE_VALUE && w.disk.ntfs && disposition == CREATE_NEW && what == "temporary") {
            w.ntfs_attributes[index_of(h)] = FILE_ATTRIBUTE_ARCHIVE;
        }
        return h;
    };
    c.read_file = [&w, real, due](HANDLE h, void* data, DWORD size, DWORD* done, OVERLAPPED* at) -> BOOL {
        const auto known = w.handles.find(h);
        if (known != w.handles.end() && (known->second == "backup" || known->second == "reopened")) {
            known->second = "in place";
            w.in_place_begun = true;
        }
        if (const fault* f = due("read_file", "read " + handle_name(w, h), {offset_of(at), data, size})) {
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
        const data_at where{offset_of(at), data, size};
        const fault* f = due("write_file", "write " + what, where);
        if (f == nullptr && w.next_write_fails) {
            w.fired.push_back(
                {step_of(w, "write " + what, where), fault_kind::fails, static_cast<int>(w.next_write_error)});
            w.next_write_fails = false;
            *done = 0;
            SetLastError(w.next_write_error);
            return FALSE;
        }
        DWORD put = size;
        BOOL result = TRUE;
        if (f != nullptr) {
            if (f->mode == fault_mode::fail || f->mode == fault_mode::fail_from_then_on) {
                *done = 0;
                SetLastError(f->error);
                return FALSE;
            }
            put = std::max<DWORD>(1, size / 2);
            if (f->mode == fault_mode::short_then_fail) {
                w.next_write_fails = true;
                w.next_write_error = f->error;
            }
            result = f->mode == fault_mode::partial_fail ? FALSE : TRUE;
        }
        if (real.write_file(h, data, put, done, at) == 0) {
            return FALSE;
        }
        if (what == "in place" && at != nullptr && offset_of(at) + *done <= w.in_place.size()) {
            const auto* from = static_cast<const std::uint8_t*>(data);
            std::copy(from, from + *done, w.in_place.begin() + static_cast<std::ptrdiff_t>(offset_of(at)));
        }
        if (w.disk.ntfs) {
            // A write to a named stream is a write to its file, as NTFS
            // counts it: Archive is set on the file.
            const auto stream = w.stream_of.find(h);
            DWORD& attributes = w.ntfs_attributes[stream != w.stream_of.end() ? stream->second : index_of(h)];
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
        const bool moved_away = h == w.temporary_handle && w.temporary_marked && !w.disk.folder_from.empty() &&
                                !fs::exists(w.disk.folder_from, ignored);
        if (h == w.temporary_handle) {
            w.temporary_handle = INVALID_HANDLE_VALUE;
        }
        const BOOL closed = real.close_handle(h);
        if (moved_away && !w.disk.removes_by_old_path) {
            fs::remove(w.disk.folder_to / fs::path(w.temporary_path).filename(), ignored);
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
        if (w.disk.shared_index) {
            info->nFileIndexHigh = 0;
            info->nFileIndexLow = 1;
        }
        if (w.disk.coarse_clock) {
            const std::uint64_t index = std::uint64_t{info->nFileIndexHigh} << 32 | info->nFileIndexLow;
            if (w.loading) {
                w.frozen_index = index;
                w.frozen_write = info->ftLastWriteTime;
            } else if (index == w.frozen_index) {
                info->ftLastWriteTime = w.frozen_write;
            }
        }
        if (w.disk.ntfs) {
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
        if (w.disk.streams && kind == FileStreamInfo) {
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
        if (w.disk.coarse_clock && kind == FileBasicInfo) {
            FILE_BASIC_INFO* basic = static_cast<FILE_BASIC_INFO*>(info);
            if (w.loading) {
                w.frozen_change = basic->ChangeTime;
            } else if (index_of(h) == w.frozen_index) {
                basic->ChangeTime = w.frozen_change;
                basic->LastWriteTime.LowPart = w.frozen_write.dwLowDateTime;
                basic->LastWriteTime.HighPart = static_cast<LONG>(w.frozen_write.dwHighDateTime);
            }
        }
        if (w.disk.ntfs && kind == FileBasicInfo) {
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
        if (f != nullptr && f->mode != fault_mode::done_then_fail) {
            SetLastError(f->error);
            return FALSE;
        }
        if (w.disk.marks_nothing && kind == FileDispositionInfo) {
            SetLastError(f != nullptr ? f->error : DWORD{ERROR_INVALID_FUNCTION});
            return FALSE;
        }
        BOOL done = FALSE;
        if (rename) {
            if (w.disk.rename == renames::refused) {
                // The disk's own refusal, which puts the run on its path.
                w.fired.push_back({step::rename, fault_kind::fails, ERROR_ACCESS_DENIED, stat_field::none, false});
                SetLastError(ERROR_ACCESS_DENIED);
                return FALSE;
            }
            if (w.disk.rename == renames::by_name || (kind == RENAME_INFO_EX && w.disk.rename == renames::plain)) {
                w.renames_by_handle_unknown = kind == FileRenameInfo;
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
        if (w.disk.ntfs && kind == FileBasicInfo && static_cast<FILE_BASIC_INFO*>(info)->FileAttributes != 0) {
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
        if (!w.disk.acls) {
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
        if (!w.disk.acls) {
            return real.set_kernel_object_security(h, which, descriptor);
        }
        const auto* start = static_cast<const std::uint8_t*>(descriptor);
        w.acl_of[index_of(h)] = bytes(start, start + GetSecurityDescriptorLength(descriptor));
        return TRUE;
    };
    c.move_file_ex = [&w, real, due](const wchar_t* from, const wchar_t* to, DWORD flags) -> BOOL {
        const fault* f = due("move_file_ex", "move");
        if (f != nullptr && f->mode != fault_mode::done_then_fail) {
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
        if (length == 0 || length >= size || w.disk.folder_from.empty() || fs::exists(w.disk.folder_from, ignored)) {
            return length;
        }
        const std::wstring from = L"\\\\?\\" + w.disk.folder_from.wstring() + L"\\";
        std::wstring now(path, length);
        if (!now.starts_with(from)) {
            return length;
        }
        now = L"\\\\?\\" + w.disk.folder_to.wstring() + L"\\" + now.substr(from.size());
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
        w.in_place_begun = true;
        if (const fault* f = due("get_disk_free_space", "room in place")) {
            SetLastError(f->error);
            return FALSE;
        }
        if (real.get_disk_free_space(directory, available, cluster) == 0) {
            return FALSE;
        }
        if (w.disk.available != 0) {
            available->QuadPart = w.disk.available;
            *cluster = w.disk.cluster;
        }
        return TRUE;
    };
    return c;
}

}  // namespace vul::sweep
