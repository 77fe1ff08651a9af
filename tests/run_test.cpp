// Whole runs in memory: what the user sees, the exit status and what is
// written back, for each way a run can end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "builder.h"
#include "bytes/endings.h"
#include "disk_checks.h"
#include "driver/run.h"
#include "fake_system.h"
#include "faults.h"
#include "io/files.h"
#include "io/files_common.h"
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

// The usage cases are in the table; a command line without even the
// program's name (an argc of 0, which a caller of exec can pass) is none.
TEST(Run, WithoutEvenAProgramNamePrintsTheUsageAndOpensNothing)
{
    fake_system sys = sample_system();
    EXPECT_EQ(run(std::vector<std::string>{}, sys.services()), 0);
    EXPECT_EQ(sys.console, std::string(BANNER) + std::string(USAGE));
    EXPECT_TRUE(sys.loaded.empty());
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

// Each message reaches the user as it is printed, standard output a pipe
// (`vullink my.92b | tee log`) included, where the C library would keep it
// until the run ends: "Writing new backup... " must be readable while the
// write-back runs, which may take long on a slow disk. The real console,
// files and services; what the pipe holds is read at each step of the run.
TEST(Run, EachMessageReachesAPipeAsSoonAsItIsPrinted)
{
    test_dir dir;
    dir.write("vul/asm/kernel/vul.92p", build::build_kernel(build::sample_kernel()));
    dir.write("vul/asm/kernel/romtbl.o", build::build_rom_table(build::sample_rom_sections()));
    const std::string backup = dir.write("my.92b", build::build_backup({"1.12", 0x8000, 0x1000, 3, true}));

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(fcntl(out[0], F_SETFL, O_NONBLOCK), 0);
    std::string piped;
    const auto drain = [&] {
        char chunk[4096];
        ssize_t got = 0;
        while ((got = read(out[0], chunk, sizeof chunk)) > 0) {
            piped.append(chunk, static_cast<std::size_t>(got));
        }
        return piped;
    };
    std::vector<std::string> at_each_step;
    run_services services = system_services();
    services.environment = [&](const char*) -> std::optional<std::string> { return dir.path("vul"); };
    services.load = [&, real = services.load](const std::string& path) {
        at_each_step.push_back(drain());
        return real(path);
    };
    services.save = [&, real = services.save](const backup_origin& origin, const file_image& image) {
        at_each_step.push_back(drain());
        return real(origin, image);
    };

    std::fflush(stdout);
    const int saved_stdout = dup(1);
    ASSERT_GE(saved_stdout, 0);
    ASSERT_EQ(dup2(out[1], 1), 1);
    const int status = run(std::vector<std::string>{"vullink", backup}, services);
    std::fflush(stdout);
    dup2(saved_stdout, 1);
    close(saved_stdout);
    close(out[1]);
    const std::string whole = drain();
    close(out[0]);

    EXPECT_EQ(status, 0);
    const std::string last = "Writing new backup... Done\n";
    ASSERT_TRUE(whole.ends_with(last)) << whole;
    // The banner and the summary.
    const std::string before = whole.substr(0, whole.size() - last.size());
    EXPECT_EQ(at_each_step, (std::vector<std::string>{std::string(BANNER), before, before + "Writing new backup... "}))
        << "at the kernel, the ROM table and the write-back";
}

// Every way a run can end that needs no disk, from the one table of run
// endings: the exact console text, the status, and the backup saved as the
// reference link makes it, or not saved at all.
TEST(RunEndings, EachCaseEndsInMemoryAsDeclared)
{
    int played = 0;
    for (const endings::run_ending& e : endings::all()) {
        if (e.input.fault != endings::disk_fault::none || e.input.where != endings::arrangement::plain) {
            continue;  // the disk's own faults and arrangements are played on a real disk
        }
        SCOPED_TRACE(e.name);
        const endings::played p = endings::play_in_memory(e);
        const std::string root = endings::vul_for(e.input, endings::MEMORY_ROOT).value_or("");
        EXPECT_EQ(p.console, endings::console_for(e, {.backup = endings::MEMORY_BACKUP, .root = root}));
        EXPECT_EQ(p.status, e.status);
        EXPECT_EQ(std::optional(p.backup), endings::backup_after(e));
        if (p.console == std::string(BANNER) + std::string(USAGE)) {
            EXPECT_TRUE(p.opened.empty()) << "the usage text, but a file was opened";
        }
        ++played;
    }
    EXPECT_GT(played, 0);
}

// Why this process cannot lay out a case's arrangement on a real disk, or
// empty when it can.
std::string cannot_arrange(endings::arrangement where)
{
    using endings::arrangement;
    switch (where) {
    case arrangement::plain:
    case arrangement::hard_link:
    case arrangement::symbolic_link:
    case arrangement::long_name:
    case arrangement::name_outside_ascii:
        return {};
    case arrangement::read_only_directory:
        return geteuid() == 0 ? "root creates files in any directory; the built program runs as nobody there" : "";
    case arrangement::other_owner:
        return "needs a run as another user (endings_e2e_test.cpp)";
    case arrangement::few_descriptors:
        return "needs a process of its own under the limit (endings_e2e_test.cpp)";
    }
    return "an arrangement this runner does not know";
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
        if (const std::string cannot = cannot_arrange(in.where); !cannot.empty()) {
            std::cout << "[ passed over ] " << e.name << ": " << cannot << "\n";
            continue;
        }
        test_dir dir;
        const endings::on_disk files = endings::lay_out(in, dir.path(""));
        const endings::before_run before = endings::look_before(files);
        const std::string& backup = files.backup;
        const std::optional<std::string> root = endings::vul_for(in, files.installed);

        std::string console;
        run_services services;
        services.print = [&console](std::string_view text) { console += text; };
        services.environment = [&root](const char*) { return root; };
        services.load = load_file;
        services.load_backup = [](const std::string& path) { return load_backup(path); };
        const posix_calls calls = calls_with(e);
        services.save = [&](const backup_origin& origin, const file_image& image) {
            if (in.fault == disk_fault::changed_while_linked) {
                // Another program puts its file in place while the kernel is linked.
                dir.write("newer.92b", endings::others_file());
                fs::rename(dir.path("newer.92b"), backup);
            }
            return save_backup(origin, image, calls);
        };
        std::vector<std::string> args = endings::arguments_for(in, backup);
        args.insert(args.begin(), "vullink");

        EXPECT_EQ(run(args, services), e.status);
        EXPECT_EQ(console, endings::console_for(e, {.backup = backup, .root = root.value_or("")}));
        if (in.where == endings::arrangement::read_only_directory) {
            fs::permissions(files.directory, fs::perms::owner_all, fs::perm_options::add);
        }
        endings::expect_left_as_declared(e, files, before);
    }
}

// The steps the table says its disk faults strike are the write-back's:
// where a message is the write-back's "Can't ACTION backup file P: REASON",
// ACTION is how the write-back names that step, so that a row cannot name
// one step and show another's failure.
TEST(RunEndings, EachFailedStepIsTheOneItsMessageNames)
{
    int named = 0;
    for (const endings::run_ending& e : endings::all()) {
        const std::string tail = " backup file {backup}: {reason}\n";
        if (!e.failed_at || !e.message.starts_with("Can't ") || !e.message.ends_with(tail)) {
            continue;
        }
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.message.substr(6, e.message.size() - 6 - tail.size()), action_of(e.failed_at->step));
        EXPECT_NE(e.failed_at->error, 0) << "a reason, but no error to give it";
        ++named;
    }
    EXPECT_GT(named, 0);
}

}  // namespace
}  // namespace vul
