#include "io/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vul {

namespace {

failure cant_open(const std::string& path)
{
    return {"Can't open file " + path + "\n", STATUS_CANT_OPEN};
}

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Reading a file into fresh memory faults in every page of it. For a backup
// of hundreds of MiB, 4 KiB pages make that fault handling cost more than the
// copy itself; 2 MiB pages cut the faults 512-fold. Only whole 2 MiB ranges
// inside the image are marked, so the image takes no more memory. It is a
// hint: where the system does not take it, nothing changes.
void prefer_large_pages([[maybe_unused]] std::uint8_t* data, [[maybe_unused]] std::size_t length)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t LARGE_PAGE = std::uintptr_t{2} << 20;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
    const std::uintptr_t end = (start + length) & ~(LARGE_PAGE - 1);
    if (end > begin) {
        (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
#endif
}

}  // namespace

outcome<file_image> load_file(const std::string& path)
{
    // The size comes from the file system rather than from seeking: that
    // turns away directories (which some systems let fopen open) and FIFOs,
    // and works past 2 GiB where long is 32 bits.
    std::error_code error;
    const std::filesystem::path fs_path(path);
    if (!std::filesystem::is_regular_file(fs_path, error)) {
        return cant_open(path);
    }
    std::unique_ptr<std::FILE, file_closer> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return cant_open(path);
    }
    const std::uintmax_t size = std::filesystem::file_size(fs_path, error);
    if (error) {
        return cant_open(path);
    }
    if (size > MAX_IMAGE_LENGTH) {
        return failure{"File " + path + " is too large: " + std::to_string(size) +
                           " bytes, and calculator files are under 4 GiB\n",
                       STATUS_DAMAGED_INPUT};
    }

    file_image image;
    image.path = path;
    image.length = static_cast<std::uint32_t>(size);
    image.storage = std::make_unique_for_overwrite<std::uint8_t[]>(image.length);
    prefer_large_pages(image.storage.get(), image.length);
    const std::size_t got = std::fread(image.storage.get(), 1, image.length, file.get());
    if (std::ferror(file.get()) != 0) {
        return failure{"Can't read file " + path + ": " + std::strerror(errno) + "\n", STATUS_CANT_OPEN};
    }
    if (got != image.length) {
        return failure{"Can't read file " + path + ": it became shorter while being read\n", STATUS_CANT_OPEN};
    }
    return image;
}

outcome<file_image> load_backup(const std::string& path)
{
    return load_file(path);
}

}  // namespace vul
