#include "bytes/file_image.h"

#include <algorithm>

namespace vul {

file_image make_image(std::string path, std::span<const std::uint8_t> content)
{
    file_image image;
    image.path = std::move(path);
    image.length = static_cast<std::uint32_t>(std::min<std::uint64_t>(content.size(), MAX_IMAGE_LENGTH));
    image.storage = std::make_unique_for_overwrite<std::uint8_t[]>(image.length);
    std::copy_n(content.data(), image.length, image.storage.get());
    return image;
}

}  // namespace vul
