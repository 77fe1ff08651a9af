// The rewrite of a backup in place (see in_place.h).
#include "io/in_place.h"

#include <algorithm>
#include <array>
#include <vector>

namespace vul {

namespace {

// Reads and comparisons go in pieces of this size, so a large backup needs
// no second copy of itself in memory.
constexpr std::size_t CHUNK = std::size_t{1} << 20;

// Two differing ranges closer than this are written as one: a few equal
// bytes cost less than another system call.
constexpr std::size_t MERGE_GAP = 64;

// A range of the backup that the new image changes, with the bytes it held.
struct old_range {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

// Writes all of `from` at `offset`, counting in `written` what reached the
// file; the error code, or 0. NO_PROGRESS when the system wrote nothing.
constexpr int NO_PROGRESS = -1;

int write_all_at(const in_place_calls& calls, std::uint64_t offset, std::span<const std::uint8_t> from,
                 std::size_t& written)
{
    written = 0;
    while (written < from.size()) {
        const io_step r = calls.write_at(offset + written, from.subspan(written));
        if (r.error != 0) {
            return r.error;
        }
        // (No system reports more than it was given; a seam that did is
        // taken as making no progress.)
        if (r.done == 0 || r.done > from.size() - written) {
            return NO_PROGRESS;
        }
        written += r.done;
    }
    return 0;
}

// Fills all of `into` from `offset`; the error code, 0, or NO_PROGRESS when
// the file ends first.
int read_all_at(const in_place_calls& calls, std::uint64_t offset, std::span<std::uint8_t> into)
{
    while (!into.empty()) {
        const io_step r = calls.read_at(offset, into);
        if (r.error != 0) {
            return r.error;
        }
        if (r.done == 0 || r.done > into.size()) {  // more than asked: as in write_all_at
            return NO_PROGRESS;
        }
        into = into.subspan(r.done);
        offset += r.done;
    }
    return 0;
}

// The system's words for `error`, or what a write that made no progress means.
std::string_view words_for(const in_place_calls& calls, int error, std::span<char> scratch)
{
    if (error == NO_PROGRESS) {
        return "the system wrote nothing";
    }
    return calls.describe(error, scratch);
}

// The room that writing `ranges` takes on a file system that gives every
// written block a new place: each block they touch, once.
std::uint64_t blocks_written(const std::vector<old_range>& ranges, std::uint64_t block)
{
    std::uint64_t total = 0;
    for (const old_range& r : ranges) {
        const std::uint64_t first = r.offset / block;
        const std::uint64_t last = (r.offset + r.bytes.size() - 1) / block;
        total += (last - first + 1) * block;
    }
    return total;
}

// Adds the ranges in which `old_bytes` (the file from `base` on) and `next`
// differ.
void collect_ranges(std::uint64_t base, std::span<const std::uint8_t> old_bytes, std::span<const std::uint8_t> next,
                    std::vector<old_range>& ranges)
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

int compare_with_digest(const std::function<io_step(std::uint64_t offset, std::span<std::uint8_t> into)>& read_at,
                        const digest_value& read_digest, std::size_t chunk)
{
    content_digest on_disk;
    std::vector<std::uint8_t> piece(std::max<std::size_t>(chunk, 1));
    for (std::uint64_t at = 0;;) {
        const io_step got = read_at(at, piece);
        if (got.error != 0) {
            return got.error;
        }
        if (got.done == 0 || got.done > piece.size()) {
            break;
        }
        on_disk.add(std::span<const std::uint8_t>(piece).first(got.done));
        at += got.done;
    }
    return on_disk.finish() == read_digest ? 0 : NO_MATCH;
}

checked rewrite_in_place(const std::string& path, std::span<const std::uint8_t> image, const digest_value& read_digest,
                         const in_place_calls& calls)
{
    std::array<char, 256> scratch{};
    const auto reason = [&](int error) { return std::string(words_for(calls, error, scratch)); };

    // Compare first, write nothing yet: the old bytes of every range that
    // changes are in memory before the first of them is overwritten, and the
    // bytes read must be the ones the link started from.
    std::vector<old_range> ranges;
    content_digest on_disk;
    std::vector<std::uint8_t> chunk(std::min(CHUNK, image.size()));
    for (std::uint64_t at = 0; at < image.size(); at += chunk.size()) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, image.size() - at));
        const std::span<const std::uint8_t> old_bytes = std::span<const std::uint8_t>(chunk).first(want);
        if (const int error = read_all_at(calls, at, std::span(chunk).first(want)); error != 0) {
            return error == NO_PROGRESS ? changed_while_linked(path)
                                        : cant_write_back(write_step::read, path, reason(error));
        }
        on_disk.add(old_bytes);
        collect_ranges(at, old_bytes, image.subspan(at, want), ranges);
    }
    std::uint8_t beyond = 0;
    const io_step past_end = calls.read_at(image.size(), std::span(&beyond, 1));
    if (past_end.error != 0) {
        return cant_write_back(write_step::read, path, reason(past_end.error));
    }
    if (past_end.done != 0 || on_disk.finish() != read_digest) {
        return changed_while_linked(path);
    }
    if (ranges.empty()) {
        return ok();  // nothing differs; what the file holds is already the new backup
    }

    // Room for every changed block twice, the new bytes and the old ones put
    // back, where the file system gives each write new blocks.
    const disk_room room = calls.room();
    if (room.error != 0) {
        return cant_write_back(write_step::room, path, reason(room.error));
    }
    const std::uint64_t needed = 2 * blocks_written(ranges, std::max<std::uint64_t>(room.block, 1)) + IN_PLACE_MARGIN;
    if (room.available < needed) {
        return failure{
            "Can't rewrite backup file " + path + " in place: the disk has " + std::to_string(room.available) +
                " bytes free, and writing it so that it can be undone needs " + std::to_string(needed) + "\n",
            STATUS_WRITE_BACK};
    }
    if (checked named = calls.still_named(); !named) {
        return named;
    }

    // From the first write on nothing is allocated: the message of any end
    // is composed into this.
    reserved_message message = message_for(path);

    // Puts back the old bytes of what was written, `ranges` whole before
    // `failed` and the first `partly` bytes of that one, and flushes them.
    const auto restore = [&](std::size_t failed, std::size_t partly, write_step step, int first_error) -> failure {
        int again = 0;
        std::size_t ignored = 0;
        for (std::size_t i = 0; i <= failed && i < ranges.size() && again == 0; ++i) {
            const std::span<const std::uint8_t> old_bytes(ranges[i].bytes);
            again = write_all_at(calls, ranges[i].offset, i < failed ? old_bytes : old_bytes.first(partly), ignored);
        }
        // Where the very first write moved nothing, the file never changed:
        // nothing to put back, to flush or to mend.
        // What the writes cleared (the set-ID bits, a capability) is put
        // back as well as it can be, but only the old bytes and their flush
        // decide whether the backup may be damaged: a user who does not own
        // the file may write it and never set its mode, and the bytes put
        // back are the backup all the same.
        const bool changed_any = failed > 0 || partly > 0;
        if (again == 0 && changed_any) {
            (void)calls.after_writes();
            again = calls.flush();
        }
        std::array<char, 256> second_scratch{};
        const std::string_view first = words_for(calls, first_error, scratch);
        if (again == 0) {
            return message.add("Can't ")
                .add(action_of(step))
                .add(" backup file ")
                .add(path)
                .add(": ")
                .add(first)
                .add("\n")
                .take(STATUS_WRITE_BACK);
        }
        return message.add("Backup file ")
            .add(path)
            .add(" may be damaged: writing it in place failed (")
            .add(first)
            .add("), and so did putting its old bytes back (")
            .add(words_for(calls, again, second_scratch))
            .add(")\n")
            .take(STATUS_MAYBE_DAMAGED);
    };
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        std::size_t written = 0;
        const int error =
            write_all_at(calls, ranges[i].offset, image.subspan(ranges[i].offset, ranges[i].bytes.size()), written);
        // A write that reports a failure may have landed all the same (a
        // lost reply on a network or FUSE file system): the whole range it
        // was given is put back. Not past a file-size limit, where nothing
        // was written and where the old bytes would fail the same way; nor
        // after a write that said it moved nothing, which is a count.
        if (error != 0) {
            const bool exact = error == NO_PROGRESS || calls.wrote_only_what_it_said(error);
            return restore(i, exact ? written : ranges[i].bytes.size(), write_step::write, error);
        }
    }
    if (const std::optional<write_error> e = calls.after_writes()) {
        return restore(ranges.size(), 0, e->step, e->code);
    }
    if (const int error = calls.flush(); error != 0) {
        return restore(ranges.size(), 0, write_step::flush, error);
    }
    return ok();
}

}  // namespace vul
