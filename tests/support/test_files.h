// A scratch directory for tests that need real files, removed afterwards,
// and what is in a directory (a file left beside a backup shows there);
// beside them, shell commands and their output, a file's chattr flags and
// the words that run a command as nobody.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vul {

class test_dir {
public:
    test_dir()
    {
        std::random_device seed;
        root_ = std::filesystem::temp_directory_path() / ("vullink-test-" + std::to_string(seed()));
        std::filesystem::create_directories(root_);
    }
    ~test_dir()
    {
        std::error_code ignored;
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(root_, ignored);
    }
    test_dir(const test_dir&) = delete;
    test_dir& operator=(const test_dir&) = delete;

    std::string path(const std::string& name) const { return (root_ / name).string(); }

    std::string write(const std::string& name, const std::vector<std::uint8_t>& content) const
    {
        const std::filesystem::path file = root_ / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        return file.string();
    }

    // Whole blocks where the file's size is known (a backup of several MiB
    // is read many times in a test), else byte by byte.
    static std::vector<std::uint8_t> read(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary | std::ios::ate);
        const std::streamoff size = in.tellg();
        if (size >= 0) {
            std::vector<std::uint8_t> content(static_cast<std::size_t>(size));
            in.seekg(0);
            in.read(reinterpret_cast<char*>(content.data()), static_cast<std::streamsize>(size));
            content.resize(static_cast<std::size_t>(in.gcount()));
            return content;
        }
        in.clear();
        in.seekg(0);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::filesystem::path root_;
};

// A shell command's exit status, as std::system gives it.
inline int shell(const std::string& command)
{
    return std::system(command.c_str());
}

// Whether a tool is on the PATH.
inline bool have(const char* tool)
{
    return shell(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0;
}

// The words that start a command as nobody (user and group 65534, no
// supplementary groups), as root may; and the same at the head of a shell
// command line. (In this header, not beside the program runner, as the
// tests of the write-back without the built program need it too.)
inline std::vector<std::string> as_nobody_prefix()
{
    return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

inline std::string as_nobody_command_line()
{
    std::string line;
    for (const std::string& word : as_nobody_prefix()) {
        line += word + " ";
    }
    return line;
}

// What a shell command prints on standard output, and its status as
// pclose gives it: -1 where it could not be started.
struct shell_output {
    std::string text;
    int status = -1;
};

inline shell_output run_shell(const std::string& command)
{
    shell_output result;
    if (std::FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[4096];
        for (std::size_t got = 0; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
            result.text.append(chunk, got);
        }
        result.status = pclose(pipe);
    }
    return result;
}

// What a shell command prints on standard output, whatever its status.
inline std::string output_of(const std::string& command)
{
    return run_shell(command).text;
}

// A file's chattr flags as lsattr shows them (such as "--S--A---------e-"),
// empty where it shows none; and whether `flag` is among them.
inline std::string file_flags(const std::string& path)
{
    const std::string line = output_of("lsattr '" + path + "'");
    return line.substr(0, line.find(' '));
}

inline bool has_file_flag(const std::string& path, char flag)
{
    return file_flags(path).find(flag) != std::string::npos;
}

// The names in a directory, without "." and "..".
inline std::set<std::string> entries(const std::string& dir)
{
    std::set<std::string> names;
    for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

}  // namespace vul
