// The Windows write-back swept fault by fault under Wine, in parts: the
// recorder (recorder.cpp), the seam of Win32 calls that names each call by
// the handle it is made on, makes the planned faults and plays the parts
// of NTFS that Wine lacks; the table (table.cpp), which step each call is
// and which faults are tried there, for the policy of both systems in
// support/write_back_policy; the loop (loop.cpp), which runs every fault at
// every call on every path and checks what is left on disk; and the cases
// no loop makes (cases.cpp): other programs meanwhile, attributes, room.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/win32_calls.h"
#include "write_back_policy.h"

namespace vul::sweep {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

// --- A runner: each case a line when it fails, and the count at the end ------

struct runner {
    int passed = 0;
    int failed = 0;
    std::string current;
    bool current_failed = false;

    void begin(const std::string& name);
    void expect(bool holds, const std::string& what);
    void end() { ++(current_failed ? failed : passed); }
};

// --- Faults ---------------------------------------------------------------------

// ERROR_DISK_QUOTA_EXCEEDED, which mingw-w64's headers lack.
constexpr DWORD QUOTA_EXCEEDED = 1295;

enum class fault_mode {
    fail,               // the call does nothing and fails with the error
    fail_from_then_on,  // that call and every later one of the same function on the same part
    short_write,        // writes half of what it was given and says so
    short_then_fail,    // writes half and says so; the next write fails with the error
    partial_fail,       // writes half, and fails with the error all the same
    done_then_fail,     // the call does its work, then reports the error (a network redirector's retry)
};

struct fault {
    std::string call;  // the member of win32_calls
    int nth = 1;
    DWORD error = 0;
    fault_mode mode = fault_mode::fail;
    std::string at = {};  // where not empty: only the calls on what the recorder names so count
};

std::string describe(const char* path_name, const std::vector<fault>& plan);

// --- The disk the seam plays -------------------------------------------------------

// How the system takes a rename through a handle. As Microsoft documents
// it for Windows 10 1607 on NTFS, FileRenameInfoEx with POSIX semantics
// works; Wine 8 refuses that class with ERROR_INVALID_PARAMETER, as older
// Windows does, and renames with FileRenameInfo; a file system that renames
// nothing through a handle refuses both so, and the rename goes by name
// (MoveFileExW). `refused` is the system's answer to every rename: Access
// is denied, for an old backup that another program holds open without
// delete sharing.
enum class renames { posix, plain, by_name, refused };

struct disk_setup {
    // A clock too coarse to see a write: the backup's times as the load saw
    // them, whatever is written to it afterwards.
    bool coarse_clock = false;
    // Wine keeps only Hidden and System and shows every file as Archive.
    // With `ntfs`, the seam keeps each file's attributes itself, by file
    // index, as NTFS does: a new file and every write set Archive, a rename
    // moves them with the file, and the seam's calls report them.
    bool ntfs = false;
    // A file system that marks no file for deletion: every such call fails
    // with ERROR_INVALID_FUNCTION, as the system says of a request the file
    // system does not know.
    bool marks_nothing = false;
    // A disk of this much free room and of clusters of this size, where not
    // 0: what the seam says of the room for a rewrite in place.
    std::uint64_t available = 0;
    DWORD cluster = 0;
    renames rename = renames::posix;
    // Named streams, which Wine does not have (it makes "name:stream" a file
    // of its own): with `streams`, the seam keeps each file's streams itself,
    // as files in the stream directory named by the file's index, lists them
    // for FileStreamInfo and opens them for "name:stream", so that they go
    // with the file when it is renamed, as on NTFS.
    bool streams = false;
    // DACLs, which Wine turns into Unix modes and back, so that one set is
    // not the one read: with `acls`, the seam keeps each file's security
    // descriptor itself, by index, as NTFS does, a new file having what its
    // directory passes on.
    bool acls = false;
    // A folder renamed by another program, from and to: Wine's
    // GetFinalPathNameByHandleW goes on naming a file open in it by its old
    // path; Windows names it where it is now, as the seam does.
    fs::path folder_from = {}, folder_to = {};
    // As Wine does it: a file marked for deletion that was moved with its
    // folder is not removed when its handle goes (Wine removes it by the
    // path it was opened by, where nothing is any more).
    bool removes_by_old_path = false;
    // ReFS, whose 64-bit file index is not unique: with `shared_index`
    // every file reports the same one, and only the 128-bit FileIdInfo
    // tells them apart.
    bool shared_index = false;
    // The rule that Windows applies and Wine does not: a name that is not
    // in the \\?\ form, relative ones included, is refused once its full
    // path reaches MAX_PATH (without the long-paths policy).
    bool max_path_rule = false;
};

// --- The recorder (recorder.cpp) ---------------------------------------------------

// What the seam saw of a run.
struct watch {
    std::wstring backup_name;  // the backup's file name, to know its handles
    disk_setup disk;
    const bytes* old_backup = nullptr;
    const bytes* new_backup = nullptr;
    bytes in_place;  // what the backup holds, as the writes in place left it
    std::uint64_t frozen_index = 0;
    FILETIME frozen_write{};
    LARGE_INTEGER frozen_change{};
    std::map<std::uint64_t, DWORD> ntfs_attributes;
    fs::path stream_dir;
    std::map<HANDLE, std::uint64_t> stream_of;  // a stream's handle: the index of its file
    std::map<std::uint64_t, bytes> acl_of;
    bytes inherited_acl;
    bool loading = false;  // the load's calls: not counted, never failed
    // Another program's doing, run once when the write-back comes to the
    // call the recorder names so.
    std::string meanwhile_at;
    std::function<void()> meanwhile;
    // Or, where not 0, before the write-back's `act_at`th call (counted from 1).
    std::size_t act_at = 0;
    std::vector<std::string> trace;         // what each call of the write-back was, in order
    std::map<HANDLE, std::string> handles;  // what each handle opened through the seam is
    bool backup_opened = false;
    bool replaced = false;
    bool in_place_begun = false;             // the rewrite in place has read the backup or asked for the room
    bool renames_by_handle_unknown = false;  // both renames through the handle refused as unknown
    std::vector<fault> plan;
    std::map<std::string, int> counts;
    std::vector<std::pair<std::string, std::string>> hits;  // each call a fault hit, and what it was
    std::vector<fired_fault> fired;                         // the same, at their steps, for the table
    bool next_write_fails = false;
    DWORD next_write_error = 0;
    // Whether what the run wrote reached the disk: the temporary file's
    // bytes, its directory entry once in place, the backup rewritten in place.
    bool temporary_written = false, temporary_flushed = false, entry_flushed = false;
    bool backup_written = false, backup_flushed = false;
    // What a kill would leave: the temporary file, whether its handle is
    // open and marked for deletion, and each call made while a kill would
    // leave it beside the backup (once it was marked: where the system
    // marks nothing, a kill leaves it at any moment).
    std::wstring temporary_path;
    HANDLE temporary_handle = INVALID_HANDLE_VALUE;
    bool temporary_marked = false, temporary_ever_marked = false;
    std::vector<std::string> left_by_a_kill;
};

// The real calls, each counted and named, with the planned faults.
win32_calls watched(watch& w);

// The file index: a replacement gives the name another file.
std::uint64_t file_index(const fs::path& path);
std::uint64_t index_of(HANDLE h);
// The seam's streams of the file of index `index`: each stream's name
// (":name:$DATA") and the file that holds it.
std::map<std::wstring, fs::path> streams_of(const watch& w, std::uint64_t index);
// The attributes of a file as NTFS would report them, for a file the seam
// keeps them of; what Wine said otherwise.
DWORD ntfs_view(const watch& w, std::uint64_t index, DWORD wine);

// --- The table (table.cpp) ------------------------------------------------------------

const policy& win32_policy();
// The system's words for an error, as the write-back puts them in its messages.
std::string reason(DWORD error);

// Where a data call reads or writes.
struct data_at {
    std::uint64_t offset = 0;
    const void* bytes = nullptr;
    DWORD size = 0;
};

// Which step of the write-back a call is: from what the recorder names it
// ("write in place": the call, and the handle's part in the run) and, for
// data, where it reads or writes.
step step_of(const watch& w, std::string_view what, const data_at& data = {});

// The table's kind of a planned fault.
fault_kind kind_of(fault_mode mode);

// The calls made while a kill leaves the temporary file beside the backup:
// between its losing the mark and the replacement (and after a refused
// one, until the file is removed by its name).
extern const std::set<std::string> KILL_WINDOW;

// Every call of win32_calls that the sweep fails.
extern const std::vector<std::string> SEAM_CALLS;

// Every fault the sweep tries at each occurrence of `call`.
std::vector<fault> faults_for(const std::string& call);

// --- Files in a directory of their own --------------------------------------------

void write_bytes(const fs::path& path, const bytes& content);
std::optional<bytes> read_bytes(const fs::path& path);
std::set<std::wstring> names_in(const fs::path& dir);
std::string narrow(const std::set<std::wstring>& names);

// --- One run (loop.cpp) --------------------------------------------------------------

enum class arrangement {
    single,     // the backup alone: replaced
    hard_link,  // a second name for it: rewritten in place
};

struct sweep_dir {
    fs::path root;
    fs::path dir;
    fs::path moved_dir;  // where the backup's folder is renamed to
    fs::path stream_dir;
    fs::path backup;
    fs::path link;
    fs::path elsewhere;
    bytes old_backup;
    bytes new_backup;
};

// What a run is made of: the backup's arrangement, the faults, the
// attributes set on it first (if not 0), the disk, and another program's
// doing when the run comes to a call.
struct run_plan {
    arrangement how = arrangement::single;
    std::vector<fault> faults = {};
    DWORD attributes = 0;
    disk_setup disk = {};
    std::string meanwhile_at = {};
    std::function<void()> meanwhile = {};
    std::size_t act_at = 0;  // where not 0: `meanwhile` runs before that call instead
};

struct run_result {
    checked result = ok();
    watch seen;
    // The seam's streams and DACL of the file under the name after the run,
    // and before it.
    std::map<std::wstring, bytes> streams_before, streams_after;
    bytes acl_before, acl_after;
    std::set<std::wstring> names;
    std::optional<bytes> bytes_after;
    bool same_file = false;
    DWORD attributes_before = 0;  // as the system (or the NTFS of the seam) reports them
    DWORD attributes_after = 0;
};

// The runs of one sweep, in one directory.
class win_sweep {
public:
    win_sweep(runner& t, const sweep_dir& d) : t_(t), d_(d) {}

    // Lays out the backup, loads it as the run does, saves the linked image
    // through the watched seam, and reads back what is on disk.
    run_result run(run_plan plan) const;
    // The invariant, whatever the fault, and then the ending `want`.
    void check(arrangement how, const run_result& r, const expected_end& want) const;

    runner& t() const { return t_; }
    const sweep_dir& d() const { return d_; }

private:
    runner& t_;
    const sweep_dir& d_;
};

// Fails each call of the seam at each of its occurrences in turn, on every
// path, until a run no longer reaches it (loop.cpp).
void sweep_every_call(const win_sweep& s);

// --- The cases no loop makes (cases.cpp) ----------------------------------------------

void refused_renames(const win_sweep& s);
void others_at_the_rename(const win_sweep& s);
void unmarkable(const win_sweep& s);
void room_in_place(const win_sweep& s);
void long_relative_path(const win_sweep& s);
void changed_meanwhile(const win_sweep& s);
void acts_before_the_last_look(const win_sweep& s);
void attributes_kept(const win_sweep& s);
void attributes_set_meanwhile_stay(const win_sweep& s);

}  // namespace vul::sweep
