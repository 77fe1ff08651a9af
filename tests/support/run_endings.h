// Every way a run of vullink can end, declared once as a row of plain data:
// the input as a change to the sample installation, how far the run gets
// and the exact message it ends with, the status, what the backup holds
// afterwards and, for an ending that a failing write-back causes, the step
// that failed and the system's error there. The in-memory runs, the runs of
// the built program (on Linux and under Wine), the manual page check and the
// fuzzer's seed corpus all read this one table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "builder.h"
#include "io/files_common.h"

namespace vul::endings {

using build::bytes;

// How VUL is set for the run.
enum class root_setting {
    installation,        // the installation's directory
    unset,               // the paths begin with "(null)", where no file is
    empty,               // the paths are the tails alone, under the root directory
    elsewhere,           // a directory without the kernel's files
    trailing_separator,  // the installation's directory with a separator at its end: "//" in the paths
};

// What the disk does when the new backup is written. Only the runs that
// can make a fault real play a case with one; the others pass it over.
enum class disk_fault {
    none,
    backup_is_a_directory,
    backup_of_4_gib,                    // a sparse file, refused before it is read
    backup_read_only,                   // the backup may be read but not written
    file_size_limit,                    // writes fail with EFBIG, as under `ulimit -f` with SIGXFSZ ignored
    file_size_limit_signal_at_default,  // the same with SIGXFSZ at its default, which would kill the run
    // Through the write-back's seam of system calls only:
    changed_while_linked,   // another program replaces the backup before it is written back
    directory_flush_fails,  // after the rename, flushing the directory fails with EIO
    no_room_for_temporary,  // ENOSPC for a temporary file: a clean failure
    // The directory refuses a temporary file (EACCES), so the backup is
    // rewritten in place, and then:
    in_place_write_fails,   // the second range's write fails with EIO and is undone
    in_place_undo_fails,    // every write after the first fails with EIO, the undo too
    in_place_without_room,  // fstatvfs says 4 MiB free in blocks of 1 MiB: too little to undo
    // Memory runs out as the write-back begins (operator new throws).
    out_of_memory,
};

// How the backup lies on disk. Each is a way users keep their backups that
// decides how the write-back goes: by a rename (a new file takes the name)
// or in place (the file keeps its inode). Only the runs that can lay out an
// arrangement play a case with one; the others pass it over.
enum class arrangement {
    plain,                // my.92b beside the installation, this user's own
    hard_link,            // a second name, snapshot.92b, for the same file
    symbolic_link,        // named as link.92b, a symbolic link to calc/real.92b
    read_only_directory,  // locked/my.92b, writable, in a directory where this user may create nothing
    other_owner,          // shared/my.92b, root's, writable by all, in a directory anyone may write (as /tmp)
    long_name,            // a name of 240 characters, near the 255 a name may have
    few_descriptors,      // `ulimit -n 6`: no descriptor is left for a temporary file
    name_outside_ascii,   // Josué/café-日本.92b, and the installation in 日本/vul
};

// The backup of the sample installation: 16 KiB, "tblInput" at 0x800.
inline build::backup_plan sample_backup()
{
    return {"1.12", 16384, 0x800, 5, true};
}

struct run_input {
    build::backup_plan backup = sample_backup();
    build::kernel_plan kernel = build::sample_kernel();
    std::vector<build::rom_section> rom_table = build::sample_rom_sections();
    // Files cut short after they are built, as a broken transfer leaves them.
    std::optional<std::uint32_t> backup_cut_to{};
    std::optional<std::uint32_t> kernel_cut_to{};
    std::optional<std::uint32_t> rom_table_cut_to{};
    bool name_backup = true;      // false: `vullink` alone
    bool empty_argument = false;  // `vullink ""`
    bool extra_argument = false;  // a second argument, which is ignored
    bool backup_exists = true;
    bool rom_table_exists = true;
    root_setting root = root_setting::installation;
    disk_fault fault = disk_fault::none;
    arrangement where = arrangement::plain;
};

// What a run prints before the message it ends with.
enum class stage {
    banner,   // the banner alone
    summary,  // the banner and the summary of the kernel it links
    writing,  // these and "Writing new backup... ": the write-back began
};

// The backup's file afterwards, under its name.
enum class left {
    as_it_was,         // the same file (inode) with the same bytes
    linked_by_rename,  // another file, holding the linked backup: the new one renamed over the old
    linked_in_place,   // the same file, rewritten to hold the linked backup
    others_file,       // the file another program put under the name meanwhile (changed_while_linked)
    neither,           // the same file, neither old nor new: the undo failed too (in_place_undo_fails)
};

// The step of the write-back whose failure a run ends with, named as the
// write-back names its steps (io/files_common.h), and the system's error
// there: its words stand for "{reason}" in the message, and the write-back's
// seam of system calls fails with it where the disk cannot (faults.h).
struct failed_step {
    write_step step;
    int error = 0;  // 0 where no system error is reported: the file changed, or too little room
};

struct run_ending {
    std::string name;
    run_input input;
    stage reaches;
    // The message the run ends with, after what `reaches` prints. Its parts
    // that differ from run to run are named in braces (see `filled_in`).
    std::string message;
    int status;  // as the program returns it; a shell sees the low 8 bits
    left backup = left::as_it_was;
    std::optional<failed_step> failed_at{};
    // What the summary shows for the backup's version text where that is
    // not the text itself: bytes a terminal would act on, made visible.
    std::optional<std::string> version_shown{};
    // No column says "nothing beside it": every way a run ends leaves the
    // backup's directory as it was laid out, and every runner checks that.
    // Only a SIGKILL can leave a file there (e2e_test.cpp).
};

// Every way a run ends, in the order the runners play them.
std::span<const run_ending> all();
// The case of that name; a name the table lacks is the caller's mistake
// and throws std::out_of_range.
const run_ending& named(std::string_view name);

// What the placeholders of a message stand for in one run.
struct filled_in {
    std::string backup;  // "{backup}": the backup's path as the run is given it
    std::string root;    // "{root}": the value of VUL, empty when it is unset
    // "{reason}": the system's words for the case's error (std::strerror)
    // unless given.
    std::optional<std::string> reason{};
};

// `text` with each "{backup}", "{root}" and "{reason}" replaced by its
// value; anything else, an unknown name in braces too, stays as it is.
std::string fill_in(std::string_view text, const filled_in& values);

// Everything the run of a case prints, its placeholders filled in.
std::string console_for(const run_ending& ending, const filled_in& values);

// A case's files written under `dir`: the installation as dir/vul and the
// backup as dir/my.92b, as the case's arrangement places them, and made a
// directory or a sparse 4 GiB file where its disk fault says so. What asks
// for another user (the owner, the directory's rights) is the runner's.
struct on_disk {
    std::string top;  // `dir`: the run may leave nothing new in it either
    std::string installed;
    std::string backup;                 // the path the run is given
    std::string file;                   // the backup itself: the link's target for symbolic_link
    std::string directory;              // where `file` is: the run may leave nothing else there
    std::vector<std::string> others{};  // more names of `file` (the hard link)
};
on_disk lay_out(const run_input& input, const std::filesystem::path& dir);

// The value of VUL for a case whose installation is in `installed`; nullopt
// when VUL is unset.
std::optional<std::string> vul_for(const run_input& input, const std::string& installed);

// The arguments after the program name, the backup named `backup_path`.
std::vector<std::string> arguments_for(const run_input& input, const std::string& backup_path);

// The last line the run prints, without the "Writing new backup... " in
// front of it: the message a run ends with.
std::string last_line(const std::string& console);

// The three files of an input, as built and cut.
bytes backup_file(const run_input& input);
bytes kernel_file(const run_input& input);
bytes rom_table_file(const run_input& input);
// The backup as the reference link of the input makes it.
bytes linked_backup_file(const run_input& input);

// What the backup must hold after the run: the reference link of the input,
// the file as it was, or the other program's file; nothing for `neither`.
std::optional<bytes> backup_after(const run_ending& ending);

// What another program puts under the backup's name while a case with the
// fault changed_while_linked is linked.
bytes others_file();

// How a run of a case ended.
struct played {
    std::string console;
    int status = 0;
    bytes backup;                     // what the backup holds afterwards
    std::vector<std::string> opened;  // the files it asked for, in order
};

// Plays a case without a disk fault in memory, through fake_system, with
// the backup named "my.92b" and the installation root "/nonexistent/vul".
played play_in_memory(const run_ending& ending);
inline const std::string MEMORY_BACKUP = "my.92b";
inline const std::string MEMORY_ROOT = "/nonexistent/vul";

}  // namespace vul::endings
