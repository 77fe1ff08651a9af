// The temporary file of the Windows write-back (see win32_temporary.h).
#include "io/win32_temporary.h"

#include <cstdint>

#include "io/console.h"
#include "io/run_seed.h"

namespace vul {

namespace {

constexpr int NAME_ATTEMPTS = 100;

// A temporary file that another program holds open can't be removed until
// it lets go: three tries, 50 ms apart.
constexpr int DELETE_ATTEMPTS = 3;
constexpr DWORD DELETE_PAUSE_MS = 50;

}  // namespace

DWORD temporary_file::create(const std::wstring& directory)
{
    std::uint64_t seed = inner_seed();  // CREATE_NEW keeps any name safe
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        const std::uint64_t word = splitmix64(seed);
        static constexpr wchar_t HEX[] = L"0123456789abcdef";
        std::wstring candidate = directory + L"~vul";
        for (int shift = 60; shift >= 32; shift -= 4) {
            candidate += HEX[(word >> shift) & 0xF];
        }
        candidate += L".tmp";
        // Made and marked at once for the console's ends: between the two,
        // one would leave it. Its own handle renames it over the backup
        // (DELETE), takes the old file's DACL where its own differs
        // (READ_CONTROL, WRITE_DAC) and tells which file it is.
        const console_events_held held;
        file.handle = calls.create_file(candidate.c_str(),
                                        GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES, 0,
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
        if (file.valid()) {
            name = candidate;
            (void)mark_for_deletion(true);  // a file system that can't: a killed run leaves it
            return 0;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS) {  // what CREATE_NEW says of a name in use
            return error;
        }
    }
    return ERROR_FILE_EXISTS;
}

bool temporary_file::mark_for_deletion(bool on)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = on ? TRUE : FALSE;
    if (calls.set_file_information_by_handle(file.handle, FileDispositionInfo, &disposition, sizeof disposition) == 0) {
        return false;
    }
    marked = on;
    return true;
}

bool temporary_file::keep()
{
    // Taken off even where setting it was reported as failed: a mark that
    // was made all the same would remove the new backup with its handle.
    if (mark_for_deletion(false)) {
        return true;
    }
    const DWORD error = GetLastError();
    const bool not_known =
        error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED;
    return !marked && not_known;  // a file system that marks nothing
}

DWORD temporary_file::abandon()
{
    if (file.valid()) {
        (void)mark_for_deletion(true);
        (void)file.close();
        if (marked) {
            name.clear();  // gone with its handle
            marked = false;
        }
    }
    DWORD error = 0;
    for (int attempt = 0; !name.empty() && attempt < DELETE_ATTEMPTS; ++attempt) {
        if (attempt > 0) {
            Sleep(DELETE_PAUSE_MS);
        }
        error = calls.delete_file(name.c_str()) != 0 ? 0 : GetLastError();
        if (error == 0 || error == ERROR_FILE_NOT_FOUND) {
            name.clear();
            error = 0;
        }
    }
    return error;
}

}  // namespace vul
