// The Win32 calls through which the Windows write-back replaces a backup, as
// one struct of callables: the real ones by default, and in the tests any
// one of them made to fail, to write short or to change the disk as the
// system would on a failure.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "bytes/file_image.h"
#include "bytes/outcome.h"
#include "io/write_back.h"

namespace vul {

struct win32_calls {
    // Each returns what the Win32 call returns and leaves its last error.
    // The file name, access, sharing, disposition and attributes of
    // CreateFileW; no security attributes and no template file.
    std::function<HANDLE(const wchar_t* name, DWORD access, DWORD share, DWORD disposition, DWORD attributes)>
        create_file;
    std::function<BOOL(HANDLE file, void* data, DWORD size, DWORD* done, OVERLAPPED* at)> read_file;
    std::function<BOOL(HANDLE file, const void* data, DWORD size, DWORD* done, OVERLAPPED* at)> write_file;
    std::function<BOOL(HANDLE file)> flush_file_buffers;
    std::function<BOOL(HANDLE file)> close_handle;
    std::function<BOOL(HANDLE file, BY_HANDLE_FILE_INFORMATION* info)> get_file_information_by_handle;
    std::function<BOOL(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* info, DWORD size)>
        get_file_information_by_handle_ex;
    std::function<BOOL(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* info, DWORD size)>
        set_file_information_by_handle;
    // GetKernelObjectSecurity and SetKernelObjectSecurity: a file's
    // security descriptor (its DACL), read and put on another file as it is.
    std::function<BOOL(HANDLE file, SECURITY_INFORMATION which, PSECURITY_DESCRIPTOR into, DWORD size, DWORD* needed)>
        get_kernel_object_security;
    std::function<BOOL(HANDLE file, SECURITY_INFORMATION which, PSECURITY_DESCRIPTOR descriptor)>
        set_kernel_object_security;
    std::function<BOOL(const wchar_t* from, const wchar_t* to, DWORD flags)> move_file_ex;
    // GetFinalPathNameByHandleW: where the file open on a handle is now.
    std::function<DWORD(HANDLE file, wchar_t* path, DWORD size, DWORD flags)> get_final_path_name;
    std::function<BOOL(const wchar_t* name)> delete_file;
    // GetDiskFreeSpaceExW: the bytes this user may still use on the
    // directory's volume; and, from GetDiskFreeSpaceW on the volume's root
    // (GetVolumePathNameW), the bytes of its clusters, the unit in which
    // files take room (2 MiB where the volume does not tell). FALSE, with
    // the last error, where the free room cannot be told.
    std::function<BOOL(const wchar_t* directory, ULARGE_INTEGER* available, DWORD* cluster)> get_disk_free_space;
};

win32_calls system_win32_calls();

// load_backup(path) with these calls.
outcome<loaded_backup> load_backup(const std::string& path, const win32_calls& calls);

// save_backup(origin, backup) with these calls.
checked save_backup(const backup_origin& origin, const file_image& backup, const win32_calls& calls);

}  // namespace vul
