// The write-back's policy as one table for both systems (see
// write_back_policy.h), and the run's ending worked out from it.
#include "write_back_policy.h"

#include <algorithm>
#include <iterator>

namespace vul::sweep {

namespace {

constexpr const char* STEP_NAMES[] = {
    "open_backup",
    "lease_time",
    "check_identity",
    "check_read_file",
    "file_system",
    "create_unnamed",
    "look_before_create",
    "create_named",
    "look_after_create",
    "inspect_temporary",
    "mark_temporary",
    "inspect_written",
    "owner",
    "mode",
    "count_attributes",
    "list_attributes",
    "measure_attribute",
    "read_attribute",
    "set_attribute",
    "check_attribute",
    "read_flags",
    "read_new_flags",
    "set_flags",
    "remove_attribute",
    "read_project",
    "set_project",
    "set_file_attributes",
    "keep_temporary",
    "list_streams",
    "open_stream",
    "identify_stream",
    "read_stream",
    "copy_stream",
    "read_permissions",
    "set_permissions",
    "write_temporary",
    "flush_temporary",
    "name_temporary",
    "close_temporary",
    "discard_temporary",
    "check_bytes",
    "check_end",
    "check_before_rename",
    "check_flags",
    "rename",
    "look_at_name",
    "identify_at_name",
    "remove_temporary",
    "flush_directory",
    "open_placed",
    "close_renamed",
    "close_after_use",
    "read_kept",
    "read_back",
    "read_past_end",
    "room",
    "check_before_writes",
    "write_in_place",
    "kept_after_writes",
    "kept_after_put_back",
    "mode_after_writes",
    "mode_after_put_back",
    "look_at_kept",
    "capability_after_writes",
    "capability_after_put_back",
    "attributes_after_writes",
    "attributes_after_put_back",
    "flush_in_place",
    "put_back",
    "flush_put_back",
    "check_put_back",
    "close_in_place",
    "unknown",
};
static_assert(std::size(STEP_NAMES) == static_cast<std::size_t>(step::unknown) + 1);

using e = sys_error;
using w = write_step;

// An overlay's copy-up changes the change time and nothing else: it does not
// tell another program's change.
const std::vector<stat_field> COPY_UP_CHANGES = {stat_field::changed_s, stat_field::changed_ns};

// THE TABLE: what the write-back does at each step with each error, on
// each system. A short read or write is always continued, and a step that
// has no row for a system is a mistake of that sweep. Where the systems
// decide alike, one row says it for both; where they differ, a row for
// each, side by side. Change a decision of the write-back and its sweep
// fails until this table says the same.
const std::vector<step_policy> POLICY = {
    // --- The backup, opened for writing and checked ---------------------------
    {.at = step::open_backup,  // a link or nothing where the backup was
     .system = on::posix,
     .special = {{{e::eloop, e::enoent, e::enxio, e::eisdir}, ending::changed},  // a directory or FIFO too
                 {{e::ewouldblock}, ending::goes_on}},  // a lease, let go of before the next open
     .otherwise = ending::cant_open_destination},
    {.at = step::open_backup,
     .system = on::windows,
     .special = {{{e::file_not_found, e::path_not_found}, ending::changed}},
     .otherwise = ending::cant_open_destination},
    {.at = step::lease_time, .system = on::posix, .otherwise = ending::goes_on},  // as good as none: a second's wait
    {.at = step::check_identity,
     .system = on::posix,
     .words = w::check,
     .if_it_differs = ending::changed,
     .unseen = COPY_UP_CHANGES},
    // What can't be told is taken as changed (also where the backup is
    // opened again after a refused rename).
    {.at = step::check_identity, .system = on::windows, .otherwise = ending::changed},
    {.at = step::check_read_file, .system = on::posix, .words = w::check, .if_it_differs = ending::changed},
    // Only whether its change time could spare a second read: a file system
    // not known is read again.
    {.at = step::file_system, .system = on::posix, .otherwise = ending::goes_on},

    // --- The temporary file ---------------------------------------------------
    {.at = step::create_unnamed,
     .system = on::posix,
     .special = {{{e::eopnotsupp, e::eisdir, e::einval}, ending::goes_on},  // a named temporary file instead
                 {{e::eacces, e::eperm}, ending::in_place},
                 // Out of descriptors, a name as long as allowed, no room: a
                 // rewrite in place could run out of room half way.
                 {{e::emfile, e::enametoolong, e::enospc, e::edquot}, ending::fails}},
     .words = w::create},
    {.at = step::look_before_create,
     .system = on::posix,
     .special = {{{e::eacces, e::eperm}, ending::in_place}},
     .words = w::create},
    // A name in use: another one is tried. This user may not add a file to
    // the directory: in place.
    {.at = step::create_named,
     .system = on::posix,
     .special = {{{e::eexist}, ending::goes_on}, {{e::eacces, e::eperm}, ending::in_place}},
     .words = w::create},
    {.at = step::create_named,
     .system = on::windows,
     .special = {{{e::file_exists}, ending::goes_on}, {{e::access_denied}, ending::in_place}},
     .words = w::create},
    // A name that cannot be looked at is taken as holding the file: its
    // removal decides.
    {.at = step::look_after_create, .system = on::posix, .otherwise = ending::goes_on},
    // Which file it is, asked right after its making: a failure of that
    // step, sending it in place as for the making.
    {.at = step::inspect_temporary,
     .system = on::posix,
     .special = {{{e::eacces, e::eperm}, ending::in_place}},
     .words = w::create},
    {.at = step::inspect_temporary,
     .system = on::windows,
     .special = {{{e::access_denied}, ending::in_place}},
     .words = w::create},
    // A mark that only matters to a killed run.
    {.at = step::mark_temporary, .system = on::windows, .otherwise = ending::goes_on},
    {.at = step::inspect_written, .system = on::posix, .words = w::mode},

    // --- What the user set, carried over ---------------------------------------
    {.at = step::owner, .system = on::posix, .special = {{{e::eperm}, ending::in_place}}, .words = w::owner},
    {.at = step::mode, .system = on::posix, .words = w::mode},
    {.at = step::count_attributes,
     .system = on::posix,
     .special = {{{e::enotsup}, ending::goes_on}},  // a file system without them
     .words = w::attributes},
    {.at = step::list_attributes,
     .system = on::posix,
     .special = {{{e::erange}, ending::goes_on}},  // more of them since they were counted: counted again
     .words = w::attributes},
    {.at = step::measure_attribute,
     .system = on::posix,
     .special = {{{e::enodata}, ending::goes_on}},  // removed meanwhile: nothing to copy
     .words = w::attributes},
    {.at = step::read_attribute,
     .system = on::posix,
     .special = {{{e::erange}, ending::goes_on}},  // grown since it was measured: measured again
     .words = w::attributes},
    {.at = step::set_attribute,
     .system = on::posix,
     .words = w::attributes,
     .done_but_reported = ending::goes_on},  // the value is found on the file, as a label the system set
    {.at = step::check_attribute, .system = on::posix, .otherwise = ending::goes_on},  // the refused set's error stands
    {.at = step::read_flags,
     .system = on::posix,
     .special = {{{e::enotty, e::enotsup, e::einval, e::enosys}, ending::goes_on}},  // no file flags here
     .words = w::flags},
    // Asked only where the old backup has flags: they would be lost.
    {.at = step::read_new_flags, .system = on::posix, .words = w::flags},
    {.at = step::set_flags, .system = on::posix, .words = w::flags},
    {.at = step::remove_attribute,
     .system = on::posix,
     .special = {{{e::enodata}, ending::goes_on}},  // gone already
     .words = w::attributes},
    // No projects here; a project this user may not touch keeps only in place.
    {.at = step::read_project,
     .system = on::posix,
     .special = {{{e::enotty, e::enotsup, e::einval, e::enosys}, ending::goes_on}, {{e::eperm}, ending::in_place}},
     .words = w::project},
    {.at = step::set_project, .system = on::posix, .special = {{{e::eperm}, ending::in_place}}, .words = w::project},
    {.at = step::set_file_attributes, .system = on::windows, .words = w::file_attributes},
    {.at = step::keep_temporary, .system = on::windows, .words = w::close},
    // The named streams, carried over once the new file is whole: one that
    // another program holds unreadable is passed over, any other failure
    // leaves the old backup.
    {.at = step::list_streams, .system = on::windows, .words = w::streams},
    {.at = step::open_stream,
     .system = on::windows,
     .special = {{{e::sharing_violation, e::access_denied}, ending::passes_stream_over}},
     .words = w::streams},
    {.at = step::identify_stream, .system = on::windows, .words = w::streams},
    {.at = step::read_stream, .system = on::windows, .words = w::streams},
    {.at = step::copy_stream, .system = on::windows, .words = w::streams},
    {.at = step::read_permissions, .system = on::windows, .words = w::permissions},
    {.at = step::set_permissions, .system = on::windows, .words = w::permissions},

    // --- The data, and the rename --------------------------------------------------
    {.at = step::write_temporary,
     .special = {{{e::eintr}, ending::goes_on}, {{e::efbig}, ending::fails}},  // a file-size limit, SIGXFSZ ignored
     .words = w::write,
     .moved_nothing = ending::fails,
     .nothing_words = "the system wrote nothing"},
    {.at = step::flush_temporary, .words = w::flush},
    // A link that was made though it reported an error is found under its
    // name and taken as made. EXDEV: XFS links no file of another project
    // into a directory that passes its own on.
    {.at = step::name_temporary,
     .system = on::posix,
     .special = {{{e::eexist}, ending::goes_on}, {{e::exdev}, ending::in_place}},
     .words = w::name,
     .done_but_reported = ending::goes_on},
    // On Windows: closed for a rename by name.
    {.at = step::close_temporary, .system = on::windows, .words = w::close},
    {.at = step::discard_temporary, .otherwise = ending::goes_on},
    // The bytes read back once the new backup is flushed, before anything
    // makes it stay.
    {.at = step::check_bytes,
     .special = {{{e::eintr}, ending::goes_on}},
     .words = w::check,
     .moved_nothing = ending::changed},  // shorter than it was
    {.at = step::check_end, .special = {{{e::eintr}, ending::goes_on}}, .words = w::check},
    // The last look, right before the rename.
    {.at = step::check_before_rename,
     .system = on::posix,
     .special = {{{e::enoent, e::enotdir}, ending::changed}},  // nothing under the name any more
     .words = w::check,
     .if_it_differs = ending::changed,
     .unseen = COPY_UP_CHANGES},
    {.at = step::check_before_rename, .system = on::windows, .otherwise = ending::changed},
    // Whether it was made immutable or append-only meanwhile; a file system
    // without file flags has neither.
    {.at = step::check_flags,
     .system = on::posix,
     .special = {{{e::enotty, e::enotsup, e::einval, e::enosys}, ending::goes_on}},
     .words = w::check},
    // One step, after which the name holds the old backup or the new one. A
    // rename that was made though it reported an error is found under the
    // name. In place: a bind-mounted file, a sticky directory, that XFS
    // project; on Windows, a user who may not remove the old file, or
    // another program that holds it open.
    {.at = step::rename,
     .system = on::posix,
     .special = {{{e::ebusy, e::eperm, e::eacces, e::exdev}, ending::in_place}},
     .words = w::replace,
     .done_but_reported = ending::goes_on},
    {.at = step::rename,
     .system = on::windows,
     .special = {{{e::access_denied}, ending::in_place}},
     .words = w::replace,
     .done_but_reported = ending::goes_on},
    // Not found as the temporary file: the reported error stands.
    {.at = step::look_at_name, .system = on::posix, .otherwise = ending::goes_on},
    // A name said to hold nothing is taken at its word: the new backup
    // stays, named in the message. Where the name can't be looked at, the
    // temporary file's handle tells whether it moved.
    {.at = step::look_at_name,
     .system = on::windows,
     .special = {{{e::file_not_found, e::path_not_found}, ending::kept_beside}},
     .otherwise = ending::goes_on},
    {.at = step::identify_at_name, .system = on::windows, .otherwise = ending::goes_on},
    {.at = step::remove_temporary,
     .system = on::posix,
     .otherwise = ending::leaves_temporary,
     .done_but_reported = ending::goes_on},
    // Tried again, three times: only a removal that keeps failing leaves
    // it. (The file goes with its handle; it is removed by its name only
    // after another failure, which no run of one fault reaches.)
    {.at = step::remove_temporary, .system = on::windows, .otherwise = ending::goes_on},
    {.at = step::flush_directory,
     .system = on::posix,
     .otherwise = ending::unflushed,
     .late = "flushing its directory"},
    // Flushing the file in its new place commits its directory entry.
    {.at = step::flush_directory,
     .system = on::windows,
     .otherwise = ending::unflushed,
     .late = "flushing it in its place"},
    {.at = step::open_placed,
     .system = on::windows,
     .otherwise = ending::unflushed,
     .late = "flushing it in its place"},
    {.at = step::close_renamed, .otherwise = ending::unflushed, .late = "closing it"},
    {.at = step::close_after_use, .system = on::windows, .otherwise = ending::goes_on},

    // --- In place ----------------------------------------------------------------
    {.at = step::read_kept,
     .system = on::posix,
     .special = {{{e::enodata, e::enotty, e::enotsup, e::einval, e::enosys}, ending::goes_on}},  // none, or none here
     .words = w::read_attributes},
    {.at = step::read_back,
     .special = {{{e::eintr}, ending::goes_on}},
     .words = w::read,
     .moved_nothing = ending::changed},  // shorter than it was
    {.at = step::read_past_end, .special = {{{e::eintr}, ending::goes_on}}, .words = w::read},
    {.at = step::room, .words = w::room},
    // Another file moved to the name while the backup was compared.
    {.at = step::check_before_writes,
     .system = on::posix,
     .special = {{{e::enoent, e::enotdir}, ending::changed}},
     .words = w::check,
     .if_it_differs = ending::changed,
     .unseen = COPY_UP_CHANGES},
    {.at = step::check_before_writes, .system = on::windows, .otherwise = ending::changed},
    // What reached the file counts, and the rest is written again.
    // EPERM: made immutable or append-only since it was opened.
    {.at = step::write_in_place,
     .system = on::posix,
     .special = {{{e::eintr}, ending::goes_on}, {{e::efbig}, ending::undo}, {{e::eperm}, ending::undo_refused}},
     .otherwise = ending::undo,
     .words = w::write,
     .partly_done = ending::goes_on,
     .moved_nothing = ending::undo,
     .nothing_words = "the system wrote nothing"},
    {.at = step::write_in_place,
     .system = on::windows,
     .special = {{{e::eintr}, ending::goes_on}, {{e::efbig}, ending::undo}},
     .otherwise = ending::undo,
     .words = w::write,
     .partly_done = ending::goes_on,
     .moved_nothing = ending::undo,
     .nothing_words = "the system wrote nothing"},
    // What the writes cleared (the set-ID bits, a capability; Windows'
    // attributes, where a write sets Archive) is put back after the new
    // bytes; once the old bytes are back, it is put back if it can be, and
    // only their write and flush decide whether the backup may be damaged.
    {.at = step::kept_after_writes, .system = on::posix, .otherwise = ending::undo, .words = w::mode},
    {.at = step::kept_after_writes, .system = on::windows, .otherwise = ending::undo, .words = w::file_attributes},
    {.at = step::kept_after_put_back, .otherwise = ending::goes_on},
    {.at = step::mode_after_writes, .system = on::posix, .otherwise = ending::undo, .words = w::mode},
    {.at = step::mode_after_put_back, .system = on::posix, .otherwise = ending::goes_on},
    // A capability that cannot be looked at is taken as gone, and set again.
    {.at = step::look_at_kept, .system = on::posix, .otherwise = ending::goes_on},
    {.at = step::capability_after_writes, .system = on::posix, .otherwise = ending::undo, .words = w::mode},
    {.at = step::capability_after_put_back, .system = on::posix, .otherwise = ending::goes_on},
    {.at = step::attributes_after_writes,
     .system = on::windows,
     .otherwise = ending::undo,
     .words = w::file_attributes},
    {.at = step::attributes_after_put_back, .system = on::windows, .otherwise = ending::goes_on},
    {.at = step::flush_in_place, .otherwise = ending::undo, .words = w::flush},
    // Where the old bytes can't all be put back, the file is read back: one
    // that holds them all, flushed, is the old backup (a write refused
    // outright wrote nothing).
    {.at = step::put_back,
     .special = {{{e::eintr}, ending::goes_on}},
     .otherwise = ending::damaged,
     .moved_nothing = ending::damaged,
     .nothing_words = "the system wrote nothing"},
    {.at = step::flush_put_back, .otherwise = ending::damaged},
    {.at = step::check_put_back,
     .special = {{{e::eintr}, ending::goes_on}},
     .otherwise = ending::confirms_damage,
     .moved_nothing = ending::confirms_damage},
    // The new bytes are flushed already; a failing close may still mean
    // that they did not all arrive (on a network share, say).
    {.at = step::close_in_place, .otherwise = ending::unflushed, .late = "closing it"},
};

bool for_system(on rows, platform system)
{
    return rows == on::both || (rows == on::posix) == (system == platform::posix);
}

}  // namespace

const char* name_of(step s)
{
    return STEP_NAMES[static_cast<std::size_t>(s)];
}

const char* words_of(write_step s)
{
    switch (s) {
    case w::open:
        return "open";
    case w::check:
        return "check";
    case w::read:
        return "read";
    case w::read_attributes:
        return "read the attributes of";
    case w::room:
        return "find the free room for";
    case w::create:
        return "create a temporary file for";
    case w::owner:
        return "set the owner of";
    case w::project:
        return "set the project of";
    case w::attributes:
        return "copy the extended attributes of";
    case w::flags:
        return "copy the file flags of";
    case w::mode:
        return "set the mode of";
    case w::file_attributes:
        return "set the attributes of";
    case w::streams:
        return "copy the named streams of";
    case w::permissions:
        return "copy the permissions of";
    case w::write:
        return "write";
    case w::flush:
        return "flush";
    case w::name:
        return "name the temporary file of";
    case w::close:
        return "close";
    case w::replace:
        return "replace";
    case w::flush_directory:
    case w::flush_renamed:
        return "flush";
    }
    return "?";
}

policy::policy(platform system, std::span<const error_code> codes, std::string (*reason)(int code))
    : system_(system), codes_(codes), reason_(reason)
{
}

const step_policy* policy::row(step at) const
{
    for (const step_policy& p : POLICY) {
        if (p.at == at && for_system(p.system, system_)) {
            return &p;
        }
    }
    return nullptr;
}

bool policy::is(int code, sys_error name) const
{
    return std::any_of(codes_.begin(), codes_.end(),
                       [&](const error_code& c) { return c.name == name && c.code == code; });
}

std::vector<int> policy::named_errors(step at) const
{
    std::vector<int> named;
    if (const step_policy* p = row(at)) {
        for (const errors_then& special : p->special) {
            for (const sys_error name : special.errors) {
                for (const error_code& c : codes_) {
                    if (c.name == name && std::find(named.begin(), named.end(), c.code) == named.end()) {
                        named.push_back(c.code);
                    }
                }
            }
        }
    }
    return named;
}

ending policy::reaction_to(const step_policy& p, int error) const
{
    for (const errors_then& special : p.special) {
        for (const sys_error name : special.errors) {
            if (is(error, name)) {
                return special.then;
            }
        }
    }
    return p.otherwise;
}

std::vector<std::string> policy::mistakes() const
{
    std::vector<std::string> found;
    for (std::size_t s = 0; s < std::size(STEP_NAMES); ++s) {
        const auto rows = std::count_if(POLICY.begin(), POLICY.end(), [&](const step_policy& p) {
            return static_cast<std::size_t>(p.at) == s && for_system(p.system, system_);
        });
        if (rows > 1) {
            found.push_back(std::string("two rows for step ") + STEP_NAMES[s]);
        }
    }
    for (const step_policy& p : POLICY) {
        const bool says_words = p.otherwise == ending::fails || p.otherwise == ending::undo ||
                                std::any_of(p.special.begin(), p.special.end(), [](const errors_then& s) {
                                    return s.then == ending::fails || s.then == ending::undo;
                                });
        if (says_words && !p.words) {
            found.push_back(std::string("no words for the failures of step ") + name_of(p.at));
        }
    }
    return found;
}

expected_end policy::end(ending how, std::optional<write_step> words, int error, const char* late) const
{
    const std::string reason = error != 0 ? reason_(error) : "";
    expected_end e;
    e.decided_by = how;
    // A failure: its status and words, and what is on the disk.
    const auto failed = [&e](int status, std::string message, content on_disk) {
        e.status = status;
        e.message = std::move(message);
        e.on_disk = on_disk;
    };
    switch (how) {
    case ending::goes_on:
    case ending::passes_stream_over:
        e.stream_passed_over = how == ending::passes_stream_over;
        break;
    case ending::in_place:
        e.in_place = true;
        break;
    case ending::fails:
    case ending::undo:
        failed(-10, "Can't " + std::string(words ? words_of(*words) : "?") + " backup file P: " + reason + "\n",
               content::old_backup);
        break;
    case ending::undo_refused:
    case ending::cant_open_destination:
        failed(-10, "Can't open destination file during backupwriteback\n", content::old_backup);
        break;
    case ending::changed:
        failed(-10, "Backup file P changed while the kernel was linked; nothing was written\n", content::old_backup);
        break;
    case ending::damaged:
    case ending::confirms_damage:
        failed(5, "Backup file P may be damaged: writing it in place failed (", content::unknown);
        e.whole_message = false;
        break;
    case ending::unflushed:
        failed(4,
               "The new backup P is in place, but " + std::string(late) + " failed: " + reason +
                   "; it may not survive a power loss\n",
               content::new_backup);
        break;
    case ending::leaves_temporary:
        failed(-10, "Can't remove the temporary file T of backup file P: " + reason + "\n", content::old_backup);
        e.temporary_left = true;
        break;
    case ending::kept_beside:
        // The message names the file: "... the new backup is kept as T".
        failed(5, "Backup file P could not be replaced (", content::unknown);
        e.whole_message = false;
        e.temporary_left = true;
        break;
    case ending::no_room:
        failed(-10, "Can't rewrite backup file P in place: the disk has ", content::old_backup);
        e.whole_message = false;
        break;
    }
    return e;
}

expected_end policy::expect(bool starts_in_place, std::span<const fired_fault> fired) const
{
    bool in_place = starts_in_place && HARD_LINK_GOES_IN_PLACE;
    bool passed_over = false;
    std::optional<expected_end> ended;
    bool undoing = false;
    bool damage_pending = false;  // a put-back failed: the file is read back
    std::string undo_reason;
    std::optional<int> left;  // the error for which the temporary file stays
    std::string mistake;
    for (const fired_fault& f : fired) {
        const step_policy* p = row(f.at);
        if (p == nullptr) {
            mistake = std::string("the table says nothing of step ") + name_of(f.at);
            break;
        }
        ending r = ending::goes_on;
        int error = f.error;
        std::string nothing;  // the reason of a call that moved nothing
        switch (f.kind) {
        case fault_kind::fails:
            r = reaction_to(*p, f.error);
            break;
        case fault_kind::done_but_reported:
            r = p->done_but_reported.value_or(reaction_to(*p, f.error));
            break;
        case fault_kind::partly_done:
            r = p->partly_done.value_or(reaction_to(*p, f.error));
            break;
        case fault_kind::short_transfer:
            r = ending::goes_on;
            break;
        case fault_kind::moved_nothing:
            r = p->moved_nothing;
            error = 0;
            nothing = p->nothing_words;
            break;
        case fault_kind::differs:
            r = std::find(p->unseen.begin(), p->unseen.end(), f.field) != p->unseen.end() ? ending::goes_on
                                                                                          : p->if_it_differs;
            break;
        }
        const std::string reason = error != 0 ? reason_(error) : nothing;
        const auto end_with = [&](ending how) {
            if (!ended) {
                ended = end(how, p->words, error, p->late);
                if (error == 0 && (how == ending::fails || how == ending::undo)) {  // a call that moved nothing
                    ended->message = "Can't " + std::string(p->words ? words_of(*p->words) : "?") +
                                     " backup file P: " + reason + "\n";
                }
            }
        };
        switch (r) {
        case ending::goes_on:
            break;
        case ending::passes_stream_over:
            passed_over = passed_over || !ended;
            break;
        case ending::in_place:
            in_place = in_place || !ended;
            break;
        case ending::undo:
        case ending::undo_refused:
            if (!ended) {
                undoing = true;
                undo_reason = reason;
            }
            end_with(r);
            break;
        case ending::damaged:
            if (damage_pending) {
                // The flush once the file was read back fails as well.
                ended->unless_intact = false;
            } else if (!undoing) {
                mistake = std::string("old bytes put back at ") + name_of(f.at) + " with nothing to undo";
            } else {
                const expected_end undone = *ended;
                ended = end(ending::damaged);
                ended->message += undo_reason + "), and so did putting its old bytes back (" + reason + ")\n";
                ended->whole_message = true;
                ended->unless_intact = true;
                ended->intact_status = undone.status;
                ended->intact_message = undone.message;
                undoing = false;
                damage_pending = true;
            }
            break;
        case ending::confirms_damage:
            if (!damage_pending) {
                mistake = std::string("a read back at ") + name_of(f.at) + " where nothing failed to be put back";
            } else {
                ended->unless_intact = false;
            }
            break;
        case ending::leaves_temporary:
            left = f.error;
            break;
        case ending::unflushed:
            if (!ended) {
                ended = end(r, p->words, f.error, p->late);
            }
            break;
        case ending::fails:
        case ending::cant_open_destination:
        case ending::changed:
        case ending::kept_beside:
        case ending::no_room:
            end_with(r);
            break;
        }
    }
    // A temporary file that stays is what the run ends with, whatever
    // ended it: the old backup is untouched, and the user is told where
    // the file is.
    expected_end result = left    ? end(ending::leaves_temporary, std::nullopt, *left)
                          : ended ? *ended
                                  : end(in_place ? ending::in_place : ending::goes_on);
    result.stream_passed_over = passed_over && result.status == 0;
    result.table_mistake = mistake;
    return result;
}

}  // namespace vul::sweep
