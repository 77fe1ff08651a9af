// make_samples DIR: writes the sample installation (DIR/asm/kernel/vul.92p
// and DIR/asm/kernel/romtbl.o) and two sample backups, DIR/backup-1.12.92b
// for a 128 KB calculator and DIR/backup-2.1.92b for a 256 KB one.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "builder.h"

namespace {

// Reports a failure on stderr with the path, so main only has to turn the result into an exit
// status.
bool write(const std::filesystem::path& path, const vul::build::bytes& content)
{
    if (!vul::build::write_file(path, content)) {
        std::cerr << "make_samples: can't write " << path.string() << "\n";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: make_samples DIR\n";
        return 2;
    }
    const std::filesystem::path root(argv[1]);
    std::error_code error;
    // Creates DIR itself too when it is absent, which the backups written straight into it rely
    // on. Directories that already exist are no error, so the tool can be rerun.
    std::filesystem::create_directories(root / "asm" / "kernel", error);
    if (error) {
        std::cerr << "make_samples: can't create " << (root / "asm" / "kernel").string() << ": " << error.message()
                  << "\n";
        return 1;
    }
    using namespace vul::build;
    // 131072 is 128 * 1024 and 262144 is 256 * 1024. The file names below repeat "1.12" and "2.1"
    // by hand, so change both together.
    const backup_plan small{"1.12", 131072, 0x3100, 92, true};
    const backup_plan large{"2.1", 262144, 0x4A00, 2, true};
    // && stops at the first failed write: later files are neither built nor written, while earlier
    // ones stay on disk.
    const bool written = write(root / "asm" / "kernel" / "vul.92p", build_kernel(sample_kernel())) &&
                         write(root / "asm" / "kernel" / "romtbl.o", build_rom_table(sample_rom_sections())) &&
                         write(root / "backup-1.12.92b", build_backup(small)) &&
                         write(root / "backup-2.1.92b", build_backup(large));
    return written ? 0 : 1;
}
