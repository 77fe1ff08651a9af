// The Windows side of the files: loading, and the system calls of the
// write-back (io/write_back.h) through win32_calls. Every path reaches the
// system as UTF-16 through the wide calls, never through the ANSI code
// page, in which a name such as 日本.92b does not exist. The backup is
// opened and resolved once and held open until the write-back; the new
// backup's temporary file takes over what the user set on the old file
// (attributes, creation time, named streams, DACL) and is renamed over it
// through its own handle in one step.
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
#include "io/files.h"
#include "io/files_common.h"
#include "io/wide_text.h"
#include "io/win32_calls.h"
#include "io/win32_temporary.h"
#include "io/write_back.h"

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
    // closed right before the rename, since Windows renames nothing over a
    // file that is still open.
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::wstring final_path;  // the file itself, links resolved, as the system names it
    file_identity identity;
    DWORD attributes = 0;     // as the load found them
    LARGE_INTEGER created{};  // its creation time

    file_origin() = default;
    file_origin(const file_origin&) = delete;
    file_origin& operator=(const file_origin&) = delete;
    ~file_origin()
    {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
};

namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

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

OVERLAPPED at_offset(std::uint64_t offset)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

// Reads up to `into.size()` bytes, at `offset`; 0 bytes at the end of the
// file.
io_count read_at(const win32_calls& calls, HANDLE handle, std::uint64_t offset, std::span<std::uint8_t> into)
{
    OVERLAPPED at = at_offset(offset);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min(into.size(), IO_CHUNK));
    if (calls.read_file(handle, into.data(), want, &got, &at) == 0) {
        const DWORD error = GetLastError();
        return {0, error == ERROR_HANDLE_EOF ? io_error() : io_error(write_step::read, static_cast<int>(error))};
    }
    return {got, {}};
}

// Writes some of `from` at `offset`, or from where the handle stands when
// `at` is none.
io_count write_some(const win32_calls& calls, HANDLE handle, OVERLAPPED* at, std::span<const std::uint8_t> from)
{
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min(from.size(), IO_CHUNK));
    if (calls.write_file(handle, from.data(), want, &put, at) == 0) {
        const DWORD error = GetLastError();
        return {0, io_error(write_step::write, static_cast<int>(error != 0 ? error : ERROR_WRITE_FAULT))};
    }
    return {put, {}};
}

// Writes all of `bytes` from where the handle stands, continuing short
// writes: a named stream's copy. The error code, or 0.
DWORD write_all(const win32_calls& calls, HANDLE handle, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const io_count put = write_some(calls, handle, nullptr, bytes);
        if (put.error) {
            return static_cast<DWORD>(put.error.code);
        }
        if (put.done == 0 || put.done > bytes.size()) {
            return ERROR_WRITE_FAULT;  // no progress: the system would only say the same again
        }
        bytes = bytes.subspan(put.done);
    }
    return 0;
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

// The old file's named streams, copied onto the new one: Zone.Identifier,
// the "downloaded from the internet" mark, and whatever else a program put
// beside the data. Found through the handle that read the backup; each is
// opened by its name and must belong to that very file. A file system
// without streams (FAT, exFAT, a share that does not tell) has none to copy;
// a stream that another program holds so that it can't be read (sharing
// nothing) is skipped, as this user may not read it.
io_error copy_streams(const win32_calls& calls, const file_origin& origin, const std::wstring& temporary)
{
    std::vector<std::uint8_t> list(4096);
    while (calls.get_file_information_by_handle_ex(origin.handle, FileStreamInfo, list.data(),
                                                   static_cast<DWORD>(list.size())) == 0) {
        const DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF || not_supported(error)) {
            return {};
        }
        if (error != ERROR_MORE_DATA || list.size() >= (std::size_t{1} << 24)) {
            return io_error{write_step::streams, static_cast<int>(error)};
        }
        list.resize(list.size() * 4);
    }
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (std::size_t at = 0;;) {
        if (list.size() - at < sizeof(FILE_STREAM_INFO)) {
            return io_error{write_step::streams, ERROR_INVALID_DATA};
        }
        FILE_STREAM_INFO entry{};
        std::memcpy(&entry, list.data() + at, sizeof entry);
        const std::size_t name_at = at + offsetof(FILE_STREAM_INFO, StreamName);
        if (entry.StreamNameLength % sizeof(wchar_t) != 0 || list.size() - name_at < entry.StreamNameLength) {
            return io_error{write_step::streams, ERROR_INVALID_DATA};
        }
        std::wstring name(entry.StreamNameLength / sizeof(wchar_t), L'\0');
        std::memcpy(name.data(), list.data() + name_at, entry.StreamNameLength);
        // "::$DATA" is the file's own data; "::$..." no stream a program set.
        if (!name.starts_with(L"::") && name.starts_with(L":")) {
            const owned_handle from(calls, open_existing(calls, origin.final_path + name, GENERIC_READ));
            if (!from.valid()) {
                const DWORD error = GetLastError();
                if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) {
                    return io_error{write_step::streams, static_cast<int>(error)};
                }
            } else {
                file_identity identity;
                if (!identity_of(calls, from.handle, identity)) {
                    return io_error{write_step::streams, static_cast<int>(GetLastError())};
                }
                if (identity != origin.identity) {
                    return {io_error::kind::changed, write_step::check, ERROR_FILE_NOT_FOUND};
                }
                owned_handle to(calls, calls.create_file((temporary + name).c_str(), GENERIC_WRITE, 0, CREATE_NEW,
                                                         FILE_ATTRIBUTE_NORMAL));
                if (!to.valid()) {
                    return io_error{write_step::streams, static_cast<int>(GetLastError())};
                }
                for (std::uint64_t offset = 0;;) {
                    const io_count got = read_at(calls, from.handle, offset, chunk);
                    if (got.error) {
                        return io_error{write_step::streams, got.error.code};
                    }
                    if (got.done == 0) {
                        break;
                    }
                    if (const DWORD error = write_all(calls, to.handle, std::span(chunk).first(got.done)); error != 0) {
                        return io_error{write_step::streams, static_cast<int>(error)};
                    }
                    offset += got.done;
                }
                if (calls.flush_file_buffers(to.handle) == 0) {
                    return io_error{write_step::streams, static_cast<int>(GetLastError())};
                }
                if (const DWORD error = to.close(); error != 0) {
                    return io_error{write_step::streams, static_cast<int>(error)};
                }
            }
        }
        if (entry.NextEntryOffset == 0) {
            return {};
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
io_error copy_permissions(const win32_calls& calls, const file_origin& origin, HANDLE temporary)
{
    std::vector<std::uint8_t> descriptor;
    std::vector<std::uint8_t> own;
    if (const DWORD error = dacl_of(calls, origin.handle, descriptor); error != 0) {
        return io_error{write_step::permissions, static_cast<int>(error)};
    }
    if (const DWORD error = dacl_of(calls, temporary, own); error != 0) {
        return io_error{write_step::permissions, static_cast<int>(error)};
    }
    if (descriptor.empty() || descriptor == own) {
        return {};
    }
    if (calls.set_kernel_object_security(temporary, DACL_SECURITY_INFORMATION, descriptor.data()) == 0) {
        const DWORD error = GetLastError();
        return not_supported(error) ? io_error() : io_error(write_step::permissions, static_cast<int>(error));
    }
    return {};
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

io_error last_error(write_step step)
{
    const DWORD error = GetLastError();
    return {step, static_cast<int>(error != 0 ? error : ERROR_GEN_FAILURE)};
}

// What the write-back compares of the file open on `handle`; false when
// the system cannot say.
bool state_of(const win32_calls& calls, HANDLE handle, file_state& state, file_identity& identity,
              FILE_BASIC_INFO& basic, BY_HANDLE_FILE_INFORMATION& info)
{
    if (!describe(calls, handle, info, identity, basic)) {
        return false;
    }
    state = {};
    std::memcpy(state.identity.data(), &identity.volume, sizeof identity.volume);
    std::copy(identity.id.begin(), identity.id.end(), state.identity.begin() + sizeof identity.volume);
    state.size = size_of(info);
    state.modified = {static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                                info.ftLastWriteTime.dwLowDateTime),
                      0};
    state.changed = basic.ChangeTime.QuadPart;
    state.links = info.nNumberOfLinks;
    state.regular = regular(handle, info);
    // Made read-only since the load, it may not be written any more. Told by
    // the call that gives the change time, which such a change moves.
    state.locked = (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    return true;
}

// The system calls on one backup, over win32_calls.
class win32_backup final : public backup_system {
public:
    win32_backup(const win32_calls& calls, file_origin& origin, bool loading)
        : calls_(calls), origin_(origin), loading_(loading), write_file_(calls, INVALID_HANDLE_VALUE)
    {
    }

    io_error open_backup(const std::string& path) override
    {
        const std::wstring wide = system_path(path);
        origin_.handle = open_existing(calls_, wide, GENERIC_READ);
        if (origin_.handle == INVALID_HANDLE_VALUE) {
            return last_error(write_step::open);
        }
        // Resolved once: through a symbolic link, the file it points to is
        // the backup that is replaced, and the link stays.
        origin_.final_path = final_path_of(calls_, origin_.handle, wide);
        return {};
    }

    io_error state_of_read(file_state& state) override
    {
        file_identity identity;
        FILE_BASIC_INFO basic{};
        BY_HANDLE_FILE_INFORMATION info{};
        if (!state_of(calls_, origin_.handle, state, identity, basic, info)) {
            return last_error(write_step::check);
        }
        if (loading_) {
            origin_.identity = identity;
            origin_.attributes = info.dwFileAttributes;
            origin_.created = basic.CreationTime;
        }
        return {};
    }

    io_count read_backup_at(std::uint64_t offset, std::span<std::uint8_t> into) override
    {
        return read_at(calls_, origin_.handle, offset, into);
    }

    io_error open_for_writing() override
    {
        write_file_.handle = open_existing(calls_, origin_.final_path, GENERIC_READ | GENERIC_WRITE);
        if (write_file_.valid()) {
            return {};
        }
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return {io_error::kind::changed, write_step::open, static_cast<int>(error)};
        }
        return {io_error::kind::refused, write_step::open, static_cast<int>(error)};
    }

    bool open_for_writing_still() const override { return write_file_.valid(); }

    io_error state_of_written(file_state& state) override { return state_of_handle(write_file_.handle, state); }

    // The backup, open with delete sharing, may have been moved away and
    // another file put under its name, which its own handles would not show.
    io_error state_at_name(file_state& state) override
    {
        const owned_handle now(calls_, open_existing(calls_, origin_.final_path, GENERIC_READ));
        if (!now.valid()) {
            return {io_error::kind::changed, write_step::check, static_cast<int>(GetLastError())};
        }
        return state_of_handle(now.handle, state);
    }

    // Ctrl+C, Ctrl+Break and the closing of the console window.
    void hold_interruptions() override { held_.emplace(); }
    void release_interruptions() override { held_.reset(); }

    // --- By rename ---

    io_error create_temporary() override
    {
        temporary_.emplace(calls_);
        if (const DWORD error = temporary_->create(directory_of(origin_.final_path)); error != 0) {
            return {write_step::create, static_cast<int>(error)};
        }
        if (!identity_of(calls_, temporary_->file.handle, new_backup_)) {
            return last_error(write_step::create);
        }
        // Built now, so that the rename allocates nothing.
        rename_.emplace(origin_.final_path);
        return {};
    }

    io_error carry_before_data() override { return {}; }

    io_count write_temporary(std::span<const std::uint8_t> from) override
    {
        return write_some(calls_, temporary_->file.handle, nullptr, from);
    }

    // The attributes come after the named streams and the DACL (see
    // set_file_attributes).
    io_error carry_after_data() override { return {}; }

    io_error flush_temporary() override
    {
        return calls_.flush_file_buffers(temporary_->file.handle) != 0 ? io_error() : last_error(write_step::flush);
    }

    // It stays marked for deletion through the check of the old backup's
    // bytes, so that a run killed during that read (up to 4 GiB) leaves
    // nothing behind. From here on it is to stay: a kill before the rename
    // leaves it beside the old backup.
    io_error unmark_temporary() override
    {
        if (!temporary_->keep()) {
            return last_error(write_step::close);
        }
        return {};
    }

    // Named streams can only be opened on a file that is not marked for
    // deletion.
    io_error copy_streams() override { return vul::copy_streams(calls_, origin_, temporary_->name); }

    // The DACL after the streams, as it may take from this user the right
    // to open the file again.
    io_error copy_permissions() override { return vul::copy_permissions(calls_, origin_, temporary_->file.handle); }

    // The old file's attributes and creation time, last: writing the data,
    // a stream or the DACL sets the Archive attribute on NTFS, and a user
    // who cleared it keeps it cleared.
    io_error set_file_attributes() override
    {
        FILE_BASIC_INFO basic{};
        basic.CreationTime = origin_.created;
        basic.FileAttributes = user_attributes(origin_.attributes);
        if (calls_.set_file_information_by_handle(temporary_->file.handle, FileBasicInfo, &basic, sizeof basic) == 0) {
            return last_error(write_step::file_attributes);
        }
        return {};
    }

    // Windows renames nothing over a file that is open, unless it can with
    // POSIX semantics and the other handles share deletion: every handle of
    // the backup goes.
    void close_backup() override
    {
        (void)write_file_.close();
        if (origin_.handle != INVALID_HANDLE_VALUE) {
            (void)calls_.close_handle(origin_.handle);
            origin_.handle = INVALID_HANDLE_VALUE;
        }
    }

    // It was made under its name.
    io_error name_temporary() override { return {}; }

    rename_result rename_temporary() override
    {
        const DWORD rename_error = rename_->run(calls_, temporary_->file.handle);
        // A rename that reports a failure may still have been made (a
        // network redirector's retried request): what the name holds now
        // decides.
        held_by now = rename_error == 0 ? held_by::new_backup : what_is_at_name();
        now = where_is_the_new_one(now);
        DWORD error = rename_error;
        if (now == held_by::old_backup && not_supported(rename_error)) {
            // A file system that renames nothing through a handle: a rename
            // by the name, written through, of the temporary file closed for it.
            if (const DWORD closed = temporary_->file.close(); closed != 0) {
                return {held_by::old_backup, {write_step::close, static_cast<int>(closed)}};
            }
            if (calls_.move_file_ex(temporary_->name.c_str(), origin_.final_path.c_str(),
                                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
                now = held_by::new_backup;
            } else {
                error = GetLastError();
                now = where_is_the_new_one(what_is_at_name());
            }
        }
        return {now, {write_step::replace, static_cast<int>(error)}};
    }

    void temporary_renamed() override { temporary_->name.clear(); }

    // Flushing the file in its new place commits its directory entry with
    // it; where it was renamed by its name, it is opened again, and must be
    // the new backup.
    io_error flush_renamed() override
    {
        if (temporary_->file.valid()) {
            const io_error flushed = calls_.flush_file_buffers(temporary_->file.handle) != 0
                                         ? io_error()
                                         : last_error(write_step::flush_renamed);
            if (const DWORD closed = temporary_->file.close(); !flushed && closed != 0) {
                return {write_step::close, static_cast<int>(closed)};
            }
            return flushed;
        }
        const owned_handle placed(calls_, open_existing(calls_, origin_.final_path, GENERIC_READ | GENERIC_WRITE));
        file_identity identity;
        if (!placed.valid() || !identity_of(calls_, placed.handle, identity)) {
            return last_error(write_step::flush_renamed);
        }
        if (identity != new_backup_) {
            return {write_step::flush_renamed, ERROR_FILE_NOT_FOUND};
        }
        if (calls_.flush_file_buffers(placed.handle) == 0) {
            return last_error(write_step::flush_renamed);
        }
        return {};
    }

    io_error abandon_temporary() override
    {
        if (!temporary_) {
            return {};
        }
        const std::wstring moved_to = moved_ ? temporary_->name : std::wstring();
        if (const DWORD kept = temporary_->abandon(); kept != 0) {
            return {write_step::create, static_cast<int>(kept)};
        }
        // Moved with its folder, a file marked for deletion is not always
        // gone with its handle: Wine removes it by the path it was opened
        // by, where nothing is any more. It is removed by the name it has
        // now, or named as one that stays.
        if (!moved_to.empty() && calls_.delete_file(moved_to.c_str()) == 0) {
            const DWORD error = GetLastError();
            if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
                return {write_step::create, static_cast<int>(error)};
            }
        }
        return {};
    }

    std::string temporary_name() override
    {
        if (!where_named_.empty()) {
            return where_named_;
        }
        return temporary_ ? utf8_from_utf16(temporary_->name) : std::string();
    }

    // Where the temporary file is now: open, by the name its handle has;
    // closed, by its own name.
    bool old_backup_beside_temporary() override
    {
        const std::wstring& name = temporary_->name;
        const std::wstring where =
            temporary_->file.valid() ? final_path_of(calls_, temporary_->file.handle, name) : name;
        const std::string kept_as = utf8_from_utf16(name);
        where_named_ = where == name ? kept_as : utf8_from_utf16(where);
        const std::wstring leaf = origin_.final_path.substr(directory_of(origin_.final_path).size());
        if (where != name &&
            what_is_at(calls_, directory_of(where) + leaf, origin_.identity, new_backup_) == held_by::old_backup) {
            temporary_->name = where;
            moved_ = true;
            return true;
        }
        return false;
    }

    void keep_temporary() override
    {
        (void)temporary_->file.close();
        temporary_->name.clear();
    }

    // --- In place ---

    io_error prepare_in_place() override { return {}; }

    io_error room(disk_room& room) override
    {
        const std::wstring directory = directory_of(origin_.final_path);
        ULARGE_INTEGER available{};
        DWORD cluster = 0;
        if (calls_.get_disk_free_space(directory.empty() ? L"." : directory.c_str(), &available, &cluster) == 0) {
            return last_error(write_step::room);
        }
        room = {available.QuadPart, cluster};
        return {};
    }

    io_count read_in_place_at(std::uint64_t offset, std::span<std::uint8_t> into) override
    {
        return read_at(calls_, write_file_.handle, offset, into);
    }

    // What WriteFile says reached the file counts even when it fails, as a
    // short write: the next call says again why the rest did not, and its
    // count of nothing is taken as nothing written.
    io_count write_in_place_at(std::uint64_t offset, std::span<const std::uint8_t> from) override
    {
        OVERLAPPED at = at_offset(offset);
        DWORD put = 0;
        const DWORD want = static_cast<DWORD>(std::min(from.size(), IO_CHUNK));
        if (calls_.write_file(write_file_.handle, from.data(), want, &put, &at) == 0) {
            const DWORD error = GetLastError();
            if (put != 0 && put <= want) {
                return {put, {}};
            }
            return {
                0,
                {io_error::kind::counted, write_step::write, static_cast<int>(error != 0 ? error : ERROR_WRITE_FAULT)}};
        }
        return {put, {}};
    }

    io_error flush_in_place() override
    {
        return calls_.flush_file_buffers(write_file_.handle) != 0 ? io_error() : last_error(write_step::flush);
    }

    // A write sets the Archive attribute on NTFS: where the user had cleared
    // it, it is cleared again after the new bytes, and after the old ones
    // alike. Only that: attributes another program set meanwhile stay.
    io_error put_back_after_writes() override
    {
        if ((origin_.attributes & FILE_ATTRIBUTE_ARCHIVE) != 0) {
            return {};
        }
        BY_HANDLE_FILE_INFORMATION now{};
        if (calls_.get_file_information_by_handle(write_file_.handle, &now) == 0) {
            return last_error(write_step::file_attributes);
        }
        // Those a call can set, as they are now, but Archive.
        constexpr DWORD SETTABLE =
            USER_ATTRIBUTES | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;
        const DWORD wanted = now.dwFileAttributes & SETTABLE & ~DWORD{FILE_ATTRIBUTE_ARCHIVE};
        if ((now.dwFileAttributes & FILE_ATTRIBUTE_ARCHIVE) != 0 &&
            !set_attributes(calls_, write_file_.handle, wanted != 0 ? wanted : FILE_ATTRIBUTE_NORMAL)) {
            return last_error(write_step::file_attributes);
        }
        return {};
    }

    io_error close_in_place() override
    {
        const DWORD error = write_file_.close();
        return error != 0 ? io_error(write_step::close, static_cast<int>(error)) : io_error();
    }

private:
    // A file that can't be opened or told from another by the name it had
    // is taken as another file, here and where a look at the name fails:
    // the backup is left as it is either way.
    io_error state_of_handle(HANDLE handle, file_state& state)
    {
        file_identity identity;
        FILE_BASIC_INFO basic{};
        BY_HANDLE_FILE_INFORMATION info{};
        if (!state_of(calls_, handle, state, identity, basic, info)) {
            return {io_error::kind::changed, write_step::check, static_cast<int>(GetLastError())};
        }
        return {};
    }

    held_by what_is_at_name() { return what_is_at(calls_, origin_.final_path, origin_.identity, new_backup_); }

    // Where the name can't be looked at after a failed rename, the
    // temporary file tells whether it moved: open, by the name its handle
    // has now; closed (after a rename by name), by its own name. One that
    // did not move left the backup's name as it was, since a rename is one
    // step.
    held_by where_is_the_new_one(held_by at_the_name)
    {
        if (at_the_name != held_by::unknown) {
            return at_the_name;
        }
        if (temporary_->file.valid()) {
            return leaf_of(final_path_of(calls_, temporary_->file.handle, temporary_->name)) ==
                           leaf_of(origin_.final_path)
                       ? held_by::new_backup
                       : held_by::old_backup;
        }
        switch (what_is_at(calls_, temporary_->name, origin_.identity, new_backup_)) {
        case held_by::new_backup:
            return held_by::old_backup;
        case held_by::nothing:
            return held_by::new_backup;
        default:
            return held_by::unknown;
        }
    }

    const win32_calls& calls_;
    file_origin& origin_;
    bool loading_;
    owned_handle write_file_;  // the backup, opened for writing
    std::optional<temporary_file> temporary_;
    file_identity new_backup_;
    std::optional<rename_request> rename_;
    std::string where_named_;  // where the temporary file is, once that was asked
    bool moved_ = false;       // the temporary file was moved with its folder
    std::optional<console_events_held> held_;
};

}  // namespace

std::string_view system_words(int code, std::span<char> scratch)
{
    return reason_into(static_cast<DWORD>(code), scratch);
}

outcome<file_image> load_file(const std::string& path)
{
    const win32_calls calls = system_win32_calls();
    const owned_handle file(calls, open_existing(calls, system_path(path), GENERIC_READ));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.valid() || GetFileInformationByHandle(file.handle, &info) == 0 || !regular(file.handle, info)) {
        return cant_open_file(path);
    }
    std::uint64_t offset = 0;
    return read_whole_file(path, size_of(info), [&](std::span<std::uint8_t> into) {
        const io_count got = read_at(calls, file.handle, offset, into);
        offset += got.done;
        return got;
    });
}

outcome<loaded_backup> load_backup(const std::string& path)
{
    return load_backup(path, system_win32_calls());
}

outcome<loaded_backup> load_backup(const std::string& path, const win32_calls& calls)
{
    auto place = std::make_shared<file_origin>();
    win32_backup system(calls, *place, true);
    return load_backup_through(path, system, std::move(place));
}

checked save_backup(const backup_origin& origin, const file_image& backup)
{
    return save_backup(origin, backup, system_win32_calls());
}

checked save_backup(const backup_origin& origin, const file_image& backup, const win32_calls& calls)
{
    // An image made in memory comes from no file that could be replaced.
    if (!origin.place) {
        return cant_open_destination();
    }
    win32_backup system(calls, *origin.place, false);
    return save_backup_through(system, origin, backup);
}

}  // namespace vul
