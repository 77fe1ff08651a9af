// The kernel's layout, its link tables and its export table.
#include <gtest/gtest.h>

#include <vector>

#include "builder.h"
#include "bytes/big_endian.h"
#include "kernel/export_table.h"
#include "kernel/kernel_image.h"
#include "kernel/link_tables.h"

namespace vul {
namespace {

using build::kernel_plan;
using bytes = std::vector<std::uint8_t>;

// The example kernel: 6001 bytes, "TY" at 4100, word 32 at 90, word 4000 at
// 100. For ram_top 0x20000 its kernel_start is 0x1F834 and kernel_size 1993.
kernel_plan example_kernel()
{
    kernel_plan k;
    k.length = 6001;
    k.boot_marker = 4100;
    k.boot_offset = 32;
    k.payload_data_offset = 4000;
    k.export_marker = 5000;
    return k;
}

// Reads the layout for a kernel that must be valid. EXPECT_TRUE records a failure without
// stopping, so a zeroed layout is returned and the caller's own comparisons still run and report.
kernel_layout layout_of(const file_image& kernel, std::uint32_t ram_top = 0x20000)
{
    const outcome<kernel_layout> layout = read_kernel_layout(kernel, ram_top);
    EXPECT_TRUE(layout) << (layout ? "" : layout.error().message);
    return layout ? layout.value() : kernel_layout{};
}

TEST(KernelLayout, FollowsFromTheHeaderWordsAndTheBootMarker)
{
    const file_image kernel = make_image("vul.92p", build::build_kernel(example_kernel()));
    const kernel_layout small = layout_of(kernel, 0x20000);
    // The marker sits 4100 - 88 = 4012 bytes behind the data base, and the boot offset word 32
    // comes off that, which leaves 3980.
    EXPECT_EQ(small.boot_size, 3980);
    // The size runs from 4012 to the end of the file plus 4: 6001 - 4012 + 4 = 1993. The boot
    // offset word plays no part in it.
    EXPECT_EQ(small.kernel_size, 1993);
    // The size is rounded down to a multiple of 4 and 4 more is taken off: 0x20000 - 1992 - 4 =
    // 0x1F834.
    EXPECT_EQ(small.kernel_start, 0x1F834u);
    // The payload word counts from the data base, so 4000 becomes file offset 4000 + 88 = 4088,
    // and 6001 - 4088 = 1913 bytes follow.
    EXPECT_EQ(small.payload_offset, 4088u);
    EXPECT_EQ(kernel_payload(kernel, small).size(), 1913u);

    // Doubling ram_top moves only the start, by the same 0x20000. Both sizes come from the file
    // alone.
    const kernel_layout large = layout_of(kernel, 0x40000);
    EXPECT_EQ(large.kernel_start, 0x3F834u);
    EXPECT_EQ(large.boot_size, small.boot_size);
    EXPECT_EQ(large.kernel_size, small.kernel_size);
}

// Each case puts one input at a boundary: the first offset searched for the marker, the rounding
// of the size, a boot offset larger than the marker's distance, and a payload offset behind the
// file's end.
TEST(KernelLayout, EdgeCases)
{
    struct layout_case {
        const char* what;
        std::uint32_t length;
        std::uint32_t marker;
        std::uint16_t boot_offset;
        std::uint16_t payload_word;
        std::vector<build::poke> pokes;
        // Signed, because a boot offset past the marker gives a negative size: 4012 - 5000 = -988
        // is accepted, not refused.
        std::int32_t boot_size;
        std::int32_t kernel_size;
        std::uint32_t kernel_start;
        std::size_t payload;
    };
    // The marker search starts at 3880, so the pair at 3879 is passed over for the one at 3950. In
    // "T T Y" the second T must be tried as a new start after the first one fails. A size of 1992
    // loses nothing to rounding and 1993 loses 1, so both give 0x1F834, while 1996 starts 4 bytes
    // lower. A payload word of 6000 points to 6088 in a 6001-byte file and yields an empty
    // payload, not an error.
    const std::vector<layout_case> cases = {
        {"marker exactly at 3880", 4000, 3880, 0, 0, {}, 3792, 212, 0x20000 - 212 - 4, 4000 - build::DATA_BASE},
        {"a TY at 3879 is not seen",
         4000,
         3950,
         0,
         0,
         {{3879, {'T', 'Y'}}},
         3950 - build::DATA_BASE,
         4000 - 3862 + 4,
         0x20000 - 140 - 4,
         4000 - build::DATA_BASE},
        {"T T Y", 4000, 3881, 0, 0, {{3880, {'T'}}}, 3793, 4000 - 3793 + 4, 0x20000 - 208 - 4, 4000 - build::DATA_BASE},
        {"size 1992 starts where 1993 does", 6000, 4100, 0, 0, {}, 4012, 1992, 0x1F834, 6000 - build::DATA_BASE},
        {"size 1996", 6004, 4100, 0, 0, {}, 4012, 1996, 0x20000 - 2000, 6004 - build::DATA_BASE},
        {"boot offset past the marker", 6001, 4100, 5000, 0, {}, 4012 - 5000, 1993, 0x1F834, 6001 - build::DATA_BASE},
        {"payload past the end", 6001, 4100, 32, 6000, {}, 3980, 1993, 0x1F834, 0},
    };
    for (const layout_case& c : cases) {
        kernel_plan k;
        k.length = c.length;
        k.boot_marker = c.marker;
        k.boot_offset = c.boot_offset;
        k.payload_data_offset = c.payload_word;
        k.pokes = c.pokes;
        const file_image kernel = make_image("vul.92p", build::build_kernel(k));
        const kernel_layout layout = layout_of(kernel);
        EXPECT_EQ(layout.boot_size, c.boot_size) << c.what;
        EXPECT_EQ(layout.kernel_size, c.kernel_size) << c.what;
        EXPECT_EQ(layout.kernel_start, c.kernel_start) << c.what;
        EXPECT_EQ(kernel_payload(kernel, layout).size(), c.payload) << c.what;
    }
}

// A kernel whose layout can't be derived ends with status 3 and a message that names the file as
// it was given, directory included.
TEST(KernelLayout, RefusesAKernelWithoutHeaderWordsOrBootMarker)
{
    kernel_plan no_marker = example_kernel();
    no_marker.boot_marker = 0;
    kernel_plan marker_before_3880 = example_kernel();
    marker_before_3880.boot_marker = 3879;
    kernel_plan half_marker = example_kernel();
    // The file ends right after the T at 3880, so the search must not read a second byte at 3881.
    half_marker.length = 3881;
    half_marker.boot_marker = 0;
    half_marker.pokes = {{3880, {'T'}}};
    // The header word at 100 takes up bytes 100 and 101, so 101 bytes are one too few. The empty
    // file fails the same check.
    const std::vector<std::pair<bytes, std::string>> cases = {
        {build::build_kernel(no_marker), "no \"TY\" boot marker"},
        {build::build_kernel(marker_before_3880), "no \"TY\" boot marker"},
        {build::build_kernel(half_marker), "no \"TY\" boot marker"},
        {bytes(101, 0), "too short for its header words"},
        {bytes{}, "too short for its header words"},
    };
    for (const auto& [content, says] : cases) {
        const outcome<kernel_layout> layout = read_kernel_layout(make_image("k/vul.92p", content), 0x20000);
        ASSERT_FALSE(layout) << says;
        EXPECT_EQ(layout.error().status, 3);
        EXPECT_NE(layout.error().message.find("Kernel file k/vul.92p is damaged: "), std::string::npos);
        EXPECT_NE(layout.error().message.find(says), std::string::npos) << layout.error().message;
    }
}

// Links `plan` with slot 5 = 0x1A2B4 and slot 7 = 0x3C4D0 unless told
// otherwise, and returns the image before and after.
struct linked {
    bytes before;
    // Equal to `before` when the layout could not be read, since linking is then not tried.
    bytes after;
    checked result;
};

// Builds the image, reads its layout for ram_top 0x20000 and patches the kernel in place. `before`
// is kept as a separate copy, because the tests check what was added to each field and not just
// its final value.
linked link(const kernel_plan& plan, const rom_slot_table& slots, std::int32_t version_code = 0xF112)
{
    const bytes before = build::build_kernel(plan);
    file_image kernel = make_image("vul.92p", before);
    const outcome<kernel_layout> layout = read_kernel_layout(kernel, 0x20000);
    if (!layout) {
        return {before, before, layout.error()};
    }
    checked result = link_kernel(kernel, layout.value(), version_code, slots);
    return {before, bytes(kernel.bytes().begin(), kernel.bytes().end()), result};
}

// Slots left at zero count as not provided. Tests use slot 9 for that case.
rom_slot_table example_slots()
{
    rom_slot_table slots{};
    slots[5] = 0x1A2B4;
    slots[7] = 0x3C4D0;
    return slots;
}

// The result of the read is dereferenced directly, so `at` must leave four whole bytes in `b`.
std::uint32_t be32(const bytes& b, std::uint32_t at)
{
    return *read_be32(b, at);
}
// Returns the 16-bit word widened to 32 bits, so sums in the tests can exceed 0xFFFF before they
// are masked. `at` must leave two whole bytes.
std::uint32_t be16(const bytes& b, std::uint32_t at)
{
    return *read_be16(b, at);
}

TEST(LinkKernel, TheWorkedExample)
{
    kernel_plan k = example_kernel();
    k.import_table = true;
    k.imports = {{5, {0x40}}};
    k.symbol_table = true;
    k.symbols = {{0x8F02, {0x50}}};
    k.relocations = {0x8060, 0x0070};
    // Gives the field of relocation 0x0070, at 0x70 + 88 = 200, the known value 0x10, so its
    // result can be written out in full.
    k.pokes = {{200, {0, 0, 0, 0x10}}};
    const linked l = link(k, example_slots());
    ASSERT_TRUE(l.result);
    // The tables stand where the example puts them.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> words = {
        {114, 0}, {116, 1},      {118, 0},    {120, 5}, {122, 0x40},   {124, 0},      {126, 1},
        {128, 0}, {130, 0x8F02}, {132, 0x50}, {134, 0}, {142, 0x8060}, {144, 0x0070}, {146, 0},
    };
    // Checks the input before the result: a count word holds the number of entries less one, and a
    // zero word ends each entry's field list and the relocation list. If the builder placed a
    // table elsewhere, this fails first.
    for (const auto& [offset, word] : words) {
        EXPECT_EQ(be16(l.before, offset), word) << "table word at " << offset;
    }
    // Field 0x40 lies at 64 + 88 = 152 and gets the full 32-bit address of slot 5.
    EXPECT_EQ(be32(l.after, 152), be32(l.before, 152) + 0x1A2B4);
    // The top bit of 0x8F02 selects a 16-bit field. Symbol 0xF02 adds 497 for this 1993-byte
    // kernel, and the sum is cut to 16 bits.
    EXPECT_EQ(be16(l.after, 168), (be16(l.before, 168) + 497) & 0xFFFF);
    // Relocation 0x8060 has its top bit set, so the field at 0x60 + 88 = 184 gets only the low
    // half of kernel start 0x1F834.
    EXPECT_EQ(be16(l.after, 184), (be16(l.before, 184) + 0xF834) & 0xFFFF);
    EXPECT_EQ(be32(l.after, 200), 0x1F844u);
    // Nothing else changes.
    bytes expected = l.before;
    // Takes over just the bytes of the four patched fields. The comparison of whole images then
    // catches a stray write anywhere else.
    for (std::uint32_t at : {152u, 153u, 154u, 155u, 168u, 169u, 184u, 185u, 200u, 201u, 202u, 203u}) {
        expected[at] = l.after[at];
    }
    EXPECT_EQ(l.after, expected);
}

// Covers what a symbol can add and both field widths. The top bit of a symbol or relocation word
// picks 16 bits; the remaining bits name the symbol or give the field's offset.
TEST(LinkKernel, SymbolsAndRelocations)
{
    kernel_plan k = example_kernel();
    k.import_table = true;
    k.imports = {{5, {}}, {7, {0x100}}};  // count 1: two entries
    k.symbol_table = true;
    k.symbols = {
        {0x0F01, {0x110}},         // kernel start, 32-bit
        {0x8F01, {0x118}},         // kernel start, low 16 bits
        {0x8F03, {0x11C}},         // version code, 16-bit
        {0x0F03, {0x120}},         // version code, 32-bit
        {0x0009, {0x124}},         // a slot that is not provided adds 0
        {0x8007, {0x128}},         // a slot into a 16-bit field
        {0x0005, {0x130, 0x130}},  // the same field twice: both add up
    };
    k.relocations = {0x8000, 0x140};
    // Both fields start as 0x0000FFFF, so adding an address has to carry from the low half into
    // the high half.
    k.pokes = {{build::file_offset(0x100), {0, 0, 0xFF, 0xFF}}, {build::file_offset(0x130), {0, 0, 0xFF, 0xFF}}};
    const linked l = link(k, example_slots(), 0xF210);
    ASSERT_TRUE(l.result) << l.result.error().message;
    const auto at = build::file_offset;
    EXPECT_EQ(be32(l.after, at(0x100)), 0xFFFFu + 0x3C4D0u);  // carry across the bytes
    EXPECT_EQ(be32(l.after, at(0x110)), be32(l.before, at(0x110)) + 0x1F834u);
    EXPECT_EQ(be16(l.after, at(0x118)), (be16(l.before, at(0x118)) + 0xF834u) & 0xFFFF);
    EXPECT_EQ(be16(l.after, at(0x11C)), (be16(l.before, at(0x11C)) + 0xF210u) & 0xFFFF);
    EXPECT_EQ(be32(l.after, at(0x120)), be32(l.before, at(0x120)) + 0xF210u);
    EXPECT_EQ(be32(l.after, at(0x124)), be32(l.before, at(0x124)));
    // Only the low half of slot 7's address 0x3C4D0 fits, which is 0xC4D0.
    EXPECT_EQ(be16(l.after, at(0x128)), (be16(l.before, at(0x128)) + 0xC4D0u) & 0xFFFF);
    // 0xFFFF + 2 * 0x1A2B4 = 0x44567. The second addition must read back what the first one
    // stored.
    EXPECT_EQ(be32(l.after, at(0x130)), 0xFFFFu + 2 * 0x1A2B4u);
    // Relocation 0x8000 is the 16-bit field at file offset 88.
    EXPECT_EQ(be16(l.after, build::DATA_BASE), (be16(l.before, build::DATA_BASE) + 0xF834u) & 0xFFFF);
    EXPECT_EQ(be32(l.after, at(0x140)), be32(l.before, at(0x140)) + 0x1F834u);
}

// Field 32679 lies at 32679 + 88 = 32767, the last offset below 32K. Field 32680 would lie at
// 32768 and wraps to offset 0.
TEST(LinkKernel, SixteenBitFieldsWrapAt32K)
{
    kernel_plan k = example_kernel();
    k.length = 40000;
    k.import_table = true;
    k.imports = {{5, {}}};
    k.symbol_table = true;
    k.symbols = {{0x8F01, {32679, 32680}}};
    const linked l = link(k, example_slots());
    ASSERT_TRUE(l.result) << l.result.error().message;
    // The size is 35992, already a multiple of 4, so no rounding is needed and the start is
    // 0x17364.
    const std::uint32_t start = 0x20000 - (40000 - 4012 + 4) - 4;  // this kernel's longer size
    EXPECT_EQ(be16(l.after, 32767), (be16(l.before, 32767) + start) & 0xFFFF);
    EXPECT_EQ(be16(l.after, 0), (be16(l.before, 0) + start) & 0xFFFF);
    // The field at 32767 also covers byte 32768, so that byte does change. Byte 32769 would change
    // only if the second field had not wrapped.
    EXPECT_EQ(l.after[32769], l.before[32769]);
}

TEST(LinkKernel, WithoutImportsTheRelocationsBeginAt122)
{
    kernel_plan k = example_kernel();
    k.relocations = {0x200};
    // What stands after the zero presence word is not a symbol table.
    k.pokes = {{118, {0xFF, 0xFF}}};
    const linked l = link(k, example_slots());
    ASSERT_TRUE(l.result) << l.result.error().message;
    // Shows that the builder put the relocation word at 122. The linker has to begin there too, or
    // the field at 0x200 + 88 = 600 stays unpatched.
    EXPECT_EQ(be16(l.before, 122), 0x200u);
    EXPECT_EQ(be32(l.after, build::file_offset(0x200)), be32(l.before, build::file_offset(0x200)) + 0x1F834u);
}

// These two failures have their own messages and statuses 1 and 2, unlike the damaged-file errors,
// which end with status 3.
TEST(LinkKernel, FailsOnTheHeaderWordAndOnMissingImports)
{
    kernel_plan bad_header = example_kernel();
    bad_header.header_word = 1;
    // A valid import is present, so an unchanged image proves that the header word is checked
    // before the imports are applied.
    bad_header.import_table = true;
    bad_header.imports = {{5, {0x40}}};
    const linked l1 = link(bad_header, example_slots());
    ASSERT_FALSE(l1.result);
    EXPECT_EQ(l1.result.error().message, "Internal error 001\n\n");
    EXPECT_EQ(l1.result.error().status, 1);
    EXPECT_EQ(l1.after, l1.before);  // before any patch

    kernel_plan missing = example_kernel();
    missing.import_table = true;
    // An import of a slot without an address is an error, whereas a symbol that names such a slot
    // just adds 0.
    missing.imports = {{5, {0x40}}, {9, {}}};  // slot 9 has no address, even with no fields
    const linked l2 = link(missing, example_slots());
    ASSERT_FALSE(l2.result);
    EXPECT_EQ(l2.result.error().message, "Internal error 002\n\n");
    EXPECT_EQ(l2.result.error().status, 2);
}

TEST(LinkKernel, RefusesTablesThatLeaveTheImageOrNameUnknownSlots)
{
    struct refusal {
        const char* what;
        kernel_plan plan;
        std::string says;
    };
    std::vector<refusal> cases;
    {
        // Symbol entries for slot 9, which has no address and so adds 0, each
        // with one field, until the file ends long before the 65536 entries
        // that the count announces. The "TY" at 3880 is read as a field.
        kernel_plan k = example_kernel();
        k.variable_file = false;
        k.length = 30000;
        k.boot_marker = 3880;
        k.export_marker = 0;
        k.import_table = true;
        k.imports = {{5, {}}};
        // These bytes stand at 124, right after the import table: presence word 1, then count word
        // 0xFFFF for 65536 entries. With 6 bytes an entry, the last one starts at 29996 and its
        // field list needs another word at 30000, where the file ends.
        bytes entries = {0x00, 0x01, 0xFF, 0xFF};
        while (entries.size() < k.length) {
            entries.insert(entries.end(), {0x00, 0x09, 0x00, 0x04, 0x00, 0x00});
        }
        // The filler is poked in two pieces that leave out bytes 3880 and 3881, so the boot marker
        // survives and the layout can still be read. The second piece resumes at the matching
        // position, which keeps the entries aligned.
        k.pokes = {{124, bytes(entries.begin(), entries.begin() + (3880 - 124))},
                   {3882, bytes(entries.begin() + (3882 - 124), entries.begin() + (30000 - 124))}};
        cases.push_back(
            {"symbol table without an end", k, "symbol table runs past the end of the file at offset 30000"});
    }
    {
        kernel_plan k = example_kernel();
        k.import_table = true;
        // A 32-bit field at 5998 needs bytes 5998 to 6001, but the last byte of the file is 6000.
        k.imports = {{5, {build::data_offset(6001 - 3)}}};
        cases.push_back({"import field past the end", k, "patches a 32-bit field at offset 5998, past the end"});
    }
    {
        kernel_plan k = example_kernel();
        k.import_table = true;
        k.imports = {{970, {0x40}}};
        cases.push_back({"import slot 970", k, "names ROM slot 970, outside 0-969"});
    }
    {
        kernel_plan k = example_kernel();
        k.import_table = true;
        k.imports = {{5, {}}};
        k.symbol_table = true;
        // The error names symbol 970, without the width bit 0x8000, so that bit is removed before
        // the range check.
        k.symbols = {{0x8000 | 970, {0x40}}};
        cases.push_back({"symbol 970", k, "names symbol 970"});
    }
    {
        kernel_plan k = example_kernel();
        k.import_table = true;
        k.imports = {{5, {}}};
        k.symbol_table = true;
        // 0xF04 is one above the version code symbol 0xF03 and is neither a slot number nor a
        // known symbol.
        k.symbols = {{0x0F04, {0x40}}};
        cases.push_back({"symbol 0xF04", k, "names symbol 3844"});
    }
    for (const refusal& c : cases) {
        const linked l = link(c.plan, example_slots());
        ASSERT_FALSE(l.result) << c.what;
        EXPECT_EQ(l.result.error().status, 3) << c.what;
        EXPECT_NE(l.result.error().message.find(c.says), std::string::npos) << l.result.error().message;
    }
}

TEST(ExportTable, RecordsEveryProvidedSlotInOrderBehindTheFirstMarker)
{
    kernel_plan k = example_kernel();
    k.export_marker = 4200;
    k.pokes = {{5500, {'R', 'O', 'M', ' '}}};  // a later marker is not used
    file_image kernel = make_image("vul.92p", build::build_kernel(k));
    rom_slot_table slots{};
    // Slot 7 is set before slot 5, yet the records come out by slot number.
    slots[7] = 0x3C4D0;
    slots[5] = 0x1A2B4;
    ASSERT_TRUE(fill_export_table(kernel, slots));
    // Each record is a 16-bit slot number and a 32-bit address, 6 bytes in all. Two records and
    // the end word 0xFFFF fill 14 bytes from 4204, right behind the 4-byte marker, so byte 4218
    // must stay 0.
    const bytes expected = {0x00, 0x05, 0x00, 0x01, 0xA2, 0xB4, 0x00, 0x07, 0x00, 0x03, 0xC4, 0xD0, 0xFF, 0xFF};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), kernel.bytes().begin() + 4204));
    EXPECT_EQ(kernel.bytes()[4218], 0);

    // No slot at all: the end word alone.
    file_image empty = make_image("vul.92p", build::build_kernel(k));
    ASSERT_TRUE(fill_export_table(empty, rom_slot_table{}));
    EXPECT_EQ(be16(bytes(empty.bytes().begin(), empty.bytes().end()), 4204), 0xFFFFu);
    EXPECT_EQ(empty.bytes()[4206], 0);

    // A table of all 970 slots that fits exactly up to the end of the file.
    kernel_plan full = example_kernel();
    full.variable_file = false;
    full.length = 4200 + 4 + build::EXPORT_ROOM;
    full.export_marker = 4200;
    file_image tight = make_image("vul.92p", build::build_kernel(full));
    rom_slot_table all{};
    // Any nonzero address makes a slot count as provided, so 1 is enough to get all 970 records.
    all.fill(1);
    ASSERT_TRUE(fill_export_table(tight, all));
    // The end word takes the last two bytes of the file. A bounds check that is off by one would
    // refuse this table.
    EXPECT_EQ(be16(bytes(tight.bytes().begin(), tight.bytes().end()), full.length - 2), 0xFFFFu);
}

TEST(ExportTable, RefusesAMissingMarkerOrATableThatRunsPastTheEnd)
{
    kernel_plan none = example_kernel();
    none.export_marker = 0;
    file_image no_marker = make_image("vul.92p", build::build_kernel(none));
    const checked missing = fill_export_table(no_marker, rom_slot_table{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, 3);
    EXPECT_NE(missing.error().message.find("no \"ROM \" marker"), std::string::npos);

    kernel_plan near_end = example_kernel();
    // The table would start at 5988 with 13 bytes left: two records use 12, and the end word needs
    // 2 more.
    near_end.export_marker = 6001 - 4 - 13;  // room for two records, not for the end word
    const bytes before = build::build_kernel(near_end);
    file_image kernel = make_image("vul.92p", before);
    rom_slot_table slots = example_slots();
    const checked past = fill_export_table(kernel, slots);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().status, 3);
    EXPECT_NE(past.error().message.find("export table of 2 records"), std::string::npos) << past.error().message;
    // The whole table's length has to be checked before the first record is written, since both
    // records alone would have fitted.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), kernel.bytes().begin()));  // nothing patched
}

}  // namespace
}  // namespace vul
