// The console's decisions that are the same on every system: when a run
// ends by asking for a key, and the gate at which Windows' console events
// wait for the write-back. The Win32 calls behind them are tested under
// Wine (tests/win32/console_test.cpp, tools/windows-e2e.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "io/console.h"

namespace vul {
namespace {

TEST(Console, AsksForAKeyOnlyInAWindowOfItsOwn)
{
    struct start {
        const char* how;
        console_facts facts;
        bool waits;
    };
    const start starts[] = {
        {"a double click or a file dropped onto it", {1, true, true}, true},
        {"from cmd.exe or PowerShell, which keeps the window", {2, true, true}, false},
        {"from a batch file run by cmd.exe", {3, true, true}, false},
        {"in a window of its own, its input redirected", {1, false, true}, false},
        {"in a window of its own, its output redirected", {1, true, false}, false},
        {"in a pipe from cmd.exe", {3, false, false}, false},
        {"with no console, or one the system tells nothing of", {0, true, true}, false},
    };
    for (const start& s : starts) {
        EXPECT_EQ(waits_for_a_key(s.facts), s.waits) << s.how;
    }
    EXPECT_EQ(CLOSE_PROMPT.back(), '\n') << "the prompt is a line of its own";
}

// Waits, on a thread of its own as Windows calls a console handler, until
// the gate lets it through, and tells that it has.
struct waiter {
    std::atomic<bool> through{false};
    std::thread thread;
    explicit waiter(write_back_gate& gate)
        : thread([this, &gate] {
              gate.wait_until_open();
              through = true;
          })
    {
    }
    ~waiter()
    {
        if (thread.joinable()) {
            thread.join();
        }
    }
    // Returns once `count` threads wait at the gate, or this one has gone
    // through it.
    void settle(write_back_gate& gate, int count)
    {
        while (gate.waiting() < count && !through) {
            std::this_thread::yield();
        }
    }
};

TEST(WriteBackGate, HoldsAnEventUntilEveryCloseIsOpenedAgain)
{
    write_back_gate gate;
    {
        waiter open_gate(gate);
        open_gate.thread.join();
        EXPECT_TRUE(open_gate.through) << "an open gate held an event";
    }
    gate.close();
    gate.close();  // a rewrite in place within a replacement
    waiter held(gate);
    held.settle(gate, 1);
    EXPECT_FALSE(held.through) << "an event went through a closed gate";
    gate.open();
    // Still closed once: an event that comes now waits as well.
    waiter later(gate);
    later.settle(gate, 2);
    EXPECT_FALSE(later.through) << "an event went through once only the inner close was opened";
    gate.open();
    held.thread.join();
    later.thread.join();
    EXPECT_TRUE(held.through && later.through);
    EXPECT_EQ(gate.waiting(), 0);
}

}  // namespace
}  // namespace vul
