// The keyed digest that tells whether another program changed the backup
// between the load and its replacement: the same bytes give the same digest
// however they are read, every change shows, and a change built to keep the
// digest of one key (as a change was built against the digest without a
// key: alter one word, solve the next) shows under the key of a run.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "backup_bytes.h"
#include "io/content_digest.h"

namespace vul {
namespace {

using backup_bytes::bytes;
using backup_bytes::pattern;

constexpr std::size_t BLOCK = digest_key::BLOCK;

// A key the test knows, different for each seed.
digest_key fixed_key(std::uint64_t seed)
{
    std::vector<std::uint64_t> words(digest_key::WORDS);
    for (std::uint64_t& w : words) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        w = seed ^ (seed >> 29);
    }
    return digest_key_from(words);
}

std::uint64_t word_at(const bytes& b, std::size_t at)
{
    std::uint64_t v = 0;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

void put_word(bytes& b, std::size_t at, std::uint64_t v)
{
    std::memcpy(b.data() + at, &v, sizeof v);
}

// For a key it knows, another program can keep a block's sum: in the pair of
// words at `at` (a multiple of 16 within a block), it swaps the two factors
// (m0 + k0) and (m1 + k1) of their product. The bytes differ, the length
// does not.
bytes collision_for(const digest_key& key, bytes b, std::size_t at)
{
    const std::size_t pair = (at % BLOCK) / 16;
    const std::uint64_t first = word_at(b, at) + key.nh[2 * pair];
    const std::uint64_t second = word_at(b, at + 8) + key.nh[2 * pair + 1];
    put_word(b, at, second - key.nh[2 * pair]);
    put_word(b, at + 8, first - key.nh[2 * pair + 1]);
    return b;
}

TEST(ContentDigest, AChangeBuiltForOneKeyShowsUnderAnother)
{
    const bytes original = pattern(3 * BLOCK + 100, 3);
    const digest_key known = fixed_key(1);
    // In a whole block and in the last one, which is not.
    for (const std::size_t at : {BLOCK + 32, 3 * BLOCK + 16}) {
        SCOPED_TRACE(at);
        const bytes aimed = collision_for(known, original, at);
        ASSERT_NE(aimed, original);
        ASSERT_EQ(aimed.size(), original.size());
        EXPECT_EQ(digest_of(known, aimed), digest_of(known, original));
        const digest_key other = fixed_key(2);
        EXPECT_NE(digest_of(other, aimed), digest_of(other, original));
        const digest_key drawn = draw_digest_key();
        EXPECT_NE(digest_of(drawn, aimed), digest_of(drawn, original));
    }
}

// The backup's bytes are read back before they are replaced in whatever
// pieces the system gives (a short read, a network file system): the
// digest must not depend on the cut, else an untouched backup reads as
// changed.
TEST(ContentDigest, DoesNotDependOnHowTheBytesAreCut)
{
    const bytes content = pattern(3 * BLOCK + 1000, 3);
    const digest_key key = draw_digest_key();
    const digest_value whole = digest_of(key, content);
    for (const std::size_t piece : std::vector<std::size_t>{1, 7, 15, 16, 17, 999, BLOCK - 1, BLOCK, BLOCK + 1}) {
        SCOPED_TRACE(piece);
        content_digest cut(key);
        for (std::size_t at = 0; at < content.size(); at += piece) {
            cut.add(std::span<const std::uint8_t>(content).subspan(at, std::min(piece, content.size() - at)));
        }
        EXPECT_EQ(cut.finish(), whole);
    }
}

TEST(ContentDigest, EveryChangeShows)
{
    const std::size_t size = 3 * BLOCK + 30;  // 30 bytes after the last whole block
    const bytes content = pattern(size, 5);
    struct change_case {
        const char* what;
        bytes changed;
    };
    std::vector<change_case> cases;
    for (const std::size_t at : {std::size_t{0}, BLOCK - 1, BLOCK, BLOCK + 1, 3 * BLOCK - 1, 3 * BLOCK, size - 1}) {
        bytes b = content;
        b[at] ^= 0x80;
        cases.push_back({"one bit", b});
    }
    cases.push_back({"a trailing zero byte", content});
    cases.back().changed.push_back(0);
    cases.push_back({"one byte shorter", bytes(content.begin(), content.end() - 1)});
    cases.push_back({"one whole block shorter", bytes(content.begin(), content.end() - BLOCK)});
    bytes zeros = content;
    zeros.resize(3 * BLOCK + 32);  // the zeros that fill out the last pair
    cases.push_back({"the last pair's zeros written", zeros});
    for (const digest_key& key : {draw_digest_key(), fixed_key(3)}) {
        const digest_value original = digest_of(key, content);
        for (const change_case& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_NE(digest_of(key, c.changed), original);
        }
        EXPECT_NE(digest_of(key, bytes{}), digest_of(key, bytes{0}));
        EXPECT_NE(digest_of(key, bytes(BLOCK)), digest_of(key, bytes(2 * BLOCK)));
    }
}

// The polynomial's arithmetic modulo 2^127 - 1, worked out by hand for keys
// whose NH words are zero: 16 bytes (x0, x1) give the coefficients of
// x0 * x1, low word then high word, then the length 16.
TEST(ContentDigest, ThePolynomialIsTakenModuloThePrime)
{
    struct modulo_case {
        const char* what;
        std::uint64_t r_low, r_high, x0, x1;
        digest_value expected;
    };
    const std::uint64_t ones = ~std::uint64_t{0};
    const std::uint64_t low_63 = ones >> 1;
    const std::vector<modulo_case> cases = {
        // ((1 * 2 + 15) * 2 + 0) * 2 + 16
        {"small", 2, 0, 3, 5, {84, 0}},
        // r = -1, lo = 1, hi = 2^64 - 2: (1 * -1 + lo) * -1 + hi = hi, then
        // -hi + 16 = 18 - 2^64, that is 2^127 - 2^64 + 17
        {"r = the prime less one", ones - 1, low_63, ones, ones, {17, low_63}},
        // r = -1, lo = hi = 0: (1 * -1 + 0) * -1 + 0 = 1, where the product
        // (2^127 - 2)^2 is folded from 2^127; then -1 + 16
        {"r = the prime less one, squared", ones - 1, low_63, 0, 5, {15, 0}},
        // r = 2^127 - 1 is the prime itself, so 0: the digest is the length
        {"r = the prime", ones, low_63, 3, 5, {16, 0}},
    };
    for (const modulo_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint64_t> words(digest_key::WORDS);
        words[digest_key::WORDS - 2] = c.r_low;
        words[digest_key::WORDS - 1] = c.r_high;
        const digest_key key = digest_key_from(words);
        bytes message(16);
        put_word(message, 0, c.x0);
        put_word(message, 8, c.x1);
        EXPECT_EQ(digest_of(key, message), c.expected);
        EXPECT_EQ(digest_of(key, bytes{}), key.r);  // 1 * r + 0
    }
}

// Each run draws its own key, even where the system's source of randomness
// cannot be opened; then the key comes from the clock and this process.
TEST(ContentDigest, EachRunDrawsAKeyOfItsOwn)
{
    for (const bool device : {true, false}) {
        SCOPED_TRACE(device ? "from the device" : "without it");
        const auto draw = [device] { return device ? draw_digest_key() : draw_digest_key("no such device"); };
        const digest_key first = draw();
        const digest_key second = draw();
        EXPECT_NE(first.nh, second.nh);
        EXPECT_NE(first.r, second.r);
        EXPECT_NE(first.nh, digest_key{}.nh);
        const bytes content = pattern(2 * BLOCK, 9);
        EXPECT_NE(digest_of(first, content), digest_of(second, content));
        bytes changed = content;
        changed[100] ^= 1;
        EXPECT_EQ(digest_of(first, content), digest_of(first, bytes(content)));
        EXPECT_NE(digest_of(first, changed), digest_of(first, content));
    }
}

}  // namespace
}  // namespace vul
