// A keyed 128-bit digest of a file's bytes, taken when the backup is read
// and again right before it is replaced, so that another program's write in
// between is seen even where the file system's clock is too coarse to
// change the file's times, and even when that program chose its change so
// as to leave a digest the same: the key is drawn anew each run and never
// leaves this process, nor does the digest (both live in memory only, are
// never written, printed or handed to another program).
//
// It is a two-level universal hash. The bytes are cut into blocks of
// 4096; each block goes through NH over 64-bit words, the sum of the
// products (m[2i] + k[2i]) * (m[2i+1] + k[2i+1]) taken to 128 bits (a last
// block that is not whole is filled out to 16 bytes with zeros). The two
// 64-bit halves of every block's sum, then the length in bytes, are the
// coefficients of a polynomial with leading coefficient 1, evaluated at a
// second key r modulo the prime 2^127 - 1; the digest is that value.
//
// For any two different byte strings chosen without the key (n, n' blocks
// of 4096, a block not whole counting as one), the chance over the key that
// their digests are equal is at most
//   2^-64 + (2n + 1) / 2^127   when they have the same length,
//   (2 max(n, n') + 2) / 2^127 when their lengths differ,
// which at the largest backup (512 MiB, n = 2^17) is below 2^-63 and 2^-108.
// NH's sums are equal with chance at most 2^-64 for two different blocks of
// the same length; a polynomial of degree d that is not zero has at most d
// roots. A change of another length differs in the polynomial's degree or
// in its last coefficient whatever the blocks give.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vul {

using digest_value = std::array<std::uint64_t, 2>;  // low word first; below 2^127 - 1

struct digest_key {
    static constexpr std::size_t BLOCK = 4096;           // bytes
    static constexpr std::size_t WORDS = BLOCK / 8 + 2;  // NH's, then r's two words

    std::array<std::uint64_t, BLOCK / 8> nh{};
    std::array<std::uint64_t, 2> r{};  // low word first; below 2^127 - 1
};

// A key no other program knows: 256 bits from the system's source of
// randomness, stretched to the key's length by ChaCha20 (the bound above
// holds for a key no one can tell from a random one). It never fails: where std::random_device cannot give words (it
// throws when it cannot open its device, with no descriptor left, for one), the key is made from the clock, where this
// call's stack lies and the process's ID, into which the device's words are mixed as far as it gives them. Such a key
// is weaker: a program that can guess those could aim a change at it. That weakness can only let such an aimed change
// through, as the digest without a key did; it never makes an unchanged backup look changed, since both digests of one
// run use the same key and an unchanged file gives the same digest under any key, and a change made without aiming at
// the key is still seen as the bound above says.
digest_key draw_digest_key() noexcept;
// The same from std::random_device's source of that name (the tests name
// one that does not exist).
digest_key draw_digest_key(const std::string& source) noexcept;

// A key made of the given words, in the order of digest_key::nh, then r
// (reduced below 2^127 - 1); missing words are zero. For tests that build
// collisions for a key they know.
digest_key digest_key_from(std::span<const std::uint64_t> words);

// Fed in pieces of any size; the same bytes give the same digest however
// they are cut.
class content_digest {
public:
    explicit content_digest(const digest_key& key);

    void add(std::span<const std::uint8_t> bytes);
    digest_value finish() const;

private:
    digest_key key_;
    digest_value sum_{1, 0};  // the polynomial so far, by Horner's rule
    std::array<std::uint8_t, digest_key::BLOCK> pending_{};
    std::size_t pending_size_ = 0;
    std::uint64_t total_ = 0;
};

digest_value digest_of(const digest_key& key, std::span<const std::uint8_t> bytes);

}  // namespace vul
