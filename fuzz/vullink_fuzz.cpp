// libFuzzer target: each input is a backup, a kernel and a ROM table (laid
// out as fuzz/harness.h describes) that go through one whole link run in
// memory. A broken property aborts, so libFuzzer keeps the input as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const vul::fuzz::run_report report = vul::fuzz::run_case(vul::fuzz::split_input({data, size}));
    if (!report.violation.empty()) {
        std::fprintf(stderr, "vullink_fuzz: %s (status %d)\noutput:\n%s\n", report.violation.c_str(), report.status,
                     report.output.c_str());
        std::abort();
    }
    return 0;
}
