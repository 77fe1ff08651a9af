#include "faults.h"

#include <sys/statvfs.h>

#include <new>

namespace vul {

posix_calls calls_with(const endings::run_ending& ending)
{
    using endings::disk_fault;
    const int error = ending.failed_at ? ending.failed_at->error : 0;
    posix_calls calls = system_posix_calls();
    switch (ending.input.fault) {
    case disk_fault::none:
    case disk_fault::backup_is_a_directory:
    case disk_fault::backup_of_4_gib:
    case disk_fault::changed_while_linked:  // another program's rename, not a failing call
        break;
    case disk_fault::backup_read_only:
        // The write-back's first call opens the backup itself for writing.
        fail_call(calls.openat, error);
        break;
    case disk_fault::file_size_limit:
    case disk_fault::file_size_limit_signal_at_default:  // the write-back ignores SIGXFSZ itself
        fail_call(calls.write, error, 1, true);
        fail_call(calls.pwrite, error, 1, true);
        break;
    case disk_fault::directory_flush_fails:
        fail_call(calls.fsync_directory, error);
        break;
    case disk_fault::no_room_for_temporary:
        fail_call(calls.open_tmpfile, error);
        break;
    // A directory that refuses a temporary file sends the backup in place,
    // where three ranges change (the word at 730, the kernel, the trailer):
    // the second write is the kernel's.
    case disk_fault::in_place_write_fails:
        fail_call(calls.open_tmpfile, EACCES);
        fail_call(calls.pwrite, error, 2);
        break;
    case disk_fault::in_place_undo_fails:
        fail_call(calls.open_tmpfile, EACCES);
        fail_call(calls.pwrite, error, 2, true);
        break;
    // Each of the three ranges lies in a 1 MiB block of its own reckoning:
    // 2 x 3 MiB and the margin of 1 MiB are needed, 4 MiB are free.
    case disk_fault::in_place_without_room:
        fail_call(calls.open_tmpfile, EACCES);
        calls.fstatvfs = [](int, struct statvfs& info) {
            info = {};
            info.f_bsize = info.f_frsize = 1u << 20;
            info.f_bavail = 4;
            return 0;
        };
        break;
    case disk_fault::out_of_memory:
        calls.openat = [](int, const char*, int, mode_t) -> int { throw std::bad_alloc(); };
        break;
    }
    return calls;
}

}  // namespace vul
