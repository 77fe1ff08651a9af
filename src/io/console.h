// The user's console and environment, the two things besides files that a
// run reads or writes. Each platform has its own half: on Windows the text
// and the variable are UTF-16 at the system's side, and a console may be
// the program's own window, or end under it (see below).
#pragma once

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vul {

// Writes UTF-8 text to standard output and lets it reach the terminal
// before returning.
void print_to_console(std::string_view text);

// The value of the environment variable `name` in UTF-8, or nullopt when
// it is unset.
std::optional<std::string> environment_variable(const char* name);

// Bytes taken from a file, as the console is to show them. A terminal acts
// on control characters (ESC begins a sequence that can clear the screen,
// set the window's title or answer in the user's name) and on the bytes
// above 0x7E (0x9B is a control sequence's start where a terminal reads
// Latin-1 or the C1 codes). So the printable ASCII bytes, 0x20 to 0x7E,
// stand as they are, and every other byte as \xHH, its value in two upper
// case hexadecimal digits: "1.12\x1B[2J". A calculator's ROM version text
// is digits and a point, and shows as it is.
std::string visible_text(std::string_view bytes);

// --- A console window of its own ---------------------------------------------

// What a program on Windows can tell of the console it ends in.
struct console_facts {
    // The processes attached to the console, this one included; 0 where the
    // system does not tell, or there is no console.
    unsigned long processes = 0;
    bool input_is_console = false;   // standard input reads its keys
    bool output_is_console = false;  // standard output shows in its window
};

// Explorer gives a console program a window of its own when it is started
// by a double click, a file dropped onto it or a shortcut, and closes the
// window the moment the program ends: what the run said would be gone
// unread. The program is then alone on its console. Started from cmd.exe,
// PowerShell or a batch file, the shell shares the console and keeps the
// window; with a pipe or a redirection the text is not on the window at
// all, and there may be no key to read. Only in the first case does the
// run end by asking for a key.
constexpr bool waits_for_a_key(const console_facts& facts)
{
    return facts.processes == 1 && facts.input_is_console && facts.output_is_console;
}

// The one line the run then ends with.
inline constexpr std::string_view CLOSE_PROMPT = "Press any key to close this window.\n";

#ifdef _WIN32
// At the end of a run on Windows: where waits_for_a_key holds for this
// process's console, prints CLOSE_PROMPT and waits for a key.
void hold_a_console_of_its_own();
#endif

// --- The write-back against the ways a run is interrupted --------------------

// An interrupt (on POSIX systems SIGINT, SIGTERM and SIGHUP; on Windows a
// console's Ctrl+C, Ctrl+Break, its window closed, a logoff or a shutdown)
// ends a run at once, with no further output, except while the write-back
// holds interrupts (a rewrite in place, the new file taking its name):
// there it waits until the backup is whole. An interrupt that waited does
// not end the run where the hold ends, in the middle of the write-back's
// end, since the run's last line may be the one that tells of a file it
// leaves or a backup that may be damaged: the run goes on to its last line
// (Done, or the message), and then ends as interrupted. So every run ends
// once, with its last line or with none.

// Windows ends a console program on Ctrl+C and Ctrl+Break, and when its
// window is closed, the user logs off or the system shuts down. It tells
// the program first, calling its handler on a thread of its own; for the
// last three it ends the process when the handler returns, or when the
// handler's time is up (5 seconds by default for a window closed, a logoff
// or a shutdown; Ctrl+C and Ctrl+Break have no limit). While the backup is
// not whole on the disk the gate is closed, and a handler waits at it
// until it opens again.
class write_back_gate {
public:
    // The backup is not whole from now on. It may be closed again from
    // within: it opens when every close has been matched.
    void close();
    // Whole again: whoever waits goes on. Whether anyone waited is kept.
    void open();
    // Returns once the gate is open: true when this caller, or one before
    // it, waited at the closed gate (the run then ends after its last
    // line), false when it found the gate open (the run ends now).
    bool wait_until_open();
    // Whether anyone has waited at the closed gate.
    bool waited();
    // How many wait now: the tests' way to see that an event is held.
    int waiting();
    // Forgets that anyone waited: the tests' way to play another run in
    // the same process.
    void forget_the_waiting();

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    int closed_ = 0;
    int waiting_ = 0;
    bool waited_ = false;
};

#ifdef _WIN32
// The status of a run that a console event ended: STATUS_CONTROL_C_EXIT,
// the one Windows' own handler ends a process with (cmd.exe shows
// -1073741510, PowerShell 3221225786), for every kind of event.
inline constexpr unsigned long INTERRUPTED_STATUS = 0xC000013AUL;

// The handler Windows calls for a console event (the type of
// SetConsoleCtrlHandler's routine: BOOL WINAPI (DWORD)), in the process's
// list for the whole run (console_events_handled). It waits at the
// write-back's gate; then, where it waited, the run goes on to its last
// line and wmain ends it with INTERRUPTED_STATUS; else it ends the process
// at once. It never returns to Windows' own handler, which would end the
// process on this thread while the main one may still print: the end of
// the process would then write what the main thread was printing a second
// time, or wait for ever for a lock the main thread held.
int __stdcall on_console_event(unsigned long event);

// The gate on_console_event waits at: the program's only one, since a
// console handler is given no context of its own.
write_back_gate& console_gate();

// Held while a piece of text goes to the console (print_to_console), and
// by on_console_event as it ends the process, so that an ending never cuts
// a line nor comes between the text and its flush.
std::timed_mutex& console_text_lock();

// The two ends of on_console_event: the program's, and the tests' own,
// which see them without the process ending.
struct console_event_ends {
    // Ends the process now with `status`, the console's text held.
    void (*now)(unsigned long status);
    // Waits while the run goes on to its last line; the process ends
    // meanwhile (wmain returns INTERRUPTED_STATUS), so it never returns.
    void (*after_the_last_line)();
};
console_event_ends& console_event_ending();

// on_console_event in the process's handlers for as long as it lives: the
// whole run, from wmain.
class console_events_handled {
public:
    console_events_handled();
    console_events_handled(const console_events_handled&) = delete;
    console_events_handled& operator=(const console_events_handled&) = delete;
    ~console_events_handled();

private:
    bool installed_ = false;
};

// Closes the gate for as long as it lives: every console event that
// arrives meanwhile waits until the backup is whole again.
class console_events_held {
public:
    console_events_held();
    console_events_held(const console_events_held&) = delete;
    console_events_held& operator=(const console_events_held&) = delete;
    ~console_events_held();
};
#else
// Holds SIGINT, SIGTERM and SIGHUP for as long as it lives. One that
// arrives meanwhile stays held past its end, until the run has printed its
// last line and calls end_by_a_held_signal.
class signals_held_to_the_end {
public:
    signals_held_to_the_end();
    signals_held_to_the_end(const signals_held_to_the_end&) = delete;
    signals_held_to_the_end& operator=(const signals_held_to_the_end&) = delete;
    ~signals_held_to_the_end();

private:
    sigset_t before_{};
};

// After the run's last line: a signal that waited for the write-back is
// let through, and ends the process by its own action, as it would have at
// its arrival (a shell shows 128 plus its number: 130, 143, 129). Returns
// where none waited, or where the one that came is ignored.
void end_by_a_held_signal();
#endif

}  // namespace vul
