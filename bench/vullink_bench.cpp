// The in-memory phases of a run over a large backup, next to memcpy of the
// same image measured in the same run: the checksum, the write-back's
// digest and the "tblInput" search each read the whole image once, so they should cost no more than
// copying it. The rewrite in place's search for the ranges that change, over
// a 512 MiB backup and its linked image, as it was (a byte at a time) and as
// it is. Also the link of kernels with 15,000 to 60,000 patched
// fields, whose time per field should not grow with their number.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_inputs.h"
#include "bytes/big_endian.h"
#include "bytes/file_image.h"
#include "io/changed_ranges.h"
#include "io/content_digest.h"
#include "io/write_back.h"
#include "kernel/kernel_image.h"
#include "kernel/link_tables.h"
#include "target/backup.h"
#include "target/rom_table.h"

namespace {

constexpr std::uint32_t IMAGE_LENGTH = 512u << 20;  // the largest backup the formats allow

// Built on first use, so that listing the benchmarks costs nothing.
const vul::file_image& backup_image()
{
    static const vul::file_image image = [] {
        const vul::build::bytes kernel = vul::build::build_kernel(vul::build::sample_kernel());
        return vul::make_image("backup.92b",
                               vul::bench::large_backup(IMAGE_LENGTH, vul::bench::payload_length(kernel)));
    }();
    return image;
}

void copy_image(benchmark::State& state)
{
    const vul::file_image& image = backup_image();
    // Written once before timing, so no page is faulted in the loop.
    const std::unique_ptr<std::uint8_t[]> copy = std::make_unique<std::uint8_t[]>(image.length);
    for (auto _ : state) {
        std::memcpy(copy.get(), image.storage.get(), image.length);
        benchmark::DoNotOptimize(copy.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * image.length);
}

void checksum_image(benchmark::State& state)
{
    const vul::file_image& image = backup_image();
    for (auto _ : state) {
        std::uint16_t sum = vul::backup_checksum(image.bytes());
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * image.length);
}

// The digest that the write-back takes of the backup as it reads it and
// again before it replaces it.
void digest_image(benchmark::State& state)
{
    const vul::file_image& image = backup_image();
    const vul::digest_key key = vul::draw_digest_key();
    for (auto _ : state) {
        vul::digest_value digest = vul::digest_of(key, image.bytes());
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * image.length);
}

void find_tbl_input(benchmark::State& state)
{
    const vul::file_image& image = backup_image();
    std::optional<std::uint32_t> found;
    for (auto _ : state) {
        found = vul::find_marker(image.bytes(), 0, vul::build::TBL_INPUT);
        benchmark::DoNotOptimize(found);
    }
    if (!found) {
        state.SkipWithError("no \"tblInput\" in the image");
        return;
    }
    // The search reads every byte up to the end of the name.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(*found + vul::build::TBL_INPUT.size()));
}

// A 512 MiB backup and the image a link makes of it: the word at 730, the
// kernel's payload near the end, the checksum in the trailer.
constexpr std::size_t RANGES_LENGTH = std::size_t{512} << 20;
constexpr std::size_t MERGE_GAP = 64;

struct image_pair {
    std::vector<std::uint8_t> old_bytes;
    std::vector<std::uint8_t> new_bytes;
};

const image_pair& linked_pair()
{
    static const image_pair pair = [] {
        image_pair p;
        p.old_bytes.resize(RANGES_LENGTH);
        for (std::size_t i = 0; i < RANGES_LENGTH; ++i) {
            p.old_bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
        }
        p.new_bytes = p.old_bytes;
        p.new_bytes[730] ^= 0x5A;
        for (std::size_t i = RANGES_LENGTH - 12300; i < RANGES_LENGTH - 4200; ++i) {
            p.new_bytes[i] = static_cast<std::uint8_t>(i * 13);
        }
        p.new_bytes[RANGES_LENGTH - 1] ^= 0x01;
        return p;
    }();
    return pair;
}

// The finder before it compared words: std::mismatch, then a loop per byte
// over the merge gap.
std::size_t ranges_byte_by_byte(std::span<const std::uint8_t> old_bytes, std::span<const std::uint8_t> next)
{
    std::size_t found = 0;
    std::size_t i = 0;
    while (i < old_bytes.size()) {
        const auto at = std::mismatch(old_bytes.begin() + static_cast<std::ptrdiff_t>(i), old_bytes.end(),
                                      next.begin() + static_cast<std::ptrdiff_t>(i));
        const std::size_t begin = static_cast<std::size_t>(at.first - old_bytes.begin());
        if (begin == old_bytes.size()) {
            break;
        }
        std::size_t end = begin + 1;
        for (std::size_t j = end; j < old_bytes.size() && j - end < MERGE_GAP; ++j) {
            if (old_bytes[j] != next[j]) {
                end = j + 1;
            }
        }
        ++found;
        i = end;
    }
    return found;
}

std::size_t ranges_by_words(std::span<const std::uint8_t> old_bytes, std::span<const std::uint8_t> next)
{
    std::size_t found = 0;
    for (std::size_t at = 0;;) {
        const vul::byte_stretch s = vul::next_changed_stretch(old_bytes, next, at, MERGE_GAP);
        if (s.begin == s.end) {
            return found;
        }
        ++found;
        at = s.end;
    }
}

// In the write-back's chunks, as it reads the file.
template <std::size_t (*find)(std::span<const std::uint8_t>, std::span<const std::uint8_t>)>
void changed_ranges(benchmark::State& state)
{
    const image_pair& pair = linked_pair();
    std::size_t found = 0;
    for (auto _ : state) {
        found = 0;
        for (std::size_t at = 0; at < RANGES_LENGTH; at += vul::IO_CHUNK) {
            const std::size_t n = std::min(vul::IO_CHUNK, RANGES_LENGTH - at);
            found += find(std::span(pair.old_bytes).subspan(at, n), std::span(pair.new_bytes).subspan(at, n));
        }
        benchmark::DoNotOptimize(found);
    }
    state.counters["ranges"] = static_cast<double>(found);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(RANGES_LENGTH));
}

// memcmp over the two images' long equal stretch (from past the word at 730
// to the payload): the speed the finder should have.
void compare_images(benchmark::State& state)
{
    const image_pair& pair = linked_pair();
    constexpr std::size_t from = 731;
    constexpr std::size_t length = RANGES_LENGTH - 12300 - from;
    for (auto _ : state) {
        int order = std::memcmp(pair.old_bytes.data() + from, pair.new_bytes.data() + from, length);
        benchmark::DoNotOptimize(order);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(length));
}

// Links the same image again and again: every patch is an addition, so each
// pass does exactly the work of the first.
void link_fields(benchmark::State& state)
{
    const std::uint32_t fields = static_cast<std::uint32_t>(state.range(0));
    vul::file_image kernel = vul::make_image("vul.92p", vul::bench::many_field_kernel(fields));
    const vul::file_image rom_table =
        vul::make_image("romtbl.o", vul::build::build_rom_table(vul::build::sample_rom_sections()));
    vul::rom_slot_table slots{};
    const std::array<char, 12> name = {'t', 'i', 'o', 's', '_', '2', '.', '1', ' ', ' ', ' ', ' '};
    const vul::outcome<vul::kernel_layout> layout = vul::read_kernel_layout(kernel, vul::RAM_TOP_256K);
    if (kernel.length == 0 || !layout || !vul::fill_rom_slot_table(rom_table, name, vul::RAM_TOP_256K, slots)) {
        state.SkipWithError("the kernel or the ROM table cannot be read");
        return;
    }
    for (auto _ : state) {
        const vul::checked linked = vul::link_kernel(kernel, layout.value(), 0xF210, slots);
        if (!linked) {
            state.SkipWithError(linked.error().message.c_str());
            break;
        }
        benchmark::ClobberMemory();
    }
    state.counters["fields"] = fields;
    state.counters["time_per_field"] =
        benchmark::Counter(fields, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The console table, then each throughput as a fraction of memcpy's.
class fraction_reporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that a saved copy can be read back.
    fraction_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto rate = run.counters.find("bytes_per_second");
            // With repetitions the median stands for the benchmark.
            if (rate == run.counters.end() || run.error_occurred ||
                (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")) {
                continue;
            }
            if (rates_.count(run.run_name.function_name) == 0) {
                order_.push_back(run.run_name.function_name);
            }
            rates_[run.run_name.function_name] = rate->second.value;
        }
    }

    void Finalize() override
    {
        std::ostream& out = GetOutputStream();
        const auto copy = rates_.find("memcpy");
        if (copy != rates_.end() && copy->second > 0) {
            out << "\nThroughput over the " << (IMAGE_LENGTH >> 20)
                << " MiB image (the range finder and memcmp: " << (RANGES_LENGTH >> 20)
                << " MiB), as a fraction of memcpy in this run (target: at least 0.50)\n";
            for (const std::string& name : order_) {
                char line[128];
                std::snprintf(line, sizeof line, "  %-24s %8.2f GiB/s  %5.2f x memcpy\n", name.c_str(),
                              rates_[name] / (1024.0 * 1024.0 * 1024.0), rates_[name] / copy->second);
                out << line;
            }
        }
        ConsoleReporter::Finalize();
    }

private:
    std::map<std::string, double> rates_;
    std::vector<std::string> order_;
};

}  // namespace

int main(int argc, char** argv)
{
    for (auto* b : {benchmark::RegisterBenchmark("memcpy", copy_image),
                    benchmark::RegisterBenchmark("backup_checksum", checksum_image),
                    benchmark::RegisterBenchmark("content_digest", digest_image),
                    benchmark::RegisterBenchmark("find_marker/tblInput", find_tbl_input),
                    benchmark::RegisterBenchmark("memcmp/512MiB", compare_images),
                    benchmark::RegisterBenchmark("changed_ranges/before", changed_ranges<ranges_byte_by_byte>),
                    benchmark::RegisterBenchmark("changed_ranges/after", changed_ranges<ranges_by_words>)}) {
        b->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
    }
    benchmark::RegisterBenchmark("link_kernel", link_fields)
        ->Arg(15000)
        ->Arg(30000)
        ->Arg(60000)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    fraction_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
