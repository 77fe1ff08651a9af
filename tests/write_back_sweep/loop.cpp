// The write-back swept fault by fault, as SQLite's I/O-error tests sweep a
// database: on every path a backup can take (a rename from an unnamed or a
// named temporary file, in place for each of its reasons), each call of the
// seam fails at its 1st, 2nd, ... occurrence until a run no longer reaches
// it, with each error that matters, and every run ends with the backup
// checked on disk against the table of what the write-back does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup_bytes.h"
#include "io/files.h"
#include "sweep.h"
#include "test_files.h"
#include "write_back_cases.h"

namespace vul::sweep {
namespace {

namespace fs = std::filesystem;

// --- Running the write-back on a fresh backup --------------------------------

constexpr std::size_t BACKUP_SIZE = 8192;
constexpr std::size_t PAYLOAD_AT = 4000;
constexpr std::size_t PAYLOAD_LENGTH = 2000;
constexpr mode_t BACKUP_MODE = 07640;  // set-ID and sticky bits too: all of them must come through
const char ATTRIBUTE[] = "user.vullink-sweep";

// A file capability (revision 2: permitted CAP_NET_RAW), which root can set
// and any write clears: by rename it is put on after the data, in place it
// is put back.
constexpr char CAPABILITY_NAME[] = "security.capability";
constexpr std::uint8_t CAPABILITY[20] = {0x00, 0x00, 0x00, 0x02, 0x00, 0x20, 0x00, 0x00};

// A default ACL on the backup's directory (nobody may read and write),
// which every new file there inherits as its access ACL: the new backup
// must not keep what the old one did not have.
constexpr std::uint8_t DEFAULT_ACL[] = {
    0x02, 0x00, 0x00, 0x00,                          // version 2
    0x01, 0x00, 0x06, 0x00, 0xff, 0xff, 0xff, 0xff,  // owner rw-
    0x02, 0x00, 0x06, 0x00, 0xfe, 0xff, 0x00, 0x00,  // user 65534 rw-
    0x04, 0x00, 0x04, 0x00, 0xff, 0xff, 0xff, 0xff,  // group r--
    0x10, 0x00, 0x06, 0x00, 0xff, 0xff, 0xff, 0xff,  // mask rw-
    0x20, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,  // others ---
};

bytes old_content()
{
    return backup_bytes::pattern(BACKUP_SIZE, 1);
}

// Differs where a link changes a backup: three ranges to write in place.
bytes new_content(bytes b)
{
    return backup_bytes::linked(std::move(b), PAYLOAD_AT, PAYLOAD_LENGTH);
}

// A way the backup can go: what makes it take that way, as an arrangement
// on disk or as faults made at every call of a step, and a step its clean
// run must make, so that the path is the one it is named for.
struct sweep_path {
    const char* what;
    bool hard_link;
    std::vector<fault> always;
    bool in_place;
    step reaches;
    bool also_after_a_fault;  // sweep the calls that follow a failing one too
};

fault always(step at, fault_kind what, int error, stat_field field = stat_field::none)
{
    return {"", 0, at, what, error, field};
}

fault refused(step at, int error)
{
    return always(at, fault_kind::fails, error);
}

const std::vector<sweep_path> PATHS = {
    {"by rename from an unnamed temporary file", false, {}, false, step::name_temporary, true},
    {"by rename from a named one (EOPNOTSUPP)",
     false,
     {refused(step::create_unnamed, EOPNOTSUPP)},
     false,
     step::create_named,
     true},
    {"by rename from a named one (EISDIR)",
     false,
     {refused(step::create_unnamed, EISDIR)},
     false,
     step::create_named,
     false},
    {"by rename from a named one (EINVAL)",
     false,
     {refused(step::create_unnamed, EINVAL)},
     false,
     step::create_named,
     false},
    {"in place: a second hard link", true, {}, true, step::write_in_place, true},
    {"in place: no temporary file here (EACCES)",
     false,
     {refused(step::create_unnamed, EACCES)},
     true,
     step::write_in_place,
     false},
    {"in place: no temporary file here (EPERM)",
     false,
     {refused(step::create_unnamed, EPERM)},
     true,
     step::write_in_place,
     false},
    {"in place: another owner's backup",
     false,
     {always(step::inspect_temporary, fault_kind::differs, 0, stat_field::owner), refused(step::owner, EPERM)},
     true,
     step::owner,
     false},
    {"in place: rename refused (EBUSY)", false, {refused(step::rename, EBUSY)}, true, step::rename, false},
    {"in place: rename refused (EPERM)", false, {refused(step::rename, EPERM)}, true, step::rename, false},
    {"in place: rename refused (EACCES)", false, {refused(step::rename, EACCES)}, true, step::rename, false},
};

struct run_result {
    checked saved = ok();
    seam_log log;
    std::string path;
    mode_t mode_at_load = 0;
};

class sweep {
public:
    sweep() : old_(old_content()), new_(new_content(old_)) {}

    const bytes& old_backup() const { return old_; }

    // `meanwhile` runs once the write-back has found the backup to be the
    // file it read, as another program writing it then would.
    //
    // `acting` runs right before the run's `act_at`th call, as another
    // program acting on the backup at that moment would.
    run_result play(const sweep_path& p, const std::vector<fault>& faults,
                    const std::function<void(const std::string& path)>& meanwhile = {}, std::size_t act_at = 0,
                    const std::function<void(seam_state&, const std::string& path)>& acting = {})
    {
        run_result r;
        std::error_code ignored;
        fs::remove_all(dir_.path("d"), ignored);
        r.path = dir_.write("d/b.92b", old_);
        EXPECT_EQ(::setxattr(r.path.c_str(), ATTRIBUTE, "kept", 4, 0), 0) << std::strerror(errno);
        set_no_atime(r.path);
        if (geteuid() == 0) {
            // Someone else's backup, so that its owner must be put on the new file.
            EXPECT_EQ(::chown(r.path.c_str(), 65534, 65534), 0);
        }
        // After the owner, whose change clears the set-ID bits.
        EXPECT_EQ(::chmod(r.path.c_str(), BACKUP_MODE), 0);
        if (geteuid() == 0) {
            // After the owner, whose change clears it.
            EXPECT_EQ(::setxattr(r.path.c_str(), CAPABILITY_NAME, CAPABILITY, sizeof CAPABILITY, 0), 0)
                << std::strerror(errno);
        }
        // Where the file system takes ACLs.
        (void)::setxattr(dir_.path("d").c_str(), "system.posix_acl_default", DEFAULT_ACL, sizeof DEFAULT_ACL, 0);
        if (p.hard_link) {
            fs::create_hard_link(r.path, dir_.path("d/second.92b"));
        }
        struct stat info {};
        EXPECT_EQ(::stat(r.path.c_str(), &info), 0);
        r.mode_at_load = info.st_mode & 07777;
        inode_ = info.st_ino;

        outcome<loaded_backup> loaded = load_as_linked(r.path, new_);
        EXPECT_TRUE(loaded) << loaded.error().message;
        if (!loaded) {
            return r;
        }
        r.log.state.old_backup = &old_;
        r.log.state.new_backup = &new_;
        r.log.state.in_place = old_;
        r.log.faults = p.always;
        r.log.faults.insert(r.log.faults.end(), faults.begin(), faults.end());
        posix_calls calls = recording_calls(r.log);
        if (acting) {
            r.log.state.backup_inode = inode_;
            r.log.act_at = act_at;
            r.log.act = [&] { acting(r.log.state, r.path); };
        }
        if (meanwhile) {
            calls.after_identity_check = [&] { meanwhile(r.path); };
        }
        r.saved = save_loaded(loaded.value(), calls);
        return r;
    }

    // The run against the table and against what must hold whatever it says.
    void check(const sweep_path& p, const run_result& r, const expected_end& expected)
    {
        // A failed put-back that found every old byte in place ends as the
        // undo it was.
        expected_end e = expected;
        if (e.unless_intact && test_dir::read(r.path) == old_) {
            e.status = e.intact_status;
            e.message = e.intact_message;
            e.whole_message = true;
            e.on_disk = content::old_backup;
        }
        const std::string message = r.saved ? "" : r.saved.error().message;
        const int status = r.saved ? 0 : r.saved.error().status;
        std::string wanted = with_path(e.message, r.path);
        // The temporary file's path for "T", which may hold a "P" of its own.
        const std::string placeholder = " file T of ";
        if (const std::size_t at = wanted.find(placeholder); at != std::string::npos && e.temporary_left) {
            const std::string dir = fs::canonical(dir_.path("d")).string();
            std::string left;
            for (const std::string& name : entries(dir)) {
                if (name.rfind(".vullink-", 0) == 0) {
                    left = dir + "/" + name;
                }
            }
            wanted.replace(at, placeholder.size(), " file " + left + " of ");
        }
        EXPECT_TRUE(e.table_mistake.empty()) << e.table_mistake;
        EXPECT_EQ(status, e.status) << message;
        if (e.whole_message) {
            EXPECT_EQ(message, wanted);
        } else {
            EXPECT_EQ(message.substr(0, wanted.size()), wanted);
        }

        const bytes now = test_dir::read(r.path);
        const bool is_old = now == old_;
        const bool is_new = now == new_;
        if (e.on_disk == content::old_backup) {
            EXPECT_TRUE(is_old) << "the old backup must stay as it was";
        } else if (e.on_disk == content::new_backup) {
            EXPECT_TRUE(is_new) << "the new backup must be there whole";
        }
        // Whatever the table says: a run that says it failed cleanly left
        // the old backup, one that says the new backup is in place left it,
        // and only a failing undo may leave anything else.
        const bool flaw = e.on_disk == content::new_backup && status == -10;
        if (status == -10 && !flaw) {
            EXPECT_TRUE(is_old) << "-10, yet the backup is not the old one";
        } else if (status == 0 || status == 4) {
            EXPECT_TRUE(is_new) << "status " << status << ", yet the backup is not the new one";
        } else if (status == 5) {
            EXPECT_NE(message.find("may be damaged"), std::string::npos);
            const bool undo_failed = std::any_of(r.log.fired.begin(), r.log.fired.end(), [](const fired_fault& f) {
                return f.at == step::put_back || f.at == step::flush_put_back || f.at == step::kept_after_put_back ||
                       f.at == step::capability_after_put_back;
            });
            EXPECT_TRUE(undo_failed) << "status 5 where putting the old bytes back did not fail";
        } else if (!flaw) {
            ADD_FAILURE() << "status " << status << " is no end of a write-back";
        }
        EXPECT_TRUE(is_old || is_new || status == 5) << "the backup is neither the old one nor the whole new one";
        EXPECT_TRUE(message.empty() || message.find('\n') == message.size() - 1) << "one line: " << message;

        std::set<std::string> beside = entries(dir_.path("d"));
        beside.erase("b.92b");
        if (p.hard_link) {
            EXPECT_EQ(beside.erase("second.92b"), 1u);
            EXPECT_TRUE(fs::equivalent(r.path, dir_.path("d/second.92b")));
        }
        if (e.temporary_left) {
            EXPECT_EQ(beside.size(), 1u);
            EXPECT_TRUE(beside.empty() || beside.begin()->rfind(".vullink-", 0) == 0) << *beside.begin();
        } else {
            EXPECT_TRUE(beside.empty()) << "left beside the backup: " << *beside.begin();
        }

        struct stat info {};
        ASSERT_EQ(::stat(r.path.c_str(), &info), 0);
        const seam_log& s = r.log;
        // A name that another program took meanwhile is never written into.
        EXPECT_FALSE(s.created_over_a_name) << "a temporary file opened where it may already exist";
        if (status == 0) {
            EXPECT_EQ(info.st_ino == inode_, e.in_place) << (e.in_place ? "not rewritten in place" : "not renamed");
        }
        // "Done" only once what holds the new backup is on the disk, and
        // its name too; even status 4 has flushed the bytes.
        if ((status == 0 || status == 4) && s.renamed >= 0) {
            EXPECT_TRUE(s.temporary_synced > s.temporary_written && s.temporary_synced < s.renamed)
                << "renamed before the temporary file was flushed";
            EXPECT_TRUE(status == 4 || s.directory_synced > s.renamed) << "done before the directory was flushed";
        } else if (status == 0 || status == 4) {
            EXPECT_GT(s.backup_synced, s.backup_written) << "done before the rewrite was flushed";
        }
        if (status == -10 && s.backup_written >= 0) {
            EXPECT_GT(s.backup_synced, s.backup_written) << "the old bytes were put back but not flushed";
        }
        if (status == 0 && !e.in_place) {
            // What the user set, on the new file.
            EXPECT_EQ(s.modes_set, std::vector<mode_t>{r.mode_at_load}) << "the mode given to the new file";
            if (geteuid() == 0) {
                EXPECT_EQ(info.st_mode & 07777, r.mode_at_load);
                EXPECT_EQ(info.st_uid, 65534u);
            }
            const bool no_attributes = std::any_of(s.fired.begin(), s.fired.end(), [](const fired_fault& f) {
                // told there are none on this file system, or that it was removed
                return f.at == step::count_attributes || f.at == step::measure_attribute;
            });
            char value[8] = {};
            if (!no_attributes) {
                EXPECT_EQ(::getxattr(r.path.c_str(), ATTRIBUTE, value, sizeof value), 4);
                EXPECT_STREQ(value, "kept");
                const bool gone_already = std::any_of(s.fired.begin(), s.fired.end(), [](const fired_fault& f) {
                    return f.at == step::remove_attribute;  // told that it was removed meanwhile
                });
                EXPECT_TRUE(gone_already ||
                            (::getxattr(r.path.c_str(), "system.posix_acl_access", nullptr, 0) < 0 && errno == ENODATA))
                    << "the directory's default ACL was left on the new backup";
            }
        }
        const bool no_capability = std::any_of(s.fired.begin(), s.fired.end(), [](const fired_fault& f) {
            // told there are no attributes here, or no capability
            return f.at == step::count_attributes || f.at == step::measure_attribute || f.at == step::read_kept;
        });
        if (status == 0 && geteuid() == 0 && !no_capability) {
            std::uint8_t capability[sizeof CAPABILITY + 1] = {};
            EXPECT_EQ(::getxattr(r.path.c_str(), CAPABILITY_NAME, capability, sizeof capability),
                      static_cast<ssize_t>(sizeof CAPABILITY))
                << "the file capability is lost";
            EXPECT_TRUE(std::equal(std::begin(CAPABILITY), std::end(CAPABILITY), capability));
        }
    }

    // Plays the faults and checks the run against the table.
    run_result try_faults(const sweep_path& p, const std::vector<fault>& faults)
    {
        std::string what;
        for (const fault& f : faults) {
            what += (what.empty() ? "" : ", then ") + describe(f);
        }
        SCOPED_TRACE(what.empty() ? "no fault" : what);
        run_result r = play(p, faults);
        check(p, r, posix_policy().expect(p.hard_link, r.log.fired));
        return r;
    }

private:
    static void set_no_atime([[maybe_unused]] const std::string& path)
    {
#if defined(FS_IOC_SETFLAGS)
        // Where the file system has file flags: chattr +A, which must come through.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_NOATIME_FL;
            (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) {
            ::close(fd);
        }
#endif
    }

    test_dir dir_;
    bytes old_;
    bytes new_;
    ino_t inode_ = 0;
};

// Past this many failures a broken decision would only repeat itself.
bool too_many_failures()
{
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() > 40;
}

bool swept_fault_fired(const run_result& r)
{
    return std::any_of(r.log.fired.begin(), r.log.fired.end(), [](const fired_fault& f) { return f.swept; });
}

TEST(WriteBackSweep, EveryFaultAtEveryCallOnEveryPathEndsAsTheTableSays)
{
    for (const std::string& mistake : posix_policy().mistakes()) {
        ADD_FAILURE() << "the table: " << mistake;
    }
    sweep s;
    for (const sweep_path& p : PATHS) {
        SCOPED_TRACE(p.what);
        const run_result clean = s.try_faults(p, {});
        EXPECT_EQ(posix_policy().expect(p.hard_link, clean.log.fired).in_place, p.in_place)
            << "the table sends it elsewhere";
        EXPECT_TRUE(std::any_of(clean.log.trace.begin(), clean.log.trace.end(),
                                [&](const traced_call& c) { return c.at == p.reaches; }))
            << "never at " << name_of(p.reaches);
        if (!clean.saved) {
            continue;  // the path itself is not taken as the table says
        }
        for (const traced_call& c : clean.log.trace) {
            if (std::any_of(p.always.begin(), p.always.end(), [&](const fault& f) { return f.at == c.at; })) {
                continue;  // what makes the path, not a fault on it
            }
            SCOPED_TRACE(std::string("at ") + name_of(c.at));
            for (const std::vector<fault>& faults : faults_for(c.call, c.occurrence, c.at)) {
                if (too_many_failures()) {
                    FAIL() << "the sweep stops here";
                }
                const run_result r = s.try_faults(p, faults);
                EXPECT_TRUE(swept_fault_fired(r)) << "the clean run's calls are not this run's";
                // Also after a create or a write in place that did its work
                // though it failed: what it made must go all the same.
                const bool landed = faults.size() == 1 && faults.front().what == fault_kind::done_but_reported &&
                                    (c.at == step::create_named || c.at == step::write_in_place);
                if (!p.also_after_a_fault || faults.size() != 1 ||
                    (faults.front().what != fault_kind::fails && !landed) || faults.front().error != EIO) {
                    continue;
                }
                // What the write-back does after that failure (removing the
                // temporary file, putting the old bytes back) fails as well.
                const std::size_t first = r.log.fired.back().trace;
                for (std::size_t i = first + 1; i < r.log.trace.size(); ++i) {
                    const traced_call& after = r.log.trace[i];
                    SCOPED_TRACE(std::string("after it, at ") + name_of(after.at));
                    for (std::vector<fault> second : faults_for(after.call, after.occurrence, after.at)) {
                        second.insert(second.begin(), faults.front());
                        (void)s.try_faults(p, second);
                    }
                }
            }
        }
        // One occurrence more than the clean run makes is never reached.
        for (const std::string& call : CALLS) {
            const int beyond = clean.log.counts.count(call) != 0 ? clean.log.counts.at(call) + 1 : 1;
            const run_result r = s.try_faults(p, {{call, beyond, {}, fault_kind::fails, EIO}});
            EXPECT_FALSE(swept_fault_fired(r)) << call << " #" << beyond << " was reached";
        }
    }
}

// Another program that makes the backup longer or shorter after it was
// read is never overwritten, on any path: by rename the name is checked
// again before it is replaced, in place the file must end where the image
// ends. (A change that keeps the size is the identity check's: there the
// stats differ, as the sweep makes them.)
TEST(WriteBackSweep, ABackupGrownOrShrunkMeanwhileIsLeftAsTheOtherProgramMadeIt)
{
    sweep s;
    for (const bool grown : {true, false}) {
        for (const sweep_path& p : PATHS) {
            SCOPED_TRACE(std::string(grown ? "grown, " : "shrunk, ") + p.what);
            bytes made = s.old_backup();
            if (grown) {
                made.push_back(0x5a);
            } else {
                made.pop_back();
            }
            const run_result r = s.play(p, {}, [&](const std::string& path) {
                std::ofstream out(path, std::ios::binary | std::ios::in);  // in place, as an editor may write
                out.write(reinterpret_cast<const char*>(made.data()), static_cast<std::streamsize>(made.size()));
                out.close();
                fs::resize_file(path, made.size());
            });
            ASSERT_FALSE(r.saved);
            EXPECT_EQ(r.saved.error().status, -10);
            EXPECT_EQ(r.saved.error().message,
                      "Backup file " + r.path + " changed while the kernel was linked; nothing was written\n");
            EXPECT_EQ(test_dir::read(r.path), made);
        }
    }
}

// Another program acts on the backup before each call of the write-back in
// turn, on every path: it moves a file of its own to the name (the old
// backup moved aside), changes the mode, or makes the file immutable.
// Whatever it did before the last look at the name is seen there, and that
// look is the last call before the rename or the first write in place, so
// only an act right before that very call goes unseen. Before, the old
// backup's bytes were read again after the look, and a file moved to the
// name meanwhile was replaced by the new backup with "Done"; a file made
// immutable was rewritten on tmpfs, or ended "may be damaged" on ext4 for
// a backup that was the old one byte for byte; in place, a mode changed
// meanwhile was set back to the one read at the load.
TEST(WriteBackSweep, WhatAnotherProgramDoesBeforeTheLastLookIsSeen)
{
    const bytes others = backup_bytes::pattern(BACKUP_SIZE, 7);
    struct act_case {
        const char* what;
        std::function<void(seam_state&, const std::string& path)> act;
        std::string message;  // "P" for the backup's path
        bytes at_name;        // what the name holds after a run that saw it
    };
    sweep s;
    const std::vector<act_case> acts = {
        {"another file moved to the name",
         [&](seam_state&, const std::string& path) {
             const fs::path dir = fs::path(path).parent_path();
             fs::rename(path, dir / "moved.92b");
             std::ofstream(dir / "other", std::ios::binary)
                 .write(reinterpret_cast<const char*>(others.data()), static_cast<std::streamsize>(others.size()));
             fs::rename(dir / "other", path);
         },
         "Backup file P changed while the kernel was linked; nothing was written\n", others},
        {"the mode changed", [](seam_state&, const std::string& path) { ::chmod(path.c_str(), 0600); },
         "Backup file P changed while the kernel was linked; nothing was written\n", s.old_backup()},
        {"made immutable", [](seam_state& st, const std::string&) { st.immutable = true; },
         "Can't open destination file during backupwriteback\n", s.old_backup()},
    };
    for (const sweep_path& p : PATHS) {
        SCOPED_TRACE(p.what);
        const run_result clean = s.try_faults(p, {});
        ASSERT_TRUE(clean.saved) << clean.saved.error().message;
        const auto is_look = [](const traced_call& c) {
            return c.at == step::check_before_rename || c.at == step::check_before_writes;
        };
        const auto look = std::find_if(clean.log.trace.rbegin(), clean.log.trace.rend(), is_look);
        ASSERT_NE(look, clean.log.trace.rend());
        const std::size_t last_look = static_cast<std::size_t>(clean.log.trace.rend() - look) - 1;
        ASSERT_LT(last_look + 1, clean.log.trace.size());
        const step acting = p.in_place ? step::write_in_place : step::rename;
        EXPECT_EQ(clean.log.trace[last_look + 1].at, acting)
            << "after the last look comes " << name_of(clean.log.trace[last_look + 1].at);
        for (const act_case& a : acts) {
            // Before every call up to the last look, the look included.
            for (std::size_t k = 1; k <= last_look + 1; ++k) {
                SCOPED_TRACE(std::string(a.what) + " before " + name_of(clean.log.trace[k - 1].at));
                const run_result r = s.play(p, {}, {}, k, a.act);
                ASSERT_FALSE(r.saved) << "unseen";
                EXPECT_EQ(r.saved.error().message, with_path(a.message, r.path));
                EXPECT_EQ(r.saved.error().status, -10);
                EXPECT_EQ(test_dir::read(r.path), a.at_name);
                std::set<std::string> beside = entries(fs::path(r.path).parent_path().string());
                beside.erase("b.92b");
                beside.erase("second.92b");
                if (a.at_name == others) {
                    ASSERT_EQ(beside.erase("moved.92b"), 1u);
                    EXPECT_EQ(test_dir::read((fs::path(r.path).parent_path() / "moved.92b").string()), s.old_backup());
                }
                EXPECT_TRUE(beside.empty()) << "left beside the backup: " << *beside.begin();
            }
        }
        // In place, a mode that another program sets during the writes
        // stays: only what the writes cleared is put back, and only while
        // the mode is what they left. (Not between the look at the mode and
        // the call that sets it, which no system makes one step.)
        if (!p.in_place) {
            continue;
        }
        for (std::size_t k = last_look + 2; k <= clean.log.trace.size(); ++k) {
            if (clean.log.trace[k - 1].at == step::mode_after_writes) {
                continue;
            }
            SCOPED_TRACE(std::string("the mode changed before ") + name_of(clean.log.trace[k - 1].at));
            const run_result r = s.play(p, {}, {}, k, acts[1].act);
            ASSERT_TRUE(r.saved) << r.saved.error().message;
            struct stat info {};
            ASSERT_EQ(::stat(r.path.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0600u) << "another program's mode was undone";
        }
    }
}

}  // namespace
}  // namespace vul::sweep
