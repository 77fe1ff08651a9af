// Every way a run ends, from the one table of run endings, played by the
// built program as a user would run it: files in a scratch directory laid
// out as the case's arrangement says, the exact standard output, nothing on
// the error stream, the status as the shell sees it and what it leaves on
// disk. Under Wine it plays the Windows build.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "disk_checks.h"
#include "program_runner.h"
#include "run_endings.h"
#include "sanitizers.h"
#include "test_files.h"

namespace vul {
namespace {

namespace fs = std::filesystem;
using endings::arrangement;
using endings::disk_fault;
using endings::run_ending;

// How a case's arrangement and disk fault are made real for the program, or
// why they cannot be here.
struct setup {
    std::vector<std::string> prefix;  // the commands the program is started through
    std::string cannot;               // why the case is passed over
};

// `as_nobody` gives the commands that start the program as nobody.
setup make_real(const run_ending& e, const endings::on_disk& files,
                const std::function<std::vector<std::string>()>& as_nobody)
{
    const bool root = geteuid() == 0;
    setup s;
    switch (e.input.where) {
    case arrangement::plain:
    case arrangement::hard_link:
    case arrangement::symbolic_link:
    case arrangement::long_name:
    case arrangement::name_outside_ascii:
        break;
    case arrangement::read_only_directory:
        if (root) {
            if (::chown(files.file.c_str(), 65534, 65534) != 0) {
                return {{}, "cannot hand the backup to nobody"};
            }
            s.prefix = as_nobody();
        }
        break;
    case arrangement::other_owner:
        if (!root) {
            return {{}, "needs root, to hand the backup to another user than the one running"};
        }
        if (windows_build()) {
            // Windows has no sticky directories; Wine's ReplaceFileW, refused
            // there, leaves a file of its own (rfXXXX.tmp) beside the backup.
            return {{}, "a sticky directory is a POSIX one"};
        }
        s.prefix = as_nobody();
        break;
    case arrangement::few_descriptors:
        if (windows_build()) {
            return {{}, "ulimit -n limits Wine, not the Windows program"};
        }
        // Only standard input, output and error stay open; the backup's
        // directory, the backup and the write-back's descriptor of it then
        // take 3 to 5, so the sixth cannot be had.
        s.prefix = {"bash", "-c",
                    "for f in /proc/$$/fd/*; do n=${f##*/}; [ \"$n\" -gt 2 ] && eval \"exec $n>&-\"; done "
                    "2>/dev/null; ulimit -n 6; exec \"$0\" \"$@\""};
        break;
    }

    // 12 KiB, less than the 16 KiB backup and more than its ranges before the
    // trailer, so that in place the last write fails and the others are undone.
    const std::string limit = "ulimit -f 12; exec \"$0\" \"$@\"";
    switch (e.input.fault) {
    case disk_fault::none:
    case disk_fault::backup_is_a_directory:
    case disk_fault::backup_of_4_gib:
        break;
    case disk_fault::backup_read_only:
        fs::permissions(files.file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        if (root && s.prefix.empty()) {
            s.prefix = as_nobody();
        }
        break;
    case disk_fault::file_size_limit:
        if (windows_build() && e.input.where != arrangement::plain) {
            return {{}, "under Wine only the replacement meets the limit"};
        }
        s.prefix.insert(s.prefix.end(), {"bash", "-c", "trap '' XFSZ; " + limit});
        break;
    case disk_fault::file_size_limit_signal_at_default:
        if (windows_build()) {
            return {{}, "a Windows program cannot ignore SIGXFSZ, and is killed (platform_e2e_test.cpp)"};
        }
        s.prefix.insert(s.prefix.end(), {"bash", "-c", limit});
        break;
    case disk_fault::changed_while_linked:
    case disk_fault::directory_flush_fails:
    case disk_fault::no_room_for_temporary:
    case disk_fault::in_place_write_fails:
    case disk_fault::in_place_undo_fails:
    case disk_fault::in_place_without_room:
    case disk_fault::out_of_memory:
        return {{}, "made only through the write-back's seam of system calls (run_test.cpp)"};
    }
    return s;
}

// Whether `printed` is `console` with some words of the system's where
// `console` leaves "{reason}".
bool printed_with_a_reason(const std::string& printed, const std::string& console)
{
    const std::size_t at = console.find("{reason}");
    if (at == std::string::npos) {
        return printed == console;
    }
    const std::string before = console.substr(0, at);
    const std::string after = console.substr(at + std::string("{reason}").size());
    return printed.size() > before.size() + after.size() && printed.starts_with(before) && printed.ends_with(after);
}

TEST(RunEndings, TheBuiltProgramEndsEachCaseAsDeclared)
{
    // Root writes through any permission: the runs that need a user without
    // its rights drop them. Wine runs only for its prefix's owner, so the
    // Windows build gets a prefix of nobody's, made the first time.
    std::optional<unprivileged_wine> wine;
    const auto as_nobody = [&wine]() -> std::vector<std::string> {
        if (!windows_build()) {
            return as_nobody_prefix();
        }
        if (!wine) {
            wine.emplace();
        }
        return wine->prefix;
    };
    for (const run_ending& e : endings::all()) {
        SCOPED_TRACE(e.name);
        test_dir dir;
        // Readable by nobody too, for the runs that drop root's rights.
        fs::permissions(dir.path(""), fs::perms(0755));
        const endings::run_input& in = e.input;
        const endings::on_disk files = endings::lay_out(in, dir.path(""));
        const setup made = make_real(e, files, as_nobody);
        if (!made.cannot.empty()) {
            std::cout << "[ passed over ] " << e.name << ": " << made.cannot << "\n";
            if (in.where == arrangement::read_only_directory) {
                fs::permissions(files.directory, fs::perms::owner_all, fs::perm_options::add);
            }
            continue;
        }
        const endings::before_run before = endings::look_before(files);

        // Under Wine, the arranged backups and their installations are named
        // the Windows way, as a user there types them.
        const bool windows_form = windows_build() && in.where != arrangement::plain;
        const std::string backup = windows_form ? windows_path(files.backup) : files.backup;
        const std::optional<std::string> root =
            endings::vul_for(in, windows_form ? windows_path(files.installed) : files.installed);
        const process_result r = run_vullink(endings::arguments_for(in, backup), root, made.prefix);
        if (in.where == arrangement::read_only_directory) {
            fs::permissions(files.directory, fs::perms::owner_all, fs::perm_options::add);
        }
        if (windows_build() && in.fault == disk_fault::file_size_limit) {
            // Wine gives the Windows program its own reason for EFBIG
            // ("General failure"); the reason is the system's either way.
            const std::string console =
                endings::console_for(e, {.backup = backup, .root = root.value_or(""), .reason = "{reason}"});
            EXPECT_TRUE(printed_with_a_reason(r.out, console)) << r.out;
        } else {
            EXPECT_EQ(r.out, endings::console_for(e, {.backup = backup, .root = root.value_or("")}));
        }
        if (SANITIZED_BUILD && in.where == arrangement::few_descriptors) {
            // A sanitized build's runtime checks memory at exit through a
            // pipe of its own, for which this limit leaves no descriptor: it
            // then takes the memory for bad and ends the process with 1,
            // after the program has printed its message and done its part.
            EXPECT_TRUE(r.status == (e.status & 0xFF) || r.status == 1) << r.status;
        } else {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, e.status & 0xFF);
        }
        endings::expect_left_as_declared(e, files, before);
    }
}

}  // namespace
}  // namespace vul
