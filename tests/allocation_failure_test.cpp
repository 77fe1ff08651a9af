// Memory that runs out at any allocation of a whole run, played the way
// SQLite's malloc tests are: every allocation from the n-th on fails, for
// n = 1, 2, ... until a run links without reaching its n. After each run the
// backup must be the old one with "Out of memory" and status 6, or the whole
// new one with "Done": before, std::bad_alloc after "Writing new backup... "
// ended the process with SIGABRT. This program replaces operator new, so it
// is a test program of its own.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "builder.h"
#include "driver/run.h"
#include "io/files.h"
#include "io/posix_calls.h"
#include "test_files.h"
#include "write_back_cases.h"

namespace {

// Allocations counted while armed; from `fail_from` on they fail. A plain
// counter, since the run has one thread.
struct allocation_faults {
    bool armed = false;
    long count = 0;
    long fail_from = 0;
};

allocation_faults& faults()
{
    static allocation_faults f;
    return f;
}

void* allocate(std::size_t size)
{
    allocation_faults& f = faults();
    if (f.armed && ++f.count >= f.fail_from) {
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// GCC cannot see that these deletes pair with the news above.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size)
{
    if (void* p = allocate(size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace vul {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

TEST(AllocationFailure, EveryAllocationOfARunMayFailAndTheBackupStays)
{
    const std::string samples = std::string(VULLINK_SOURCE_DIR) + "/sample";
    const bytes original = test_dir::read(samples + "/backup-1.12.92b");
    for (const bool hard_linked : {false, true}) {
        SCOPED_TRACE(hard_linked ? "in place" : "by rename");
        test_dir dir;
        const std::string backup = dir.path("my.92b");
        std::string console;
        run_services services = system_services();
        services.environment = [&](const char*) -> std::optional<std::string> { return samples; };
        // The console takes text without allocating in the real program;
        // the copy kept here for the test must not be made to fail.
        services.print = [&](std::string_view text) {
            const bool was = faults().armed;
            faults().armed = false;
            console.append(text);
            faults().armed = was;
        };
        const std::vector<std::string> args = {"vullink", backup};
        bytes linked;
        int runs_out_of_memory = 0;
        for (long n = 1;; ++n) {
            ASSERT_LT(n, 100000) << "no run got through";
            ASSERT_TRUE(build::write_file(backup, original));
            fs::remove(dir.path("second.92b"));
            if (hard_linked) {
                fs::create_hard_link(backup, dir.path("second.92b"));
            }
            console.clear();
            faults() = {true, 0, n};
            const int status = run(args, services);
            const bool reached = faults().count >= n;
            faults().armed = false;
            SCOPED_TRACE("allocations from the " + std::to_string(n) + "th on fail");
            std::set<std::string> expected = {"my.92b"};
            if (hard_linked) {
                expected.insert("second.92b");
            }
            EXPECT_EQ(entries(dir.path("")), expected) << "something was left beside the backup";
            if (status == 0) {
                EXPECT_TRUE(console.ends_with("Writing new backup... Done\n")) << console;
                linked = test_dir::read(backup);
                EXPECT_NE(linked, original);
                if (!reached) {
                    break;
                }
                continue;
            }
            ++runs_out_of_memory;
            ASSERT_EQ(status, 6) << console;
            EXPECT_TRUE(console.ends_with("Out of memory: the backup was left as it was\n")) << console;
            EXPECT_EQ(test_dir::read(backup), original) << console;
        }
        EXPECT_GT(runs_out_of_memory, 10);
        std::printf("%s: %d runs out of memory before one linked\n", hard_linked ? "in place" : "by rename",
                    runs_out_of_memory);
    }
}

// Once the new backup may be in place, or the old one half rewritten, the
// message of every end is composed into memory taken before: memory that
// runs out then must not turn "the new backup is in place" or "may be
// damaged" into "Out of memory: the backup was left as it was". Here memory
// runs out at the very call that fails, and stays out until the write-back
// returns.
TEST(AllocationFailure, AfterTheRenameOrTheFirstWriteInPlaceEveryEndIsToldWithoutMemory)
{
    struct late_case {
        const char* what;
        bool hard_linked;  // in place
        std::function<void(posix_calls&)> inject;
        int status;
        std::string message;  // "P" stands for the path
        bool new_backup;      // else the old one
    };
    const auto run_out_and_fail = [](auto& call) {
        call = [](auto... args) {
            (void)sizeof...(args);
            faults() = {true, 0, 1};
            errno = EIO;
            return -1;
        };
    };
    const std::string eio = std::strerror(EIO);
    const std::vector<late_case> cases = {
        {"by rename, the directory not flushed", false, [&](posix_calls& c) { run_out_and_fail(c.fsync_directory); }, 4,
         "The new backup P is in place, but flushing its directory failed: " + eio +
             "; it may not survive a power loss\n",
         true},
        {"in place, the close failing", true, [&](posix_calls& c) { run_out_and_fail(c.close); }, 4,
         "The new backup P is in place, but closing it failed: " + eio + "; it may not survive a power loss\n", true},
        {"in place, the flush failing and the old bytes put back", true,
         [&](posix_calls& c) {
             c.fsync = [real = c.fsync, count = std::make_shared<int>(0)](int fd) {
                 if (++*count == 1) {
                     faults() = {true, 0, 1};
                     errno = EIO;
                     return -1;
                 }
                 return real(fd);
             };
         },
         -10, "Can't flush backup file P: " + eio + "\n", false},
        {"in place, putting the old bytes back failing too", true,
         [&](posix_calls& c) {
             c.fsync = [](int) {
                 faults() = {true, 0, 1};
                 errno = EIO;
                 return -1;
             };
         },
         5,
         "Backup file P may be damaged: writing it in place failed (" + eio +
             "), and so did putting its old bytes back (" + eio + ")\n",
         false},
    };
    const bytes original(20000, 0x11);
    bytes next = original;
    next[730] = 0x22;
    next[19998] = 0x33;
    for (const late_case& c : cases) {
        SCOPED_TRACE(c.what);
        test_dir dir;
        const std::string backup = dir.write("b.92b", original);
        if (c.hard_linked) {
            fs::create_hard_link(backup, dir.path("second.92b"));
        }
        outcome<loaded_backup> loaded = load_as_linked(backup, next);
        ASSERT_TRUE(loaded) << loaded.error().message;
        posix_calls calls = system_posix_calls();
        c.inject(calls);
        std::optional<checked> saved;
        try {
            saved.emplace(save_loaded(loaded.value(), calls));
        } catch (const std::bad_alloc&) {
        }
        faults().armed = false;
        ASSERT_TRUE(saved) << "memory was taken after the point of no return";
        ASSERT_FALSE(*saved);
        EXPECT_EQ(saved->error().status, c.status);
        EXPECT_EQ(saved->error().message, with_path(c.message, backup));
        EXPECT_EQ(test_dir::read(backup), c.new_backup ? next : original);
    }
}

}  // namespace
}  // namespace vul
