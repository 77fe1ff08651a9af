#include "bytes/file_image.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace vul {

namespace {

constexpr int STATUS_CANT_OPEN = -1;

failure cant_open(const std::string& path)
{
    return {"Can't open file " + path + "\n", STATUS_CANT_OPEN};
}

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

file_image make_image(std::string path, std::span<const std::uint8_t> content)
{
    file_image image;
    image.path = std::move(path);
    image.length = static_cast<std::uint32_t>(std::min<std::uint64_t>(content.size(), MAX_IMAGE_LENGTH));
    image.storage = std::make_unique_for_overwrite<std::uint8_t[]>(image.length);
    std::copy_n(content.data(), image.length, image.storage.get());
    return image;
}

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
    const std::size_t got = std::fread(image.storage.get(), 1, image.length, file.get());
    if (std::ferror(file.get()) != 0) {
        return failure{"Can't read file " + path + ": " + std::strerror(errno) + "\n", STATUS_CANT_OPEN};
    }
    if (got != image.length) {
        return failure{"Can't read file " + path + ": it became shorter while being read\n", STATUS_CANT_OPEN};
    }
    return image;
}

}  // namespace vul
