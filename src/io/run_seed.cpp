// Seeds for what a run draws at random (see run_seed.h).
#include "io/run_seed.h"

#include <bit>
#include <chrono>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace vul {

bool system_entropy([[maybe_unused]] std::span<std::uint8_t> into) noexcept
{
#if defined(_WIN32)
    return false;  // the library's random_device is Windows' own source there
#else
    return into.size() <= 256 && ::getentropy(into.data(), into.size()) == 0;
#endif
}

std::uint64_t inner_seed() noexcept
{
    const int here = 0;
#if defined(_WIN32)
    const auto process = static_cast<std::uint64_t>(GetCurrentProcessId());
#else
    const auto process = static_cast<std::uint64_t>(::getpid());
#endif
    std::uint64_t state = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    state ^= std::rotl(static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()), 32);
    state = splitmix64(state) ^ static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&here));
    return splitmix64(state) ^ process;
}

std::uint64_t splitmix64(std::uint64_t& state) noexcept
{
    state += 0x9E3779B97F4A7C15u;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

}  // namespace vul
