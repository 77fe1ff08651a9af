// The real Win32 calls behind win32_calls.
#include "io/win32_calls.h"

#include <algorithm>
#include <cwchar>
#include <string>

namespace vul {

win32_calls system_win32_calls()
{
    win32_calls c;
    c.create_file = [](const wchar_t* name, DWORD access, DWORD share, DWORD disposition, DWORD attributes) {
        return CreateFileW(name, access, share, nullptr, disposition, attributes, nullptr);
    };
    c.read_file = [](HANDLE file, void* data, DWORD size, DWORD* done, OVERLAPPED* at) {
        return ReadFile(file, data, size, done, at);
    };
    c.write_file = [](HANDLE file, const void* data, DWORD size, DWORD* done, OVERLAPPED* at) {
        return WriteFile(file, data, size, done, at);
    };
    c.flush_file_buffers = [](HANDLE file) { return FlushFileBuffers(file); };
    c.close_handle = [](HANDLE file) { return CloseHandle(file); };
    c.get_file_information_by_handle = [](HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
        return GetFileInformationByHandle(file, info);
    };
    c.get_file_information_by_handle_ex = [](HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* info, DWORD size) {
        return GetFileInformationByHandleEx(file, kind, info, size);
    };
    c.set_file_information_by_handle = [](HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* info, DWORD size) {
        return SetFileInformationByHandle(file, kind, info, size);
    };
    c.get_kernel_object_security = [](HANDLE file, SECURITY_INFORMATION which, PSECURITY_DESCRIPTOR into, DWORD size,
                                      DWORD* needed) {
        return GetKernelObjectSecurity(file, which, into, size, needed);
    };
    c.set_kernel_object_security = [](HANDLE file, SECURITY_INFORMATION which, PSECURITY_DESCRIPTOR descriptor) {
        return SetKernelObjectSecurity(file, which, descriptor);
    };
    c.move_file_ex = [](const wchar_t* from, const wchar_t* to, DWORD flags) { return MoveFileExW(from, to, flags); };
    c.get_final_path_name = [](HANDLE file, wchar_t* path, DWORD size, DWORD flags) {
        return GetFinalPathNameByHandleW(file, path, size, flags);
    };
    c.delete_file = [](const wchar_t* name) { return DeleteFileW(name); };
    c.get_disk_free_space = [](const wchar_t* directory, ULARGE_INTEGER* available, DWORD* cluster) -> BOOL {
        if (GetDiskFreeSpaceExW(directory, available, nullptr, nullptr) == 0) {
            return FALSE;
        }
        // The root is a part of the directory's path, or a drive's short one.
        std::wstring root(std::max<std::size_t>(std::wcslen(directory) + 2, MAX_PATH + 1), L'\0');
        DWORD sectors = 0;
        DWORD sector_bytes = 0;
        DWORD free_clusters = 0;
        DWORD clusters = 0;
        if (GetVolumePathNameW(directory, root.data(), static_cast<DWORD>(root.size())) == 0 ||
            GetDiskFreeSpaceW(root.c_str(), &sectors, &sector_bytes, &free_clusters, &clusters) == 0 || sectors == 0 ||
            sector_bytes == 0) {
            // A volume that does not tell (a share, say) is counted in the
            // largest cluster NTFS has, 2 MiB: the undo may need more room
            // than it takes, never less.
            *cluster = DWORD{2} << 20;
            return TRUE;
        }
        *cluster = sectors * sector_bytes;
        return TRUE;
    };
    return c;
}

}  // namespace vul
