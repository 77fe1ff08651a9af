// The words of io_error and every end of loading and of a write-back (see
// io_error.h), in one place; each end of a write-back is composed into
// memory reserved before the write-back began.
#include "io/io_error.h"

#include <array>
#include <charconv>
#include <iterator>

namespace vul {

namespace {

// What each kind of error means where no system code says it; the system's
// own words for the two that carry one.
constexpr std::string_view KIND_WORDS[] = {
    "no error",                             // none
    "",                                     // system
    "",                                     // counted
    "the system wrote nothing",             // no_progress
    "it changed",                           // changed
    "another program holds a lease on it",  // leased
    "it can't be opened",                   // refused
    "too little free room",                 // no_room
};
static_assert(std::size(KIND_WORDS) == static_cast<std::size_t>(io_error::kind::no_room) + 1);

// The ACTION of each step, in order.
constexpr std::string_view ACTIONS[] = {
    "open",                             // open
    "check",                            // check
    "read",                             // read
    "read the attributes of",           // read_attributes
    "find the free room for",           // room
    "create a temporary file for",      // create
    "set the owner of",                 // owner
    "set the project of",               // project
    "copy the extended attributes of",  // attributes
    "copy the file flags of",           // flags
    "set the mode of",                  // mode
    "set the attributes of",            // file_attributes (Windows)
    "copy the named streams of",        // streams (Windows)
    "copy the permissions of",          // permissions (Windows)
    "write",                            // write
    "flush",                            // flush
    "name the temporary file of",       // name
    "close",                            // close
    "replace",                          // replace
    "flush",                            // flush_directory
    "flush",                            // flush_renamed
};
static_assert(std::size(ACTIONS) == static_cast<std::size_t>(write_step::flush_renamed) + 1);

}  // namespace

std::string_view words_of(const io_error& error, std::span<char> scratch)
{
    // A write refused by a flag set meanwhile keeps the system's words.
    if (error.is(io_error::kind::system) || error.is(io_error::kind::counted) ||
        (error.is(io_error::kind::refused) && error.code != 0)) {
        return system_words(error.code, scratch);
    }
    return KIND_WORDS[static_cast<std::size_t>(error.what)];
}

std::string_view action_of(write_step step)
{
    return ACTIONS[static_cast<std::size_t>(step)];
}

std::string_view what_failed(write_step step)
{
    switch (step) {
    case write_step::flush_directory:
        return "flushing its directory";
    case write_step::flush_renamed:
        return "flushing it in its place";
    case write_step::close:
        return "closing it";
    default:
        return action_of(step);
    }
}

// --- How loading ends ------------------------------------------------------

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

failure cant_read_file(const std::string& path, std::string_view reason)
{
    return {"Can't read file " + path + ": " + std::string(reason) + "\n", STATUS_CANT_OPEN};
}

// --- How a write-back ends --------------------------------------------------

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

namespace {

// A number in decimal, written into `scratch`.
std::string_view decimal(std::uint64_t value, std::span<char> scratch)
{
    const std::to_chars_result r = std::to_chars(scratch.data(), scratch.data() + scratch.size(), value);
    return {scratch.data(), static_cast<std::size_t>(r.ptr - scratch.data())};
}

}  // namespace

failure ending_of(reserved_message& into, const io_error& error, const std::string& path)
{
    std::array<char, 256> scratch{};
    switch (error.what) {
    case io_error::kind::changed:
        return into.add("Backup file ")
            .add(path)
            .add(" changed while the kernel was linked; nothing was written\n")
            .take(STATUS_WRITE_BACK);
    case io_error::kind::refused:
        return into.add(CANT_OPEN_DESTINATION).take(STATUS_WRITE_BACK);
    case io_error::kind::no_room: {
        std::array<char, 24> needed{};
        return into.add("Can't rewrite backup file ")
            .add(path)
            .add(" in place: the disk has ")
            .add(decimal(error.available, scratch))
            .add(" bytes free, and writing it so that it can be undone needs ")
            .add(decimal(error.needed, needed))
            .add("\n")
            .take(STATUS_WRITE_BACK);
    }
    default:
        return into.add("Can't ")
            .add(action_of(error.step))
            .add(" backup file ")
            .add(path)
            .add(": ")
            .add(words_of(error, scratch))
            .add("\n")
            .take(STATUS_WRITE_BACK);
    }
}

failure temporary_left(reserved_message& into, std::string_view name, const std::string& path, const io_error& error)
{
    std::array<char, 256> scratch{};
    return into.add("Can't remove the temporary file ")
        .add(name)
        .add(" of backup file ")
        .add(path)
        .add(": ")
        .add(words_of(error, scratch))
        .add("\n")
        .take(STATUS_WRITE_BACK);
}

failure written_but_unsure(reserved_message& into, const std::string& path, const io_error& error)
{
    std::array<char, 256> scratch{};
    return into.add("The new backup ")
        .add(path)
        .add(" is in place, but ")
        .add(what_failed(error.step))
        .add(" failed: ")
        .add(words_of(error, scratch))
        .add("; it may not survive a power loss\n")
        .take(STATUS_WRITTEN_UNFLUSHED);
}

failure maybe_damaged(reserved_message& into, const std::string& path, const io_error& first, const io_error& again)
{
    std::array<char, 256> first_scratch{};
    std::array<char, 256> again_scratch{};
    return into.add("Backup file ")
        .add(path)
        .add(" may be damaged: writing it in place failed (")
        .add(words_of(first, first_scratch))
        .add("), and so did putting its old bytes back (")
        .add(words_of(again, again_scratch))
        .add(")\n")
        .take(STATUS_MAYBE_DAMAGED);
}

failure lost_name(reserved_message& into, const std::string& path, const io_error& error, std::string_view kept_as)
{
    std::array<char, 256> scratch{};
    return into.add("Backup file ")
        .add(path)
        .add(" could not be replaced (")
        .add(words_of(error, scratch))
        .add(") and is no longer found under its name; the new backup is kept as ")
        .add(kept_as)
        .add("\n")
        .take(STATUS_MAYBE_DAMAGED);
}

}  // namespace vul
