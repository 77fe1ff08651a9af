// The half of io/console.h that is the same on every platform: text from a
// file made visible, and the gate at which the Windows console events wait,
// plain C++ so that its waiting is tested on any system.
#include "io/console.h"

namespace vul {

std::string visible_text(std::string_view bytes)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte <= 0x7E) {
            shown += c;
        } else {
            shown += "\\x";
            shown += HEX[byte >> 4];
            shown += HEX[byte & 0x0F];
        }
    }
    return shown;
}

void write_back_gate::close()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    ++closed_;
}

void write_back_gate::open()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ > 0) {
            --closed_;
        }
        if (closed_ > 0) {
            return;
        }
        // Decided here, by the thread that opens it, so that the run knows
        // before it prints another line whether an event waited.
        if (waiting_ > 0) {
            waited_ = true;
        }
    }
    opened_.notify_all();
}

bool write_back_gate::wait_until_open()
{
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    opened_.wait(lock, [this] { return closed_ == 0; });
    --waiting_;
    return waited_;
}

bool write_back_gate::waited()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return waited_;
}

int write_back_gate::waiting()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
}

void write_back_gate::forget_the_waiting()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    waited_ = false;
}

}  // namespace vul
