// Loading a file, the same on every platform (see files_common.h).
#include "io/files_common.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vul {

namespace {

// Reading a file into fresh memory faults in each of its 4 KiB pages on the
// way, one trap at a time. Asking the system to map them all first does the
// same work in one call, a quarter less of it on a virtual machine; the
// read fills every page anyway, so the image takes no more memory. Where the
// system does not know the request (Linux before 5.14), the pages fault in
// as before.
void map_in_advance([[maybe_unused]] std::uint8_t* data, [[maybe_unused]] std::size_t length)
{
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + length) & ~(page - 1);
    if (end > begin) {
        (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    }
#endif
}

}  // namespace

outcome<file_image> read_whole_file(const std::string& path, std::uint64_t size,
                                    const std::function<io_count(std::span<std::uint8_t> into)>& read)
{
    if (size > MAX_IMAGE_LENGTH) {
        return file_too_large(path, size);
    }
    file_image image;
    image.path = path;
    image.length = static_cast<std::uint32_t>(size);
    // Plain 4 KiB pages, without a hint for 2 MiB ones: every real backup is
    // far smaller than one such page, and on a virtual machine whose host
    // takes free memory back, faulting in 2 MiB pages can cost far more than
    // the small ones it saves.
    image.storage = std::make_unique_for_overwrite<std::uint8_t[]>(image.length);
    map_in_advance(image.storage.get(), image.length);
    std::span<std::uint8_t> rest = image.bytes();
    while (!rest.empty()) {
        const io_count r = read(rest.first(std::min(rest.size(), std::size_t{1} << 30)));
        if (r.error) {
            std::array<char, 256> scratch{};
            return cant_read_file(path, words_of(r.error, scratch));
        }
        if (r.done == 0 || r.done > rest.size()) {
            return cant_read_file(path, "it became shorter while being read");
        }
        rest = rest.subspan(r.done);
    }
    return image;
}

}  // namespace vul
