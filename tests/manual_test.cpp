// The manual page promises messages, exit statuses and a sample session.
// These tests hold it to the table of run endings: every way a run ends is
// listed under its status, the page lists no status and no message that no
// run ends with, and the EXAMPLES session is run for real.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run_endings.h"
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

// The line a case's run ends with, as the page would show it.
std::string ending_line(const endings::run_ending& e)
{
    return endings::last_line(endings::console_for(e, "my.92b", "/vul"));
}

bool lists(const std::vector<page_message>& messages, const std::string& line)
{
    return std::any_of(messages.begin(), messages.end(), [&line](const page_message& m) { return m.matches(line); });
}

// Each way a run can end is listed under the status a shell sees for it,
// with its message.
TEST(Manual, EveryRunEndingIsListedUnderItsStatus)
{
    const manual page;
    for (const endings::run_ending& e : endings::all()) {
        const int status = e.status & 0xFF;
        const auto listed = page.messages_by_status.find(status);
        ASSERT_NE(listed, page.messages_by_status.end()) << e.name << ": status " << status << " is not listed";
        EXPECT_TRUE(lists(listed->second, ending_line(e)))
            << e.name << ": \"" << ending_line(e) << "\" is not listed under status " << status;
    }
}

// The page promises nothing the program does not do: each status it lists
// ends some run of the table, and so does each message it lists. Two
// cannot be made to happen here: a read that fails after the file was
// opened, and the Windows replacement that fails twice after the old
// backup vanished from its name.
TEST(Manual, ListsNoStatusAndNoMessageThatNoRunEndsWith)
{
    const manual page;
    const std::set<std::string> cannot_happen_here = {
        "Can't read file <path>: <reason>",
        "Backup file <path> could not be replaced (<reason>, then <reason>) and is no longer found under its name; "
        "the new backup is kept as <name>",
    };
    std::set<int> in_table;
    for (const endings::run_ending& e : endings::all()) {
        in_table.insert(e.status & 0xFF);
    }
    std::set<int> in_page;
    for (const auto& [listed_status, messages] : page.messages_by_status) {
        const int status = listed_status;
        in_page.insert(status);
        for (const page_message& m : messages) {
            if (cannot_happen_here.count(m.shown) != 0) {
                continue;
            }
            const bool ended = std::any_of(endings::all().begin(), endings::all().end(), [&](const auto& e) {
                return (e.status & 0xFF) == status && m.matches(ending_line(e));
            });
            EXPECT_TRUE(ended) << "status " << status << ": no run ends with \"" << m.shown << "\"";
        }
    }
    EXPECT_EQ(in_page, in_table);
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
