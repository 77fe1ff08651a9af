// The parts of loading and of the write-back that are the same on every
// platform: their messages and reading a file whole.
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

failure cant_open_file(const std::string& path)
{
    return {"Can't open file " + path + "\n", STATUS_CANT_OPEN};
}

failure file_too_large(const std::string& path, std::uint64_t size)
{
    return {
        "File " + path + " is too large: " + std::to_string(size) + " bytes, and calculator files are under 4 GiB\n",
        STATUS_DAMAGED_INPUT};
}

failure cant_read_file(const std::string& path, const std::string& reason)
{
    return {"Can't read file " + path + ": " + reason + "\n", STATUS_CANT_OPEN};
}

outcome<file_image> read_whole_file(const std::string& path, std::uint64_t size,
                                    const std::function<io_result(std::span<std::uint8_t> into)>& read)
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
        const io_result r = read(rest.first(std::min(rest.size(), std::size_t{1} << 30)));
        if (!r.error.empty()) {
            return cant_read_file(path, r.error);
        }
        if (r.done == 0 || r.done > rest.size()) {
            return cant_read_file(path, "it became shorter while being read");
        }
        rest = rest.subspan(r.done);
    }
    return image;
}

failure cant_open_destination()
{
    return {std::string(CANT_OPEN_DESTINATION), STATUS_WRITE_BACK};
}

std::string_view action_of(write_step step)
{
    switch (step) {
    case write_step::open:
        return "open";
    case write_step::check:
        return "check";
    case write_step::read:
        return "read";
    case write_step::read_attributes:
        return "read the attributes of";
    case write_step::room:
        return "find the free room for";
    case write_step::create:
        return "create a temporary file for";
    case write_step::owner:
        return "set the owner of";
    case write_step::project:
        return "set the project of";
    case write_step::attributes:
        return "copy the extended attributes of";
    case write_step::flags:
        return "copy the file flags of";
    case write_step::mode:
        return "set the mode of";
    case write_step::file_attributes:  // a step of the Windows write-back only
        return "set the attributes of";
    case write_step::streams:  // and these two
        return "copy the named streams of";
    case write_step::permissions:
        return "copy the permissions of";
    case write_step::write:
        return "write";
    case write_step::flush:
        return "flush";
    case write_step::name:
        return "name the temporary file of";
    case write_step::close:
        return "close";
    case write_step::replace:
        return "replace";
    }
    return "write";  // not reached: every step is named above
}

failure cant_write_back(write_step step, const std::string& path, std::string_view reason)
{
    return {"Can't " + std::string(action_of(step)) + " backup file " + path + ": " + std::string(reason) + "\n",
            STATUS_WRITE_BACK};
}

failure changed_while_linked(const std::string& path)
{
    return {"Backup file " + path + " changed while the kernel was linked; nothing was written\n", STATUS_WRITE_BACK};
}

failure temporary_left(const std::string& name, const std::string& path, std::string_view reason)
{
    return {"Can't remove the temporary file " + name + " of backup file " + path + ": " + std::string(reason) + "\n",
            STATUS_WRITE_BACK};
}

reserved_message& reserved_message::add(std::string_view part)
{
    const std::size_t room = text_.capacity() - text_.size();
    text_.append(part.substr(0, room));
    return *this;
}

reserved_message message_for(const std::string& path)
{
    return reserved_message(path.size() + 1024);
}

failure written_but_unsure(reserved_message& into, const std::string& path, std::string_view what,
                           std::string_view reason)
{
    return into.add("The new backup ")
        .add(path)
        .add(" is in place, but ")
        .add(what)
        .add(" failed: ")
        .add(reason)
        .add("; it may not survive a power loss\n")
        .take(STATUS_WRITTEN_UNFLUSHED);
}

}  // namespace vul
