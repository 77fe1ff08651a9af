// What a phase hands back to the driver: either its result or the one
// message and exit status with which the run must end.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace vul {

// A failure ends the run: the driver prints the message as it stands and the
// program entry returns the status.
struct failure {
    std::string message;
    int status;
};

// Every exit status a run can end with. A shell sees the low 8 bits: -1 is
// 255 and -10 is 246.
enum exit_status : int {
    STATUS_SUCCESS = 0,           // and the usage text
    STATUS_CANT_OPEN = -1,        // a file can't be opened or read; unsupported ROM version
    STATUS_BAD_HEADER = 1,        // "Internal error 001"
    STATUS_MISSING_IMPORT = 2,    // "Internal error 002"
    STATUS_DAMAGED_INPUT = 3,     // a backup, kernel or ROM table outside what the linker handles
    STATUS_WRITE_BACK = -10,      // the backup can't be written back; it stays as it was
    STATUS_WRITTEN_UNFLUSHED = 4, // the new backup is in place, but may not survive a power loss
    STATUS_MAYBE_DAMAGED = 5,     // in place, neither the new bytes nor the old ones could be written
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

inline checked ok() { return nothing{}; }

}  // namespace vul
