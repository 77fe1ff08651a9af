// The words of io_error and every end of loading and of a write-back (see
// io_error.h), in one place; each end of a write-back is composed into
// memory reserved before the write-back began.
#include "io/io_error.h"

#include <array>
#include <charconv>

namespace vul {

std::string_view words_of(const io_error& error, std::span<char> scratch)
{
    switch (error.what) {
    case io_error::kind::no_progress:
        return "the system wrote nothing";
    case io_error::kind::changed:
        return "it changed";
    case io_error::kind::leased:
        return "another program holds a lease on it";
    case io_error::kind::refused:
        return "it can't be opened";
    case io_error::kind::no_room:
        return "too little free room";
    case io_error::kind::none:
        return "no error";
    case io_error::kind::system:
    case io_error::kind::counted:
        break;
    }
    return system_words(error.code, scratch);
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
    case write_step::flush_directory:
    case write_step::flush_renamed:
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
