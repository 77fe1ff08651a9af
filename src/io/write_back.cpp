// The write-back (see write_back.h), read top to bottom: loading the backup,
// opening it for writing and knowing it for the file that was read, the one
// function that chooses between a rename and a rewrite in place with the one
// table of failures that go in place, the rename, then the rewrite in place
// with its undo. Every decision is here; the platform's backup_system only
// makes the calls.
#include "io/write_back.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <optional>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#endif

#include "io/changed_ranges.h"
#include "io/files_common.h"

namespace vul {

bool same_file(const file_state& a, const file_state& b)
{
    return a.identity == b.identity;
}

bool same_fields(const file_state& now, const file_state& then)
{
    return now.size == then.size && now.modified == then.modified && now.changed == then.changed &&
           now.mode == then.mode && now.owner == then.owner && now.group == then.group;
}

namespace {

// How close to the load a change time may lie and still be told from a
// write after it: a file system gives a write the time of a clock that may
// lag the one read before the load by a tick (10 ms at most), to its own
// granularity (nanoseconds, or whole seconds where a file's times have no
// fraction, as on an ext4 of small inodes).
constexpr std::int64_t FINE_MARGIN_NS = 100'000'000;
constexpr std::int64_t COARSE_MARGIN_NS = 2'000'000'000;

std::int64_t nanoseconds(const std::array<std::int64_t, 2>& time)
{
    return time[0] * 1'000'000'000 + time[1];
}

}  // namespace

bool clock_tells(const backup_origin& origin, const file_state& now)
{
    const file_state& then = origin.at_load;
    if (!then.change_time_kept || !same_file(now, then) || !same_fields(now, then) ||
        now.change_time != then.change_time) {
        return false;
    }
    const bool whole_seconds = then.change_time[1] == 0 && then.modified[1] == 0;
    const std::int64_t margin = whole_seconds ? COARSE_MARGIN_NS : FINE_MARGIN_NS;
    return nanoseconds(then.change_time) < nanoseconds(origin.loaded_at) - margin;
}

failure cant_open_destination()
{
    return {std::string(CANT_OPEN_DESTINATION), STATUS_WRITE_BACK};
}

// --- Loading -----------------------------------------------------------------

outcome<loaded_backup> load_backup_through(const std::string& path, backup_system& system,
                                           std::shared_ptr<file_origin> place)
{
    file_state state;
    if (system.open_backup(path)) {
        return cant_open_file(path);
    }
    // Before the look, so that a write after it gets a later time.
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t loaded_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    const std::array<std::int64_t, 2> loaded_at{loaded_ns / 1'000'000'000, loaded_ns % 1'000'000'000};
    if (system.state_of_read(state) || !state.regular) {
        return cant_open_file(path);
    }
    std::uint64_t offset = 0;
    outcome<file_image> image = read_whole_file(path, state.size, [&](std::span<std::uint8_t> into) {
        const io_count got = system.read_backup_at(offset, into);
        offset += got.done;
        return got;
    });
    if (!image) {
        return image.error();
    }
    const digest_key key = draw_digest_key();
    const digest_value digest = digest_of(key, image.value().bytes());
    return loaded_backup{std::move(image.value()), backup_origin{std::move(place), state, loaded_at, digest, key}};
}

namespace {

// One write-back: what it works on, and the message of its end, reserved
// before it begins so that no end after a point of no return (the first
// write in place, the rename) has to allocate.
struct write_back_job {
    backup_system& system;
    const backup_origin& origin;
    const std::string& path;  // as typed, for messages
    std::span<const std::uint8_t> image;
    reserved_message message;
    file_state opened{};  // what the system said of the backup opened for writing
    // The bytes were not read again, the clock telling that nothing wrote
    // them: the last look must then find the change time unmoved too.
    bool bytes_unread = false;
};

// Interrupts wait while this lives.
class interruptions_held {
public:
    explicit interruptions_held(backup_system& system) : system_(system) { system_.hold_interruptions(); }
    interruptions_held(const interruptions_held&) = delete;
    interruptions_held& operator=(const interruptions_held&) = delete;
    ~interruptions_held() { system_.release_interruptions(); }

private:
    backup_system& system_;
};

failure end_with(write_back_job& job, const io_error& error)
{
    return ending_of(job.message, error, job.path);
}

// The backup is no longer the file that was read.
io_error changed()
{
    return {io_error::kind::changed, write_step::check};
}

// Reads the whole backup as it was opened for reading and compares its
// digest with the one of the bytes read at the load: whether it still holds
// them.
io_error bytes_changed(write_back_job& job)
{
    content_digest on_disk(job.origin.key);
    std::vector<std::uint8_t> piece(std::max<std::size_t>(std::min(IO_CHUNK, job.image.size()), 1));
    for (std::uint64_t at = 0;;) {
        io_count got = job.system.read_backup_at(at, piece);
        if (got.error) {
            got.error.step = write_step::check;
            return got.error;
        }
        if (got.done == 0 || got.done > piece.size()) {
            break;
        }
        on_disk.add(std::span<const std::uint8_t>(piece).first(got.done));
        at += got.done;
    }
    return on_disk.finish() != job.origin.digest ? changed() : io_error();
}

// The name of the backup still holds the very file that was opened for
// writing, unchanged since it was read, and it may still be written.
io_error name_changed(write_back_job& job)
{
    file_state now;
    if (const io_error e = job.system.state_at_name(now)) {
        return e;
    }
    if (!same_file(now, job.opened)) {
        return changed();
    }
    // Made immutable or append-only since it was opened (by its owner, by
    // an administrator): it ends as a backup that was so from the start,
    // which could not be opened for writing.
    if (now.locked) {
        return {io_error::kind::refused, write_step::check};
    }
    if (!same_fields(now, job.origin.at_load) ||
        (job.bytes_unread && now.change_time != job.origin.at_load.change_time)) {
        return changed();
    }
    return {};
}

// Opens the backup for writing, without truncating it, which tells whether
// it may be written at all and changes nothing in it; it must be the file
// that was read, unchanged.
io_error open_checked(write_back_job& job)
{
    backup_system& system = job.system;
    if (const io_error e = system.open_for_writing()) {
        return e;
    }
    file_state now;
    if (const io_error e = system.state_of_written(now)) {
        return e;
    }
    if (!same_file(now, job.origin.at_load)) {
        // An overlay whose lower and upper layers lie on different file
        // systems gives the file a new identity as the open copies it up;
        // the handle that read it then names the new one too. A file swapped
        // in under the name is never the one it names.
        file_state read_now;
        if (const io_error e = system.state_of_read(read_now)) {
            return e;
        }
        if (!same_file(now, read_now)) {
            return changed();
        }
    }
    // Made read-only or immutable since the load, where the open itself did
    // not refuse it (root, under Wine).
    if (now.locked) {
        return {io_error::kind::refused, write_step::check};
    }
    if (!same_fields(now, job.origin.at_load)) {
        return changed();
    }
    job.opened = now;
    system.identity_checked();
    return {};
}

checked replace_backup(write_back_job& job);

}  // namespace

checked save_backup_through(backup_system& system, const backup_origin& origin, const file_image& backup)
{
    write_back_job job{system, origin, backup.path, backup.bytes(), message_for(backup.path)};
    system.begin_write_back();
    checked result = [&]() -> checked {
        if (const io_error e = open_checked(job)) {
            return end_with(job, e);
        }
        return replace_backup(job);
    }();
    system.end_write_back();
    return result;
}

namespace {

// --- The choice --------------------------------------------------------------

// The failures of the rename path that are no failure of the run: where a
// rename cannot keep what the user has, the backup is rewritten in place
// instead. Lack of room is never among them: on a copy-on-write file system
// an overwrite needs new blocks too, and a rewrite in place that runs out of
// them half way could not be undone either.
struct goes_in_place_entry {
    write_step step;
    int code;
};
constexpr goes_in_place_entry GOES_IN_PLACE[] = {
#if defined(_WIN32)
    // This user may not add a file to the folder, or not remove the old one
    // from it; or another program holds the old one open (a virus scanner,
    // say), over which NTFS renames nothing, with the same error.
    {write_step::create, ERROR_ACCESS_DENIED},
    {write_step::replace, ERROR_ACCESS_DENIED},
#else
    // This user may not add a file to the directory.
    {write_step::create, EACCES},
    {write_step::create, EPERM},
    // The backup belongs to another user or group: a rename would give it away.
    {write_step::owner, EPERM},
    // An XFS project that only root may set.
    {write_step::project, EPERM},
    // XFS links or renames no file into a directory that passes its project
    // on unless the file is of that project: a backup of another project
    // (set by hand) keeps it only in place.
    {write_step::name, EXDEV},
    {write_step::replace, EXDEV},
    // A bind-mounted file, a sticky directory.
    {write_step::replace, EBUSY},
    {write_step::replace, EPERM},
    {write_step::replace, EACCES},
#endif
};

bool goes_in_place(const io_error& error)
{
    return error.is(io_error::kind::system) &&
           std::ranges::any_of(GOES_IN_PLACE, [&](const goes_in_place_entry& entry) {
               return entry.step == error.step && entry.code == error.code;
           });
}

// How the rename path ended: with a result of its own (the new backup in
// place, a change by another program, a temporary file that stays), or with
// a failure of one step for the policy to judge, the temporary file removed.
struct rename_end {
    std::optional<checked> result;
    io_error error;
};

rename_end replace_by_rename(write_back_job& job);
checked rewrite_in_place(write_back_job& job);

// The one function that decides between the rename and the rewrite in place.
checked replace_backup(write_back_job& job)
{
    // A rename would leave the other hard links with the old backup.
    if (job.origin.at_load.links > 1) {
        return rewrite_in_place(job);
    }
    rename_end renamed = replace_by_rename(job);
    if (renamed.result) {
        return std::move(*renamed.result);
    }
    if (!goes_in_place(renamed.error)) {
        return end_with(job, renamed.error);
    }
    // Refused only after the backup's handles were closed for the rename:
    // it is opened once more, and only if it is still the very file read.
    if (!job.system.open_for_writing_still()) {
        if (const io_error e = open_checked(job)) {
            return end_with(job, e);
        }
    }
    return rewrite_in_place(job);
}

// --- By rename ---------------------------------------------------------------

// Writes all of `bytes` to the temporary file, continuing short writes.
io_error write_all(backup_system& system, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        io_count written = system.write_temporary(bytes.first(std::min(bytes.size(), IO_CHUNK)));
        if (written.error) {
            written.error.step = write_step::write;
            return written.error;
        }
        // No progress: the system would only say the same again. (No write
        // reports more than it was given.)
        if (written.done == 0 || written.done > bytes.size()) {
            return {io_error::kind::no_progress, write_step::write};
        }
        bytes = bytes.subspan(written.done);
    }
    return {};
}

// The new backup in a temporary file, whole, flushed and checked, then
// renamed over the old one in one step, so that the name always holds one
// whole backup.
rename_end replace_by_rename(write_back_job& job)
{
    backup_system& system = job.system;
    // Every end before the rename removes the temporary file; one that
    // cannot be removed is what the run ends with, since it stays.
    const auto abandoned = [&](rename_end end) -> rename_end {
        const std::string name = system.temporary_name();  // as it was before the removal
        if (const io_error kept = system.abandon_temporary()) {
            return {temporary_left(job.message, name, job.path, kept), {}};
        }
        return end;
    };
    const auto failed = [&](const io_error& error) { return abandoned({std::nullopt, error}); };

    if (const io_error e = system.create_temporary()) {
        return failed(e);
    }
    // What the user set, put on the new file around its data.
    if (const io_error e = system.carry_before_data()) {
        return failed(e);
    }
    if (const io_error e = write_all(system, job.image)) {
        return failed(e);
    }
    if (const io_error e = system.carry_after_data()) {
        return failed(e);
    }
    if (const io_error e = system.flush_temporary()) {
        return failed(e);
    }
    // Still the bytes that were read: another program may have written the
    // file while this one was linked. Read while the temporary file has no
    // name yet (POSIX) or is still marked for deletion (Windows), so that a
    // run killed during a read of up to 4 GiB leaves nothing behind; and
    // only where the clock cannot tell that nothing wrote them.
    job.bytes_unread = clock_tells(job.origin, job.opened);
    if (!job.bytes_unread) {
        if (const io_error e = bytes_changed(job)) {
            return failed(e);
        }
    }

    const interruptions_held held(system);
    // From here on the temporary file is to stay: a kill leaves it beside
    // the old backup until the rename.
    if (const io_error e = system.unmark_temporary()) {
        return failed(e);
    }
    if (const io_error e = system.copy_streams()) {
        return failed(e);
    }
    if (const io_error e = system.copy_permissions()) {
        return failed(e);
    }
    if (const io_error e = system.set_file_attributes()) {
        return failed(e);
    }
    system.close_backup();
    if (const io_error e = system.name_temporary()) {
        return failed(e);
    }
    // Named before the last look, while naming it may still allocate.
    const std::string kept_as = system.temporary_name();
    // The last look, right before the rename: the name still holds the
    // file that was read, with the fields it had and nothing that forbids
    // a rewrite. Between this look and the rename, another program that
    // moves a file of its own to the name loses it to the new backup; every
    // read, copy and flush is done by now, so that window is the rename.
    if (const io_error e = name_changed(job)) {
        return failed(e);
    }
    const backup_system::rename_result renamed = system.rename_temporary();
    switch (renamed.at_name) {
    case held_by::new_backup:
        system.temporary_renamed();
        // Only a flushed rename survives a power loss.
        if (const io_error e = system.flush_renamed()) {
            return {written_but_unsure(job.message, job.path, e), {}};
        }
        return {ok(), {}};
    case held_by::old_backup:
        return failed(renamed.error);
    case held_by::other_file:
        // Another program put a file of its own under the name meanwhile:
        // its file stays, and so does the backup it moved away.
        if (const io_error kept = system.abandon_temporary()) {
            return {temporary_left(job.message, kept_as, job.path, kept), {}};
        }
        return {std::nullopt, changed()};
    case held_by::nothing:
    case held_by::unknown:
        break;
    }
    // No file under the name (another program moved or removed the backup,
    // or renamed its folder), or none that can be told: the temporary file
    // may hold the only copy, so it stays. Where its folder was renamed with
    // the backup in it, the backup is there still, unchanged: nothing was
    // written.
    if (system.old_backup_beside_temporary()) {
        return failed(changed());
    }
    const std::string where = system.temporary_name();
    system.keep_temporary();
    return {lost_name(job.message, job.path, renamed.error, where), {}};
}

// --- In place ----------------------------------------------------------------

// Two differing ranges closer than this are written as one: a few equal
// bytes cost less than another system call.
constexpr std::size_t MERGE_GAP = 64;

// A range of the backup that the new image changes, with the bytes it held.
struct old_range {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

// Writes all of `from` at `offset`, counting in `written` what reached the
// file.
io_error write_all_at(backup_system& system, std::uint64_t offset, std::span<const std::uint8_t> from,
                      std::size_t& written)
{
    written = 0;
    while (written < from.size()) {
        const std::span<const std::uint8_t> rest = from.subspan(written);
        io_count r = system.write_in_place_at(offset + written, rest.first(std::min(rest.size(), IO_CHUNK)));
        if (r.error) {
            r.error.step = write_step::write;
            return r.error;
        }
        // (No system reports more than it was given; one that did is taken
        // as making no progress.)
        if (r.done == 0 || r.done > rest.size()) {
            return {io_error::kind::no_progress, write_step::write};
        }
        written += r.done;
    }
    return {};
}

// Fills all of `into` from `offset`; kind::no_progress where the file ends
// first.
io_error read_all_at(backup_system& system, std::uint64_t offset, std::span<std::uint8_t> into)
{
    while (!into.empty()) {
        io_count r = system.read_in_place_at(offset, into);
        if (r.error) {
            r.error.step = write_step::read;
            return r.error;
        }
        if (r.done == 0 || r.done > into.size()) {  // more than asked: as in write_all_at
            return {io_error::kind::no_progress, write_step::read};
        }
        into = into.subspan(r.done);
        offset += r.done;
    }
    return {};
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
    for (std::size_t at = 0;;) {
        const byte_stretch changed = next_changed_stretch(old_bytes, next, at, MERGE_GAP);
        if (changed.begin == changed.end) {
            return;
        }
        const auto from = old_bytes.begin() + static_cast<std::ptrdiff_t>(changed.begin);
        const auto to = old_bytes.begin() + static_cast<std::ptrdiff_t>(changed.end);
        const std::uint64_t offset = base + changed.begin;
        old_range* last = ranges.empty() ? nullptr : &ranges.back();
        if (last != nullptr && last->offset + last->bytes.size() == offset) {
            last->bytes.insert(last->bytes.end(), from, to);  // continues the range that ended the last chunk
        } else {
            ranges.push_back({offset, std::vector<std::uint8_t>(from, to)});
        }
        at = changed.end;
    }
}

// The last of the ranges from `first` on that are written in one call with
// it: each shares a block of the file system with the one before, so
// writing the equal bytes between them too (the same in the file and the
// image) costs no block more, only fewer calls.
std::size_t last_in_same_blocks(const std::vector<old_range>& ranges, std::size_t first, std::uint64_t block)
{
    std::size_t last = first;
    while (last + 1 < ranges.size()) {
        const old_range& r = ranges[last];
        if ((r.offset + r.bytes.size() - 1) / block != ranges[last + 1].offset / block) {
            break;
        }
        ++last;
    }
    return last;
}

// Reads the backup once, in chunks, comparing it with the new image: the
// old bytes of every range that changes are in memory before the first of
// them is overwritten, and the bytes read must be the ones the link started
// from (their digest), the file no longer.
io_error read_ranges(write_back_job& job, std::vector<old_range>& ranges)
{
    content_digest on_disk(job.origin.key);
    std::vector<std::uint8_t> chunk(std::min(IO_CHUNK, job.image.size()));
    for (std::uint64_t at = 0; at < job.image.size(); at += chunk.size()) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(IO_CHUNK, job.image.size() - at));
        const std::span<std::uint8_t> old_bytes = std::span(chunk).first(want);
        if (const io_error e = read_all_at(job.system, at, old_bytes)) {
            return e.is(io_error::kind::no_progress) ? changed() : e;
        }
        on_disk.add(old_bytes);
        collect_ranges(at, old_bytes, job.image.subspan(at, want), ranges);
    }
    std::uint8_t beyond = 0;
    io_count past_end = job.system.read_in_place_at(job.image.size(), std::span(&beyond, 1));
    if (past_end.error) {
        past_end.error.step = write_step::read;
        return past_end.error;
    }
    return past_end.done != 0 || on_disk.finish() != job.origin.digest ? changed() : io_error();
}

// Whether the file holds the old bytes of what was written (`ranges` whole
// before `failed`, the first `partly` bytes of that one), read back.
bool holds_old_bytes(write_back_job& job, const std::vector<old_range>& ranges, std::size_t failed, std::size_t partly)
{
    // Past the point of no return nothing is allocated: the bytes are read
    // in small pieces.
    std::array<std::uint8_t, 4096> room{};
    for (std::size_t i = 0; i <= failed && i < ranges.size(); ++i) {
        const std::span<const std::uint8_t> old_bytes =
            i < failed ? std::span<const std::uint8_t>(ranges[i].bytes) : std::span(ranges[i].bytes).first(partly);
        for (std::size_t at = 0; at < old_bytes.size();) {
            const std::span<std::uint8_t> piece = std::span(room).first(std::min(old_bytes.size() - at, room.size()));
            if (read_all_at(job.system, ranges[i].offset + at, piece) ||
                !std::equal(piece.begin(), piece.end(), old_bytes.begin() + static_cast<std::ptrdiff_t>(at))) {
                return false;
            }
            at += piece.size();
        }
    }
    return true;
}

// Puts back the old bytes of what was written, `ranges` whole before
// `failed` and the first `partly` bytes of that one, and flushes them; then
// ends with the first error, or says that the backup may be damaged.
failure put_back(write_back_job& job, const std::vector<old_range>& ranges, std::size_t failed, std::size_t partly,
                 const io_error& first)
{
    backup_system& system = job.system;
    io_error again;
    std::size_t ignored = 0;
    for (std::size_t i = 0; i <= failed && i < ranges.size() && !again; ++i) {
        const std::span<const std::uint8_t> old_bytes(ranges[i].bytes);
        again = write_all_at(system, ranges[i].offset, i < failed ? old_bytes : old_bytes.first(partly), ignored);
    }
    // Where the very first write moved nothing, the file never changed:
    // nothing to put back, to flush or to mend. What the writes cleared (the
    // set-ID bits, a capability) is put back as well as it can be, but only
    // the old bytes and their flush decide whether the backup may be
    // damaged: a user who does not own the file may write it and never set
    // its mode, and the bytes put back are the backup all the same.
    if (!again && (failed > 0 || partly > 0)) {
        (void)system.put_back_after_writes();
        again = system.flush_in_place();
    }
    if (!again) {
        return end_with(job, first);
    }
    // The old bytes could not all be written back. A write refused outright
    // (a file made immutable in the last moment, a full disk) may have
    // written nothing at all, and then the backup is whole as it was: read
    // back, and flushed, it is told apart from one that is damaged.
    if (holds_old_bytes(job, ranges, failed, partly) && !system.flush_in_place()) {
        return end_with(job, first);
    }
    return maybe_damaged(job.message, job.path, first, again);
}

// Only the ranges that change are written, their old bytes kept to be put
// back on a failure, so that the file is byte for byte the old backup
// whatever the failing write did. Interrupts wait until it is done, so only
// a kill or a crash can stop it half way.
checked rewrite_in_place(write_back_job& job)
{
    backup_system& system = job.system;
    const interruptions_held held(system);
    if (const io_error e = system.prepare_in_place()) {
        return end_with(job, e);
    }
    // The room, then the bytes, then the name: the look at the name is the
    // last thing before the first write, as before the rename, and reading
    // the whole file comes before it, not after.
    disk_room room;
    if (const io_error e = system.room(room)) {
        return end_with(job, e);
    }
    std::vector<old_range> ranges;
    if (const io_error e = read_ranges(job, ranges)) {
        return end_with(job, e);
    }
    // Room for every changed block twice, the new bytes and the old ones
    // put back, where the file system gives each write new blocks.
    io_error short_of_room(io_error::kind::no_room, write_step::room);
    short_of_room.available = room.available;
    short_of_room.needed = 2 * blocks_written(ranges, std::max<std::uint64_t>(room.block, 1)) + IN_PLACE_MARGIN;
    if (!ranges.empty() && room.available < short_of_room.needed) {
        return end_with(job, short_of_room);
    }
    if (const io_error e = name_changed(job)) {
        return end_with(job, e);
    }
    if (!ranges.empty()) {
        for (std::size_t i = 0; i < ranges.size();) {
            const std::size_t last = last_in_same_blocks(ranges, i, std::max<std::uint64_t>(room.block, 1));
            const std::uint64_t begin = ranges[i].offset;
            const std::uint64_t end = ranges[last].offset + ranges[last].bytes.size();
            std::size_t written = 0;
            const io_error e = write_all_at(system, begin, job.image.subspan(begin, end - begin), written);
            // A write that reports a failure may have landed all the same (a
            // lost reply on a network or FUSE file system): every range it
            // was given is put back whole. Not where the system's count of
            // what it wrote holds (past a file-size limit nothing was
            // written, and the old bytes would fail the same way); nor after
            // a write that said it moved nothing, which is a count: then the
            // ranges it reached whole, and the part it wrote of the next.
            if (e) {
                if (!e.is(io_error::kind::no_progress) && !e.is(io_error::kind::counted)) {
                    return put_back(job, ranges, last, ranges[last].bytes.size(), e);
                }
                const std::uint64_t reached = begin + written;
                std::size_t failed = i;
                while (failed < last && ranges[failed].offset + ranges[failed].bytes.size() <= reached) {
                    ++failed;
                }
                const std::uint64_t into = reached > ranges[failed].offset ? reached - ranges[failed].offset : 0;
                return put_back(job, ranges, failed, static_cast<std::size_t>(into), e);
            }
            i = last + 1;
        }
        if (const io_error e = system.put_back_after_writes()) {
            return put_back(job, ranges, ranges.size(), 0, e);
        }
        if (const io_error e = system.flush_in_place()) {
            return put_back(job, ranges, ranges.size(), 0, e);
        }
    }
    // The new bytes are flushed already; a failing close may still mean
    // that they did not all arrive (on a network file system, say).
    if (const io_error e = system.close_in_place()) {
        return written_but_unsure(job.message, job.path, e);
    }
    return ok();
}

}  // namespace

}  // namespace vul
