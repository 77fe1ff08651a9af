// interleave: times whole processes as a user meets them. The commands run
// one after another within a round, round after round, so that a change in
// the machine's load reaches all of them alike; before every run the backup
// is restored from a pristine copy and flushed, outside the timed part, so
// that no run sees an earlier one's result or pays for its writes. Each
// command's time is divided by each reference's time in the same round, and
// the median of those ratios and their spread (the 10th to the 90th
// percentile) are printed, with the peak memory of the command's runs.
//
//   interleave [-n ROUNDS] [-w WARMUP] [-r REFERENCES] [-l] [-a MS] PRISTINE WORK LABEL=COMMAND...
//
// COMMAND is split at spaces; a word "@" stands for WORK. The first
// REFERENCES commands (default 1) are the references. -l gives WORK a second
// name, WORK.link, as a hard-linked backup has. -a waits MS milliseconds
// after each restore, outside the timed part: the age of the copy when the
// run meets it (vullink reads a backup changed less than 0.1 s before it
// again before the rename, one changed earlier only where the clock cannot
// tell). PRISTINE "-" restores
// nothing (the commands that read no backup). Every run must end with the
// status of the command's first run, and with 0 where a backup is restored.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

struct command {
    std::string label;
    std::vector<std::string> words;
    std::vector<double> seconds;  // one per counted round
    long peak_kib = 0;
    int status = -1;
};

struct settings {
    int rounds = 41;
    int warmup = 2;
    std::size_t references = 1;
    bool hard_link = false;
    int age_ms = 0;
    std::string pristine;
    std::string work;
};

bool fail(const std::string& what)
{
    std::fprintf(stderr, "interleave: %s: %s\n", what.c_str(), std::strerror(errno));
    return false;
}

bool write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string directory_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// A fresh copy of PRISTINE at WORK (and WORK.link), flushed with its
// directory, so that the timed run starts with nothing left to write back.
bool restore(const settings& s)
{
    const std::string link = s.work + ".link";
    if ((::unlink(s.work.c_str()) != 0 && errno != ENOENT) || (::unlink(link.c_str()) != 0 && errno != ENOENT)) {
        return fail("remove " + s.work);
    }
    const int in = ::open(s.pristine.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return fail("open " + s.pristine);
    }
    const int out = ::open(s.work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        return fail("create " + s.work);
    }
    std::vector<char> buffer(std::size_t{1} << 20);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 || (n > 0 && !write_all(out, buffer.data(), static_cast<std::size_t>(n)))) {
            ok = false;
        }
        if (n <= 0) {
            break;
        }
    }
    ok = ok && ::fsync(out) == 0;
    ok = (::close(out) == 0) && ok;
    ::close(in);
    if (!ok) {
        return fail("copy " + s.pristine + " to " + s.work);
    }
    if (s.hard_link && ::link(s.work.c_str(), link.c_str()) != 0) {
        return fail("link " + link);
    }
    const int dir = ::open(directory_of(s.work).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0 || ::close(dir) != 0) {
        return fail("flush the directory of " + s.work);
    }
    if (s.age_ms > 0) {
        const timespec age{s.age_ms / 1000, static_cast<long>(s.age_ms % 1000) * 1000000L};
        ::nanosleep(&age, nullptr);
    }
    return true;
}

double now()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One run of `c`, its output thrown away: the wall time from the spawn to
// the end of the wait, and the process's peak resident memory.
bool run_once(command& c, const settings& s, bool counted)
{
    std::vector<std::string> words = c.words;
    std::vector<char*> argv;
    for (std::string& w : words) {
        if (w == "@") {
            w = s.work;
        }
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const double start = now();
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    int wait_status = 0;
    rusage usage{};
    const pid_t waited = spawned == 0 ? ::wait4(pid, &wait_status, 0, &usage) : -1;
    const double end = now();
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0 || waited != pid) {
        errno = spawned != 0 ? spawned : errno;
        return fail("run " + c.words[0]);
    }
    const int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    if (c.status < 0) {
        c.status = status;
    }
    if (status != c.status || (status != 0 && s.pristine != "-")) {
        std::fprintf(stderr, "interleave: %s ended with status %d (first run: %d)\n", c.label.c_str(), status,
                     c.status);
        return false;
    }
    if (counted) {
        c.seconds.push_back(end - start);
        c.peak_kib = std::max(c.peak_kib, usage.ru_maxrss);
    }
    return true;
}

// The value below which `share` of the sorted values lie, between the two
// nearest where it falls between them.
double quantile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    const double at = share * static_cast<double>(values.size() - 1);
    const std::size_t below = static_cast<std::size_t>(std::floor(at));
    const std::size_t above = std::min(below + 1, values.size() - 1);
    const double weight = at - static_cast<double>(below);
    return values[below] * (1 - weight) + values[above] * weight;
}

void report(const std::vector<command>& commands, const settings& s)
{
    long backup_kib = -1;
    struct stat info {};
    if (s.pristine != "-" && ::stat(s.pristine.c_str(), &info) == 0) {
        backup_kib = static_cast<long>(info.st_size / 1024);
    }
    std::printf("%-22s %9s %17s %10s", "command", "median ms", "p10-p90 ms", "peak MiB");
    if (backup_kib >= 0) {
        std::printf(" %11s", "over backup");
    }
    for (std::size_t r = 0; r < s.references; ++r) {
        std::printf("  %-24s", ("/ " + commands[r].label).c_str());
    }
    std::printf("\n");
    for (const command& c : commands) {
        std::printf("%-22s %9.3f %8.3f-%-8.3f %10.1f", c.label.c_str(), quantile(c.seconds, 0.5) * 1e3,
                    quantile(c.seconds, 0.1) * 1e3, quantile(c.seconds, 0.9) * 1e3,
                    static_cast<double>(c.peak_kib) / 1024);
        if (backup_kib >= 0) {
            std::printf(" %7.1f MiB", static_cast<double>(c.peak_kib - backup_kib) / 1024);
        }
        for (std::size_t r = 0; r < s.references; ++r) {
            std::vector<double> ratios;
            for (std::size_t i = 0; i < c.seconds.size(); ++i) {
                ratios.push_back(c.seconds[i] / commands[r].seconds[i]);
            }
            std::printf("  %5.3f (%5.3f-%5.3f)      ", quantile(ratios, 0.5), quantile(ratios, 0.1),
                        quantile(ratios, 0.9));
        }
        std::printf("\n");
    }
    std::printf("%d rounds; ratios are medians of each round's ratio, with their 10th and 90th percentiles\n",
                s.rounds);
}

int usage()
{
    std::fprintf(stderr,
                 "usage: interleave [-n ROUNDS] [-w WARMUP] [-r REFERENCES] [-l] [-a MS] PRISTINE WORK "
                 "LABEL=COMMAND...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    settings s;
    int option = 0;
    while ((option = ::getopt(argc, argv, "+n:w:r:la:")) != -1) {
        switch (option) {
        case 'n':
            s.rounds = std::atoi(optarg);
            break;
        case 'w':
            s.warmup = std::atoi(optarg);
            break;
        case 'r':
            s.references = static_cast<std::size_t>(std::atoi(optarg));
            break;
        case 'l':
            s.hard_link = true;
            break;
        case 'a':
            s.age_ms = std::atoi(optarg);
            break;
        default:
            return usage();
        }
    }
    if (argc - optind < 3 || s.rounds < 1 || s.warmup < 0) {
        return usage();
    }
    s.pristine = argv[optind];
    s.work = argv[optind + 1];
    std::vector<command> commands;
    for (int i = optind + 2; i < argc; ++i) {
        const std::string argument = argv[i];
        const std::size_t equals = argument.find('=');
        if (equals == std::string::npos || equals == 0) {
            return usage();
        }
        command c;
        c.label = argument.substr(0, equals);
        std::size_t at = equals + 1;
        while (at < argument.size()) {
            const std::size_t space = std::min(argument.find(' ', at), argument.size());
            if (space > at) {
                c.words.push_back(argument.substr(at, space - at));
            }
            at = space + 1;
        }
        if (c.words.empty()) {
            return usage();
        }
        commands.push_back(c);
    }
    if (s.references < 1 || s.references > commands.size()) {
        return usage();
    }

    // Each round in an order of its own, shuffled with a fixed seed: a run
    // leaves the machine's memory and disk in a state the next one meets
    // (free 2 MiB pages, blocks to discard), so no command may always run
    // right after the same other one.
    std::vector<std::size_t> order(commands.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::mt19937 shuffle_with(1);
    for (int round = 0; round < s.warmup + s.rounds; ++round) {
        std::shuffle(order.begin(), order.end(), shuffle_with);
        for (const std::size_t i : order) {
            command& c = commands[i];
            if ((s.pristine != "-" && !restore(s)) || !run_once(c, s, round >= s.warmup)) {
                return 1;
            }
        }
    }
    report(commands, s);
    return 0;
}
