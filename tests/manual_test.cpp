// The manual page promises messages, exit statuses and a sample session,
// and so does the Windows manual made from the same source. These tests
// hold both to the table of run endings: every way a run ends is listed
// under its status as that platform's shell shows it, a page lists no status
// and no message that no run ends with, the mistakes it answers are what the
// program prints for them, and the page's EXAMPLES session is run for real.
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
#include <utility>
#include <vector>

#include "program_runner.h"
#include "run_endings.h"
#include "test_files.h"

namespace vul {
namespace {

namespace fs = std::filesystem;

const std::string SOURCE_DIR = VULLINK_SOURCE_DIR;
// The page as the build configures and installs it, and the Windows manual
// before it is rendered as vullink.txt.
const std::string MANUAL_PAGE = VULLINK_MANUAL_PAGE;
const std::string WINDOWS_MANUAL_PAGE = VULLINK_WINDOWS_MANUAL_PAGE;

struct platform_page {
    const char* name;
    std::string file;
    bool windows;  // statuses as cmd.exe shows them: -1 and -10
};

const std::vector<platform_page>& pages()
{
    static const std::vector<platform_page> all = {{"the manual page", MANUAL_PAGE, false},
                                                   {"the Windows manual", WINDOWS_MANUAL_PAGE, true}};
    return all;
}

// A run's status as the page's shell shows it: a POSIX shell sees the low 8
// bits, cmd.exe the whole code.
int shown_status(const endings::run_ending& e, const platform_page& p)
{
    return p.windows ? e.status : e.status & 0xFF;
}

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
        {"\\fB", ""},   {"\\fI", ""},    {"\\fR", ""}, {"\\fP", ""},  {"\\%", ""},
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
    std::string shown;  // for failure reports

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

// ".B 246" or ".B \-10": the tag of an entry in EXIT STATUS.
std::optional<int> status_tag(const std::string& line)
{
    if (line.rfind(".B ", 0) != 0) {
        return std::nullopt;
    }
    const bool negative = line.compare(3, 2, "\\-") == 0;
    const std::size_t digits = negative ? 5 : 3;
    if (line.size() == digits || line.find_first_not_of("0123456789", digits) != std::string::npos) {
        return std::nullopt;
    }
    const int value = std::stoi(line.substr(digits));
    return negative ? -value : value;
}

struct manual {
    std::vector<std::string> lines;
    std::vector<std::string> sections;
    std::map<int, std::vector<page_message>> messages_by_status;  // EXIT STATUS
    std::vector<std::vector<std::string>> examples;               // .EX blocks of EXAMPLES
    std::vector<std::string> mistakes;                            // the tags of IF IT DOES NOT WORK

    explicit manual(const std::string& file)
    {
        std::istringstream in(read_text(file));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        std::string section;
        std::optional<int> status;
        bool no_fill = false;
        bool example = false;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            if (line.rfind(".SH ", 0) == 0) {
                section = line.substr(4);
                if (section.size() >= 2 && section.front() == '"' && section.back() == '"') {
                    section = section.substr(1, section.size() - 2);
                }
                sections.push_back(section);
                status = std::nullopt;
                continue;
            }
            if (section == "IF IT DOES NOT WORK" && line == ".TP" && i + 1 < lines.size() &&
                lines[i + 1].rfind(".B ", 0) == 0) {
                mistakes.push_back(macro_arguments(lines[++i]).at(0));
            }
            if (section == "EXIT STATUS") {
                const std::optional<int> tag =
                    line == ".TP" && i + 1 < lines.size() ? status_tag(lines[i + 1]) : std::nullopt;
                if (tag) {
                    status = *tag;
                    messages_by_status[*status];
                    ++i;
                } else if (line == ".nf") {
                    no_fill = true;
                } else if (line == ".fi") {
                    no_fill = false;
                } else if (no_fill && status && (line.rfind(".B ", 0) == 0 || line.rfind(".BI ", 0) == 0)) {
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
                    messages_by_status[*status].push_back(m);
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
    for (const platform_page& p : pages()) {
        SCOPED_TRACE(p.name);
        const manual page(p.file);
        EXPECT_EQ(page.sections,
                  (std::vector<std::string>{"NAME", "SYNOPSIS", "DESCRIPTION", "ENVIRONMENT", "FILES", "EXIT STATUS",
                                            "EXAMPLES", "IF IT DOES NOT WORK", "NOTES", "SEE ALSO"}));
        const std::string text = read_text(p.file);
        const std::string root = p.windows ? "%VUL%" : "$VUL";
        EXPECT_NE(text.find(root + "/asm/kernel/vul.92p"), std::string::npos);
        EXPECT_NE(text.find(root + "/asm/kernel/romtbl.o"), std::string::npos);
    }
}

// The Windows manual is for someone at a command prompt: statuses as cmd.exe
// shows them, cmd's commands, the Windows temporary file, and nothing of the
// POSIX build's shell, paths, calls or signals, which the Linux page shows.
TEST(Manual, TheWindowsManualIsWrittenForWindows)
{
    const std::string linux_page = read_text(MANUAL_PAGE);
    const std::string windows_page = read_text(WINDOWS_MANUAL_PAGE);
    for (const std::string word : {"$?", "\\fB255\\fR", "\\fB246\\fR", "$ cp", "/usr/", "Linux", "POSIX", "O_TMPFILE",
                                   "inode", "SIGINT", ".vullink\\-", "fsync", "rename (2)", "~/.profile", "export VUL",
                                   // cmd.exe keeps no empty variable, there is no ulimit, and
                                   // no directory is flushed on Windows
                                   "An empty", "ulimit", "backup's directory"}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(windows_page.find(word), std::string::npos);
    }
    for (const std::string word : {"%ERRORLEVEL%", "$LASTEXITCODE", "\\(tivul", "> copy examples\\ebackup",
                                   "> set VUL=examples", "setx VUL", "$env:VUL", "chcp 65001", "for %f in (*.92b)"}) {
        SCOPED_TRACE(word);
        EXPECT_NE(windows_page.find(word), std::string::npos);
    }
    // And the Linux page's answers are the shell's.
    for (const std::string word : {"export VUL", "\\(ti/.profile", "for f in *.92b", "man vullink", "chmod u+w"}) {
        SCOPED_TRACE(word);
        EXPECT_NE(linux_page.find(word), std::string::npos);
    }
}

// The line a case's run ends with, as the page would show it.
std::string ending_line(const endings::run_ending& e)
{
    return endings::last_line(endings::console_for(e, {.backup = "my.92b", .root = "/vul"}));
}

bool lists(const std::vector<page_message>& messages, const std::string& line)
{
    return std::any_of(messages.begin(), messages.end(), [&line](const page_message& m) { return m.matches(line); });
}

// Each way a run can end is listed under the status a shell sees for it,
// with its message.
TEST(Manual, EveryRunEndingIsListedUnderItsStatus)
{
    for (const platform_page& p : pages()) {
        SCOPED_TRACE(p.name);
        const manual page(p.file);
        for (const endings::run_ending& e : endings::all()) {
            const int status = shown_status(e, p);
            const auto listed = page.messages_by_status.find(status);
            ASSERT_NE(listed, page.messages_by_status.end()) << e.name << ": status " << status << " is not listed";
            EXPECT_TRUE(lists(listed->second, ending_line(e)))
                << e.name << ": \"" << ending_line(e) << "\" is not listed under status " << status;
        }
    }
}

// The page promises nothing the program does not do: each status it lists
// ends some run of the table, and so does each message it lists. One
// cannot be made to happen here, a read that fails after the file was
// opened; two only the write-back's sweeps make: the rename that
// fails after the old backup vanished from its name (the Windows sweep,
// under Wine), and a temporary file that cannot be removed (both).
TEST(Manual, ListsNoStatusAndNoMessageThatNoRunEndsWith)
{
    for (const platform_page& p : pages()) {
        SCOPED_TRACE(p.name);
        const manual page(p.file);
        const std::set<std::string> cannot_happen_here = {
            "Can't read file <path>: <reason>",
            "Backup file <path> could not be replaced (<reason>) and is no longer found under its name; "
            "the new backup is kept as <name>",
            "Can't remove the temporary file <name> of backup file <path>: <reason>",
        };
        std::set<int> in_table;
        for (const endings::run_ending& e : endings::all()) {
            in_table.insert(shown_status(e, p));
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
                    return shown_status(e, p) == status && m.matches(ending_line(e));
                });
                EXPECT_TRUE(ended) << "status " << status << ": no run ends with \"" << m.shown << "\"";
            }
        }
        EXPECT_EQ(in_page, in_table);
    }
}

// The EXAMPLES session is a shell session: its commands are run in a
// scratch directory beside a link to the sample installation, with the
// built program first on PATH, and must print exactly the page's lines.
TEST(Manual, TheExampleSessionPrintsWhatThePageShows)
{
    const manual page(MANUAL_PAGE);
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
        const std::string command =
            "cd '" + dir.path("") + "' && unset VUL && PATH='" + bin_dir + "':\"$PATH\" sh session.sh 2>&1";
        const shell_output printed = run_shell(command);
        ASSERT_NE(printed.status, -1) << "cannot start: " << command;
        EXPECT_EQ(printed.text, expected) << "session:\n" << script;
    }
}

// IF IT DOES NOT WORK names each mistake by what the run prints for it.
// Each case makes the mistake with the built program, which must print the
// line the page names it by, and leave the backup as it was; the line must
// be an entry on each page that answers it (the quoting of cmd's set, the
// pattern cmd.exe leaves as it is and the relative root of the Windows
// tutorial are the Windows manual's only). A page that names a message the program does
// not print for that mistake, or lacks one it does, fails here.
TEST(Manual, TheMistakesItAnswersAreWhatTheProgramPrints)
{
    test_dir dir;
    const std::string sample = SOURCE_DIR + "/sample";
    const std::string backup = dir.write("my.92b", test_dir::read(sample + "/backup-1.12.92b"));
    struct mistake {
        const char* what;
        std::vector<std::string> args;
        std::optional<std::string> vul;
        std::string line;  // the page's entry, as the run prints it
        bool windows_only;
    };
    const std::vector<mistake> mistakes = {
        {"VUL not set", {backup}, std::nullopt, "Can't open file (null)/asm/kernel/vul.92p", false},
        {"VUL set with quotes",
         {backup},
         "\"C:\\92\\vul\"",
         "Can't open file \"C:\\92\\vul\"/asm/kernel/vul.92p",
         true},
        {"VUL with a trailing space",
         {backup},
         "C:\\92\\vul ",
         "Can't open file C:\\92\\vul /asm/kernel/vul.92p",
         true},
        {"a name with spaces, unquoted", {"my", "backup.92b"}, sample, "Can't open file my", false},
        {"the kernel given as the backup", {sample + "/asm/kernel/vul.92p"}, sample, "Backupversion:   vul", false},
        {"an option", {"--help"}, sample, "Can't open file --help", false},
        // cmd.exe expands no pattern; a POSIX shell does, before the run.
        {"a pattern left as it is", {"*.92b"}, sample, "Can't open file *.92b", true},
        {"a relative root from another folder",
         {backup},
         "examples",
         "Can't open file examples/asm/kernel/vul.92p",
         true},
    };
    const std::vector<std::uint8_t> before = test_dir::read(backup);
    for (const mistake& m : mistakes) {
        SCOPED_TRACE(m.what);
        const process_result r = run_program(
            [&] {
                std::vector<std::string> argv = {VULLINK_PROGRAM};
                argv.insert(argv.end(), m.args.begin(), m.args.end());
                return argv;
            }(),
            m.vul);
        EXPECT_NE(r.out.find("\n" + m.line + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(test_dir::read(backup) == before) << "the backup was changed";
        for (const platform_page& p : pages()) {
            const manual page(p.file);
            const bool listed = std::find(page.mistakes.begin(), page.mistakes.end(), m.line) != page.mistakes.end();
            EXPECT_EQ(listed, p.windows || !m.windows_only) << p.name << (listed ? " lists " : " lacks ") << m.line;
        }
    }
    // Given several backups, a run links the first and leaves the others.
    const std::string second = dir.write("second.92b", before);
    const process_result r = run_program({VULLINK_PROGRAM, backup, second}, sample);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(test_dir::read(backup) == before) << "the first backup was not linked";
    EXPECT_TRUE(test_dir::read(second) == before) << "the second backup was changed";
}

// The READMEs' lists of statuses hold each status a run can end with and
// no other: README.md's table beside the value a shell shows for it, the
// Windows README's list as cmd.exe shows it.
TEST(Manual, TheReadmesListEveryStatusAndNoOther)
{
    std::set<std::pair<int, int>> in_table;
    std::set<int> in_table_windows;
    for (const endings::run_ending& e : endings::all()) {
        in_table.insert({e.status, e.status & 0xFF});
        in_table_windows.insert(e.status);
    }
    // The rows "| -10 | 246 | when |" of the part "## Exit statuses".
    const std::string readme = read_text(SOURCE_DIR + "/README.md");
    const std::size_t part = readme.find("\n## Exit statuses\n");
    ASSERT_NE(part, std::string::npos);
    std::istringstream rows(readme.substr(part + 1, readme.find("\n## ", part + 1) - part));
    std::set<std::pair<int, int>> in_readme;
    for (std::string line; std::getline(rows, line);) {
        int status = 0;
        int shown = 0;
        char end = 0;
        // The header row and the rule under it hold no number.
        if (std::sscanf(line.c_str(), "| %d | %d %c", &status, &shown, &end) == 3 && end == '|') {
            in_readme.insert({status, shown});
        }
    }
    EXPECT_EQ(in_readme, in_table);

    // The lines "    -10  text" between "Statuses" and the first line after
    // the list that begins at the margin.
    const std::string windows = read_text(SOURCE_DIR + "/packaging/README-Windows.txt");
    const std::string heading = "\r\nStatuses\r\n--------\r\n";
    const std::size_t list = windows.find(heading);
    ASSERT_NE(list, std::string::npos);
    const std::size_t from = list + heading.size();
    std::istringstream lines(windows.substr(from, windows.find("\r\nAfter ", from) - from));
    std::set<int> in_windows_readme;
    for (std::string line; std::getline(lines, line);) {
        int status = 0;
        int length = 0;
        // An entry's first line: four spaces, the status, then its text;
        // its other lines go on further in.
        if (line.rfind("    ", 0) == 0 && line[4] != ' ' && std::sscanf(line.c_str(), " %d%n", &status, &length) == 1 &&
            line[static_cast<std::size_t>(length)] == ' ') {
            in_windows_readme.insert(status);
        }
    }
    EXPECT_EQ(in_windows_readme, in_table_windows);
}

// The documents point at each other ("[doc/write-back.md](doc/write-back.md)")
// and at the files they describe: every link of README.md, DEVELOPERS.md
// and doc/write-back.md that is not a web address names a file of the
// source, so a moved text leaves no reader at a missing file. The split
// files themselves are there, and README.md names both.
TEST(Manual, TheDocumentsLinksNameFilesThatAreThere)
{
    const std::vector<std::string> documents = {"README.md", "DEVELOPERS.md", "doc/write-back.md"};
    std::size_t links = 0;
    for (const std::string& name : documents) {
        const fs::path document = fs::path(SOURCE_DIR) / name;
        ASSERT_TRUE(fs::exists(document)) << name;
        const std::string text = read_text(document);
        for (std::size_t at = text.find("]("); at != std::string::npos; at = text.find("](", at + 2)) {
            const std::size_t end = text.find(')', at);
            ASSERT_NE(end, std::string::npos) << name << ": a link without its end";
            const std::string target = text.substr(at + 2, end - at - 2);
            if (target.rfind("http", 0) == 0) {
                continue;
            }
            ++links;
            EXPECT_TRUE(fs::exists(document.parent_path() / target))
                << name << " links to " << target << ", which is not there";
        }
    }
    EXPECT_GT(links, 0U) << "no link found: the search is wrong";
    const std::string readme = read_text(fs::path(SOURCE_DIR) / "README.md");
    EXPECT_NE(readme.find("](DEVELOPERS.md)"), std::string::npos);
    EXPECT_NE(readme.find("](doc/write-back.md)"), std::string::npos);
}

}  // namespace
}  // namespace vul
