// Whole runs in memory: what the user sees, the exit status and what is
// written back, for each way a run can end.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "builder.h"
#include "bytes/endings.h"
#include "driver/run.h"
#include "fake_system.h"
#include "faults.h"
#include "io/files.h"
#include "run_endings.h"
#include "test_files.h"

namespace vul {
namespace {

using bytes = std::vector<std::uint8_t>;

// The sample installation under /nonexistent/opt/vul and a 32 KB backup.
fake_system sample_system()
{
    fake_system sys;
    sys.vul_root = "/nonexistent/opt/vul";
    sys.files["/nonexistent/opt/vul/asm/kernel/vul.92p"] = build::build_kernel(build::sample_kernel());
    sys.files["/nonexistent/opt/vul/asm/kernel/romtbl.o"] = build::build_rom_table(build::sample_rom_sections());
    sys.files["my.92b"] = build::build_backup({"1.12", 0x8000, 0x1000, 3, true});
    return sys;
}

TEST(Run, WithoutABackupPrintsTheUsageAndOpensNothing)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{""},
                                                 std::vector<std::string>{"", "my.92b"}}) {
        fake_system sys = sample_system();
        EXPECT_EQ(sys.run_with(args), 0);
        EXPECT_EQ(sys.console, std::string(BANNER) + "\nCalling options:    vullink <backupfile>\n\n");
        EXPECT_TRUE(sys.loaded.empty());
    }
    fake_system no_args = sample_system();
    EXPECT_EQ(run(std::vector<std::string>{}, no_args.services()), 0);
    EXPECT_TRUE(no_args.loaded.empty());
}

// The backup is read first, so that an unreadable one is reported before
// anything that depends on VUL; the ROM table only after the summary.
TEST(Run, ReadsTheBackupThenTheKernelThenTheROMTableAndSavesOnce)
{
    fake_system sys = sample_system();
    EXPECT_EQ(sys.run_with({"my.92b"}), 0);
    EXPECT_EQ(sys.loaded, (std::vector<std::string>{"my.92b", "/nonexistent/opt/vul/asm/kernel/vul.92p",
                                                    "/nonexistent/opt/vul/asm/kernel/romtbl.o"}));
    EXPECT_EQ(sys.save_calls, 1);
    EXPECT_EQ(sys.looked_up, (std::vector<std::string>{"VUL", "VUL"}));
}

TEST(Run, FormsThePathsFromTheRootUnchanged)
{
    struct root_case {
        std::optional<std::string> root;
        std::string kernel_path;
    };
    const std::vector<root_case> cases = {
        {std::nullopt, "(null)/asm/kernel/vul.92p"},
        {"", "/asm/kernel/vul.92p"},
        {"/elsewhere/", "/elsewhere//asm/kernel/vul.92p"},
        {"C:\\TI\\Vul", "C:\\TI\\Vul/asm/kernel/vul.92p"},
        {std::string(300, 'r'), std::string(300, 'r') + "/asm/kernel/vul.92p"},
    };
    for (const root_case& c : cases) {
        fake_system sys = sample_system();
        sys.vul_root = c.root;
        EXPECT_EQ(sys.run_with({"my.92b"}), -1);
        EXPECT_EQ(sys.console, std::string(BANNER) + "Can't open file " + c.kernel_path + "\n");
    }
    // A long root works all the way through.
    fake_system sys = sample_system();
    const std::string root(400, 'x');
    sys.vul_root = root;
    sys.files[root + "/asm/kernel/vul.92p"] = sys.files["/nonexistent/opt/vul/asm/kernel/vul.92p"];
    sys.files[root + "/asm/kernel/romtbl.o"] = sys.files["/nonexistent/opt/vul/asm/kernel/romtbl.o"];
    EXPECT_EQ(sys.run_with({"my.92b"}), 0);
}

// Every way a run can end that needs no disk, from the one table of run
// endings: the exact console text, the status, and the backup saved as the
// reference link makes it, or not saved at all.
TEST(RunEndings, EachCaseEndsInMemoryAsDeclared)
{
    int played = 0;
    for (const endings::run_ending& e : endings::all()) {
        if (e.input.fault != endings::disk_fault::none) {
            continue;  // the disk's own faults are played on a real disk
        }
        SCOPED_TRACE(e.name);
        const endings::played p = endings::play_in_memory(e);
        const std::string root = endings::vul_for(e.input, endings::MEMORY_ROOT).value_or("");
        EXPECT_EQ(p.console, endings::console_for(e, endings::MEMORY_BACKUP, root));
        EXPECT_EQ(p.status, e.status);
        EXPECT_EQ(p.backup, endings::backup_after(e));
        ++played;
    }
    EXPECT_GT(played, 0);
}

// The same table in this process on a real disk: the real loading and
// write-back, each disk fault made real or through the write-back's seam.
TEST(RunEndings, EachCaseEndsOnARealDiskAsDeclared)
{
    namespace fs = std::filesystem;
    using endings::disk_fault;
    for (const endings::run_ending& e : endings::all()) {
        SCOPED_TRACE(e.name);
        const endings::run_input& in = e.input;
        test_dir dir;
        const endings::on_disk files = endings::lay_out(in, dir.path(""));
        const std::string& installed = files.installed;
        const std::string& backup = files.backup;

        const std::optional<std::string> root = endings::vul_for(in, installed);

        // What another program puts in place while the kernel is linked.
        const bytes newer(4096, 0x5A);
        std::string console;
        run_services services;
        services.print = [&console](std::string_view text) { console += text; };
        services.environment = [&root](const char*) { return root; };
        services.load = load_file;
        services.load_backup = load_backup;
        const posix_calls calls = calls_with(in.fault);
        services.save = [&](const file_image& image) {
            if (in.fault == disk_fault::changed_while_linked) {
                dir.write("newer.92b", newer);
                fs::rename(dir.path("newer.92b"), backup);
            }
            return save_backup(image, calls);
        };
        std::vector<std::string> args = endings::arguments_for(in, backup);
        args.insert(args.begin(), "vullink");

        EXPECT_EQ(run(args, services), e.status);
        EXPECT_EQ(console, endings::console_for(e, backup, root.value_or("")));
        switch (in.fault) {
        case disk_fault::backup_is_a_directory:
            EXPECT_TRUE(fs::is_directory(backup));
            break;
        case disk_fault::backup_of_4_gib:
            EXPECT_EQ(fs::file_size(backup), 0x100000000ull);
            break;
        case disk_fault::changed_while_linked:
            EXPECT_EQ(test_dir::read(backup), newer);
            break;
        case disk_fault::in_place_undo_fails: {
            // Neither the old backup nor the new one, as the message says.
            const bytes left = test_dir::read(backup);
            EXPECT_NE(left, endings::backup_file(in));
            EXPECT_NE(left, endings::backup_after(e));
            break;
        }
        default:
            if (in.backup_exists) {
                EXPECT_EQ(test_dir::read(backup), endings::backup_after(e))
                    << (e.backup_linked ? "not the linked backup" : "the backup was changed");
            }
        }
        EXPECT_EQ(entries(dir.path("")).size(), in.backup_exists ? 2u : 1u) << "something was left beside the backup";
    }
}

}  // namespace
}  // namespace vul
