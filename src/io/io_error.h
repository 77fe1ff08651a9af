// The one error value of file access and of the write-back, and the words
// for it. Every failure inside io is an io_error: the step that failed, and
// either the system's error code (errno on POSIX systems, a Win32 code on
// Windows) or one of the few kinds that no system call reports.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bytes/outcome.h"

namespace vul {

// The steps of the write-back whose failure ends a run with "Can't ACTION
// backup file P: REASON", each with its ACTION, on every platform.
enum class write_step : std::uint8_t {
    open,             // opening the backup for writing, where the system says it will not yet
    check,            // looking at the backup: is it still the file that was read?
    read,             // reading it back
    read_attributes,  // reading what a write would clear, before a rewrite in place
    room,             // asking for the free room, before a rewrite in place
    create,           // making the temporary file
    owner,
    project,
    attributes,
    flags,
    mode,
    file_attributes,  // Windows' Hidden, System, Archive, ...
    streams,          // Windows' named streams ("downloaded from the internet", ...)
    permissions,      // Windows' DACL
    write,
    flush,
    name,  // giving the unnamed temporary file a name
    close,
    replace,
    // After the new backup took the name, what may keep it from surviving a
    // power loss: "The new backup P is in place, but WHAT failed".
    flush_directory,  // the directory that holds the renamed file (POSIX)
    flush_renamed,    // the renamed file itself, which commits its entry (Windows)
};

struct io_error {
    enum class kind : std::uint8_t {
        none,
        system,       // the system refused: `code` says why
        counted,      // the system refused a write past a file-size limit, which wrote nothing beyond it
        no_progress,  // a write that moved nothing, a read that found the end early
        changed,      // the backup is no longer the file that was read, or is gone
        leased,       // another program holds a lease on the backup and did not let go
        refused,      // the backup can't be opened (for reading, or for writing at all)
        no_room,      // too little free room to rewrite in place undoably: `available`, `needed`
    };

    kind what = kind::none;
    write_step step = write_step::open;
    int code = 0;
    std::uint64_t available = 0;
    std::uint64_t needed = 0;

    io_error() = default;
    // The system's refusal of `step`, with its error code.
    io_error(write_step s, int system_code) : what(kind::system), step(s), code(system_code) {}
    io_error(kind k, write_step s, int system_code = 0) : what(k), step(s), code(system_code) {}

    explicit operator bool() const { return what != kind::none; }
    bool is(kind k) const { return what == k; }
};

// The system's words for its error code `code` (strerror, FormatMessage),
// one line without a final full stop, written into `scratch` or pointing at
// text of the system's own. Never allocates. Each platform defines it.
std::string_view system_words(int code, std::span<char> scratch);

// The REASON of "Can't ACTION backup file P: REASON" for `error`: the
// system's words, or what a kind that no system call reports means.
std::string_view words_of(const io_error& error, std::span<char> scratch);

// The words of a step in "Can't ACTION backup file P: REASON".
std::string_view action_of(write_step step);

// The words of a step after the point of no return, in "The new backup P
// is in place, but WHAT failed".
std::string_view what_failed(write_step step);

// --- How loading ends ------------------------------------------------------

// "Can't open file P\n", -1: missing, not a regular file, or refused.
failure cant_open_file(const std::string& path);
// "File P is too large: N bytes, and calculator files are under 4 GiB\n", 3.
failure file_too_large(const std::string& path, std::uint64_t size);
// "Can't read file P: reason\n", -1.
failure cant_read_file(const std::string& path, std::string_view reason);

// --- How a write-back ends --------------------------------------------------

// A message composed into memory reserved before the write-back begins, so
// that reporting what happened after a point of no return (its first write
// in place, the rename) cannot itself run out of memory. What does not fit
// is cut.
class reserved_message {
public:
    explicit reserved_message(std::size_t capacity) { text_.reserve(capacity); }
    reserved_message& add(std::string_view part);
    failure take(int status) { return {std::move(text_), status}; }

private:
    std::string text_;
};

// Room for the message of any end of the write-back that names `path`.
reserved_message message_for(const std::string& path);

// Every end of a write-back that `error` says, composed into `into` without
// allocating, with status -10: nothing was written, or what was written has
// been taken back.
//   kind::system, past_limit, no_progress: "Can't ACTION backup file P: REASON\n"
//   kind::changed: "Backup file P changed while the kernel was linked; nothing was written\n"
//   kind::leased: "Can't open backup file P: another program holds a lease on it\n"
//   kind::refused: "Can't open destination file during backupwriteback\n"
//   kind::no_room: "Can't rewrite backup file P in place: the disk has N bytes
//     free, and writing it so that it can be undone needs M\n"
failure ending_of(reserved_message& into, const io_error& error, const std::string& path);

// "Can't remove the temporary file T of backup file P: REASON\n", -10: the
// old backup is untouched, but the temporary file `name` that was to take
// its place stays beside it, and the user is told where.
failure temporary_left(reserved_message& into, std::string_view name, const std::string& path, const io_error& error);

// "The new backup P is in place, but WHAT failed: REASON; it may not survive
// a power loss\n", STATUS_WRITTEN_UNFLUSHED; WHAT is the step's.
failure written_but_unsure(reserved_message& into, const std::string& path, const io_error& error);

// "Backup file P may be damaged: writing it in place failed (R1), and so did
// putting its old bytes back (R2)\n", STATUS_MAYBE_DAMAGED.
failure maybe_damaged(reserved_message& into, const std::string& path, const io_error& first, const io_error& again);

// "Backup file P could not be replaced (R) and is no longer found under its
// name; the new backup is kept as T\n", STATUS_MAYBE_DAMAGED.
failure lost_name(reserved_message& into, const std::string& path, const io_error& error, std::string_view kept_as);

}  // namespace vul
