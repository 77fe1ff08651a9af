// Seeds for what a run draws at random (the temporary file's name, the
// byte check's key), from one place: the system's entropy where it gives
// some, else bits of this run that another program does not see before it.
// Nothing here throws.
#pragma once

#include <cstdint>
#include <span>

namespace vul {

// Fills `into` (256 bytes at most) from the system's entropy in one call;
// false where the system gives none (then `into` is as it was).
bool system_entropy(std::span<std::uint8_t> into) noexcept;

// A seed from the clocks, the process's number and an address on the
// stack: weak, but never failing.
std::uint64_t inner_seed() noexcept;

// The next word of a splitmix64 sequence at `state`: every state gives a
// word, and every word is as likely.
std::uint64_t splitmix64(std::uint64_t& state) noexcept;

}  // namespace vul
