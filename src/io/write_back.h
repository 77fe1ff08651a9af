// The write-back of the backup, once for every platform: loading it so that
// it can be replaced, checking that it is still the file that was read,
// choosing between a rename and a rewrite in place, each sequence with its
// undo, and how the run ends. What a platform adds is `backup_system`: the
// system calls on one backup, and nothing that decides.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "bytes/file_image.h"
#include "bytes/outcome.h"
#include "io/content_digest.h"
#include "io/io_error.h"

namespace vul {

// What the system says of a file, as far as the write-back compares it.
struct file_state {
    // Tells this file from every other: device and inode, or volume and
    // file ID.
    std::array<std::uint8_t, 24> identity{};
    std::uint64_t size = 0;
    // The time of the last write, as the system gives it (seconds and
    // nanoseconds, or Windows' 100 ns ticks and 0).
    std::array<std::int64_t, 2> modified{};
    // A time that every change of the file moves, where the system has one
    // that nothing else moves (0 where it has not).
    std::int64_t changed = 0;
    std::uint32_t mode = 0;  // type and permissions; 0 where the system has none
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint32_t links = 1;
    bool regular = false;  // a file on a disk: not a directory, a FIFO, a device
    // The time of the last change of the file's inode (its bytes, its mode,
    // its owner, its attributes), which only the system's clock sets: seconds
    // and nanoseconds. Not compared as a field, since an overlay's copy-up
    // moves it; where the file system moves it at every write
    // (`change_time_kept`), a change time that has not moved proves that
    // nothing wrote the file (see clock_tells).
    std::array<std::int64_t, 2> change_time{};
    bool change_time_kept = false;
    // Set where the system says that the file may not be rewritten now
    // whoever asks: immutable or append-only (chattr +i, +a), Windows'
    // read-only attribute. Another program may set them after the load.
    bool locked = false;
};

struct backup_origin;

// The same file, by identity.
bool same_file(const file_state& a, const file_state& b);
// Whether the clock alone proves that nothing wrote the file between its
// load and `now`, so that its bytes need not be read again: as git tells
// its "racy" index entries, a change time that has not moved, on a file
// system that moves it at every write, and that lay far enough before the
// load that a write after it could not have been given the same time.
bool clock_tells(const backup_origin& origin, const file_state& now);
// What another program that rewrote the file, or moved a newer backup into
// its place, changes besides its bytes: its size, its last write, its mode
// or owner. The bytes are compared as well, since a write inside one tick
// of a coarse clock changes none of these.
bool same_fields(const file_state& now, const file_state& then);

// What a name holds after a rename that may or may not have been made.
enum class held_by : std::uint8_t { old_backup, new_backup, other_file, nothing, unknown };

// One read or write: how many bytes it moved, or why it failed.
struct io_count {
    std::size_t done = 0;
    io_error error;
};

// The free room on the file system that holds the backup.
struct disk_room {
    std::uint64_t available = 0;  // bytes this user may still use
    std::uint64_t block = 0;      // the unit in which files take room
};

// The platform's record of where the backup was found (its directory and
// name, the handle that read it); each platform defines it.
struct file_origin;

// Where a backup was read from: handed back with its image by
// load_backup, held by the driver, and handed to save_backup, which
// replaces that very file and no other.
struct backup_origin {
    std::shared_ptr<file_origin> place;  // none for an image made in memory
    file_state at_load;
    // The clock right before the file was looked at and read: seconds and
    // nanoseconds since 1970, as the file system's times count.
    std::array<std::int64_t, 2> loaded_at{};
    digest_value digest{};  // of the bytes read
    digest_key key{};       // under which `digest` was taken, drawn for this run
};

struct loaded_backup {
    file_image image;
    backup_origin origin;
};

// The system calls on one backup, as the write-back needs them. Each
// platform implements it over its own table of system calls (the one seam
// the tests fail); an implementation makes calls and reports what they
// said, and leaves every decision to the write-back. Every io_error names
// the step it belongs to.
class backup_system {
public:
    virtual ~backup_system() = default;

    // --- Loading ---
    // Resolves and opens the backup at `path` for reading, recording in the
    // origin where it is.
    virtual io_error open_backup(const std::string& path) = 0;
    // What the system says of the file open for reading.
    virtual io_error state_of_read(file_state& state) = 0;
    // Reads the backup as it was opened for reading, from `offset`; 0 bytes
    // at its end.
    virtual io_count read_backup_at(std::uint64_t offset, std::span<std::uint8_t> into) = 0;

    // --- The write-back, from the open to the choice ---
    // Begins and ends a write-back: what holds for all of it.
    virtual void begin_write_back() {}
    virtual void end_write_back() {}
    // Opens the backup for writing without truncating it, never following
    // a link and never waiting on a FIFO. kind::changed where something
    // else is at its name, kind::leased for a lease never let go,
    // kind::refused where it may not be written.
    virtual io_error open_for_writing() = 0;
    virtual bool open_for_writing_still() const = 0;
    virtual io_error state_of_written(file_state& state) = 0;
    // A fresh look at the backup's name; kind::changed where it holds nothing.
    virtual io_error state_at_name(file_state& state) = 0;
    // Interrupts (signals, console events) wait while held.
    virtual void hold_interruptions() = 0;
    virtual void release_interruptions() = 0;
    // Called once the file opened for writing is known to be the one read.
    virtual void identity_checked() {}

    // --- By rename ---
    // The new backup's temporary file beside the old one.
    virtual io_error create_temporary() = 0;
    // What the user set on the old file, carried onto the new one before
    // and after its data.
    virtual io_error carry_before_data() = 0;
    virtual io_count write_temporary(std::span<const std::uint8_t> from) = 0;
    virtual io_error carry_after_data() = 0;
    virtual io_error flush_temporary() = 0;
    // Once the new backup is whole and flushed and the old one's bytes are
    // checked, these steps make it ready to take the name, in this order;
    // what a system lacks is no step there and says so.
    // Takes off the mark that has the system remove the temporary file
    // when its handle goes (Windows). POSIX has no such mark.
    virtual io_error unmark_temporary() = 0;
    // Copies the old file's named streams onto the new one (Windows, where
    // a stream can only be opened on a file not marked for deletion). POSIX
    // has none.
    virtual io_error copy_streams() = 0;
    // Puts the old file's DACL on the new one (Windows). POSIX carries its
    // ACL with the extended attributes, before the data.
    virtual io_error copy_permissions() = 0;
    // Puts the old file's attributes and creation time on the new one
    // (Windows), after the streams and the DACL, whose writes set Archive.
    // POSIX carries its mode with the data.
    virtual io_error set_file_attributes() = 0;
    // Closes every handle of the old backup (Windows, which renames nothing
    // over an open file unless the handles share deletion). POSIX renames
    // over an open file and keeps them.
    virtual void close_backup() = 0;
    // Gives the unnamed temporary file its name (POSIX, where it has none
    // unless the file system had no unnamed files). Windows named it when
    // it made it.
    virtual io_error name_temporary() = 0;
    // The rename over the backup's name, and what the name holds after it.
    struct rename_result {
        held_by at_name = held_by::new_backup;
        io_error error;  // what the rename (or its last call) said
    };
    virtual rename_result rename_temporary() = 0;
    // The name held the new backup: the temporary file is no more.
    virtual void temporary_renamed() = 0;
    // Flushes what makes the rename survive a power loss, and closes the
    // new backup's handle.
    virtual io_error flush_renamed() = 0;
    // Removes the temporary file: the old backup is untouched and nothing is
    // left beside it. The error of a removal that failed (it stays).
    virtual io_error abandon_temporary() = 0;
    // Where the temporary file is now, for messages: the system's name for it.
    virtual std::string temporary_name() = 0;
    // After a rename whose end can't be told, whether the old backup sits
    // beside where the temporary file is now (its folder was renamed with
    // it): the temporary file is then abandoned there.
    virtual bool old_backup_beside_temporary() = 0;
    // Keeps the temporary file as it is, closed, the only copy of the new backup.
    virtual void keep_temporary() = 0;

    // --- In place ---
    // Reads what a write clears, before the first one (kind::system at
    // step read_attributes).
    virtual io_error prepare_in_place() = 0;
    virtual io_error room(disk_room& room) = 0;
    virtual io_count read_in_place_at(std::uint64_t offset, std::span<std::uint8_t> into) = 0;
    virtual io_count write_in_place_at(std::uint64_t offset, std::span<const std::uint8_t> from) = 0;
    virtual io_error flush_in_place() = 0;
    // Puts back what the writes took away by themselves (set-ID bits, a
    // file capability, Windows' attributes).
    virtual io_error put_back_after_writes() = 0;
    virtual io_error close_in_place() = 0;
};

// Reads the backup at `path` whole through `system`, which records in
// `place` where it was found.
outcome<loaded_backup> load_backup_through(const std::string& path, backup_system& system,
                                           std::shared_ptr<file_origin> place);

// Replaces the backup that `origin` names with `backup`'s bytes through
// `system`, made for that origin's place (an image made in memory, which
// has none, is refused before: see cant_open_destination).
checked save_backup_through(backup_system& system, const backup_origin& origin, const file_image& backup);

// "Can't open destination file during backupwriteback\n", -10: also the end
// of an image made in memory, which comes from no file.
failure cant_open_destination();

// Reads and comparisons go in pieces of this size, so that a large backup
// needs no second copy of itself in memory and a whole real one is one
// system call.
inline constexpr std::size_t IO_CHUNK = std::size_t{1} << 20;

// On a copy-on-write file system (btrfs, ZFS, reflinked XFS extents) an
// overwrite takes new blocks like any other write, and so does putting the
// old bytes back. A rewrite in place is begun only where the file system has
// room for every changed block twice and this much more, for the metadata
// that such writes change with them. On a nearly full btrfs, a kernel's
// ranges (five blocks) were written and undone with 32 KiB free and failed
// with 24 KiB: the margin is some thirty times what that took.
inline constexpr std::uint64_t IN_PLACE_MARGIN = std::uint64_t{1} << 20;

}  // namespace vul
