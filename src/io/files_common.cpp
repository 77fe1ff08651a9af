// The parts of loading and of the write-back that are the same on every
// platform: their messages, reading a file whole, and the rewrite in place
// that keeps the old bytes of every range it changes until it is flushed.
#include "io/files_common.h"

#include <algorithm>
#include <memory>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vul {

namespace {

// Reads and comparisons go in pieces of this size, so a large backup needs
// no second copy of itself in memory.
constexpr std::size_t CHUNK = std::size_t{1} << 20;

// Two differing ranges closer than this are written as one: a few equal
// bytes cost less than another system call.
constexpr std::size_t MERGE_GAP = 64;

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

// A range of the backup that the new image changes, with the bytes it held.
struct old_range {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

// Writes all of `from` at `offset`, counting in `written` what reached the
// file; the reason when that failed, else empty.
std::string write_all_at(const in_place_calls& calls, std::uint64_t offset, std::span<const std::uint8_t> from,
                         std::size_t& written)
{
    written = 0;
    while (written < from.size()) {
        const io_result r = calls.write_at(offset + written, from.subspan(written));
        if (!r.error.empty()) {
            return r.error;
        }
        if (r.done == 0 || r.done > from.size() - written) {
            return "the system wrote nothing";
        }
        written += r.done;
    }
    return {};
}

// Fills all of `into` from `offset`. False with `error` empty when the file
// ends first.
bool read_all_at(const in_place_calls& calls, std::uint64_t offset, std::span<std::uint8_t> into, std::string& error)
{
    while (!into.empty()) {
        const io_result r = calls.read_at(offset, into);
        if (!r.error.empty()) {
            error = r.error;
            return false;
        }
        if (r.done == 0 || r.done > into.size()) {
            return false;
        }
        into = into.subspan(r.done);
        offset += r.done;
    }
    return true;
}

// Adds the ranges in which `old_bytes` (the file from `base` on) and `next`
// differ.
void collect_ranges(std::uint64_t base, std::span<const std::uint8_t> old_bytes,
                    std::span<const std::uint8_t> next, std::vector<old_range>& ranges)
{
    std::size_t i = 0;
    while (i < old_bytes.size()) {
        const auto [old_at, next_at] = std::mismatch(old_bytes.begin() + static_cast<std::ptrdiff_t>(i),
                                                     old_bytes.end(), next.begin() + static_cast<std::ptrdiff_t>(i));
        const std::size_t begin = static_cast<std::size_t>(old_at - old_bytes.begin());
        if (begin == old_bytes.size()) {
            return;
        }
        std::size_t end = begin + 1;
        for (std::size_t j = end; j < old_bytes.size() && j - end < MERGE_GAP; ++j) {
            if (old_bytes[j] != next[j]) {
                end = j + 1;
            }
        }
        const std::uint64_t offset = base + begin;
        old_range* last = ranges.empty() ? nullptr : &ranges.back();
        if (last != nullptr && last->offset + last->bytes.size() == offset) {
            // Continues the range that ended with the previous chunk.
            last->bytes.insert(last->bytes.end(), old_bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                               old_bytes.begin() + static_cast<std::ptrdiff_t>(end));
        } else {
            ranges.push_back({offset, std::vector<std::uint8_t>(old_bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                                                                old_bytes.begin() + static_cast<std::ptrdiff_t>(end))});
        }
        i = end;
    }
}

}  // namespace

failure cant_open_file(const std::string& path)
{
    return {"Can't open file " + path + "\n", STATUS_CANT_OPEN};
}

failure file_too_large(const std::string& path, std::uint64_t size)
{
    return {"File " + path + " is too large: " + std::to_string(size) +
                " bytes, and calculator files are under 4 GiB\n",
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
    image.storage = std::make_unique_for_overwrite<std::uint8_t[]>(image.length);
    prefer_large_pages(image.storage.get(), image.length);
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

failure cant_write_back(const std::string& action, const std::string& path, const std::string& reason)
{
    return {"Can't " + action + " backup file " + path + ": " + reason + "\n", STATUS_WRITE_BACK};
}

failure changed_while_linked(const std::string& path)
{
    return {"Backup file " + path + " changed while the kernel was linked; nothing was written\n",
            STATUS_WRITE_BACK};
}

failure written_but_unsure(const std::string& path, const std::string& what, const std::string& reason)
{
    return {"The new backup " + path + " is in place, but " + what + " failed: " + reason +
                "; it may not survive a power loss\n",
            STATUS_WRITTEN_UNFLUSHED};
}

checked rewrite_in_place(const std::string& path, std::span<const std::uint8_t> image, const in_place_calls& calls)
{
    // Compare first, write nothing yet: the old bytes of every range that
    // changes are in memory before the first of them is overwritten.
    std::vector<old_range> ranges;
    std::vector<std::uint8_t> chunk(std::min(CHUNK, image.size()));
    for (std::uint64_t at = 0; at < image.size(); at += chunk.size()) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, image.size() - at));
        std::string error;
        if (!read_all_at(calls, at, std::span(chunk).first(want), error)) {
            return error.empty() ? changed_while_linked(path) : cant_write_back("read", path, error);
        }
        collect_ranges(at, std::span<const std::uint8_t>(chunk).first(want), image.subspan(at, want), ranges);
    }
    std::uint8_t beyond = 0;
    const io_result past_end = calls.read_at(image.size(), std::span(&beyond, 1));
    if (!past_end.error.empty()) {
        return cant_write_back("read", path, past_end.error);
    }
    if (past_end.done != 0) {
        return changed_while_linked(path);
    }

    // Puts back the old bytes of what was written, `ranges` whole before
    // `failed` and the first `partly` bytes of that one, and flushes them.
    const auto restore = [&](std::size_t failed, std::size_t partly, const std::string& action,
                             const std::string& reason) -> failure {
        std::string again;
        std::size_t ignored = 0;
        for (std::size_t i = 0; i <= failed && i < ranges.size() && again.empty(); ++i) {
            const std::span<const std::uint8_t> old_bytes(ranges[i].bytes);
            again = write_all_at(calls, ranges[i].offset, i < failed ? old_bytes : old_bytes.first(partly), ignored);
        }
        if (again.empty()) {
            again = calls.flush();
        }
        if (again.empty()) {
            return cant_write_back(action, path, reason);
        }
        return {"Backup file " + path + " may be damaged: writing it in place failed (" + reason +
                    "), and so did putting its old bytes back (" + again + ")\n",
                STATUS_MAYBE_DAMAGED};
    };
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        std::size_t written = 0;
        const std::string error =
            write_all_at(calls, ranges[i].offset, image.subspan(ranges[i].offset, ranges[i].bytes.size()), written);
        if (!error.empty()) {
            return restore(i, written, "write", error);
        }
    }
    if (const std::string error = calls.flush(); !error.empty()) {
        return restore(ranges.size(), 0, "flush", error);
    }
    return ok();
}

}  // namespace vul
