// The test builder itself: a plan it cannot carry out is refused, never
// written past the end of the file it makes.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "builder.h"

namespace vul::build {
namespace {

TEST(Builder, KernelPokesInsideTheFileAreWrittenAndOthersRefused)
{
    struct poke_case {
        const char* name;
        poke p;
        const char* refusal;  // a part of the message; nullptr when the poke fits
    };
    const std::vector<poke_case> cases = {
        {"ends on the last byte", {5997, {1, 2, 3, 4}}, nullptr},
        {"nothing at the end", {6001, {}}, nullptr},
        {"one byte past the end",
         {5998, {1, 2, 3, 4}},
         "a poke of 4 bytes at offset 5998 runs past the end of the kernel (6001 bytes)"},
        {"starts past the end", {6002, {}}, "at offset 6002 runs past"},
        {"far past the end, where offset plus length wraps", {0xFFFFFFFF, {1}}, "at offset 4294967295 runs past"},
    };
    for (const poke_case& c : cases) {
        SCOPED_TRACE(c.name);
        kernel_plan k;
        k.length = 6001;
        k.variable_file = false;  // the wrapper would overwrite the file's last three bytes
        k.pokes = {c.p};
        if (c.refusal == nullptr) {
            const bytes kernel = build_kernel(k);
            ASSERT_EQ(kernel.size(), 6001u);
            for (std::size_t i = 0; i < c.p.content.size(); ++i) {
                EXPECT_EQ(kernel[c.p.offset + i], c.p.content[i]) << "at offset " << c.p.offset + i;
            }
            continue;
        }
        try {
            build_kernel(k);
            ADD_FAILURE() << "the poke was not refused";
        } catch (const std::out_of_range& refused) {
            EXPECT_NE(std::string(refused.what()).find(c.refusal), std::string::npos) << refused.what();
        }
    }
}

}  // namespace
}  // namespace vul::build
