// Faults put into the write-back's seam of system calls: one call made to
// fail at its n-th occurrence or from then on, or to meet a signal there,
// and the disk faults of the table of run endings that only the seam can
// make.
#pragma once

#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>

#include "io/posix_calls.h"
#include "run_endings.h"

namespace vul {

// Makes the `nth` call of `call` (counting from 1) fail with `error`, or,
// with `from_then_on`, that call and every later one. The others go to the
// call it replaces, so faults can be stacked on one call.
template <typename R, typename... A>
void fail_call(std::function<R(A...)>& call, int error, int nth = 1, bool from_then_on = false)
{
    auto count = std::make_shared<int>(0);
    call = [real = call, error, nth, from_then_on, count](A... args) -> R {
        ++*count;
        if (*count == nth || (from_then_on && *count > nth)) {
            errno = error;
            return static_cast<R>(-1);
        }
        return real(args...);
    };
}

// Makes the `nth` call of `call` send this process `signal_number` first,
// as a signal arriving at that very moment would.
template <typename R, typename... A>
void raise_at_call(std::function<R(A...)>& call, int signal_number, int nth = 1)
{
    auto count = std::make_shared<int>(0);
    call = [real = call, signal_number, nth, count](A... args) -> R {
        if (++*count == nth) {
            ::raise(signal_number);
        }
        return real(args...);
    };
}

// The system's calls with a case's disk fault in them, failing with the
// error of the step it declares failed; the system's own calls for a fault
// the disk itself makes (or none).
posix_calls calls_with(const endings::run_ending& ending);

}  // namespace vul
