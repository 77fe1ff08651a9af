// SIGINT, SIGTERM and SIGHUP at every call of a whole run's write-back, the
// run's output captured: every run ends once. A signal that the write-back
// held waits for the run's last line and then ends it; one that came at
// any other moment ends it at once, with no further output. (A held signal
// used to end the run as the hold ended, before its last line: a run told
// nothing of how its write-back went, "Done" or a file it left.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "driver/run.h"
#include "io/console.h"
#include "io/files.h"
#include "io/posix_calls.h"
#include "run_endings.h"
#include "test_files.h"

namespace vul {
namespace {

namespace fs = std::filesystem;

// Every call passes `before` first.
template <typename R, typename... A>
void watch(std::function<R(A...)>& call, const std::function<void()>& before)
{
    call = [real = call, &before](A... args) -> R {
        before();
        return real(args...);
    };
}

posix_calls watched_calls(const std::function<void()>& before)
{
    posix_calls c = system_posix_calls();
    watch(c.openat, before);
    watch(c.open_tmpfile, before);
    watch(c.fstat, before);
    watch(c.fstatat, before);
    watch(c.fchown, before);
    watch(c.fchmod, before);
    watch(c.flistxattr, before);
    watch(c.fgetxattr, before);
    watch(c.fsetxattr, before);
    watch(c.fremovexattr, before);
    watch(c.get_flags, before);
    watch(c.set_flags, before);
    watch(c.get_fsxattr, before);
    watch(c.set_fsxattr, before);
    watch(c.fstatvfs, before);
    watch(c.write, before);
    watch(c.pread, before);
    watch(c.pwrite, before);
    watch(c.fsync, before);
    watch(c.close, before);
    watch(c.link_tmpfile, before);
    watch(c.renameat, before);
    watch(c.unlinkat, before);
    watch(c.fsync_directory, before);
    return c;
}

std::set<std::string> entries(const std::string& dir)
{
    std::set<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

TEST(Interrupts, ASignalAtAnyCallOfTheWriteBackEndsTheRunOnce)
{
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    int held_runs = 0;
    for (const bool in_place : {false, true}) {
        endings::run_ending ending = endings::named("linked");
        if (in_place) {
            ending.input.where = endings::arrangement::hard_link;
        }
        for (int at = 1;; ++at) {
            const int signal_number = signals[at % 3];
            SCOPED_TRACE(std::string(in_place ? "in place" : "by rename") + ", " + strsignal(signal_number) +
                         " before call " + std::to_string(at));
            test_dir dir;
            const endings::on_disk files = endings::lay_out(ending.input, dir.path("t"));
            const std::set<std::string> laid_out = entries(files.directory);
            const std::string out_path = dir.path("out.txt");
            int told[2];  // whether the signal came held
            ASSERT_EQ(pipe(told), 0);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                close(told[0]);
                ::signal(signal_number, SIG_DFL);  // not as this test program was started
                sigset_t none;
                sigemptyset(&none);
                sigprocmask(SIG_SETMASK, &none, nullptr);
                const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                dup2(out, 1);
                close(out);
                int calls = 0;
                const std::function<void()> before = [&] {
                    if (++calls != at) {
                        return;
                    }
                    sigset_t mask;
                    sigprocmask(SIG_BLOCK, nullptr, &mask);
                    (void)!write(told[1], sigismember(&mask, signal_number) == 1 ? "h" : "f", 1);
                    ::raise(signal_number);
                };
                run_services services = system_services();
                services.environment = [&](const char* name) -> std::optional<std::string> {
                    return std::string(name) == "VUL" ? std::optional<std::string>(files.installed) : std::nullopt;
                };
                services.save = [&](const backup_origin& origin, const file_image& image) {
                    return save_backup(origin, image, watched_calls(before));
                };
                const std::vector<std::string> args{"vullink", files.backup};
                // As main ends a run.
                const int status = run(args, services);
                end_by_a_held_signal();
                _exit(status == 0 ? 0 : 1);
            }
            close(told[1]);
            char came = 0;
            const bool delivered = read(told[0], &came, 1) == 1;
            close(told[0]);
            int wstatus = 0;
            ASSERT_EQ(waitpid(child, &wstatus, 0), child);
            const endings::bytes printed_bytes = test_dir::read(out_path);
            const std::string printed(printed_bytes.begin(), printed_bytes.end());
            const std::string whole = endings::console_for(ending, {.backup = files.backup, .root = files.installed});
            if (!delivered) {
                // Past the write-back's last call: a run without a signal.
                EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
                EXPECT_EQ(printed, whole);
                EXPECT_GT(at, 10) << "the write-back made too few calls to be watched";
                break;
            }
            EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == signal_number)
                << "status " << wstatus << ": the signal did not end the run";
            const bool held = came == 'h';
            held_runs += printed == whole ? 1 : 0;
            const std::string cut = whole.substr(0, whole.size() - std::string("Done\n").size());
            const endings::bytes now = test_dir::read(files.backup);
            const bool is_new = now == endings::linked_backup_file(ending.input);
            EXPECT_TRUE(is_new || now == endings::backup_file(ending.input))
                << "the backup is neither the old one nor the new one";
            // Ended at once: the text up to the write-back, nothing more.
            // Held by the write-back: the run goes on to its last line,
            // once. (Held only while the temporary file gets its name, the
            // signal removes the file and ends the run at once.)
            if (printed != cut) {
                EXPECT_EQ(printed, whole);
                EXPECT_TRUE(held) << "a signal that was not held let the run go on";
                EXPECT_TRUE(is_new) << "Done, and the backup is the old one";
            } else {
                EXPECT_FALSE(held && is_new) << "a held signal ended the run with the new backup before its last line";
            }
            EXPECT_EQ(entries(files.directory), laid_out) << "a file was left beside the backup";
        }
    }
    EXPECT_GT(held_runs, 2) << "no signal came while the write-back held them";
}

}  // namespace
}  // namespace vul
