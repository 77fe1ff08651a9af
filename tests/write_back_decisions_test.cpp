// The write-back's decisions, platform by platform the same, over a
// backup_system that plays a disk in memory: each case makes the system
// answer one way at one call and checks how the run ends and what was done.
// Some of these answers only Windows gives (a rename whose end can't be
// told, a folder renamed with the backup in it); here they are tried on
// every platform, since the code that decides is the same.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "backup_bytes.h"
#include "io/write_back.h"

namespace vul {
namespace {

using bytes = std::vector<std::uint8_t>;

const std::string PATH = "my.92b";

// Two calls with equal content size and the same identity give equal values in the fields set
// here, so a case can make one difference stand out by changing a single field afterwards.
file_state state_of(const bytes& content, std::uint8_t identity)
{
    file_state s;
    s.identity[0] = identity;
    s.size = content.size();
    s.modified = {1700000000, 5};
    s.mode = 0100644;
    s.regular = true;
    return s;
}

// A backup on a disk in memory. `fails` makes the named call report that
// error; every call is logged by its name.
struct scripted_disk final : backup_system {
    // Members are initialised in the order they are declared, and each of the next two is built
    // from the one before it, so backup, at_name and read_handle must stay in this order.
    bytes backup = backup_bytes::pattern(4096, 1);
    file_state at_name = state_of(backup, 1);  // what the name holds
    file_state read_handle = at_name;          // what the handle that read it names
    bytes temporary;
    // The key is the method's own name as passed to call(). An entry makes each call of that name
    // fail, not only the first, and a misspelt key is silently without effect.
    std::map<std::string, io_error> fails;
    // By default the rename succeeds. The answer comes from here alone: rename_temporary does not
    // go through call(), so an entry for it in `fails` would do nothing.
    rename_result rename_says{held_by::new_backup, {}};
    bool old_beside = false;      // after a rename whose end can't be told
    // Only the count is inflated. The bytes really moved are the honest number, so a case shows
    // whether the caller checks the count it is given.
    std::size_t overstate = 0;    // a read or write that says it moved this much more
    std::string overstated_call;  // ... for this call
    // Set by a successful open_for_writing, cleared by a failed one and by a successful
    // ready_for_rename. It is what open_for_writing_still answers.
    bool write_open = false;
    // Kept apart from `fails`, whose entry would already stop the first open, so that the path to
    // the second one would not be reached.
    io_error reopen_fails;  // the second open for writing
    std::vector<std::string> log;

    // Runs before the call that is the `act_at`th of the run (counting from
    // 1): another program acting on the backup at that moment.
    std::size_t act_at = 0;
    std::function<void(scripted_disk&)> act;

    void enter(const std::string& name)
    {
        log.push_back(name);
        if (act && log.size() == act_at) {
            act(*this);
        }
    }
    io_error call(const std::string& name)
    {
        enter(name);
        const auto found = fails.find(name);
        return found == fails.end() ? io_error() : found->second;
    }
    bool called_before(const std::string& name) const { return std::find(log.begin(), log.end(), name) != log.end(); }
    std::size_t reported(const std::string& name, std::size_t done) const
    {
        return name == overstated_call ? done + overstate : done;
    }

    io_error open_backup(const std::string&) override { return call("open_backup"); }
    io_error state_of_read(file_state& s) override
    {
        const io_error e = call("state_of_read");
        s = read_handle;
        return e;
    }
    io_count read_backup_at(std::uint64_t offset, std::span<std::uint8_t> into) override
    {
        return read("read_backup_at", offset, into);
    }
    io_error open_for_writing() override
    {
        const bool again = called_before("open_for_writing");
        io_error e = again && reopen_fails ? (enter("open_for_writing"), reopen_fails) : call("open_for_writing");
        if (!e && at_name.locked) {
            e = {io_error::kind::refused, write_step::open, EPERM};  // as a system refuses an immutable file
        }
        write_open = !e;
        return e;
    }
    bool open_for_writing_still() const override { return write_open; }
    io_error state_of_written(file_state& s) override
    {
        const io_error e = call("state_of_written");
        s = at_name;
        return e;
    }
    io_error state_at_name(file_state& s) override
    {
        const io_error e = call("state_at_name");
        s = at_name;
        return e;
    }
    void hold_interruptions() override { enter("hold"); }
    void release_interruptions() override { enter("release"); }
    io_error create_temporary() override { return call("create_temporary"); }
    io_error carry_before_data() override { return call("carry_before_data"); }
    io_count write_temporary(std::span<const std::uint8_t> from) override
    {
        if (const io_error e = call("write_temporary")) {
            return {0, e};
        }
        temporary.insert(temporary.end(), from.begin(), from.end());
        return {reported("write_temporary", from.size()), {}};
    }
    io_error carry_after_data() override { return call("carry_after_data"); }
    io_error flush_temporary() override { return call("flush_temporary"); }
    io_error unmark_temporary() override { return call("unmark_temporary"); }
    io_error copy_streams() override { return call("copy_streams"); }
    io_error copy_permissions() override { return call("copy_permissions"); }
    io_error set_file_attributes() override { return call("set_file_attributes"); }
    void close_backup() override
    {
        enter("close_backup");
        write_open = false;  // as on Windows: every handle of the backup goes
    }
    io_error name_temporary() override { return call("name_temporary"); }
    rename_result rename_temporary() override
    {
        enter("rename_temporary");
        if (rename_says.at_name == held_by::new_backup) {
            backup = temporary;
        }
        return rename_says;
    }
    void temporary_renamed() override { enter("temporary_renamed"); }
    io_error flush_renamed() override { return call("flush_renamed"); }
    io_error abandon_temporary() override { return call("abandon_temporary"); }
    std::string temporary_name() override { return "where/.vullink-tmp"; }
    bool old_backup_beside_temporary() override
    {
        enter("old_backup_beside_temporary");
        return old_beside;
    }
    void keep_temporary() override { enter("keep_temporary"); }
    io_error prepare_in_place() override { return call("prepare_in_place"); }
    io_error room(disk_room& r) override
    {
        r = {std::uint64_t{1} << 30, 4096};
        return call("room");
    }
    io_count read_in_place_at(std::uint64_t offset, std::span<std::uint8_t> into) override
    {
        return read("read_in_place_at", offset, into);
    }
    io_count write_in_place_at(std::uint64_t offset, std::span<const std::uint8_t> from) override
    {
        if (const io_error e = call("write_in_place_at")) {
            return {0, e};
        }
        std::copy(from.begin(), from.end(), backup.begin() + static_cast<std::ptrdiff_t>(offset));
        return {reported("write_in_place_at", from.size()), {}};
    }
    io_error flush_in_place() override { return call("flush_in_place"); }
    io_error put_back_after_writes() override { return call("put_back_after_writes"); }
    io_error close_in_place() override { return call("close_in_place"); }

    io_count read(const std::string& name, std::uint64_t offset, std::span<std::uint8_t> into)
    {
        if (const io_error e = call(name)) {
            return {0, e};
        }
        // The offset is tested first because backup.size() - offset is unsigned and would wrap
        // past the end. With 4096 bytes, a read of 200 at 4000 gives 96, and a read at 4096 gives
        // 0 without an error.
        const std::size_t n = offset >= backup.size() ? 0 : std::min(into.size(), backup.size() - offset);
        std::copy_n(backup.begin() + static_cast<std::ptrdiff_t>(offset), n, into.begin());
        return {reported(name, n), {}};
    }
};

bool called(const scripted_disk& d, const std::string& name)
{
    return std::find(d.log.begin(), d.log.end(), name) != d.log.end();
}

std::string words(int code)
{
    // The text is asked for at run time, since its wording differs between platforms and the
    // expected messages are compared whole.
    return std::strerror(code);
}

struct decision_case {
    const char* what;
    std::function<void(scripted_disk&)> arrange;
    // When this is empty, status is not compared; the content of the backup is checked instead.
    std::string message;  // empty: the new backup is in place
    int status;
    // The default does nothing but must be there: the loop calls it for every case, and calling an
    // empty std::function throws.
    std::function<void(const scripted_disk&)> also = [](const scripted_disk&) {};
};

TEST(WriteBackDecisions, EachAnswerOfTheSystemEndsTheWayItMust)
{
    const std::string changed = "Backup file " + PATH + " changed while the kernel was linked; nothing was written\n";
    const std::vector<decision_case> cases = {
        {"a rename that is made", [](scripted_disk&) {}, "", 0,
         [](const scripted_disk& d) { EXPECT_TRUE(called(d, "flush_renamed")); }},
        {"another program's file at the name after the rename",
         [](scripted_disk& d) {
             d.rename_says = {held_by::other_file, {write_step::replace, EIO}};
         },
         changed, -10, [](const scripted_disk& d) { EXPECT_TRUE(called(d, "abandon_temporary")); }},
        {"another program's file at the name, and the temporary file stays",
         [](scripted_disk& d) {
             d.rename_says = {held_by::other_file, {write_step::replace, EIO}};
             d.fails["abandon_temporary"] = {write_step::create, EBUSY};
         },
         "Can't remove the temporary file where/.vullink-tmp of backup file " + PATH + ": " + words(EBUSY) + "\n", -10},
        {"no file at the name, the backup moved with its folder",
         [](scripted_disk& d) {
             d.rename_says = {held_by::nothing, {write_step::replace, EIO}};
             d.old_beside = true;
         },
         changed, -10, [](const scripted_disk& d) { EXPECT_TRUE(called(d, "abandon_temporary")); }},
        {"a rename whose end can't be told",
         [](scripted_disk& d) {
             d.rename_says = {held_by::unknown, {write_step::replace, EIO}};
         },
         "Backup file " + PATH + " could not be replaced (" + words(EIO) +
             ") and is no longer found under its name; the new backup is kept as where/.vullink-tmp\n",
         5,
         [](const scripted_disk& d) {
             EXPECT_TRUE(called(d, "keep_temporary"));
             EXPECT_FALSE(called(d, "abandon_temporary"));
         }},
        {"a refused rename after the handles went: opened again, written in place",
         [](scripted_disk& d) {
             d.rename_says = {held_by::old_backup, {write_step::replace, EACCES}};
         },
         "", 0,
         [](const scripted_disk& d) {
             EXPECT_EQ(std::count(d.log.begin(), d.log.end(), "open_for_writing"), 2);
             EXPECT_TRUE(called(d, "write_in_place_at"));
         }},
        {"a refused rename, and the backup can't be opened again",
         [](scripted_disk& d) {
             d.rename_says = {held_by::old_backup, {write_step::replace, EACCES}};
             d.reopen_fails = {io_error::kind::refused, write_step::open};
         },
         "Can't open destination file during backupwriteback\n", -10,
         [](const scripted_disk& d) { EXPECT_FALSE(called(d, "write_in_place_at")); }},
        {"the named streams can't be copied",
         [](scripted_disk& d) {
             d.fails["copy_streams"] = {write_step::streams, EIO};
         },
         "Can't copy the named streams of backup file " + PATH + ": " + words(EIO) + "\n", -10,
         [](const scripted_disk& d) { EXPECT_TRUE(called(d, "abandon_temporary")); }},
        {"the renamed file can't be closed",
         [](scripted_disk& d) {
             d.fails["flush_renamed"] = {write_step::close, EIO};
         },
         "The new backup " + PATH + " is in place, but closing it failed: " + words(EIO) +
             "; it may not survive a power loss\n",
         4},
        {"the renamed file can't be flushed in its place",
         [](scripted_disk& d) {
             d.fails["flush_renamed"] = {write_step::flush_renamed, EIO};
         },
         "The new backup " + PATH + " is in place, but flushing it in its place failed: " + words(EIO) +
             "; it may not survive a power loss\n",
         4},
        {"a lease that is never let go",
         [](scripted_disk& d) {
             d.fails["open_for_writing"] = {io_error::kind::leased, write_step::open};
         },
         "Can't open backup file " + PATH + ": another program holds a lease on it\n", -10},
        {"a backup that may not be written at all",
         [](scripted_disk& d) {
             d.fails["open_for_writing"] = {io_error::kind::refused, write_step::open};
         },
         "Can't open destination file during backupwriteback\n", -10},
        {"another file opened, and the one read can't be looked at",
         [](scripted_disk& d) {
             d.at_name.identity[0] = 2;
             d.fails["state_of_read"] = {write_step::check, EIO};
         },
         "Can't check backup file " + PATH + ": " + words(EIO) + "\n", -10},
        {"another file opened, which the handle that read it names now (a copy-up)",
         [](scripted_disk& d) {
             d.at_name.identity[0] = 2;
             d.read_handle.identity[0] = 2;
         },
         "", 0},
        {"a change time that moved, where the system has one", [](scripted_disk& d) { d.at_name.changed = 7; }, changed,
         -10},
        {"a read back that says it gave more than it had room for",
         [](scripted_disk& d) {
             d.overstated_call = "read_backup_at";
             d.overstate = 1 << 21;
         },
         changed, -10},
        {"a write of the temporary file that says it wrote more than it was given",
         [](scripted_disk& d) {
             d.overstated_call = "write_temporary";
             d.overstate = 1;
         },
         "Can't write backup file " + PATH + ": the system wrote nothing\n", -10},
    };
    for (const decision_case& c : cases) {
        SCOPED_TRACE(c.what);
        scripted_disk disk;
        const bytes old_backup = disk.backup;
        const digest_key key = draw_digest_key();
        const backup_origin origin{nullptr, disk.at_name, {}, digest_of(key, old_backup), key};
        c.arrange(disk);
        const bytes linked = backup_bytes::linked(old_backup, 1000, 200);
        const file_image image = make_image(PATH, linked);
        const checked saved = save_backup_through(disk, origin, image);
        if (c.message.empty()) {
            EXPECT_TRUE(saved) << saved.error().message;
            EXPECT_EQ(disk.backup, linked);
        } else {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error().message, c.message);
            EXPECT_EQ(saved.error().status, c.status);
        }
        c.also(disk);
    }
}

// In place (a second hard link), the answers that only the rewrite in
// place meets.
TEST(WriteBackDecisions, InPlaceEachAnswerOfTheSystemEndsTheWayItMust)
{
    const std::vector<decision_case> cases = {
        {"a write in place that says it wrote more than it was given",
         [](scripted_disk& d) {
             d.overstated_call = "write_in_place_at";
             d.overstate = 1;
         },
         "Can't write backup file " + PATH + ": the system wrote nothing\n", -10},
        {"a read in place that says it gave more than it had room for",
         [](scripted_disk& d) {
             d.overstated_call = "read_in_place_at";
             d.overstate = 1 << 21;
         },
         "Backup file " + PATH + " changed while the kernel was linked; nothing was written\n", -10},
        {"a backup already linked: nothing to write, and the close fails",
         [](scripted_disk& d) {
             d.backup = backup_bytes::linked(d.backup, 1000, 200);
             d.fails["close_in_place"] = {write_step::close, EIO};
         },
         "The new backup " + PATH + " is in place, but closing it failed: " + words(EIO) +
             "; it may not survive a power loss\n",
         4},
    };
    for (const decision_case& c : cases) {
        SCOPED_TRACE(c.what);
        scripted_disk disk;
        disk.at_name.links = 2;
        const bytes old_backup = disk.backup;
        c.arrange(disk);
        disk.read_handle = disk.at_name = state_of(disk.backup, 1);
        disk.at_name.links = 2;
        const digest_key key = draw_digest_key();
        const backup_origin origin{nullptr, disk.at_name, {}, digest_of(key, disk.backup), key};
        const bytes linked = backup_bytes::linked(old_backup, 1000, 200);
        const checked saved = save_backup_through(disk, origin, make_image(PATH, linked));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message, c.message);
        EXPECT_EQ(saved.error().status, c.status);
        EXPECT_FALSE(called(disk, "create_temporary")) << "a hard-linked backup went by rename";
    }
}

// Another program acts on the backup at each moment of the write-back in
// turn: it moves a file of its own to the name, changes the mode, or makes
// the file immutable. Whatever it did before the last look at the name is
// seen there, and that look is the last call before the rename or the
// first write in place, so the only moment it can go unseen is that very
// call. Before, the old backup's bytes were read again after the look (on
// Windows its streams and DACL copied too), and a file moved to the name
// meanwhile was replaced by the new backup with "Done".
TEST(WriteBackDecisions, WhatAnotherProgramDoesBeforeTheLastLookIsSeen)
{
    const std::string changed = "Backup file " + PATH + " changed while the kernel was linked; nothing was written\n";
    struct act_case {
        const char* what;
        std::function<void(scripted_disk&)> act;
        std::string message;
    };
    const std::vector<act_case> acts = {
        {"another file moved to the name", [](scripted_disk& d) { d.at_name.identity[0] = 3; }, changed},
        {"the mode changed", [](scripted_disk& d) { d.at_name.mode = 0100600; }, changed},
        {"made immutable", [](scripted_disk& d) { d.at_name.locked = true; },
         "Can't open destination file during backupwriteback\n"},
    };
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "in place" : "by rename");
        const auto arranged = [in_place] {
            scripted_disk d;
            d.at_name.links = in_place ? 2 : 1;
            d.read_handle = d.at_name;
            return d;
        };
        const bytes linked = backup_bytes::linked(arranged().backup, 1000, 200);
        const file_image image = make_image(PATH, linked);
        // The clean run: its calls, and the act that follows the last look.
        scripted_disk clean = arranged();
        const digest_key key = draw_digest_key();
        const backup_origin origin{nullptr, clean.at_name, {}, digest_of(key, clean.backup), key};
        ASSERT_TRUE(save_backup_through(clean, origin, image));
        const std::string acting = in_place ? "write_in_place_at" : "rename_temporary";
        const auto look = std::find(clean.log.rbegin(), clean.log.rend(), "state_at_name");
        ASSERT_NE(look, clean.log.rend());
        const std::size_t look_at = static_cast<std::size_t>(clean.log.rend() - look);  // counted from 1
        ASSERT_LT(look_at, clean.log.size());
        EXPECT_EQ(clean.log[look_at], acting)
            << "the last look at the name is not right before the " << (in_place ? "first write" : "rename");
        for (const act_case& a : acts) {
            for (std::size_t k = 1; k <= look_at; ++k) {
                SCOPED_TRACE(std::string(a.what) + " before " + clean.log[k - 1]);
                scripted_disk disk = arranged();
                disk.act_at = k;
                disk.act = a.act;
                const checked saved = save_backup_through(disk, origin, image);
                ASSERT_FALSE(saved) << "unseen";
                EXPECT_EQ(saved.error().message, a.message);
                EXPECT_EQ(saved.error().status, -10);
                EXPECT_NE(disk.backup, linked) << "written all the same";
                EXPECT_FALSE(called(disk, acting));
            }
        }
    }
}

// The old backup's bytes are read again only where the clock cannot tell
// that nothing wrote them: a change time that has not moved, on a file
// system that moves it at every write, far enough before the load. Where
// the read is spared, the last look finds the change time unmoved too.
TEST(WriteBackDecisions, TheBytesAreReadAgainOnlyWhereTheClockCannotTell)
{
    constexpr std::int64_t LOAD = 1700000100;  // seconds
    struct clock_case {
        const char* what;
        std::array<std::int64_t, 2> change_time;
        std::array<std::int64_t, 2> modified;
        bool kept;
        bool read;
    };
    const std::vector<clock_case> cases = {
        {"changed long before the load", {LOAD - 60, 5}, {LOAD - 60, 5}, true, false},
        {"changed 0.2 s before it", {LOAD - 1, 800000000}, {LOAD - 1, 800000000}, true, false},
        {"changed 0.05 s before it: one tick may hide a write",
         {LOAD - 1, 950000000},
         {LOAD - 1, 950000000},
         true,
         true},
        {"after it (a clock set back)", {LOAD + 1, 0}, {LOAD + 1, 0}, true, true},
        {"in whole seconds, 3 s before", {LOAD - 3, 0}, {LOAD - 3, 0}, true, false},
        {"in whole seconds, 1 s before", {LOAD - 1, 0}, {LOAD - 1, 0}, true, true},
        {"on a file system that keeps no change time", {LOAD - 60, 5}, {LOAD - 60, 5}, false, true},
    };
    for (const clock_case& c : cases) {
        SCOPED_TRACE(c.what);
        scripted_disk disk;
        disk.at_name.change_time = c.change_time;
        disk.at_name.modified = c.modified;
        disk.at_name.change_time_kept = c.kept;
        disk.read_handle = disk.at_name;
        const digest_key key = draw_digest_key();
        const backup_origin origin{nullptr, disk.at_name, {LOAD, 0}, digest_of(key, disk.backup), key};
        const bytes linked = backup_bytes::linked(disk.backup, 1000, 200);
        const checked saved = save_backup_through(disk, origin, make_image(PATH, linked));
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_EQ(called(disk, "read_backup_at"), c.read);
        EXPECT_EQ(clock_tells(origin, disk.at_name), !c.read);
    }
    // Spared the read, a change time that moved by the last look (a write
    // whose modification time was set back, a chmod undone) is a change.
    for (const bool moved_at_open : {false, true}) {
        SCOPED_TRACE(moved_at_open ? "moved when opened" : "moved after the open");
        scripted_disk disk;
        disk.at_name.change_time = {LOAD - 60, 5};
        disk.at_name.change_time_kept = true;
        disk.read_handle = disk.at_name;
        const digest_key key = draw_digest_key();
        const backup_origin origin{nullptr, disk.at_name, {LOAD, 0}, digest_of(key, disk.backup), key};
        disk.act_at = moved_at_open ? 1 : 5;
        disk.act = [](scripted_disk& d) {
            d.at_name.change_time = {LOAD + 5, 0};
            d.backup[100] ^= 0x5A;  // written, its times set back but for the change time
        };
        const checked saved =
            save_backup_through(disk, origin, make_image(PATH, backup_bytes::linked(disk.backup, 1000, 200)));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message,
                  "Backup file " + PATH + " changed while the kernel was linked; nothing was written\n");
        EXPECT_NE(called(disk, "read_backup_at"), !moved_at_open) << "read where the clock could not tell";
    }
}

// A backup that is not a file on a disk is never loaded.
TEST(WriteBackDecisions, OnlyARegularFileIsLoaded)
{
    scripted_disk disk;
    // Only the state from the handle is changed; at_name still says regular, so the refusal has to
    // come from looking at the file that was opened.
    disk.read_handle.regular = false;
    const outcome<loaded_backup> loaded = load_backup_through(PATH, disk, nullptr);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "Can't open file " + PATH + "\n");
    EXPECT_FALSE(called(disk, "read_backup_at"));
}

}  // namespace
}  // namespace vul
