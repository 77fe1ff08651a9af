// Starting the program under test as a user would, with its standard
// output and error on pipes. VULLINK_EXE names another build of the program
// (the Windows one, say) and VULLINK_LAUNCHER a program to start it with
// (such as Wine); under Wine, root starts it as nobody in a prefix of
// nobody's own.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_files.h"

extern char** environ;

namespace vul {

struct process_result {
    std::string out;
    std::string err;
    int status;  // as a shell sees it
};

inline std::string env_or(const char* name, const std::string& fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

inline std::string read_all(int fd)
{
    std::string text;
    std::array<char, 4096> chunk{};
    ssize_t got = 0;
    while ((got = read(fd, chunk.data(), chunk.size())) > 0) {
        text.append(chunk.data(), static_cast<std::size_t>(got));
    }
    close(fd);
    return text;
}

// Starts `argv` with VUL set to `vul` (unset when nullopt), standard output
// and error on pipes, no standard input.
inline process_result run_program(std::vector<std::string> argv, const std::optional<std::string>& vul)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("VUL=", 0) != 0) {
            env.emplace_back(*e);
        }
    }
    if (vul) {
        env.push_back("VUL=" + *vul);
    }
    std::vector<char*> c_argv;
    for (std::string& a : argv) {
        c_argv.push_back(a.data());
    }
    c_argv.push_back(nullptr);
    std::vector<char*> c_env;
    for (std::string& e : env) {
        c_env.push_back(e.data());
    }
    c_env.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    EXPECT_EQ(pipe(out_pipe), 0);
    EXPECT_EQ(pipe(err_pipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    EXPECT_EQ(spawned, 0) << "cannot start " << argv[0];
    process_result result;
    result.out = read_all(out_pipe[0]);
    result.err = read_all(err_pipe[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

// True when the program under test is started through a launcher such as
// Wine, which runs the Windows build.
inline bool windows_build()
{
    return !env_or("VULLINK_LAUNCHER", "").empty();
}

// A path of this machine as a Windows program names it under Wine, whose
// drive Z: is the root directory.
inline std::string windows_path(const std::string& path)
{
    std::string out = "Z:" + path;
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

// A path as the program under test is given it: in Windows form under Wine.
inline std::string typed_path(const std::string& path)
{
    return windows_build() ? windows_path(path) : path;
}

// The program under test, after `prefix` (such as a command that drops
// privileges).
inline process_result run_vullink(const std::vector<std::string>& args, const std::optional<std::string>& vul,
                                  const std::vector<std::string>& prefix = {})
{
    std::vector<std::string> argv = prefix;
    const std::string launcher = env_or("VULLINK_LAUNCHER", "");
    if (!launcher.empty()) {
        argv.push_back(launcher);
    }
    argv.push_back(env_or("VULLINK_EXE", VULLINK_PROGRAM));
    argv.insert(argv.end(), args.begin(), args.end());
    process_result result = run_program(argv, vul);
    if (!launcher.empty()) {
        // The Windows build's standard output is a text stream, whose lines
        // end in CR LF; each LF must have its CR.
        std::string text;
        for (std::size_t i = 0; i < result.out.size(); ++i) {
            if (result.out[i] == '\r' && i + 1 < result.out.size() && result.out[i + 1] == '\n') {
                continue;
            }
            EXPECT_FALSE(result.out[i] == '\n' && (i == 0 || result.out[i - 1] != '\r'))
                << "a line end without CR at " << i << " in: " << result.out;
            text += result.out[i];
        }
        result.out = text;
    }
    return result;
}

// Wine runs a program only for the owner of its prefix, so root's tests run
// the Windows build as nobody in a prefix of nobody's own, made once.
struct unprivileged_wine {
    test_dir dir;
    std::string prefix_dir = dir.path("wine");
    std::vector<std::string> prefix;

    unprivileged_wine()
    {
        std::filesystem::create_directories(prefix_dir);
        EXPECT_EQ(::chown(prefix_dir.c_str(), 65534, 65534), 0);
        prefix = as_nobody_prefix();
        prefix.insert(prefix.end(), {"env", "WINEPREFIX=" + prefix_dir, "HOME=" + prefix_dir});
        // Booted with nothing on the output, so that none of Wine's service
        // processes holds a test's pipe open.
        EXPECT_EQ(
            std::system(
                (command({env_or("VULLINK_LAUNCHER", ""), "wineboot", "-i"}) + " </dev/null >/dev/null 2>&1").c_str()),
            0);
    }
    ~unprivileged_wine()
    {
        const std::string server = std::filesystem::path(env_or("VULLINK_LAUNCHER", "")).parent_path() / "wineserver";
        (void)std::system((command({server, "-k"}) + " </dev/null >/dev/null 2>&1").c_str());
    }
    unprivileged_wine(const unprivileged_wine&) = delete;
    unprivileged_wine& operator=(const unprivileged_wine&) = delete;

    std::string command(const std::vector<std::string>& args) const
    {
        std::string line;
        for (const std::string& word : prefix) {
            line += "'" + word + "' ";
        }
        for (const std::string& word : args) {
            line += "'" + word + "' ";
        }
        return line;
    }
};

}  // namespace vul
