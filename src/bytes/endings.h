// Every way a run can end: the exit statuses, and the tool's fixed texts
// that stand the same in every run. Messages that name a file or an offset
// are made where the fault is found.
#pragma once

#include <string_view>

namespace vul {

// A shell sees the low 8 bits: -1 is 255 and -10 is 246.
enum exit_status : int {
    STATUS_SUCCESS = 0,            // and the usage text
    STATUS_CANT_OPEN = -1,         // a file can't be opened or read; unsupported ROM version
    STATUS_BAD_HEADER = 1,         // "Internal error 001"
    STATUS_MISSING_IMPORT = 2,     // "Internal error 002"
    STATUS_DAMAGED_INPUT = 3,      // a backup, kernel or ROM table outside what the linker handles
    STATUS_WRITTEN_UNFLUSHED = 4,  // the new backup is in place, but may not survive a power loss
    STATUS_MAYBE_DAMAGED = 5,      // in place, neither the new bytes nor the old ones could be written
    STATUS_OUT_OF_MEMORY = 6,      // memory ran out before anything was written; the backup stays
    STATUS_WRITE_BACK = -10,       // the backup can't be written back; it stays as it was
};

inline constexpr std::string_view BANNER = "[vul] kernel linker 1.1c by Halvorn Projects\n";
inline constexpr std::string_view USAGE = "\nCalling options:    vullink <backupfile>\n\n";
// Printed once every check has passed; only the disk write follows it.
inline constexpr std::string_view WRITING_BACKUP = "Writing new backup... ";
inline constexpr std::string_view DONE = "Done\n";
inline constexpr std::string_view UNSUPPORTED_ROM_VERSION =
    "Your ROM version is not supported by [vul], please contact Halvorn Projects\n\n";
inline constexpr std::string_view HEADER_WORD_NOT_ZERO = "Internal error 001\n\n";
inline constexpr std::string_view IMPORT_WITHOUT_ADDRESS = "Internal error 002\n\n";
inline constexpr std::string_view OUT_OF_MEMORY = "Out of memory: the backup was left as it was\n";
inline constexpr std::string_view CANT_OPEN_DESTINATION = "Can't open destination file during backupwriteback\n";

}  // namespace vul
