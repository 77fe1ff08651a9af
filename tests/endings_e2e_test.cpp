// Every way a run ends, from the one table of run endings, played by the
// built program as a user would run it: files in a scratch directory, the
// exact standard output, nothing on the error stream, the status as the
// shell sees it and the backup it leaves. Under Wine it plays the Windows
// build.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "program_runner.h"
#include "run_endings.h"
#include "test_files.h"

namespace vul {
namespace {

namespace fs = std::filesystem;
using endings::disk_fault;
using endings::run_ending;

// How the disk fault of a case is made real for the program, or why it
// cannot be here.
struct fault_setup {
    std::vector<std::string> prefix;  // the command the program is started through
    std::string cannot;               // why the case is passed over
};

fault_setup make_fault_real(const run_ending& e, const std::string& backup)
{
    switch (e.input.fault) {
    case disk_fault::none:
    case disk_fault::backup_is_a_directory:
    case disk_fault::backup_of_4_gib:
        return {};
    case disk_fault::backup_read_only:
        fs::permissions(backup, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        if (geteuid() != 0) {
            return {};
        }
        if (windows_build()) {
            return {{}, "root writes through any permission, and Wine runs only as its prefix's owner"};
        }
        // Root writes through any permission: run as nobody instead.
        return {{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}, {}};
    case disk_fault::file_size_limit:
        if (windows_build()) {
            return {{}, "Wine's C runtime names EFBIG otherwise"};
        }
        // 4 KiB (blocks of 512 bytes) or 8 KiB (of 1024), either way less than the backup.
        return {{"sh", "-c", "trap '' XFSZ; ulimit -f 8; exec \"$0\" \"$@\""}, {}};
    case disk_fault::changed_while_linked:
    case disk_fault::directory_flush_fails:
    case disk_fault::no_room_for_temporary:
    case disk_fault::in_place_write_fails:
    case disk_fault::in_place_undo_fails:
        return {{}, "made only through the write-back's seam of system calls (run_test.cpp)"};
    }
    return {{}, "a fault this runner does not know"};
}

TEST(RunEndings, TheBuiltProgramEndsEachCaseAsDeclared)
{
    for (const run_ending& e : endings::all()) {
        SCOPED_TRACE(e.name);
        test_dir dir;
        // Readable by nobody too, for the runs that drop root's rights.
        fs::permissions(dir.path(""), fs::perms(0755));
        const endings::run_input& in = e.input;
        const endings::on_disk files = endings::lay_out(in, dir.path(""));
        const std::string& installed = files.installed;
        const std::string& backup = files.backup;
        const fault_setup fault = make_fault_real(e, backup);
        if (!fault.cannot.empty()) {
            std::cout << "[ passed over ] " << e.name << ": " << fault.cannot << "\n";
            continue;
        }

        const std::optional<std::string> root = endings::vul_for(in, installed);
        const process_result r = run_vullink(endings::arguments_for(in, backup), root, fault.prefix);
        EXPECT_EQ(r.out, endings::console_for(e, backup, root.value_or("")));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, e.status & 0xFF);
        if (in.fault == disk_fault::backup_is_a_directory) {
            EXPECT_TRUE(fs::is_directory(backup));
        } else if (in.fault == disk_fault::backup_of_4_gib) {
            EXPECT_EQ(fs::file_size(backup), 0x100000000ull);
        } else if (in.backup_exists) {
            EXPECT_EQ(test_dir::read(backup), endings::backup_after(e))
                << (e.backup_linked ? "not the linked backup" : "the backup was changed");
        }
        // Nothing is left beside the backup.
        EXPECT_EQ(entries(dir.path("")).size(), in.backup_exists ? 2u : 1u);
    }
}

}  // namespace
}  // namespace vul
