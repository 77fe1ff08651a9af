// The Windows sweep's table: which step of the write-back each Win32 call
// is, told from what the recorder names it (the call, and the part in the
// run of the handle it is made on) and from where it reads or writes,
// never from the write-back's own code; the codes of the errors the policy
// names; and the faults tried at each call. How a fault at a step ends the
// run is the policy's, in support/write_back_policy, for both systems.
#include <algorithm>
#include <map>

#include "io/wide_text.h"
#include "sweep.h"

namespace vul::sweep {

namespace {

constexpr error_code WIN32_CODES[] = {
    {sys_error::access_denied, ERROR_ACCESS_DENIED},   {sys_error::sharing_violation, ERROR_SHARING_VIOLATION},
    {sys_error::file_not_found, ERROR_FILE_NOT_FOUND}, {sys_error::path_not_found, ERROR_PATH_NOT_FOUND},
    {sys_error::file_exists, ERROR_FILE_EXISTS},
};

std::string reason_of(int code)
{
    return reason(static_cast<DWORD>(code));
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

// The steps of the calls on a handle, by the recorder's name of the call
// and of the handle ("info check"), where the call alone does not tell.
const std::map<std::string, step, std::less<>> STEPS = {
    {"open backup", step::open_backup},
    {"info backup", step::check_identity},
    {"info_ex backup", step::check_identity},
    {"open reopened", step::open_backup},  // the same open, with the same ends
    {"info reopened", step::check_identity},
    {"info_ex reopened", step::check_identity},
    {"open temporary", step::create_named},
    {"info temporary", step::inspect_temporary},
    {"info_ex temporary", step::inspect_temporary},
    {"dispose temporary", step::mark_temporary},
    {"write temporary", step::write_temporary},
    {"flush temporary", step::flush_temporary},
    {"attributes temporary", step::set_file_attributes},
    {"keep temporary", step::keep_temporary},
    {"streams origin", step::list_streams},
    {"open stream", step::open_stream},
    {"info stream", step::identify_stream},
    {"info_ex stream", step::identify_stream},
    {"read stream", step::read_stream},
    {"open temporary stream", step::copy_stream},
    {"write temporary stream", step::copy_stream},
    {"flush temporary stream", step::copy_stream},
    {"close temporary stream", step::copy_stream},
    {"security origin", step::read_permissions},
    {"security temporary", step::read_permissions},
    {"set security temporary", step::set_permissions},
    {"rename_ex temporary", step::rename},
    {"rename temporary", step::rename},
    {"move", step::rename},
    {"open look", step::look_at_name},
    {"info look", step::identify_at_name},
    {"info_ex look", step::identify_at_name},
    {"delete", step::remove_temporary},
    {"open placed", step::open_placed},
    {"info placed", step::open_placed},
    {"info_ex placed", step::open_placed},
    {"flush placed", step::flush_directory},
    {"flush renamed", step::flush_directory},
    {"close renamed", step::close_renamed},
    {"close check", step::close_after_use},
    {"close backup", step::close_after_use},
    {"close origin", step::close_after_use},
    {"close placed", step::close_after_use},
    {"close stream", step::close_after_use},
    {"close look", step::close_after_use},
    {"close reopened", step::close_after_use},
    {"room in place", step::room},
    {"close in place", step::close_in_place},
};

}  // namespace

const policy& win32_policy()
{
    static const policy p(platform::windows, WIN32_CODES, reason_of);
    return p;
}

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

// --- Which step a call is ------------------------------------------------------

// The calls whose step the handle alone does not tell: the name looked at
// before the rename, or, once the rewrite in place has begun (it read the
// backup, or asked for the room), before its first write; the reads of the
// old backup, where it ends; the writes in place, of new bytes or of the
// old ones put back, and what follows them, by what the backup then holds.
// The rewrite in place asks for the room, looks at the name, reads the
// whole file once (to its end), comparing it and finding what changes, and
// writes the ranges; by rename, the bytes are read back through the load's
// handle after the name's look.
step step_of(const watch& w, std::string_view what, const data_at& data)
{
    const bool past_end = data.offset >= w.old_backup->size();
    const bool holds_new = w.in_place == *w.new_backup;
    if (what == "open check" || what == "info check" || what == "info_ex check") {
        return w.in_place_begun ? step::check_before_writes : step::check_before_rename;
    }
    if (what == "read origin") {
        return past_end ? step::check_end : step::check_bytes;
    }
    if (what == "read in place") {
        return past_end ? step::read_past_end : step::read_back;
    }
    if (what == "write in place") {
        const auto* p = static_cast<const std::uint8_t*>(data.bytes);
        const bytes& old = *w.old_backup;
        const bool old_bytes = data.offset + data.size <= old.size() &&
                               std::equal(p, p + data.size, old.begin() + static_cast<std::ptrdiff_t>(data.offset));
        return old_bytes ? step::put_back : step::write_in_place;
    }
    if (what == "info in place") {
        return holds_new ? step::kept_after_writes : step::kept_after_put_back;
    }
    if (what == "attributes in place") {
        return holds_new ? step::attributes_after_writes : step::attributes_after_put_back;
    }
    if (what == "flush in place") {
        return holds_new ? step::flush_in_place : step::flush_put_back;
    }
    // Closed for a rename by name; otherwise only as it is given up.
    if (what == "close temporary") {
        return w.renames_by_handle_unknown ? step::close_temporary : step::discard_temporary;
    }
    const auto known = STEPS.find(what);
    return known != STEPS.end() ? known->second : step::unknown;
}

fault_kind kind_of(fault_mode mode)
{
    switch (mode) {
    case fault_mode::fail:
    case fault_mode::fail_from_then_on:
        return fault_kind::fails;
    case fault_mode::short_write:
    case fault_mode::short_then_fail:  // the next write fails: a fault of its own
        return fault_kind::short_transfer;
    case fault_mode::partial_fail:
        return fault_kind::partly_done;
    case fault_mode::done_then_fail:
        return fault_kind::done_but_reported;
    }
    return fault_kind::fails;
}

// The calls at which a kill leaves the temporary file: from its mark's
// removal to the replacement, that is the named streams, the DACL and the
// attributes carried over, the backup's handles closed, the last look at
// the name, and the rename. The read-back of the old backup comes before
// the mark is taken off.
const std::set<std::string> KILL_WINDOW = {
    "streams origin",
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
    "attributes temporary",
    "close backup",
    "close origin",
    "open check",
    "info check",
    "info_ex check",
    "close check",
    "rename_ex temporary",
    "rename temporary",
    "close temporary",
    "move",
    "open look",
    "info look",
    "info_ex look",
    "close look",
    "dispose temporary",
    "delete",
};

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

// --- Which faults are tried -------------------------------------------------------

std::vector<fault> faults_for(const std::string& call)
{
    std::vector<DWORD> errors = ERRORS;
    if (call == "create_file") {
        errors.insert(errors.end(), OPEN_ERRORS.begin(), OPEN_ERRORS.end());
    }
    std::vector<fault> kinds;
    for (DWORD e : errors) {
        if (call == "delete_file" && e == ERROR_FILE_NOT_FOUND) {
            continue;  // that is success for a removal
        }
        kinds.push_back({call, 0, e, fault_mode::fail});
        kinds.push_back({call, 0, e, fault_mode::fail_from_then_on});
    }
    if (call == "set_file_information_by_handle" || call == "move_file_ex") {
        kinds.push_back({call, 0, ERROR_WRITE_FAULT, fault_mode::done_then_fail});
    }
    if (call == "write_file") {
        kinds.push_back({call, 0, 0, fault_mode::short_write});
        for (DWORD e : {DWORD{ERROR_DISK_FULL}, DWORD{ERROR_WRITE_FAULT}}) {
            kinds.push_back({call, 0, e, fault_mode::short_then_fail});
            kinds.push_back({call, 0, e, fault_mode::partial_fail});
        }
    }
    return kinds;
}

namespace {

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

const char* mode_name(fault_mode k)
{
    switch (k) {
    case fault_mode::fail:
        return "fails";
    case fault_mode::fail_from_then_on:
        return "fails from then on";
    case fault_mode::short_write:
        return "writes short";
    case fault_mode::short_then_fail:
        return "writes short, then fails";
    case fault_mode::partial_fail:
        return "writes half and fails";
    case fault_mode::done_then_fail:
        return "does its work, then fails";
    }
    return "?";
}

}  // namespace

std::string describe(const char* path_name, const std::vector<fault>& plan)
{
    std::string out = path_name;
    for (const fault& f : plan) {
        out += ", " + f.call + (f.at.empty() ? "" : " on \"" + f.at + "\"") + " #" + std::to_string(f.nth) + " " +
               mode_name(f.mode) + (f.error != 0 ? " with " + error_name(f.error) : "");
    }
    return out;
}

}  // namespace vul::sweep
