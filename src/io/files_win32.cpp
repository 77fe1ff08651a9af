// The Windows half of io/files.h. Every path reaches the system as UTF-16
// through the wide calls, never through the ANSI code page, in which a name
// such as 日本.92b does not exist. The backup is opened and resolved once and
// held open until the write-back; the new backup is written whole under a
// temporary name beside it, takes over what the user set on the old file
// (attributes, creation time, named streams, DACL) and is renamed over it
// through its own handle in one step, so that the name always holds one
// whole backup. A backup with more than one hard link is rewritten in place,
// so that every name keeps seeing it. The write-back makes its Win32 calls
// through io/win32_calls.h, where the tests make them fail.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/console.h"
#include "io/content_digest.h"
#include "io/files.h"
#include "io/files_common.h"
#include "io/in_place.h"
#include "io/wide_text.h"
#include "io/win32_calls.h"
#include "io/win32_temporary.h"

namespace vul {

// What tells a file from every other: its volume and the 128-bit file ID
// (FileIdInfo) where the volume gives one (ReFS's 64-bit index is not
// unique), else the 64-bit file index.
struct file_identity {
    std::uint64_t volume = 0;
    std::array<std::uint8_t, 16> id{};
    bool operator==(const file_identity&) const = default;
};

// The backup as it was found when it was read.
struct file_origin {
    // Open for reading from the load on. It shares reading, writing and
    // deleting, so the write-back can open and replace the file. It is
    // closed right before the replacement, since Windows renames nothing
    // over a file that is still open.
    mutable HANDLE handle = INVALID_HANDLE_VALUE;
    std::wstring final_path;  // the file itself, links resolved, as the system names it
    BY_HANDLE_FILE_INFORMATION info{};
    file_identity identity;
    FILE_BASIC_INFO basic{};  // its times, the change time among them
    digest_value digest{};    // of the bytes read

    file_origin() = default;
    file_origin(const file_origin&) = delete;
    file_origin& operator=(const file_origin&) = delete;
    ~file_origin()
    {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
    void close(const win32_calls& calls) const
    {
        if (handle != INVALID_HANDLE_VALUE) {
            (void)calls.close_handle(handle);
            handle = INVALID_HANDLE_VALUE;
        }
    }
};

namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Large enough that a whole backup is one or a few system calls.
constexpr std::size_t IO_CHUNK = std::size_t{1} << 20;

// The system's own text for an error code, as strerror gives it on POSIX
// systems (one line, no final full stop), written into `scratch` without
// allocating: what a failure after the point of no return is reported with.
std::string_view reason_into(DWORD error, std::span<char> scratch)
{
    wchar_t text[256];
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                        text, static_cast<DWORD>(std::size(text)), nullptr);
    int size = length == 0 ? 0
                           : WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), scratch.data(),
                                                 static_cast<int>(scratch.size()), nullptr, nullptr);
    while (size > 0 &&
           (scratch[static_cast<std::size_t>(size) - 1] == '\n' ||
            scratch[static_cast<std::size_t>(size) - 1] == '\r' || scratch[static_cast<std::size_t>(size) - 1] == ' ' ||
            scratch[static_cast<std::size_t>(size) - 1] == '.')) {
        --size;
    }
    if (size <= 0) {
        size = std::snprintf(scratch.data(), scratch.size(), "error %lu", static_cast<unsigned long>(error));
        size = std::clamp(size, 0, static_cast<int>(scratch.size()) - 1);
    }
    return {scratch.data(), static_cast<std::size_t>(size)};
}

// The same words as a string.
std::string reason(DWORD error)
{
    std::array<char, 1024> scratch{};
    return std::string(reason_into(error, scratch));
}

// `path` made absolute, its separators and dots resolved; empty where the
// system can't.
std::wstring full_path(const std::wstring& path)
{
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) {
        return {};
    }
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) {
        return {};
    }
    full.resize(length);
    return full;
}

// A path as the wide calls take it. One of MAX_PATH characters or more is
// refused by them (unless the user turned on long paths) when it is not in
// the \\?\ form, which takes 32767; and a relative one is refused when the
// path it makes with the current directory is that long, however short it
// was typed. So the path is made absolute, with its separators and dots
// resolved, before its length is judged: the \\?\ form is taken literally.
std::wstring system_path(const std::string& path)
{
    const std::wstring wide = utf16_from_utf8(path);
    if (wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\\\.\\")) {
        return wide;
    }
    const std::wstring full = full_path(wide);
    if (full.empty() || full.size() < MAX_PATH - 12) {
        return wide;
    }
    if (full.starts_with(L"\\\\")) {
        return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\...
    }
    return L"\\\\?\\" + full;
}

HANDLE open_existing(const win32_calls& calls, const std::wstring& path, DWORD access)
{
    return calls.create_file(path.c_str(), access, SHARE_ALL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
}

std::uint64_t size_of(const BY_HANDLE_FILE_INFORMATION& info)
{
    return (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
}

// The errors with which the system says that a volume or a file system does
// not know a request (an information class, a rename by handle, a stream).
bool not_supported(DWORD error)
{
    return error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_LEVEL;
}

// The identity of the file open on `handle`, whose BY_HANDLE_FILE_INFORMATION
// is `info`; false when the system cannot say.
bool identify(const win32_calls& calls, HANDLE handle, const BY_HANDLE_FILE_INFORMATION& info, file_identity& out)
{
    FILE_ID_INFO id{};
    if (calls.get_file_information_by_handle_ex(handle, FileIdInfo, &id, sizeof id) != 0) {
        out.volume = id.VolumeSerialNumber;
        std::copy(std::begin(id.FileId.Identifier), std::end(id.FileId.Identifier), out.id.begin());
        return true;
    }
    if (!not_supported(GetLastError())) {
        return false;
    }
    out.volume = info.dwVolumeSerialNumber;
    out.id = {};
    const std::uint64_t index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    for (std::size_t i = 0; i < 8; ++i) {
        out.id[i] = static_cast<std::uint8_t>(index >> (8 * i));
    }
    return true;
}

// What identifies the file open on `handle` and tells whether it changed;
// false when the system cannot say.
bool describe(const win32_calls& calls, HANDLE handle, BY_HANDLE_FILE_INFORMATION& info, file_identity& identity,
              FILE_BASIC_INFO& basic)
{
    return calls.get_file_information_by_handle(handle, &info) != 0 &&
           calls.get_file_information_by_handle_ex(handle, FileBasicInfo, &basic, sizeof basic) != 0 &&
           identify(calls, handle, info, identity);
}

// The identity alone; false when the system cannot say.
bool identity_of(const win32_calls& calls, HANDLE handle, file_identity& identity)
{
    BY_HANDLE_FILE_INFORMATION info{};
    return calls.get_file_information_by_handle(handle, &info) != 0 && identify(calls, handle, info, identity);
}

// A file on a disk: not a directory, a console, a pipe or a device.
bool regular(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& info)
{
    return GetFileType(handle) == FILE_TYPE_DISK && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The same file (by its identity), and unchanged: another program that
// rewrote it or moved a newer backup into its place changed its size, its
// times or its identity.
bool unchanged(const win32_calls& calls, HANDLE now_handle, const file_origin& origin)
{
    BY_HANDLE_FILE_INFORMATION now{};
    file_identity identity;
    FILE_BASIC_INFO basic{};
    const BY_HANDLE_FILE_INFORMATION& then = origin.info;
    return describe(calls, now_handle, now, identity, basic) && identity == origin.identity &&
           size_of(now) == size_of(then) && now.ftLastWriteTime.dwLowDateTime == then.ftLastWriteTime.dwLowDateTime &&
           now.ftLastWriteTime.dwHighDateTime == then.ftLastWriteTime.dwHighDateTime &&
           basic.ChangeTime.QuadPart == origin.basic.ChangeTime.QuadPart;
}

// Whether the backup's path still names the very file that was read, and
// that file is unchanged.
bool still_the_backup(const win32_calls& calls, const file_origin& origin)
{
    const owned_handle now(calls, open_existing(calls, origin.final_path, GENERIC_READ));
    return now.valid() && unchanged(calls, now.handle, origin);
}

OVERLAPPED at_offset(std::uint64_t offset)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

// Reads up to `into.size()` bytes, at `offset`; 0 bytes at the end of the
// file. The error code, or 0.
io_step read_at(const win32_calls& calls, HANDLE handle, std::uint64_t offset, std::span<std::uint8_t> into)
{
    OVERLAPPED at = at_offset(offset);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min(into.size(), IO_CHUNK));
    if (calls.read_file(handle, into.data(), want, &got, &at) == 0) {
        const DWORD error = GetLastError();
        return {0, error == ERROR_HANDLE_EOF ? 0 : static_cast<int>(error)};
    }
    return {got, 0};
}

// Reads up to `into.size()` bytes from where the handle stands, as loading does.
io_result read_some(const win32_calls& calls, HANDLE handle, std::span<std::uint8_t> into)
{
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min(into.size(), IO_CHUNK));
    if (calls.read_file(handle, into.data(), want, &got, nullptr) == 0) {
        const DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF) {
            return {0, {}};
        }
        return {0, reason(error)};
    }
    return {got, {}};
}

io_step write_at(const win32_calls& calls, HANDLE handle, std::uint64_t offset, std::span<const std::uint8_t> from)
{
    OVERLAPPED at = at_offset(offset);
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min(from.size(), IO_CHUNK));
    if (calls.write_file(handle, from.data(), want, &put, &at) == 0) {
        // What reached the file counts, or putting the old bytes back would
        // leave those in; the next call says again why the rest did not.
        const DWORD error = GetLastError();
        return put != 0 && put <= want ? io_step{put, 0}
                                       : io_step{0, static_cast<int>(error != 0 ? error : ERROR_WRITE_FAULT)};
    }
    return {put, 0};
}

// Writes all of `bytes` from where the handle stands, continuing short
// writes; the error code, or 0.
DWORD write_all(const win32_calls& calls, HANDLE handle, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        DWORD put = 0;
        const DWORD want = static_cast<DWORD>(std::min(bytes.size(), IO_CHUNK));
        if (calls.write_file(handle, bytes.data(), want, &put, nullptr) == 0) {
            const DWORD error = GetLastError();
            return error != 0 ? error : ERROR_WRITE_FAULT;
        }
        if (put == 0 || put > bytes.size()) {
            return ERROR_WRITE_FAULT;  // no progress: the system would only say the same again
        }
        bytes = bytes.subspan(put);
    }
    return 0;
}

outcome<file_image> read_handle(const win32_calls& calls, const std::string& path, HANDLE handle,
                                const BY_HANDLE_FILE_INFORMATION& info)
{
    return read_whole_file(path, size_of(info),
                           [&calls, handle](std::span<std::uint8_t> into) { return read_some(calls, handle, into); });
}

// The file open on `handle` as the system names it, symbolic links and
// junctions resolved: "\\?\C:\calc\my.92b". Where the system can't say (a
// volume without a drive letter, say), the typed path made absolute.
std::wstring final_path_of(const win32_calls& calls, HANDLE handle, const std::wstring& typed)
{
    std::wstring path(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD length = calls.get_final_path_name(handle, path.data(), static_cast<DWORD>(path.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            break;
        }
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(length);  // the size it needs, with the terminating zero
    }
    std::wstring full = full_path(typed);
    return full.empty() ? typed : full;
}

// The directory part of a path, with its final separator; empty for a bare name.
std::wstring directory_of(const std::wstring& path)
{
    const std::size_t separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator + 1);
}

// --- The write-back ----------------------------------------------------------

// The attributes the user set on the backup that the new file takes over:
// Hidden, System, Archive and Not-content-indexed. Not read-only, which a
// backup opened for writing is not; not Offline, which on a file just
// written would say that its data is elsewhere; not Temporary, which lets
// the system keep a file's data in memory as one soon deleted, the very
// opposite of a backup; not those that
// tell what the file system made of the file (compressed, encrypted,
// sparse), which no call sets. No attribute at all is NORMAL: a cleared
// Archive attribute stays cleared.
constexpr DWORD USER_ATTRIBUTES =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

DWORD user_attributes(DWORD attributes)
{
    const DWORD kept = attributes & USER_ATTRIBUTES;
    return kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
}

// Puts `attributes` on the file open on `handle`, its times unchanged (a
// time of 0 is left as it is); false when the system refused.
bool set_attributes(const win32_calls& calls, HANDLE handle, DWORD attributes)
{
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes;
    return calls.set_file_information_by_handle(handle, FileBasicInfo, &basic, sizeof basic) != 0;
}

struct write_back_job {
    const win32_calls& calls;
    const file_origin& origin;
    const std::string& path;  // as typed, for messages
    std::span<const std::uint8_t> image;
    owned_handle& write_file;  // the backup, opened for writing and checked to be the one read
};

// The backup's bytes, read through the handle that read them at the load,
// must be the ones that were read: a write inside one tick of the clock
// changes none of its times. An empty result when they are; else how the
// run ends.
std::optional<checked> bytes_changed(const win32_calls& calls, const file_origin& origin, const std::string& path,
                                     std::size_t length)
{
    const int compared = compare_with_digest(
        [&](std::uint64_t offset, std::span<std::uint8_t> into) { return read_at(calls, origin.handle, offset, into); },
        origin.digest, std::min(IO_CHUNK, length));
    if (compared == NO_MATCH) {
        return checked(changed_while_linked(path));
    }
    if (compared != 0) {
        return checked(cant_write_back(write_step::check, path, reason(static_cast<DWORD>(compared))));
    }
    return std::nullopt;
}

// Only the ranges that change are written, their old bytes kept to be put
// back on a failure (see rewrite_in_place).
checked replace_in_place(const write_back_job& job)
{
    const console_events_held held;
    const win32_calls& calls = job.calls;
    const HANDLE handle = job.write_file.handle;
    const DWORD attributes = user_attributes(job.origin.info.dwFileAttributes);
    const std::wstring directory = directory_of(job.origin.final_path);
    in_place_calls in_place;
    in_place.read_at = [&calls, handle](std::uint64_t offset, std::span<std::uint8_t> into) {
        return read_at(calls, handle, offset, into);
    };
    in_place.write_at = [&calls, handle](std::uint64_t offset, std::span<const std::uint8_t> from) {
        return write_at(calls, handle, offset, from);
    };
    in_place.flush = [&calls, handle]() {
        return calls.flush_file_buffers(handle) != 0 ? 0 : static_cast<int>(GetLastError());
    };
    in_place.room = [&calls, &directory]() -> disk_room {
        ULARGE_INTEGER available{};
        DWORD cluster = 0;
        if (calls.get_disk_free_space(directory.empty() ? L"." : directory.c_str(), &available, &cluster) == 0) {
            return {0, 0, static_cast<int>(GetLastError())};
        }
        return {available.QuadPart, cluster, 0};
    };
    in_place.still_named = [&calls, &job]() -> checked {
        if (!still_the_backup(calls, job.origin)) {
            return changed_while_linked(job.path);
        }
        return ok();
    };
    // A write sets the Archive attribute on NTFS: the attributes the user had
    // are put back after the new bytes, and after the old ones alike.
    in_place.after_writes = [&calls, handle, attributes]() -> std::optional<write_error> {
        BY_HANDLE_FILE_INFORMATION now{};
        if (calls.get_file_information_by_handle(handle, &now) == 0) {
            return write_error{write_step::file_attributes, static_cast<int>(GetLastError())};
        }
        if (user_attributes(now.dwFileAttributes) != attributes && !set_attributes(calls, handle, attributes)) {
            return write_error{write_step::file_attributes, static_cast<int>(GetLastError())};
        }
        return std::nullopt;
    };
    // What WriteFile says it wrote is taken as what reached the file.
    in_place.wrote_only_what_it_said = [](int) { return true; };
    in_place.describe = [](int error, std::span<char> scratch) {
        return reason_into(static_cast<DWORD>(error), scratch);
    };
    reserved_message message = message_for(job.path);
    std::array<char, 256> scratch{};

    checked rewritten = rewrite_in_place(job.path, job.image, job.origin.digest, in_place);
    if (!rewritten) {
        return rewritten;
    }
    // The new bytes are flushed already; a failing close may still mean
    // that they did not all arrive (on a network share, say).
    if (const DWORD error = job.write_file.close(); error != 0) {
        return written_but_unsure(message, job.path, "closing it", reason_into(error, scratch));
    }
    return ok();
}

// The old file's named streams, copied onto the new one: Zone.Identifier,
// the "downloaded from the internet" mark, and whatever else a program put
// beside the data. Found through the handle that read the backup; each is
// opened by its name and must belong to that very file. A file system
// without streams (FAT, exFAT, a share that does not tell) has none to copy;
// a stream that another program holds so that it can't be read (sharing
// nothing) is skipped, as this user may not read it.
std::optional<write_error> copy_streams(const win32_calls& calls, const file_origin& origin,
                                        const std::wstring& temporary)
{
    std::vector<std::uint8_t> list(4096);
    while (calls.get_file_information_by_handle_ex(origin.handle, FileStreamInfo, list.data(),
                                                   static_cast<DWORD>(list.size())) == 0) {
        const DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF || not_supported(error)) {
            return std::nullopt;
        }
        if (error != ERROR_MORE_DATA || list.size() >= (std::size_t{1} << 24)) {
            return write_error{write_step::streams, static_cast<int>(error)};
        }
        list.resize(list.size() * 4);
    }
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (std::size_t at = 0;;) {
        if (list.size() - at < sizeof(FILE_STREAM_INFO)) {
            return write_error{write_step::streams, ERROR_INVALID_DATA};
        }
        FILE_STREAM_INFO entry{};
        std::memcpy(&entry, list.data() + at, sizeof entry);
        const std::size_t name_at = at + offsetof(FILE_STREAM_INFO, StreamName);
        if (entry.StreamNameLength % sizeof(wchar_t) != 0 || list.size() - name_at < entry.StreamNameLength) {
            return write_error{write_step::streams, ERROR_INVALID_DATA};
        }
        std::wstring name(entry.StreamNameLength / sizeof(wchar_t), L'\0');
        std::memcpy(name.data(), list.data() + name_at, entry.StreamNameLength);
        // "::$DATA" is the file's own data; "::$..." no stream a program set.
        if (!name.starts_with(L"::") && name.starts_with(L":")) {
            const owned_handle from(calls, open_existing(calls, origin.final_path + name, GENERIC_READ));
            if (!from.valid()) {
                const DWORD error = GetLastError();
                if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) {
                    return write_error{write_step::streams, static_cast<int>(error)};
                }
            } else {
                file_identity identity;
                if (!identity_of(calls, from.handle, identity)) {
                    return write_error{write_step::streams, static_cast<int>(GetLastError())};
                }
                if (identity != origin.identity) {
                    return write_error{write_step::check, ERROR_FILE_NOT_FOUND};
                }
                owned_handle to(calls, calls.create_file((temporary + name).c_str(), GENERIC_WRITE, 0, CREATE_NEW,
                                                         FILE_ATTRIBUTE_NORMAL));
                if (!to.valid()) {
                    return write_error{write_step::streams, static_cast<int>(GetLastError())};
                }
                for (std::uint64_t offset = 0;;) {
                    const io_step got = read_at(calls, from.handle, offset, chunk);
                    if (got.error != 0) {
                        return write_error{write_step::streams, got.error};
                    }
                    if (got.done == 0) {
                        break;
                    }
                    if (const DWORD error = write_all(calls, to.handle, std::span(chunk).first(got.done)); error != 0) {
                        return write_error{write_step::streams, static_cast<int>(error)};
                    }
                    offset += got.done;
                }
                if (calls.flush_file_buffers(to.handle) == 0) {
                    return write_error{write_step::streams, static_cast<int>(GetLastError())};
                }
                if (const DWORD error = to.close(); error != 0) {
                    return write_error{write_step::streams, static_cast<int>(error)};
                }
            }
        }
        if (entry.NextEntryOffset == 0) {
            return std::nullopt;
        }
        at += entry.NextEntryOffset;
    }
}

// A file's security descriptor, its DACL only, through `handle`: empty
// where the file system has none (FAT); the error code, or 0.
DWORD dacl_of(const win32_calls& calls, HANDLE handle, std::vector<std::uint8_t>& descriptor)
{
    descriptor.resize(512);
    DWORD needed = 0;
    while (calls.get_kernel_object_security(handle, DACL_SECURITY_INFORMATION, descriptor.data(),
                                            static_cast<DWORD>(descriptor.size()), &needed) == 0) {
        const DWORD error = GetLastError();
        if (not_supported(error)) {
            descriptor.clear();
            return 0;
        }
        if (error != ERROR_INSUFFICIENT_BUFFER || needed <= descriptor.size() || needed > (1u << 20)) {
            return error;
        }
        descriptor.resize(needed);
    }
    descriptor.resize(std::min<std::size_t>(descriptor.size(), GetSecurityDescriptorLength(descriptor.data())));
    return 0;
}

// The old file's DACL, put on the new one exactly as it is: its inherited
// entries as inherited, its protection from inheritance as it was, nothing
// that the directory would pass on to a new file added. Read through the
// handle that read the backup (reading gives READ_CONTROL). Set only where
// the new file's differs: Wine makes a DACL of a file's Unix mode, and the
// mode it makes of that DACL again is not the one it was made of.
std::optional<write_error> copy_permissions(const win32_calls& calls, const file_origin& origin, HANDLE temporary)
{
    std::vector<std::uint8_t> descriptor;
    std::vector<std::uint8_t> own;
    if (const DWORD error = dacl_of(calls, origin.handle, descriptor); error != 0) {
        return write_error{write_step::permissions, static_cast<int>(error)};
    }
    if (const DWORD error = dacl_of(calls, temporary, own); error != 0) {
        return write_error{write_step::permissions, static_cast<int>(error)};
    }
    if (descriptor.empty() || descriptor == own) {
        return std::nullopt;
    }
    if (calls.set_kernel_object_security(temporary, DACL_SECURITY_INFORMATION, descriptor.data()) == 0) {
        const DWORD error = GetLastError();
        return not_supported(error) ? std::nullopt
                                    : std::optional(write_error{write_step::permissions, static_cast<int>(error)});
    }
    return std::nullopt;
}

// FileRenameInfoEx, which mingw-w64's headers give only to programs made
// for Windows 10 1709 and later; older systems refuse it as unknown.
constexpr FILE_INFO_BY_HANDLE_CLASS FILE_RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// A rename of a file, through its own handle, over the file at an absolute
// path: built before the rename, which then allocates nothing.
struct rename_request {
    std::vector<std::uint8_t> buffer;

    explicit rename_request(const std::wstring& target)
        : buffer(offsetof(FILE_RENAME_INFO, FileName) + (target.size() + 1) * sizeof(wchar_t))
    {
        auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
        info->RootDirectory = nullptr;
        info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
        std::memcpy(buffer.data() + offsetof(FILE_RENAME_INFO, FileName), target.c_str(),
                    (target.size() + 1) * sizeof(wchar_t));
    }

    // One step, in which the name goes from the old file to the new one:
    // the error code, or 0. POSIX semantics (Windows 10 1607 on, NTFS) let
    // it replace a file that another program holds open with delete
    // sharing; where the system does not know them (older Windows, other
    // file systems, Wine), a plain rename with replace-if-exists.
    DWORD run(const win32_calls& calls, HANDLE file)
    {
        const DWORD flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
        std::memcpy(buffer.data(), &flags, sizeof flags);  // the union's Flags
        if (calls.set_file_information_by_handle(file, FILE_RENAME_INFO_EX, buffer.data(),
                                                 static_cast<DWORD>(buffer.size())) != 0) {
            return 0;
        }
        const DWORD error = GetLastError();
        if (!not_supported(error)) {
            return error;
        }
        const DWORD replace = 0;
        std::memcpy(buffer.data(), &replace, sizeof replace);
        reinterpret_cast<FILE_RENAME_INFO*>(buffer.data())->ReplaceIfExists = TRUE;
        if (calls.set_file_information_by_handle(file, FileRenameInfo, buffer.data(),
                                                 static_cast<DWORD>(buffer.size())) != 0) {
            return 0;
        }
        return GetLastError();
    }
};

// The last part of a path, as the system compares names: without regard to case.
std::wstring leaf_of(const std::wstring& path)
{
    std::wstring leaf = path.substr(directory_of(path).size());
    CharUpperBuffW(leaf.data(), static_cast<DWORD>(leaf.size()));
    return leaf;
}

// What a name holds, by identity.
enum class held_by { old_backup, new_backup, other_file, nothing, unknown };

held_by what_is_at(const win32_calls& calls, const std::wstring& path, const file_identity& old_backup,
                   const file_identity& new_backup)
{
    // Reading attributes conflicts with no program's sharing; a directory
    // or a link put under the name opens as itself.
    const owned_handle at(calls, calls.create_file(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, OPEN_EXISTING,
                                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
    if (!at.valid()) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? held_by::nothing : held_by::unknown;
    }
    file_identity identity;
    if (!identity_of(calls, at.handle, identity)) {
        return held_by::unknown;
    }
    return identity == new_backup   ? held_by::new_backup
           : identity == old_backup ? held_by::old_backup
                                    : held_by::other_file;
}

// Where the name can't be looked at after a failed rename, the temporary
// file tells whether it moved: open, by the name its handle has now; closed
// (after a rename by name), by its own name. One that did not move left the
// backup's name as it was, since a rename is one step.
held_by where_is_the_new_one(const win32_calls& calls, held_by at_the_name, const temporary_file& temporary,
                             const file_origin& origin, const file_identity& new_backup)
{
    if (at_the_name != held_by::unknown) {
        return at_the_name;
    }
    if (temporary.file.valid()) {
        return leaf_of(final_path_of(calls, temporary.file.handle, temporary.name)) == leaf_of(origin.final_path)
                   ? held_by::new_backup
                   : held_by::old_backup;
    }
    switch (what_is_at(calls, temporary.name, origin.identity, new_backup)) {
    case held_by::new_backup:
        return held_by::old_backup;
    case held_by::nothing:
        return held_by::new_backup;
    default:
        return held_by::unknown;
    }
}

// How the replacement ended: with a result of its own (the new backup in
// place, a change by another program, a temporary file that stays), or with
// a failure of one step for the policy to judge, the temporary file removed.
struct replace_end {
    std::optional<checked> result;
    write_error error{write_step::write, 0};
};

// The new backup in a temporary file that then takes the old one's name.
replace_end replace_by_rename(const write_back_job& job)
{
    const win32_calls& calls = job.calls;
    temporary_file temporary(calls);
    const auto fail = [&](write_step step, DWORD error) -> replace_end {
        const std::string left = utf8_from_utf16(temporary.name);
        if (const DWORD kept = temporary.abandon(); kept != 0) {
            return {temporary_left(left, job.path, reason(kept)), {}};
        }
        return {std::nullopt, {step, static_cast<int>(error)}};
    };
    const auto failed = [&](const write_error& e) { return fail(e.step, static_cast<DWORD>(e.code)); };

    if (const DWORD error = temporary.create(directory_of(job.origin.final_path)); error != 0) {
        return fail(write_step::create, error);
    }
    file_identity new_backup;
    if (!identity_of(calls, temporary.file.handle, new_backup)) {
        return fail(write_step::create, GetLastError());
    }
    if (const DWORD error = write_all(calls, temporary.file.handle, job.image); error != 0) {
        return fail(write_step::write, error);
    }
    if (calls.flush_file_buffers(temporary.file.handle) == 0) {
        return fail(write_step::flush, GetLastError());
    }
    // The old file's attributes and creation time, put on the new one now
    // that it is written (writing sets the Archive attribute).
    FILE_BASIC_INFO basic{};
    basic.CreationTime = job.origin.basic.CreationTime;
    basic.FileAttributes = user_attributes(job.origin.info.dwFileAttributes);
    if (calls.set_file_information_by_handle(temporary.file.handle, FileBasicInfo, &basic, sizeof basic) == 0) {
        return fail(write_step::file_attributes, GetLastError());
    }
    // The name still gives the file that was read, unchanged in its times
    // and its bytes, right before it is replaced: the backup, open with
    // delete sharing, may have been moved away and another file put under
    // its name, which its own handles would not show. Checked while the
    // temporary file is still marked for deletion, so that a run killed
    // during the read-back (up to 4 GiB) leaves nothing behind.
    std::optional<checked> changed;
    if (!still_the_backup(calls, job.origin)) {
        changed = checked(changed_while_linked(job.path));
    } else {
        changed = bytes_changed(calls, job.origin, job.path, job.image.size());
    }
    if (changed) {
        const std::string left = utf8_from_utf16(temporary.name);
        if (const DWORD kept = temporary.abandon(); kept != 0) {
            return {temporary_left(left, job.path, reason(kept)), {}};
        }
        return {std::move(*changed), {}};
    }
    // From the rename on, nothing is allocated: what any end says is
    // composed into this, and the temporary file's name is ready.
    reserved_message message = message_for(job.path);
    const std::string kept_as = utf8_from_utf16(temporary.name);
    rename_request rename(job.origin.final_path);
    std::array<char, 256> scratch{};

    // Whole, flushed and checked: from here on it is to stay. A kill between
    // its losing the mark and the rename leaves it beside the old backup.
    // Named streams can only be opened on a file that is not marked for
    // deletion, so they are copied now; the DACL last, as it may take from
    // this user the right to open the file again.
    const console_events_held held;
    if (!temporary.keep()) {
        return fail(write_step::close, GetLastError());
    }
    if (std::optional<write_error> e = copy_streams(calls, job.origin, temporary.name)) {
        if (e->step == write_step::check) {
            const std::string left = utf8_from_utf16(temporary.name);
            if (const DWORD kept = temporary.abandon(); kept != 0) {
                return {temporary_left(left, job.path, reason(kept)), {}};
            }
            return {checked(changed_while_linked(job.path)), {}};
        }
        return failed(*e);
    }
    if (std::optional<write_error> e = copy_permissions(calls, job.origin, temporary.file.handle)) {
        return failed(*e);
    }
    // Windows renames nothing over a file that is open, unless it can with
    // POSIX semantics and the other handles share deletion: every handle of
    // the backup goes.
    (void)job.write_file.close();
    job.origin.close(calls);

    const DWORD rename_error = rename.run(calls, temporary.file.handle);
    // A rename that reports a failure may still have been made (a network
    // redirector's retried request): what the name holds now decides.
    held_by now = rename_error == 0 ? held_by::new_backup
                                    : what_is_at(calls, job.origin.final_path, job.origin.identity, new_backup);
    now = where_is_the_new_one(calls, now, temporary, job.origin, new_backup);
    DWORD error = rename_error;
    if (now == held_by::old_backup && not_supported(rename_error)) {
        // A file system that renames nothing through a handle: a rename by
        // the name, written through, of the temporary file closed for it.
        if (const DWORD closed = temporary.file.close(); closed != 0) {
            return fail(write_step::close, closed);
        }
        if (calls.move_file_ex(temporary.name.c_str(), job.origin.final_path.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
            now = held_by::new_backup;
        } else {
            error = GetLastError();
            now = where_is_the_new_one(calls, what_is_at(calls, job.origin.final_path, job.origin.identity, new_backup),
                                       temporary, job.origin, new_backup);
        }
    }
    switch (now) {
    case held_by::new_backup: {
        temporary.name.clear();
        // Flushing the file in its new place commits its directory entry
        // with it; where it was renamed by its name, it is opened again, and
        // must be the new backup.
        DWORD flush_error = 0;
        if (temporary.file.valid()) {
            flush_error = calls.flush_file_buffers(temporary.file.handle) != 0 ? 0 : GetLastError();
            if (const DWORD closed = temporary.file.close(); flush_error == 0 && closed != 0) {
                return {written_but_unsure(message, job.path, "closing it", reason_into(closed, scratch)), {}};
            }
        } else {
            const owned_handle placed(calls, open_existing(calls, job.origin.final_path, GENERIC_READ | GENERIC_WRITE));
            file_identity identity;
            if (!placed.valid() || !identity_of(calls, placed.handle, identity)) {
                flush_error = GetLastError();
            } else if (identity != new_backup) {
                flush_error = ERROR_FILE_NOT_FOUND;
            } else if (calls.flush_file_buffers(placed.handle) == 0) {
                flush_error = GetLastError();
            }
        }
        if (flush_error != 0) {
            return {
                written_but_unsure(message, job.path, "flushing it in its place", reason_into(flush_error, scratch)),
                {}};
        }
        return {ok(), {}};
    }
    case held_by::old_backup:
        return fail(write_step::replace, error);
    case held_by::other_file: {
        // Another program put a file of its own under the name meanwhile:
        // its file stays, and so does the backup it moved away.
        if (const DWORD kept = temporary.abandon(); kept != 0) {
            return {temporary_left(kept_as, job.path, reason_into(kept, scratch)), {}};
        }
        return {changed_while_linked(job.path), {}};
    }
    case held_by::nothing:
    case held_by::unknown:
        break;
    }
    // No file under the name (another program moved or removed the backup,
    // or renamed its folder), or none that can be told: the temporary file
    // may hold the only copy, so it stays, closed without its mark. Where
    // its folder was renamed with the backup in it, the backup is there
    // still, unchanged: nothing was written.
    const std::wstring where =
        temporary.file.valid() ? final_path_of(calls, temporary.file.handle, temporary.name) : temporary.name;
    const std::string where_named = where == temporary.name ? kept_as : utf8_from_utf16(where);
    const std::wstring leaf = job.origin.final_path.substr(directory_of(job.origin.final_path).size());
    const std::wstring beside = directory_of(where) + leaf;
    if (where != temporary.name && what_is_at(calls, beside, job.origin.identity, new_backup) == held_by::old_backup) {
        temporary.name = where;
        if (const DWORD kept = temporary.abandon(); kept != 0) {
            return {temporary_left(where_named, job.path, reason_into(kept, scratch)), {}};
        }
        return {changed_while_linked(job.path), {}};
    }
    (void)temporary.file.close();
    temporary.name.clear();
    return {message.add("Backup file ")
                .add(job.path)
                .add(" could not be replaced (")
                .add(reason_into(error, scratch))
                .add(") and is no longer found under its name; the new backup is kept as ")
                .add(where_named)
                .add("\n")
                .take(STATUS_MAYBE_DAMAGED),
            {}};
}

// --- The policy ----------------------------------------------------------------

// The failures of the replacement that are no failure of the run: this user
// may not add a file to the directory, or not remove the old one from it;
// or another program holds the old one open (a virus scanner, say), over
// which NTFS renames nothing, with the same error. The backup is then
// rewritten in place. Lack of room is never among them:
// a rewrite in place that runs out of room half way could not be undone.
constexpr write_error GOES_IN_PLACE[] = {
    {write_step::create, ERROR_ACCESS_DENIED},
    {write_step::replace, ERROR_ACCESS_DENIED},
};

bool goes_in_place(const write_error& error)
{
    return std::ranges::find(GOES_IN_PLACE, error) != std::end(GOES_IN_PLACE);
}

// The one function that decides between the replacement and the rewrite in place.
checked replace_backup(const write_back_job& job)
{
    // A replacement would leave the other hard links with the old backup.
    if (job.origin.info.nNumberOfLinks > 1) {
        return replace_in_place(job);
    }
    replace_end replaced = replace_by_rename(job);
    if (replaced.result) {
        return std::move(*replaced.result);
    }
    if (!goes_in_place(replaced.error)) {
        return cant_write_back(replaced.error.step, job.path, reason(static_cast<DWORD>(replaced.error.code)));
    }
    if (!job.write_file.valid()) {
        // Refused only after the handles were closed: open it once more,
        // and only if it is still the very file that was read.
        job.write_file.handle = open_existing(job.calls, job.origin.final_path, GENERIC_READ | GENERIC_WRITE);
        if (!job.write_file.valid()) {
            return cant_open_destination();
        }
        if (!unchanged(job.calls, job.write_file.handle, job.origin)) {
            return changed_while_linked(job.path);
        }
    }
    return replace_in_place(job);
}

}  // namespace

outcome<file_image> load_file(const std::string& path)
{
    const win32_calls calls = system_win32_calls();
    const owned_handle file(calls, open_existing(calls, system_path(path), GENERIC_READ));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.valid() || GetFileInformationByHandle(file.handle, &info) == 0 || !regular(file.handle, info)) {
        return cant_open_file(path);
    }
    return read_handle(calls, path, file.handle, info);
}

outcome<file_image> load_backup(const std::string& path)
{
    return load_backup(path, system_win32_calls());
}

outcome<file_image> load_backup(const std::string& path, const win32_calls& calls)
{
    const std::wstring wide = system_path(path);
    auto origin = std::make_shared<file_origin>();
    origin->handle = open_existing(calls, wide, GENERIC_READ);
    if (origin->handle == INVALID_HANDLE_VALUE ||
        !describe(calls, origin->handle, origin->info, origin->identity, origin->basic) ||
        !regular(origin->handle, origin->info)) {
        return cant_open_file(path);
    }
    // Resolved once: through a symbolic link, the file it points to is the
    // backup that is replaced, and the link stays.
    origin->final_path = final_path_of(calls, origin->handle, wide);
    outcome<file_image> image = read_handle(calls, path, origin->handle, origin->info);
    if (image) {
        origin->digest = digest_of(image.value().bytes());
        image.value().origin = std::move(origin);
    }
    return image;
}

checked save_backup(const file_image& backup)
{
    return save_backup(backup, system_win32_calls());
}

checked save_backup(const file_image& backup, const win32_calls& calls)
{
    // An image made in memory comes from no file that could be replaced.
    if (!backup.origin) {
        return cant_open_destination();
    }
    const file_origin& origin = *backup.origin;

    // Opening without truncating tells whether the backup may be written at
    // all, and changes nothing in it.
    owned_handle write_file(calls, open_existing(calls, origin.final_path, GENERIC_READ | GENERIC_WRITE));
    if (!write_file.valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return changed_while_linked(backup.path);
        }
        return cant_open_destination();
    }
    if (!unchanged(calls, write_file.handle, origin)) {
        return changed_while_linked(backup.path);
    }

    const write_back_job job{calls, origin, backup.path, backup.bytes(), write_file};
    return replace_backup(job);
}

}  // namespace vul
