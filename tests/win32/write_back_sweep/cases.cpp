// The Windows write-back's cases that no sweep of one fault makes: renames
// that fail while the name can't be looked at, other programs at the
// moment of the rename or meanwhile, a disk that marks nothing, the room
// in clusters, a long relative path, and the attributes a user sets.
#include <windows.h>

#include <cstdio>

#include "backup_bytes.h"
#include "io/files.h"
#include "io/wide_text.h"
#include "sweep.h"

namespace vul::sweep {

namespace {

disk_setup renaming(renames rename)
{
    disk_setup disk;
    disk.rename = rename;
    return disk;
}

}  // namespace

// A rename that fails, and what the name holds then, judged by identity:
// the old backup (the temporary file removed, the reason given), the new
// one (a rename that did its work and failed all the same: success), or
// nothing that can be looked at (the temporary file's own handle, or its
// name after a rename by name, tells). Before, a failed ReplaceFileW was
// judged by whether some file had the name, and a backup gone from it was
// reported as refused while the new one sat unreported beside it.
void refused_renames(const win_sweep& s)
{
    runner& t = s.t();
    const fault look_fails{"create_file", 1, ERROR_SHARING_VIOLATION, fault_mode::fail, "open look"};
    const fault second_look_fails{"create_file", 2, ERROR_SHARING_VIOLATION, fault_mode::fail, "open look"};
    struct refusal {
        const char* name;
        renames rename;
        std::vector<fault> faults;
        expected_end want;
    };
    const std::vector<refusal> refusals = {
        {"refused, the name not to be looked at",
         renames::posix,
         {{"set_file_information_by_handle", 1, ERROR_WRITE_FAULT, fault_mode::fail, "rename_ex temporary"},
          look_fails},
         win32_policy().end(ending::fails, write_step::replace, ERROR_WRITE_FAULT)},
        {"made, reported as failed, the name not to be looked at",
         renames::posix,
         {{"set_file_information_by_handle", 1, ERROR_WRITE_FAULT, fault_mode::done_then_fail, "rename_ex temporary"},
          look_fails},
         win32_policy().end(ending::goes_on)},
        // By name, the name is looked at first after the refused rename by
        // handle, then after the rename by name.
        {"by name, made, reported as failed, the name not to be looked at",
         renames::by_name,
         {{"move_file_ex", 1, ERROR_WRITE_FAULT, fault_mode::done_then_fail}, second_look_fails},
         win32_policy().end(ending::goes_on)},
        {"by name, refused, the name not to be looked at",
         renames::by_name,
         {{"move_file_ex", 1, ERROR_WRITE_FAULT, fault_mode::fail}, second_look_fails},
         win32_policy().end(ending::fails, write_step::replace, ERROR_WRITE_FAULT)},
        {"by name, refused, and the new file not to be looked at either",
         renames::by_name,
         {{"move_file_ex", 1, ERROR_WRITE_FAULT, fault_mode::fail},
          second_look_fails,
          {"create_file", 3, ERROR_SHARING_VIOLATION, fault_mode::fail, "open look"}},
         win32_policy().end(ending::kept_beside)},
        {"plain, refused with Access is denied",
         renames::plain,
         {{"set_file_information_by_handle", 1, ERROR_ACCESS_DENIED, fault_mode::fail, "rename temporary"}},
         win32_policy().end(ending::in_place)},
    };
    for (const refusal& c : refusals) {
        t.begin(describe((std::string("rename ") + c.name).c_str(), c.faults));
        const run_result r = s.run({.faults = c.faults, .disk = renaming(c.rename)});
        s.check(arrangement::single, r, c.want);
        t.end();
    }
}

// Another program at the moment of the rename: the backup's folder renamed
// (the backup moved with it, unchanged: nothing was written), the backup
// moved away and a copy put under its name (the rename replaces the copy,
// as it replaces whatever the name holds in the moment after the last
// check; and where the rename fails, the copy stays), the backup moved away
// and nothing put there (the new backup stays, named).
void others_at_the_rename(const win_sweep& s)
{
    runner& t = s.t();
    const sweep_dir& d = s.d();
    const std::string path = utf8_from_utf16(d.backup.wstring());
    const fault fails{"set_file_information_by_handle", 1, ERROR_WRITE_FAULT, fault_mode::fail, "rename_ex temporary"};
    const fault denied{"set_file_information_by_handle", 1, ERROR_ACCESS_DENIED, fault_mode::fail,
                       "rename_ex temporary"};
    const auto copy_put = [&] {
        MoveFileExW(d.backup.c_str(), d.elsewhere.c_str(), 0);
        CopyFileW(d.elsewhere.c_str(), d.backup.c_str(), TRUE);
    };
    const auto moved_away = [&] { MoveFileExW(d.backup.c_str(), d.elsewhere.c_str(), 0); };
    const auto folder_renamed = [&] { MoveFileExW(d.dir.c_str(), d.moved_dir.c_str(), 0); };
    struct other {
        const char* name;
        std::function<void()> act;
        std::vector<fault> faults;
        ending want;
        bool removes_by_old_path = false;
    };
    // Where the folder was renamed, Wine removes the temporary file, marked
    // for deletion again, by its old path, where it is not: it stays in the
    // renamed folder beside the old backup unless it is removed by the name
    // it has there. Before, the run said "changed ... nothing was written"
    // and left it, unnamed.
    const std::vector<other> others = {
        {"the folder renamed", folder_renamed, {}, ending::changed},
        {"the folder renamed, the rename refused", folder_renamed, {fails}, ending::changed},
        {"the folder renamed, a removal by the old path", folder_renamed, {}, ending::changed, true},
        {"the folder renamed, a removal by the old path, and none by name",
         folder_renamed,
         {{"delete_file", 1, ERROR_ACCESS_DENIED, fault_mode::fail_from_then_on}},
         ending::leaves_temporary,
         true},
        {"a copy put under the name", copy_put, {}, ending::goes_on},
        {"a copy put under the name, the rename refused", copy_put, {denied}, ending::changed},
        {"the backup moved away, the rename refused", moved_away, {fails}, ending::kept_beside},
    };
    for (const other& o : others) {
        t.begin(std::string("at the rename: ") + o.name);
        disk_setup disk;
        disk.folder_from = d.dir;
        disk.folder_to = d.moved_dir;
        disk.removes_by_old_path = o.removes_by_old_path;
        const run_result r =
            s.run({.faults = o.faults, .disk = disk, .meanwhile_at = "rename_ex temporary", .meanwhile = o.act});
        t.expect(!r.seen.meanwhile, "the run never came to the rename");
        const int status = r.result ? 0 : r.result.error().status;
        const std::string message = r.result ? "" : r.result.error().message;
        const std::optional<bytes> moved = read_bytes(d.elsewhere);
        switch (o.want) {
        case ending::changed:
            t.expect(message == "Backup file " + path + " changed while the kernel was linked; nothing was written\n",
                     "not \"changed\": " + message);
            if (!fs::exists(d.dir)) {
                t.expect(names_in(d.moved_dir) == std::set<std::wstring>{d.backup.filename().wstring()},
                         "beside the moved backup: " + narrow(names_in(d.moved_dir)));
                t.expect(read_bytes(d.moved_dir / d.backup.filename()) == d.old_backup,
                         "the moved backup is not the old one");
            } else {
                t.expect(r.names == std::set<std::wstring>{d.backup.filename().wstring()},
                         "beside the copy: " + narrow(r.names));
                t.expect(r.bytes_after == d.old_backup, "the copy was changed");
            }
            break;
        case ending::leaves_temporary: {
            // It stays beside the moved backup, and the message names it there.
            std::set<std::wstring> beside = names_in(d.moved_dir);
            beside.erase(d.backup.filename().wstring());
            t.expect(beside.size() == 1 && beside.begin()->starts_with(L"~vul"),
                     "beside the moved backup: " + narrow(beside));
            // The folder as the system names it now (in its \\?\ form), and the file in it.
            const std::string left = beside.empty() ? "?" : utf8_from_utf16(*beside.begin());
            const std::string tail = " of backup file " + path + ": " + reason(ERROR_ACCESS_DENIED) + "\n";
            t.expect(status == -10 && message.starts_with("Can't remove the temporary file ") &&
                         message.ends_with("calc-renamed\\" + left + tail),
                     "not the message that names it: " + message);
            t.expect(read_bytes(d.moved_dir / d.backup.filename()) == d.old_backup,
                     "the moved backup is not the old one");
            break;
        }
        case ending::goes_on:
            t.expect(status == 0 && r.bytes_after == d.new_backup, "the copy was not replaced: " + message);
            t.expect(r.names == std::set<std::wstring>{d.backup.filename().wstring()},
                     "beside the backup: " + narrow(r.names));
            t.expect(moved == d.old_backup, "the backup moved away was changed");
            break;
        default:
            s.check(arrangement::single, r, win32_policy().end(ending::kept_beside));
            t.expect(moved == d.old_backup, "the backup moved away was changed");
            break;
        }
        t.end();
    }
}

// On a file system that can't mark a file for deletion, the mark is neither
// set nor taken off: both calls fail with ERROR_INVALID_FUNCTION, and the
// run replaces the backup all the same. Before, the failed unmark failed
// every run there ("Can't close backup file ...: Invalid function").
void unmarkable(const win_sweep& s)
{
    runner& t = s.t();
    t.begin("replacing where no file can be marked for deletion, no other fault");
    disk_setup disk;
    disk.marks_nothing = true;
    const run_result r = s.run({.disk = disk});
    s.check(arrangement::single, r, win32_policy().end(ending::goes_on));
    t.end();
}

// The room a rewrite in place needs, in the clusters of the backup's disk:
// the three changed ranges of a small backup take one cluster each, twice,
// and 1 MiB more. 1.2 MB free is room enough in clusters of 4 KiB, not in
// clusters of 64 KiB (exFAT's and large NTFS volumes'), where the run must
// stop before it writes. Before, every disk was taken to have clusters of
// 4 KiB.
void room_in_place(const win_sweep& s)
{
    runner& t = s.t();
    struct disk {
        DWORD cluster;
        bool room;
    };
    for (const disk& k : {disk{4096, true}, disk{65536, false}}) {
        t.begin("in place for a hard link, 1200000 bytes free in clusters of " + std::to_string(k.cluster));
        disk_setup disk;
        disk.available = 1200000;
        disk.cluster = k.cluster;
        const run_result r = s.run({.how = arrangement::hard_link, .disk = disk});
        expected_end no_room = win32_policy().end(ending::no_room);
        no_room.message += "1200000 bytes free, and writing it so that it can be undone needs ";
        s.check(arrangement::hard_link, r, k.room ? win32_policy().end(ending::in_place) : no_room);
        t.end();
    }
}

// A backup named by a relative path whose full path is longer than
// MAX_PATH, though it was typed shorter: Windows refuses such a name unless
// it is made absolute and given the \\?\ form, which Wine does not (the
// seam applies Windows' rule). Before, only the typed length was judged,
// and the run ended with "Can't open file".
void long_relative_path(const win_sweep& s)
{
    runner& t = s.t();
    const sweep_dir& d = s.d();
    std::error_code ignored;
    // The current directory long, the typed path short: their sum passes
    // MAX_PATH, the typed path alone far from it.
    const fs::path base = d.root / std::wstring(100, L'c');
    std::wstring relative;
    while ((base / relative).wstring().size() < MAX_PATH + 5) {
        relative += std::wstring(40, L'd') + L"\\";
    }
    fs::create_directories(base / relative);
    relative += L"b.92b";
    write_bytes(base / relative, d.old_backup);
    wchar_t was[MAX_PATH + 1];
    GetCurrentDirectoryW(MAX_PATH + 1, was);
    SetCurrentDirectoryW(base.c_str());
    t.begin("a relative path of " + std::to_string(relative.size()) + " characters, " +
            std::to_string((base / relative).wstring().size()) + " in full");
    watch w;
    w.backup_name = L"b.92b";
    w.disk.max_path_rule = true;
    checked result = ok();
    {
        const win32_calls calls = watched(w);
        w.loading = true;
        outcome<loaded_backup> loaded = load_backup(utf8_from_utf16(relative), calls);
        w.loading = false;
        if (loaded) {
            std::copy(d.new_backup.begin(), d.new_backup.end(), loaded.value().image.storage.get());
            result = save_backup(loaded.value().origin, loaded.value().image, calls);
        } else {
            result = loaded.error();
        }
    }
    SetCurrentDirectoryW(was);
    t.expect(static_cast<bool>(result), result ? "" : result.error().message);
    t.expect(read_bytes(base / relative) == d.new_backup, "not the new backup");
    t.end();
    // Removed in the \\?\ form, as the path is too long for the plain one.
    DeleteFileW((L"\\\\?\\" + (base / relative).wstring()).c_str());
    for (fs::path dir = (base / relative).parent_path(); dir != d.root; dir = dir.parent_path()) {
        RemoveDirectoryW((L"\\\\?\\" + dir.wstring()).c_str());
    }
}

// --- Another program meanwhile ------------------------------------------------

// The backup changed by another program after it was read: before the
// write-back opens it, while the new backup is being written beside it, or
// before it is opened again for a rewrite in place after a refused
// replacement. Nothing is written then, and what that program left stays as it left it.
// (No other file can be moved over it while it is open, as it is from its
// load on: Windows, and Wine, refuse that. But the open backup can be moved
// away, its handles sharing deletion, and a copy put under its name.)
void changed_meanwhile(const win_sweep& s)
{
    runner& t = s.t();
    const sweep_dir& d = s.d();
    const bytes other = backup_bytes::pattern(d.old_backup.size(), 9);
    const bytes longer = backup_bytes::pattern(d.old_backup.size() + 1, 1);
    // One byte written in place where the clock cannot see it: only the
    // bytes tell. Before, that write was replaced and the run said "Done".
    bytes one_byte = d.old_backup;
    one_byte[100] = static_cast<std::uint8_t>(one_byte[100] ^ 0x5A);
    struct change {
        const char* name;
        std::function<void()> act;
        const bytes* leaves;
        bool coarse_clock;
        bool shared_index;
    };
    const auto copy_put = [&] {
        MoveFileExW(d.backup.c_str(), d.elsewhere.c_str(), 0);
        CopyFileW(d.elsewhere.c_str(), d.backup.c_str(), TRUE);
    };
    const std::vector<change> changes = {
        {"rewritten, same size", [&] { write_bytes(d.backup, other); }, &other, false, false},
        {"grown by a byte", [&] { write_bytes(d.backup, longer); }, &longer, false, false},
        {"one byte, in the same clock tick", [&] { write_bytes(d.backup, one_byte); }, &one_byte, true, false},
        // Only the name tells: the moved file is unchanged, the copy holds
        // the same bytes, and the clock shows nothing. Before, the copy
        // would have been replaced had the check of the name been dropped.
        {"renamed away and a copy put in its place", copy_put, &d.old_backup, true, false},
        // On ReFS the copy may have the same 64-bit index: only the 128-bit
        // file ID tells. Before, the identity was the 64-bit index alone.
        {"renamed away and a copy of the same 64-bit index put in its place", copy_put, &d.old_backup, true, true},
    };
    struct moment {
        const char* name;
        arrangement how;
        const char* at;
        std::vector<fault> faults;  // that put the run on its path
    };
    const std::vector<moment> moments = {
        {"before the write-back", arrangement::single, "open backup", {}},
        {"while the new backup is written", arrangement::single, "flush temporary", {}},
        {"before the rewrite in place", arrangement::hard_link, "open backup", {}},
        // All handles closed for the rename, which is refused: the backup
        // is opened once more, and must still be the file read.
        {"before a refused rename",
         arrangement::single,
         "rename_ex temporary",
         {{"set_file_information_by_handle", 1, ERROR_ACCESS_DENIED, fault_mode::fail, "rename_ex temporary"}}},
    };
    const std::string path = utf8_from_utf16(d.backup.wstring());
    for (const moment& m : moments) {
        for (const change& c : changes) {
            t.begin(std::string("changed ") + m.name + ": " + c.name);
            disk_setup disk;
            disk.shared_index = c.shared_index;
            disk.coarse_clock = c.coarse_clock;
            const run_result r =
                s.run({.how = m.how, .faults = m.faults, .disk = disk, .meanwhile_at = m.at, .meanwhile = c.act});
            t.expect(!r.seen.meanwhile, "the run never came to " + std::string(m.at));
            t.expect(!r.result && r.result.error().message == "Backup file " + path +
                                                                  " changed while the kernel was linked; nothing "
                                                                  "was written\n",
                     r.result ? "success" : r.result.error().message);
            t.expect(r.bytes_after == *c.leaves, "not what the other program left");
            std::set<std::wstring> alone = {d.backup.filename().wstring()};
            if (m.how == arrangement::hard_link) {
                alone.insert(d.link.filename().wstring());
            }
            t.expect(r.names == alone, "beside the backup: " + narrow(r.names));
            t.end();
        }
    }
}

// Another program acts before each call of the write-back in turn: it
// moves the backup away and puts a file of its own under the name, or
// makes the backup read-only. Whatever it did before the last look at the
// name (the name opened) is seen there, and after that look come only its
// own queries of the handle it opened and the rename: an act before them
// goes unseen, as README-Windows says. Before, the old backup's bytes were
// read again after the look and its streams and DACL copied, and a file
// moved to the name meanwhile was replaced with "Done".
void acts_before_the_last_look(const win_sweep& s)
{
    runner& t = s.t();
    const sweep_dir& d = s.d();
    const bytes other = backup_bytes::pattern(d.old_backup.size(), 9);
    const std::string path = utf8_from_utf16(d.backup.wstring());
    struct act_case {
        const char* name;
        std::function<void()> act;
        std::string message;
        const bytes* leaves;
    };
    const std::vector<act_case> acts = {
        {"another file moved to the name",
         [&] {
             MoveFileExW(d.backup.c_str(), d.elsewhere.c_str(), 0);
             write_bytes(d.backup, other);
         },
         "Backup file " + path + " changed while the kernel was linked; nothing was written\n", &other},
        {"made read-only",
         [&] { SetFileAttributesW(d.backup.c_str(), GetFileAttributesW(d.backup.c_str()) | FILE_ATTRIBUTE_READONLY); },
         "Can't open destination file during backupwriteback\n", &d.old_backup},
    };
    const std::set<std::string> the_look = {"info check", "info_ex check", "close check"};
    for (const arrangement how : {arrangement::single, arrangement::hard_link}) {
        const bool in_place = how == arrangement::hard_link;
        t.begin(std::string(in_place ? "in place" : "by rename") + ": the last look comes right before the act");
        const run_result clean = s.run({.how = how});
        t.expect(static_cast<bool>(clean.result), clean.result ? "" : clean.result.error().message);
        const std::vector<std::string>& trace = clean.seen.trace;
        const auto look = std::find(trace.rbegin(), trace.rend(), "open check");
        const std::size_t last_look = look == trace.rend() ? 0 : static_cast<std::size_t>(trace.rend() - look);
        t.expect(last_look != 0, "no look at the name");
        std::size_t next = last_look;  // 0-based: the call after the look's opening
        while (next < trace.size() && the_look.count(trace[next]) != 0) {
            ++next;
        }
        const std::string acting = in_place ? "write in place" : "rename_ex temporary";
        t.expect(next < trace.size() && trace[next] == acting,
                 "after the last look comes " + (next < trace.size() ? trace[next] : std::string("nothing")));
        t.end();
        for (const act_case& a : acts) {
            for (std::size_t k = 1; k <= last_look; ++k) {
                t.begin(std::string(in_place ? "in place, " : "by rename, ") + a.name + " before \"" + trace[k - 1] +
                        "\" (#" + std::to_string(k) + ")");
                const run_result r = s.run({.how = how, .meanwhile = a.act, .act_at = k});
                t.expect(!r.seen.meanwhile, "the run never came to that call");
                t.expect(!r.result && r.result.error().message == a.message,
                         r.result ? "success" : r.result.error().message);
                t.expect(r.bytes_after == *a.leaves, "not what the other program left");
                std::set<std::wstring> alone = {d.backup.filename().wstring()};
                if (in_place) {
                    alone.insert(d.link.filename().wstring());
                }
                t.expect(r.names == alone, "beside the backup: " + narrow(r.names));
                t.end();
            }
        }
    }
}

// --- Attributes ---------------------------------------------------------------

// Wine keeps Hidden and System in an extended attribute of the file: not
// on a file system without them.
bool wine_keeps_attributes(const sweep_dir& d)
{
    std::error_code ignored;
    fs::create_directories(d.dir, ignored);
    const fs::path probe = d.dir / L"probe";
    write_bytes(probe, {1});
    SetFileAttributesW(probe.c_str(), FILE_ATTRIBUTE_HIDDEN);
    const bool kept = (GetFileAttributesW(probe.c_str()) & FILE_ATTRIBUTE_HIDDEN) != 0;
    SetFileAttributesW(probe.c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove(probe, ignored);
    return kept;
}

// In place, an attribute that another program sets during the writes
// stays: only a cleared Archive, which the writes set, is cleared again.
// Before, the attributes read at the load were put back wholesale, and a
// Hidden set meanwhile was taken off again. (Under Wine itself, which
// keeps Hidden.)
void attributes_set_meanwhile_stay(const win_sweep& s)
{
    runner& t = s.t();
    const sweep_dir& d = s.d();
    if (!wine_keeps_attributes(d)) {
        std::printf("SKIPPED attributes set meanwhile: this file system keeps no Windows attributes for Wine\n");
        return;
    }
    const run_result clean = s.run({.how = arrangement::hard_link});
    const std::vector<std::string>& trace = clean.seen.trace;
    // After the last look: its opening of the name and its handle's queries.
    const std::set<std::string> the_look = {"info check", "info_ex check", "close check"};
    const auto look = std::find(trace.rbegin(), trace.rend(), "open check");
    std::size_t after_look = look == trace.rend() ? 0 : static_cast<std::size_t>(trace.rend() - look);
    while (after_look != 0 && after_look < trace.size() && the_look.count(trace[after_look]) != 0) {
        ++after_look;
    }
    t.begin("in place, the calls after the last look");
    t.expect(after_look != 0 && after_look < trace.size(), "no write after a look at the name");
    t.end();
    for (std::size_t k = after_look + 1; after_look != 0 && k <= trace.size(); ++k) {
        t.begin("in place, Hidden set before \"" + trace[k - 1] + "\" (#" + std::to_string(k) + ")");
        const auto hide = [&] {
            SetFileAttributesW(d.backup.c_str(), GetFileAttributesW(d.backup.c_str()) | FILE_ATTRIBUTE_HIDDEN);
        };
        const run_result r = s.run({.how = arrangement::hard_link, .meanwhile = hide, .act_at = k});
        t.expect(!r.seen.meanwhile, "the run never came to that call");
        t.expect(static_cast<bool>(r.result), r.result ? "" : r.result.error().message);
        t.expect((GetFileAttributesW(d.backup.c_str()) & FILE_ATTRIBUTE_HIDDEN) != 0,
                 "another program's Hidden was taken off");
        t.end();
    }
}

// Hidden, System and a cleared Archive attribute (NORMAL), alone and
// together, with Not-content-indexed: what the user set comes back, on
// every path. Under Wine itself, which keeps Hidden and System; on the
// seam's NTFS, which keeps them all and sets Archive on every write. Offline
// and Temporary are no user's: a new file does not take them over (before,
// it did, and a freshly written backup said its data was elsewhere), while
// a file rewritten in place keeps what it has.
void attributes_kept(const win_sweep& s)
{
    runner& t = s.t();
    const sweep_dir& d = s.d();
    struct way {
        const char* name;
        arrangement how;
        std::vector<fault> faults;
        bool same_file;
        renames rename;
    };
    const std::vector<way> ways = {
        {"renamed over the old file", arrangement::single, {}, false, renames::posix},
        {"renamed over the old file by name", arrangement::single, {}, false, renames::by_name},
        {"rewritten in place for a hard link", arrangement::hard_link, {}, true, renames::posix},
        {"rewritten in place after a refused rename", arrangement::single, {}, true, renames::refused},
    };
    struct attributes_case {
        DWORD before;
        DWORD replaced;  // what a new file under the name has
    };
    struct file_system {
        const char* name;
        bool ntfs;
        std::vector<attributes_case> attributes;
        bool streams = false;
    };
    // With named streams to copy: their writes set Archive on the new file,
    // so the attributes are set after them. Before, a cleared Archive came
    // back on every backup with a stream ("downloaded from the internet").
    const std::vector<file_system> systems = {
        {"Wine", false, {{0x22, 0x22}, {0x24, 0x24}, {0x26, 0x26}}},
        {"NTFS with named streams", true, {{0x02, 0x02}, {0x80, 0x80}, {0x22, 0x22}}, true},
        {"NTFS",
         true,
         {{0x22, 0x22},
          {0x24, 0x24},
          {0x26, 0x26},
          {0x80, 0x80},
          {0x06, 0x06},
          {0x2002, 0x2002},
          {0x2020, 0x2020},
          {0x2000, 0x2000},
          {0x1020, 0x20},  // Offline
          {0x120, 0x20},   // Temporary
          {0x3126, 0x2026}}},
    };
    for (const file_system& fs_kind : systems) {
        if (!fs_kind.ntfs && !wine_keeps_attributes(d)) {
            std::printf("SKIPPED attributes on Wine: this file system keeps no Windows attributes for it\n");
            continue;
        }
        for (const way& w : ways) {
            for (const attributes_case& a : fs_kind.attributes) {
                const DWORD attributes = a.before;
                const DWORD after = w.same_file ? a.before : a.replaced;
                char name[200];
                std::snprintf(name, sizeof name, "attributes 0x%lx on %s, %s", static_cast<unsigned long>(attributes),
                              fs_kind.name, w.name);
                t.begin(name);
                disk_setup disk = renaming(w.rename);
                disk.ntfs = fs_kind.ntfs;
                disk.streams = fs_kind.streams;
                const run_result r = s.run({.how = w.how, .faults = w.faults, .attributes = attributes, .disk = disk});
                t.expect(static_cast<bool>(r.result), r.result ? "" : r.result.error().message);
                t.expect(r.bytes_after == d.new_backup, "not the new backup");
                t.expect(r.same_file == w.same_file, w.same_file ? "replaced" : "not replaced");
                t.expect(r.attributes_before == attributes, "the system did not take them");
                char got[80];
                std::snprintf(got, sizeof got, "attributes 0x%lx after the run",
                              static_cast<unsigned long>(r.attributes_after));
                t.expect(r.attributes_after == after, got);
                t.end();
            }
        }
    }
}

}  // namespace vul::sweep
