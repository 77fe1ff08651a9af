// make_bench_inputs DIR SIZE [FIELDS]: writes an installation root for the
// whole-run benchmarks. DIR/asm/kernel/romtbl.o is the sample ROM table and
// DIR/asm/kernel/vul.92p the sample kernel, or with FIELDS a kernel whose
// tables patch that many fields; DIR/backup.92b is a ROM 2.1 backup of SIZE
// bytes (a number, or one with a K or M suffix for KiB and MiB) with
// "tblInput" near its end.
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "bench_inputs.h"

namespace {

std::optional<std::uint64_t> parse_count(std::string_view text)
{
    std::uint64_t unit = 1;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'M')) {
        unit = text.back() == 'K' ? 1024 : 1024 * 1024;
        text.remove_suffix(1);
    }
    std::uint64_t value = 0;
    const std::from_chars_result parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size() ||
        value > 0xFFFFFFFFu / unit) {
        return std::nullopt;
    }
    return value * unit;
}

bool write(const std::filesystem::path& path, const vul::build::bytes& content)
{
    if (!vul::build::write_file(path, content)) {
        std::cerr << "make_bench_inputs: can't write " << path.string() << "\n";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: make_bench_inputs DIR SIZE [FIELDS]\n";
        return 2;
    }
    const std::optional<std::uint64_t> size = parse_count(argv[2]);
    const std::optional<std::uint64_t> fields = argc == 4 ? parse_count(argv[3]) : std::optional<std::uint64_t>(0);
    if (!size || !fields || *fields > 1000000) {
        std::cerr << "make_bench_inputs: SIZE must be a byte count under 4 GiB and FIELDS at most 1000000\n";
        return 2;
    }

    using namespace vul;
    const build::bytes kernel = argc == 4 ? bench::many_field_kernel(static_cast<std::uint32_t>(*fields))
                                          : build::build_kernel(build::sample_kernel());
    if (kernel.empty()) {
        std::cerr << "make_bench_inputs: the tables of " << *fields << " fields spell a marker\n";
        return 1;
    }
    const build::bytes backup = bench::large_backup(static_cast<std::uint32_t>(*size), bench::payload_length(kernel));
    if (backup.empty()) {
        std::cerr << "make_bench_inputs: a backup of " << *size << " bytes cannot take the kernel's "
                  << bench::payload_length(kernel) << "-byte payload\n";
        return 1;
    }

    const std::filesystem::path root(argv[1]);
    std::error_code error;
    std::filesystem::create_directories(root / "asm" / "kernel", error);
    if (error) {
        std::cerr << "make_bench_inputs: can't create " << (root / "asm" / "kernel").string() << ": " << error.message()
                  << "\n";
        return 1;
    }
    const bool written =
        write(root / "asm" / "kernel" / "vul.92p", kernel) &&
        write(root / "asm" / "kernel" / "romtbl.o", build::build_rom_table(build::sample_rom_sections())) &&
        write(root / "backup.92b", backup);
    return written ? 0 : 1;
}
