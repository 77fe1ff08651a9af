// Whole runs in memory: what the user sees, the exit status and what is
// written back, for each way a run can end.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "builder.h"
#include "bytes/big_endian.h"
#include "driver/run.h"

namespace vul {
namespace {

using bytes = std::vector<std::uint8_t>;

struct fake_system {
    std::map<std::string, bytes> files;
    std::optional<std::string> vul_root = "/opt/vul";
    std::string console;
    std::vector<std::string> loaded;
    std::map<std::string, bytes> saved;
    std::optional<failure> save_fails;

    fake_system()
    {
        files["/opt/vul/asm/kernel/vul.92p"] = build::build_kernel(build::sample_kernel());
        files["/opt/vul/asm/kernel/romtbl.o"] = build::build_rom_table(build::sample_rom_sections());
        files["my.92b"] = build::build_backup({"1.12", 0x8000, 0x1000, 3, true});
    }

    run_services services()
    {
        run_services s;
        s.print = [this](std::string_view text) { console += text; };
        s.environment = [this](const char* name) {
            return std::string(name) == "VUL" ? vul_root : std::nullopt;
        };
        s.load = [this](const std::string& path) -> outcome<file_image> {
            loaded.push_back(path);
            const auto found = files.find(path);
            if (found == files.end()) {
                return failure{"Can't open file " + path + "\n", -1};
            }
            return make_image(path, found->second);
        };
        s.load_backup = s.load;
        s.save = [this](const file_image& backup) -> checked {
            if (save_fails) {
                return *save_fails;
            }
            saved[backup.path].assign(backup.bytes().begin(), backup.bytes().end());
            return ok();
        };
        return s;
    }

    int run_with(std::vector<std::string> args)
    {
        args.insert(args.begin(), "vullink");
        return run(args, services());
    }
};

constexpr const char* BANNER = "[vul] kernel linker 1.1c by Halvorn Projects\n";
constexpr const char* SUMMARY_112 =
    "Backupversion:   1.12\nBoot section is: 4080\t bytes\nKernel size:     8180\t bytes\nKernel start at: 1e008\n";

TEST(Run, WithoutABackupPrintsTheUsageAndOpensNothing)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{""},
                                                 std::vector<std::string>{"", "my.92b"}}) {
        fake_system sys;
        EXPECT_EQ(sys.run_with(args), 0);
        EXPECT_EQ(sys.console, std::string(BANNER) + "\nCalling options:    vullink <backupfile>\n\n");
        EXPECT_TRUE(sys.loaded.empty());
    }
    fake_system no_args;
    EXPECT_EQ(run(std::vector<std::string>{}, no_args.services()), 0);
}

TEST(Run, ASuccessfulRunShowsSixLinesAndWritesTheBackupOnce)
{
    fake_system sys;
    EXPECT_EQ(sys.run_with({"my.92b", "ignored", "also ignored"}), 0);
    EXPECT_EQ(sys.console, std::string(BANNER) + SUMMARY_112 + "Writing new backup... Done\n");
    EXPECT_EQ(sys.loaded, (std::vector<std::string>{"my.92b", "/opt/vul/asm/kernel/vul.92p",
                                                    "/opt/vul/asm/kernel/romtbl.o"}));
    ASSERT_EQ(sys.saved.count("my.92b"), 1u);
    const bytes& out = sys.saved["my.92b"];
    const bytes& in = sys.files["my.92b"];
    ASSERT_EQ(out.size(), in.size());
    EXPECT_EQ(*read_be16(out, 730), 0x1010 + 0x54C8);
    // The sample kernel's payload, from file offset 4200, stands behind the entry.
    const bytes& kernel = sys.files["/opt/vul/asm/kernel/vul.92p"];
    EXPECT_EQ(out[0x1010 + 6200 - 4200], 'R');  // its export marker
    EXPECT_EQ(*read_be16(out, 0x1010 + 6204 - 4200), 0x0001u);  // first record: the lowest slot
    EXPECT_EQ(out[0x1010 + 12287 - 4200], kernel[12287]);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + 730, out.begin()));
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 2 < out.size(); ++i) {
        sum += out[i];
    }
    EXPECT_EQ(*read_be16(out, out.size() - 2), sum & 0xFFFF);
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
        fake_system sys;
        sys.vul_root = c.root;
        EXPECT_EQ(sys.run_with({"my.92b"}), -1);
        EXPECT_EQ(sys.console, std::string(BANNER) + "Can't open file " + c.kernel_path + "\n");
    }
    // A long root works all the way through.
    fake_system sys;
    const std::string root(400, 'x');
    sys.vul_root = root;
    sys.files[root + "/asm/kernel/vul.92p"] = sys.files["/opt/vul/asm/kernel/vul.92p"];
    sys.files[root + "/asm/kernel/romtbl.o"] = sys.files["/opt/vul/asm/kernel/romtbl.o"];
    EXPECT_EQ(sys.run_with({"my.92b"}), 0);
}

struct failing_run {
    const char* what;
    std::function<void(fake_system&)> damage;
    std::string after_banner;  // what follows the banner
    int status;
};

TEST(Run, EachFailureEndsTheRunWithItsMessageAndLeavesTheBackupAlone)
{
    const std::string summary = SUMMARY_112;
    const auto kernel_with = [](auto change) {
        return [change](fake_system& sys) {
            build::kernel_plan k = build::sample_kernel();
            change(k);
            sys.files["/opt/vul/asm/kernel/vul.92p"] = build::build_kernel(k);
        };
    };
    const std::vector<failing_run> cases = {
        {"unreadable backup, reported before VUL is looked at",
         [](fake_system& sys) {
             sys.files.erase("my.92b");
             sys.vul_root = std::nullopt;
         },
         "Can't open file my.92b\n", -1},
        {"missing ROM table", [](fake_system& sys) { sys.files.erase("/opt/vul/asm/kernel/romtbl.o"); },
         summary + "Can't open file /opt/vul/asm/kernel/romtbl.o\n", -1},
        {"unsupported version",
         [](fake_system& sys) { sys.files["my.92b"] = build::build_backup({"1.13", 0x8000, 0x1000, 3, true}); },
         "Backupversion:   1.13\nBoot section is: 4080\t bytes\nKernel size:     8180\t bytes\nKernel start at: "
         "1e008\nYour ROM version is not supported by [vul], please contact Halvorn Projects\n\n",
         -1},
        {"header word", kernel_with([](build::kernel_plan& k) { k.header_word = 0x4E75; }),
         summary + "Internal error 001\n\n", 1},
        {"import of a slot the ROM lacks",
         kernel_with([](build::kernel_plan& k) { k.imports.push_back({0x3BF, {0x200}}); }),
         summary + "Internal error 002\n\n", 2},
        {"unwritable backup",
         [](fake_system& sys) {
             sys.save_fails = failure{"Can't open destination file during backupwriteback\n", -10};
         },
         summary + "Writing new backup... Can't open destination file during backupwriteback\n", -10},
        {"backup without tblInput",
         [](fake_system& sys) { sys.files["my.92b"] = build::build_backup({"1.12", 0x8000, 0x9000, 3, true}); },
         summary + "Backup file my.92b is damaged: it has no \"tblInput\" entry to place the kernel behind\n", 3},
        {"kernel without export marker", kernel_with([](build::kernel_plan& k) { k.export_marker = 0; }),
         summary + "Kernel file /opt/vul/asm/kernel/vul.92p is damaged: it has no \"ROM \" marker for its export "
                   "table\n",
         3},
        {"kernel without boot marker", kernel_with([](build::kernel_plan& k) { k.boot_marker = 0; }),
         "Kernel file /opt/vul/asm/kernel/vul.92p is damaged: it has no \"TY\" boot marker at or after offset "
         "3880\n",
         3},
    };
    for (const failing_run& c : cases) {
        fake_system sys;
        c.damage(sys);
        EXPECT_EQ(sys.run_with({"my.92b"}), c.status) << c.what;
        EXPECT_EQ(sys.console, BANNER + c.after_banner) << c.what;
        EXPECT_TRUE(sys.saved.empty()) << c.what;
    }
}

TEST(Run, PrintsNegativeSizesWithASign)
{
    fake_system sys;
    build::kernel_plan k = build::sample_kernel();
    k.boot_offset = 0xF000;
    sys.files["/opt/vul/asm/kernel/vul.92p"] = build::build_kernel(k);
    EXPECT_EQ(sys.run_with({"my.92b"}), 0);
    EXPECT_NE(sys.console.find("Boot section is: " + std::to_string(4112 - 0xF000) + "\t bytes\n"),
              std::string::npos);
    EXPECT_NE(sys.console.find("Kernel size:     8180\t bytes\n"), std::string::npos);
}

}  // namespace
}  // namespace vul
