// What a phase hands back to the driver: either its result or the one
// message and exit status with which the run must end.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "bytes/endings.h"

namespace vul {

// A failure ends the run: the driver prints the message as it stands and the
// program entry returns the status.
struct failure {
    std::string message;
    int status;
};

struct nothing {};

template <typename T>
class [[nodiscard]] outcome {
public:
    outcome(T value) : state_(std::move(value)) {}
    outcome(failure f) : state_(std::move(f)) {}

    explicit operator bool() const { return state_.index() == 0; }
    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    failure& error() { return std::get<1>(state_); }
    const failure& error() const { return std::get<1>(state_); }

private:
    std::variant<T, failure> state_;
};

using checked = outcome<nothing>;

inline checked ok()
{
    return nothing{};
}

}  // namespace vul
