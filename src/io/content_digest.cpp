// NH over 4096-byte blocks, then a polynomial modulo 2^127 - 1 over the
// blocks' sums. NH costs one 64-by-64-bit product per 16 bytes, so the
// digest runs at memory speed, and checking a backup of hundreds of MiB
// costs little next to writing it.
#include "io/content_digest.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

#include "io/run_seed.h"

namespace vul {

namespace {

constexpr std::uint64_t LOW_63 = (std::uint64_t{1} << 63) - 1;

// In the machine's own byte order: a digest is compared only with another
// taken by the same process, never stored.
std::uint64_t load64(const std::uint8_t* p)
{
    std::uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A 128-bit number as two words, low word first.
struct wide {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
};

#if defined(__SIZEOF_INT128__)
// GCC and clang have a 128-bit integer on every 64-bit target; the product
// is then one instruction, which NH needs to run at memory speed.
__extension__ typedef unsigned __int128 uint128;

wide product(std::uint64_t a, std::uint64_t b)
{
    const uint128 p = static_cast<uint128>(a) * b;
    return {static_cast<std::uint64_t>(p), static_cast<std::uint64_t>(p >> 64)};
}

// NH over `pairs` pairs of words.
wide nh(const std::uint8_t* block, std::size_t pairs, const std::uint64_t* key)
{
    // Two sums, so that the additions of one pair need not wait for the
    // last pair's (what -O3 does by itself, -O2 not).
    const auto pair = [block, key](std::size_t i) {
        return static_cast<uint128>(load64(block + 16 * i) + key[2 * i]) *
               (load64(block + 16 * i + 8) + key[2 * i + 1]);
    };
    uint128 even = 0;
    uint128 odd = 0;
    std::size_t i = 0;
    for (; i + 2 <= pairs; i += 2) {
        even += pair(i);
        odd += pair(i + 1);
    }
    if (i < pairs) {
        even += pair(i);
    }
    const uint128 total = even + odd;
    return {static_cast<std::uint64_t>(total), static_cast<std::uint64_t>(total >> 64)};
}
#else
// Elsewhere (32-bit targets) from four 32-bit products: the same digest,
// at a third of the speed.
constexpr std::uint64_t LOW_32 = 0xFFFFFFFFu;

wide product(std::uint64_t a, std::uint64_t b)
{
    const std::uint64_t p00 = (a & LOW_32) * (b & LOW_32);
    const std::uint64_t p01 = (a & LOW_32) * (b >> 32);
    const std::uint64_t p10 = (a >> 32) * (b & LOW_32);
    const std::uint64_t p11 = (a >> 32) * (b >> 32);
    const std::uint64_t middle = (p00 >> 32) + (p01 & LOW_32) + (p10 & LOW_32);
    return {(middle << 32) | (p00 & LOW_32), p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32)};
}

wide nh(const std::uint8_t* block, std::size_t pairs, const std::uint64_t* key)
{
    wide sum;
    for (std::size_t i = 0; i < pairs; ++i) {
        const wide p = product(load64(block + 16 * i) + key[2 * i], load64(block + 16 * i + 8) + key[2 * i + 1]);
        sum.lo += p.lo;
        sum.hi += p.hi + (sum.lo < p.lo ? 1 : 0);
    }
    return sum;
}
#endif

// x + y for x below 2^128 - 2^64 (one fold has left it there), y one word.
wide add_word(wide x, std::uint64_t y)
{
    x.lo += y;
    x.hi += x.lo < y ? 1 : 0;
    return x;
}

// A number below 2^128, modulo 2^127 - 1: 2^127 is 1 there.
digest_value reduce(wide x)
{
    const wide folded = add_word({x.lo, x.hi & LOW_63}, x.hi >> 63);  // at most 2^127
    if (folded.hi == LOW_63 + 1) {
        return {1, 0};  // 2^127
    }
    if (folded.hi == LOW_63 && folded.lo == ~std::uint64_t{0}) {
        return {0, 0};  // the prime itself
    }
    return {folded.lo, folded.hi};
}

// x * r + e modulo 2^127 - 1, for x and r below it.
digest_value horner_step(const digest_value& x, const std::array<std::uint64_t, 2>& r, std::uint64_t e)
{
    const wide p00 = product(x[0], r[0]);
    const wide p01 = product(x[0], r[1]);
    const wide p10 = product(x[1], r[0]);
    const wide p11 = product(x[1], r[1]);
    // The product's four words z0..z3 (below 2^254, as both are below 2^127).
    const std::uint64_t z0 = p00.lo;
    std::uint64_t z1 = p00.hi;
    std::uint64_t z2 = p11.lo;
    std::uint64_t z3 = p11.hi;
    for (const wide& middle : {p01, p10}) {
        z1 += middle.lo;
        const std::uint64_t carry1 = z1 < middle.lo ? 1 : 0;
        z2 += carry1;
        z3 += z2 < carry1 ? 1 : 0;
        z2 += middle.hi;
        z3 += z2 < middle.hi ? 1 : 0;
    }
    // Below 2^127 and above: their sum is below 2^128.
    const wide low{z0, z1 & LOW_63};
    const wide high{(z1 >> 63) | (z2 << 1), (z2 >> 63) | (z3 << 1)};
    wide sum{low.lo + high.lo, low.hi + high.hi};
    sum.hi += sum.lo < low.lo ? 1 : 0;
    const digest_value reduced = reduce(sum);
    return reduce(add_word({reduced[0], reduced[1]}, e));
}

// One block's NH sum into the polynomial: its two halves are two
// coefficients, each below 2^64 and so below the prime.
digest_value absorb(const digest_value& sum, const digest_key& key, const std::uint8_t* block, std::size_t pairs)
{
    const wide h = nh(block, pairs, key.nh.data());
    return horner_step(horner_step(sum, key.r, h.lo), key.r, h.hi);
}

// ChaCha20's block `counter` under `seed` (nonce zero): 64 bytes that no
// one who lacks the seed can tell from random ones.
std::array<std::uint32_t, 16> chacha20_block(const std::array<std::uint32_t, 8>& seed, std::uint32_t counter)
{
    std::array<std::uint32_t, 16> input{0x61707865u, 0x3320646Eu, 0x79622D32u, 0x6B206574u};
    std::copy(seed.begin(), seed.end(), input.begin() + 4);
    input[12] = counter;
    std::array<std::uint32_t, 16> x = input;
    const auto quarter = [&x](std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
        x[a] += x[b];
        x[d] = std::rotl(x[d] ^ x[a], 16);
        x[c] += x[d];
        x[b] = std::rotl(x[b] ^ x[c], 12);
        x[a] += x[b];
        x[d] = std::rotl(x[d] ^ x[a], 8);
        x[c] += x[d];
        x[b] = std::rotl(x[b] ^ x[c], 7);
    };
    for (int round = 0; round < 10; ++round) {
        quarter(0, 4, 8, 12);
        quarter(1, 5, 9, 13);
        quarter(2, 6, 10, 14);
        quarter(3, 7, 11, 15);
        quarter(0, 5, 10, 15);
        quarter(1, 6, 11, 12);
        quarter(2, 7, 8, 13);
        quarter(3, 4, 9, 14);
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] += input[i];
    }
    return x;
}

// The whole key, stretched from a 256-bit seed by ChaCha20.
digest_key key_from_seed(const std::array<std::uint32_t, 8>& seed) noexcept
{
    std::array<std::uint64_t, digest_key::WORDS> words{};
    for (std::size_t at = 0; at < words.size(); at += 8) {
        const std::array<std::uint32_t, 16> block = chacha20_block(seed, static_cast<std::uint32_t>(at / 8));
        for (std::size_t i = 0; i < 8 && at + i < words.size(); ++i) {
            words[at + i] = block[2 * i] | (std::uint64_t{block[2 * i + 1]} << 32);
        }
    }
    return digest_key_from(words);
}

// A key from 256 bits of `make_device()`'s device, stretched by ChaCha20:
// the device may be slow (one instruction that waits for the processor's
// entropy per 32 bits on some machines, a system call on others), and 4 KiB
// of its words cost tens of milliseconds there. Under the device's words
// lie bits from what another program does not see of this run, from the
// inside, which are all there is when the device gives none.
template <class make_device_fn>
digest_key draw_key(const make_device_fn& make_device) noexcept
{
    std::uint64_t state = inner_seed();
    std::array<std::uint32_t, 8> seed{};
    for (std::uint32_t& word : seed) {
        word = static_cast<std::uint32_t>(splitmix64(state) >> 32);
    }
    try {
        std::random_device device = make_device();
        for (std::uint32_t& word : seed) {
            word ^= static_cast<std::uint32_t>(device());
        }
    } catch (...) {
        // The device could not be opened or stopped giving words: the
        // words so far keep what it gave.
    }
    return key_from_seed(seed);
}

}  // namespace

digest_key draw_digest_key() noexcept
{
    // The system's entropy, one call for the whole seed, where it gives
    // some: the library's device may take a system call or a wait for the
    // processor's entropy per word.
    std::array<std::uint32_t, 8> seed{};
    if (system_entropy(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(seed.data()), sizeof seed))) {
        return key_from_seed(seed);
    }
    // The library's own choice of source: the names differ between them.
    return draw_key([] { return std::random_device(); });
}

digest_key draw_digest_key(const std::string& source) noexcept
{
    return draw_key([&source] { return std::random_device(source); });
}

digest_key digest_key_from(std::span<const std::uint64_t> words)
{
    std::array<std::uint64_t, digest_key::WORDS> all{};
    std::copy_n(words.begin(), std::min(words.size(), all.size()), all.begin());
    digest_key key;
    std::copy_n(all.begin(), key.nh.size(), key.nh.begin());
    const digest_value r = reduce({all[key.nh.size()], all[key.nh.size() + 1] & LOW_63});
    key.r = {r[0], r[1]};
    return key;
}

content_digest::content_digest(const digest_key& key) : key_(key) {}

void content_digest::add(std::span<const std::uint8_t> bytes)
{
    constexpr std::size_t BLOCK = digest_key::BLOCK;
    total_ += bytes.size();
    if (pending_size_ > 0) {
        const std::size_t take = std::min(BLOCK - pending_size_, bytes.size());
        if (take > 0) {
            std::memcpy(pending_.data() + pending_size_, bytes.data(), take);
        }
        pending_size_ += take;
        bytes = bytes.subspan(take);
        if (pending_size_ < BLOCK) {
            return;
        }
        sum_ = absorb(sum_, key_, pending_.data(), BLOCK / 16);
        pending_size_ = 0;
    }
    const std::uint8_t* at = bytes.data();
    const std::uint8_t* const end = at + bytes.size();
    // The sum lives in a local for the whole loop, so -O2 keeps it in
    // registers.
    digest_value sum = sum_;
    while (static_cast<std::size_t>(end - at) >= BLOCK) {
        sum = absorb(sum, key_, at, BLOCK / 16);
        at += BLOCK;
    }
    sum_ = sum;
    pending_size_ = static_cast<std::size_t>(end - at);
    if (pending_size_ > 0) {  // (an empty span may have no address at all)
        std::memcpy(pending_.data(), at, pending_size_);
    }
}

digest_value content_digest::finish() const
{
    digest_value sum = sum_;
    if (pending_size_ > 0) {
        std::array<std::uint8_t, digest_key::BLOCK> last{};
        std::memcpy(last.data(), pending_.data(), pending_size_);
        sum = absorb(sum, key_, last.data(), (pending_size_ + 15) / 16);
    }
    // The length last, so that trailing zero bytes and a shorter file
    // differ.
    return horner_step(sum, key_.r, total_);
}

digest_value digest_of(const digest_key& key, std::span<const std::uint8_t> bytes)
{
    content_digest d(key);
    d.add(bytes);
    return d.finish();
}

}  // namespace vul
