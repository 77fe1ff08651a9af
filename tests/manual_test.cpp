// The manual page promises messages, exit statuses and a sample session.
// These tests hold it to the program: every message it lists is one the
// sources can print, under the status it is listed with; every status the
// program can end with is listed; and the EXAMPLES session is run for real.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "builder.h"
#include "driver/run.h"
#include "io/files.h"
#include "io/posix_calls.h"
#include "test_files.h"

namespace vul {
namespace {

namespace fs = std::filesystem;

const std::string SOURCE_DIR = VULLINK_SOURCE_DIR;
// The page as the build configures and installs it.
const std::string MANUAL_PAGE = VULLINK_MANUAL_PAGE;

std::string read_text(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The roff escapes the page uses in messages and examples, as they print.
std::string unescape(const std::string& roff)
{
    static const std::vector<std::pair<std::string, std::string>> escapes = {
        {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\-", "-"}, {"\\e", "\\"}, {"\\&", ""}, {"\\~", " "},
        {"\\fB", ""},   {"\\fI", ""},    {"\\fR", ""}, {"\\fP", ""}, {"\\%", ""},
    };
    std::string out;
    for (std::size_t i = 0; i < roff.size();) {
        bool matched = false;
        for (const auto& [from, to] : escapes) {
            if (roff.compare(i, from.size(), from) == 0) {
                out += to;
                i += from.size();
                matched = true;
                break;
            }
        }
        if (!matched) {
            out += roff[i++];
        }
    }
    return out;
}

// The arguments of a macro line such as `.BI "Can\(aqt open file " path`;
// a doubled quote inside a quoted argument stands for one quote.
std::vector<std::string> macro_arguments(const std::string& line)
{
    std::vector<std::string> args;
    std::size_t i = line.find(' ');
    while (i != std::string::npos && i < line.size()) {
        while (i < line.size() && line[i] == ' ') {
            ++i;
        }
        if (i >= line.size()) {
            break;
        }
        std::string arg;
        if (line[i] == '"') {
            for (++i; i < line.size(); ++i) {
                if (line[i] == '"') {
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        arg += '"';
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                arg += line[i];
            }
        } else {
            while (i < line.size() && line[i] != ' ') {
                arg += line[i++];
            }
        }
        args.push_back(unescape(arg));
    }
    return args;
}

// A message as the page writes it: literal text with named placeholders
// (the italic arguments of .BI) between.
struct page_message {
    std::vector<std::string> literals;  // the text around the placeholders
    std::vector<bool> is_placeholder;   // for each part, in order
    std::vector<std::string> parts;
    std::string shown;                  // for failure reports

    bool matches(const std::string& line) const { return matches_from(line, 0, 0); }

private:
    // Literal parts must stand where they are; a placeholder takes at least
    // one character, as few or as many as the rest needs.
    bool matches_from(const std::string& line, std::size_t at, std::size_t part) const
    {
        if (part == parts.size()) {
            return at == line.size();
        }
        if (!is_placeholder[part]) {
            return line.compare(at, parts[part].size(), parts[part]) == 0 &&
                   matches_from(line, at + parts[part].size(), part + 1);
        }
        for (std::size_t end = at + 1; end <= line.size(); ++end) {
            if (matches_from(line, end, part + 1)) {
                return true;
            }
        }
        return false;
    }
};

// ".B 246": the tag of an entry in EXIT STATUS.
bool is_status_tag(const std::string& line)
{
    return line.size() > 3 && line.rfind(".B ", 0) == 0 &&
           line.find_first_not_of("0123456789", 3) == std::string::npos;
}

// The number written at `at` (a minus sign allowed), if one is there.
std::optional<int> number_at(const std::string& text, std::size_t at)
{
    const std::size_t digits = at < text.size() && text[at] == '-' ? at + 1 : at;
    const std::size_t end = text.find_first_not_of("0123456789", digits);
    if (end == digits) {
        return std::nullopt;
    }
    return std::stoi(text.substr(at, end - at));
}

struct manual {
    std::vector<std::string> lines;
    std::map<int, std::vector<page_message>> messages_by_status;  // EXIT STATUS
    std::vector<std::vector<std::string>> examples;               // .EX blocks of EXAMPLES

    manual()
    {
        std::istringstream in(read_text(MANUAL_PAGE));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        std::string section;
        int status = -1;
        bool no_fill = false;
        bool example = false;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            if (line.rfind(".SH ", 0) == 0) {
                section = line.substr(4);
                status = -1;
                continue;
            }
            if (section == "EXIT STATUS") {
                if (line == ".TP" && i + 1 < lines.size() && is_status_tag(lines[i + 1])) {
                    status = std::stoi(lines[i + 1].substr(3));
                    messages_by_status[status];
                    ++i;
                } else if (line == ".nf") {
                    no_fill = true;
                } else if (line == ".fi") {
                    no_fill = false;
                } else if (no_fill && status >= 0 && (line.rfind(".B ", 0) == 0 || line.rfind(".BI ", 0) == 0)) {
                    page_message m;
                    const bool alternating = line.rfind(".BI ", 0) == 0;
                    const std::vector<std::string> args = macro_arguments(line);
                    for (std::size_t a = 0; a < args.size(); ++a) {
                        const bool placeholder = alternating && a % 2 == 1;
                        m.parts.push_back(args[a]);
                        m.is_placeholder.push_back(placeholder);
                        if (!placeholder) {
                            m.literals.push_back(args[a]);
                        }
                        m.shown += placeholder ? "<" + args[a] + ">" : args[a];
                    }
                    messages_by_status[status].push_back(m);
                }
            }
            if (section == "EXAMPLES") {
                if (line == ".EX") {
                    example = true;
                    examples.emplace_back();
                } else if (line == ".EE") {
                    example = false;
                } else if (example) {
                    examples.back().push_back(unescape(line));
                }
            }
        }
    }
};

// The string literals of every source file of the program, decoded.
std::map<std::string, std::vector<std::string>> source_literals()
{
    std::map<std::string, std::vector<std::string>> by_file;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(SOURCE_DIR + "/src")) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".cpp" && ext != ".h") {
            continue;
        }
        const std::string text = read_text(entry.path());
        std::vector<std::string>& literals = by_file[entry.path().string()];
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text.compare(i, 2, "//") == 0) {
                i = text.find('\n', i);
                if (i == std::string::npos) {
                    break;
                }
            } else if (text[i] == '\'') {
                // A character literal such as '"' or '\''.
                i += text[i + 1] == '\\' ? 3u : 2u;
            } else if (text[i] == '"') {
                std::string literal;
                for (++i; i < text.size() && text[i] != '"'; ++i) {
                    if (text[i] == '\\' && i + 1 < text.size()) {
                        const char e = text[++i];
                        literal += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                    } else {
                        literal += text[i];
                    }
                }
                literals.push_back(literal);
            }
        }
    }
    return by_file;
}

TEST(Manual, HasTheSectionsOfAManualPage)
{
    const manual page;
    std::vector<std::string> sections;
    for (const std::string& line : page.lines) {
        if (line.rfind(".SH ", 0) == 0) {
            sections.push_back(line.substr(4));
        }
    }
    EXPECT_EQ(sections, (std::vector<std::string>{"NAME", "SYNOPSIS", "DESCRIPTION", "ENVIRONMENT", "FILES",
                                                  "EXIT STATUS", "EXAMPLES", "NOTES", "SEE ALSO"}));
    const std::string text = read_text(MANUAL_PAGE);
    EXPECT_NE(text.find("$VUL/asm/kernel/vul.92p"), std::string::npos);
    EXPECT_NE(text.find("$VUL/asm/kernel/romtbl.o"), std::string::npos);
}

// A message in the page that the program cannot print, such as one whose
// wording changed in the sources, is a promise the program breaks.
TEST(Manual, EveryListedMessageIsPrintedByTheSources)
{
    const manual page;
    const std::map<std::string, std::vector<std::string>> literals = source_literals();
    ASSERT_FALSE(page.messages_by_status.empty());
    for (const auto& [status, messages] : page.messages_by_status) {
        EXPECT_FALSE(messages.empty()) << "status " << status << " lists no message";
        for (const page_message& m : messages) {
            // All the message's literal text stands in one source file.
            bool found = false;
            for (const auto& [file, file_literals] : literals) {
                bool all = true;
                for (const std::string& part : m.literals) {
                    bool in_file = false;
                    for (const std::string& literal : file_literals) {
                        in_file = in_file || literal.find(part) != std::string::npos;
                    }
                    all = all && in_file;
                }
                found = found || all;
            }
            EXPECT_TRUE(found) << "status " << status << ": \"" << m.shown << "\" is in no source file";
        }
    }
}

// Every status a source file can hand to the program entry, as the shell
// sees it (the low 8 bits), has its entry in the page.
TEST(Manual, EveryStatusInTheSourcesIsListed)
{
    const manual page;
    std::set<int> in_sources = {0};  // the usage text and success return a plain 0
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(SOURCE_DIR + "/src")) {
        const std::string text = read_text(entry.path());
        // A named status: STATUS_WRITE_BACK = -10.
        for (std::size_t at = text.find("STATUS_"); at != std::string::npos; at = text.find("STATUS_", at + 1)) {
            std::size_t i = text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_", at);
            i = text.find_first_not_of(' ', i);
            if (i != std::string::npos && text[i] == '=' && text[i + 1] != '=') {
                if (const std::optional<int> status = number_at(text, text.find_first_not_of(' ', i + 1))) {
                    in_sources.insert(*status & 0xFF);
                }
            }
        }
        // A status written out: failure{"Internal error 002\n\n", 2}.
        for (std::size_t at = text.find("failure{\""); at != std::string::npos;
             at = text.find("failure{\"", at + 1)) {
            std::size_t i = at + 9;
            while (i < text.size() && text[i] != '"') {
                i += text[i] == '\\' ? 2u : 1u;
            }
            if (i + 1 < text.size() && text[i + 1] == ',') {
                const std::size_t start = text.find_first_not_of(' ', i + 2);
                if (const std::optional<int> status = number_at(text, start)) {
                    in_sources.insert(*status & 0xFF);
                }
            }
        }
    }
    std::set<int> in_page;
    for (const auto& [status, messages] : page.messages_by_status) {
        in_page.insert(status);
    }
    EXPECT_EQ(in_page, in_sources);
    EXPECT_EQ(in_page, (std::set<int>{0, 1, 2, 3, 4, 5, 246, 255}));
}

// An in-memory run on built files, with the real file saver for the backup.
struct scenario {
    const char* what;
    build::backup_plan backup;
    build::kernel_plan kernel;
    std::vector<build::rom_section> rom_table;
    bool name_backup = true;
    bool backup_exists = true;
};

struct ending {
    int status;
    std::string last_line;  // without the "Writing new backup... " ahead of it
};

ending run_scenario(const scenario& s, const std::string& backup_path, const file_saver& save)
{
    const std::map<std::string, build::bytes> files = {
        {backup_path, build::build_backup(s.backup)},
        {"/vul/asm/kernel/vul.92p", build::build_kernel(s.kernel)},
        {"/vul/asm/kernel/romtbl.o", build::build_rom_table(s.rom_table)},
    };
    std::string out;
    run_services services;
    services.print = [&out](std::string_view text) { out += text; };
    services.environment = [](const char*) -> std::optional<std::string> { return "/vul"; };
    services.load = [&](const std::string& path) -> outcome<file_image> {
        const auto found = files.find(path);
        if (found == files.end() || (path == backup_path && !s.backup_exists)) {
            return load_file(path);  // the real message for a file that is not there
        }
        return make_image(path, found->second);
    };
    // A backup on disk is loaded for real, holding this scenario's bytes, so
    // that the real write-back can replace it.
    services.load_backup = [&](const std::string& path) -> outcome<file_image> {
        if (s.backup_exists && fs::is_regular_file(path) && build::write_file(path, files.at(backup_path))) {
            return load_backup(path);
        }
        return services.load(path);
    };
    services.save = save;
    std::vector<std::string> args = {"vullink"};
    if (s.name_backup) {
        args.push_back(backup_path);
    }
    const int status = run(args, services);

    std::istringstream lines(out);
    std::string last;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            last = line;
        }
    }
    const std::string progress = "Writing new backup... ";
    if (last.rfind(progress, 0) == 0) {
        last = last.substr(progress.size());
    }
    return {status & 0xFF, last};
}

// Each way a run can end, made real: its status must be listed in the page
// and its message must be one the page lists under that status.
TEST(Manual, EveryWayARunEndsIsListedWithItsStatus)
{
    const manual page;
    test_dir dir;
    const build::kernel_plan good = build::sample_kernel();
    build::kernel_plan header_word = good;
    header_word.header_word = 1;
    build::kernel_plan missing_import = good;
    missing_import.imports.push_back({0x100, {static_cast<std::uint16_t>(4920 - 88)}});
    build::kernel_plan short_kernel = good;
    short_kernel.length = 200;
    short_kernel.pokes.clear();  // the addends lie past its end
    const std::vector<build::rom_section> rom = build::sample_rom_sections();
    std::vector<build::rom_section> unterminated = rom;
    for (build::rom_section& section : unterminated) {
        section.terminated = false;
    }
    const build::backup_plan backup{"1.12", 131072, 0x3100, 7, true};
    build::backup_plan unsupported = backup;
    unsupported.version = "9.99";
    build::backup_plan no_entry = backup;
    no_entry.tbl_input = 200000;  // outside the file: no "tblInput" at all

    const file_saver real_save = [](const file_image& image) { return save_backup(image); };
    // No room for a temporary file, and none either for the first range
    // rewritten in place.
    const file_saver full_disk = [](const file_image& image) {
        posix_calls calls = system_posix_calls();
        calls.open_tmpfile = [](int) {
            errno = ENOSPC;
            return -1;
        };
        calls.pwrite = [](int, const void*, std::size_t, off_t) -> ssize_t {
            errno = ENOSPC;
            return -1;
        };
        return save_backup(image, calls);
    };
    const file_saver changed_meanwhile = [](const file_image& image) {
        build::write_file(image.path, build::bytes(100, 0));
        return save_backup(image);
    };
    const file_saver directory_unflushed = [](const file_image& image) {
        posix_calls calls = system_posix_calls();
        calls.fsync_directory = [](int) {
            errno = EIO;
            return -1;
        };
        return save_backup(image, calls);
    };
    // In place (no room for a temporary file), the second write fails and
    // so does every later one.
    const file_saver nothing_writes = [](const file_image& image) {
        posix_calls calls = system_posix_calls();
        calls.open_tmpfile = [](int) {
            errno = EDQUOT;
            return -1;
        };
        auto count = std::make_shared<int>(0);
        calls.pwrite = [real = calls.pwrite, count](int fd, const void* data, std::size_t size, off_t at) -> ssize_t {
            if (++*count > 1) {
                errno = EIO;
                return -1;
            }
            return real(fd, data, size, at);
        };
        return save_backup(image, calls);
    };

    struct ending_case {
        scenario s;
        std::string backup_path;
        file_saver save;
    };
    const std::string writable = dir.write("my.92b", build::build_backup(backup));
    const std::vector<ending_case> cases = {
        {{"success", backup, good, rom}, writable, real_save},
        {{"no backup named", backup, good, rom, false}, writable, real_save},
        {{"backup missing", backup, good, rom, true, false}, dir.path("none.92b"), real_save},
        {{"unsupported ROM version", unsupported, good, rom}, writable, real_save},
        {{"kernel header word", backup, header_word, rom}, writable, real_save},
        {{"import without address", backup, missing_import, rom}, writable, real_save},
        {{"backup without tblInput", no_entry, good, rom}, writable, real_save},
        {{"kernel too short", backup, short_kernel, rom}, writable, real_save},
        {{"ROM section unterminated", backup, good, unterminated}, writable, real_save},
        {{"backup directory gone", backup, good, rom}, dir.path("gone/my.92b"), real_save},
        {{"disk full", backup, good, rom}, writable, full_disk},
        {{"backup changed while linked", backup, good, rom}, writable, changed_meanwhile},
        {{"directory not flushed", backup, good, rom}, writable, directory_unflushed},
        {{"in place, and the old bytes can't be put back", backup, good, rom}, writable, nothing_writes},
    };
    std::set<int> reached;
    for (const ending_case& c : cases) {
        const ending e = run_scenario(c.s, c.backup_path, c.save);
        reached.insert(e.status);
        const auto listed = page.messages_by_status.find(e.status);
        ASSERT_NE(listed, page.messages_by_status.end()) << c.s.what << ": status " << e.status << " is not listed";
        bool matched = false;
        for (const page_message& m : listed->second) {
            matched = matched || m.matches(e.last_line);
        }
        EXPECT_TRUE(matched) << c.s.what << ": \"" << e.last_line << "\" is not listed under status " << e.status;
    }
    std::set<int> in_page;
    for (const auto& [status, messages] : page.messages_by_status) {
        in_page.insert(status);
    }
    EXPECT_EQ(reached, in_page) << "a listed status that no run reaches";
}

// The EXAMPLES session is a shell session: its commands are run in a
// scratch directory beside a link to the sample installation, with the
// built program first on PATH, and must print exactly the page's lines.
TEST(Manual, TheExampleSessionPrintsWhatThePageShows)
{
    const manual page;
    ASSERT_FALSE(page.examples.empty());
    test_dir dir;
    fs::create_directory_symlink(SOURCE_DIR + "/sample", dir.path("sample"));
    const std::string bin_dir = fs::path(VULLINK_PROGRAM).parent_path().string();
    for (const std::vector<std::string>& block : page.examples) {
        std::string script;
        std::string expected;
        for (const std::string& line : block) {
            if (line.rfind("$ ", 0) == 0) {
                script += line.substr(2) + "\n";
            } else {
                expected += line + "\n";
            }
        }
        ASSERT_FALSE(script.empty());
        {
            std::ofstream out(dir.path("session.sh"), std::ios::binary);
            out << script;
        }
        const std::string command = "cd '" + dir.path("") + "' && unset VUL && PATH='" + bin_dir +
                                    "':\"$PATH\" sh session.sh 2>&1";
        std::FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string printed;
        char chunk[4096];
        for (std::size_t got = 0; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
            printed.append(chunk, got);
        }
        pclose(pipe);
        EXPECT_EQ(printed, expected) << "session:\n" << script;
    }
}

}  // namespace
}  // namespace vul
