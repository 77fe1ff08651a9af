// The Windows write-back under every fault its Win32 calls can report, run
// under Wine: each call of the seam fails in turn, at its 1st, 2nd, ...
// occurrence, with each error that matters (or does its work and reports a
// failure all the same), on the replacing path (a rename with POSIX
// semantics, a plain rename, a rename by name), on the rewrite in place of
// a hard-linked backup and on the rewrite in place after a refused
// replacement. After each run the backup's directory is checked:
// the old backup or the whole new one and nothing beside it, the status and
// message saying what is there, success only for flushed bytes; and the
// ending is the one the policy table gives for the steps the faults struck.
// Then the cases no loop makes (cases.cpp).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>

#include <sddl.h>

#include "backup_bytes.h"
#include "io/files.h"
#include "io/wide_text.h"
#include "sweep.h"
#include "write_back_cases.h"

namespace vul::sweep {

void runner::begin(const std::string& name)
{
    current = name;
    current_failed = false;
}

void runner::expect(bool holds, const std::string& what)
{
    if (!holds) {
        std::printf("FAILED %s: %s\n", current.c_str(), what.c_str());
        current_failed = true;
    }
}

// --- Files in a directory of their own --------------------------------------

void write_bytes(const fs::path& path, const bytes& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

std::optional<bytes> read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::wstring> names_in(const fs::path& dir)
{
    std::set<std::wstring> names;
    std::error_code ignored;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ignored)) {
        names.insert(e.path().filename().wstring());
    }
    return names;
}

std::string narrow(const std::set<std::wstring>& names)
{
    std::string out;
    for (const std::wstring& n : names) {
        if (!out.empty()) {
            out += ' ';
        }
        out += utf8_from_utf16(n);
    }
    return "{" + out + "}";
}

// --- One run -----------------------------------------------------------------

run_result win_sweep::run(run_plan plan) const
{
    const sweep_dir& d = d_;
    std::error_code ignored;
    // A run may leave the backup read-only (another program made it so).
    SetFileAttributesW(d.backup.c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(d.dir, ignored);
    fs::remove_all(d.moved_dir, ignored);
    fs::remove_all(d.stream_dir, ignored);
    fs::remove_all(d.elsewhere.parent_path(), ignored);
    fs::create_directories(d.dir);
    fs::create_directories(d.stream_dir);
    fs::create_directories(d.elsewhere.parent_path());
    write_bytes(d.backup, d.old_backup);
    if (plan.how == arrangement::hard_link) {
        CreateHardLinkW(d.link.c_str(), d.backup.c_str(), nullptr);
    }
    const std::uint64_t index = file_index(d.backup);

    run_result r;
    watch& w = r.seen;
    w.backup_name = d.backup.filename().wstring();
    w.disk = plan.disk;
    w.old_backup = &d.old_backup;
    w.new_backup = &d.new_backup;
    w.in_place = d.old_backup;
    w.plan = std::move(plan.faults);
    w.meanwhile_at = std::move(plan.meanwhile_at);
    w.meanwhile = std::move(plan.meanwhile);
    w.act_at = plan.act_at;
    w.stream_dir = d.stream_dir;
    if (w.disk.streams) {
        // The mark of a file downloaded from the internet, and one stream
        // larger than a chunk of the copy.
        write_bytes(d.stream_dir / (std::to_wstring(index) + L"_Zone.Identifier"),
                    {'[', 'Z',  'o',  'n', 'e', 'T', 'r', 'a', 'n', 's', 'f', 'e',  'r',
                     ']', '\r', '\n', 'Z', 'o', 'n', 'e', 'I', 'd', '=', '3', '\r', '\n'});
        write_bytes(d.stream_dir / (std::to_wstring(index) + L"_thumbnail"), backup_bytes::pattern(70000, 7));
        for (const auto& [name, file] : streams_of(w, index)) {
            r.streams_before[name] = *read_bytes(file);
        }
    }
    if (w.disk.acls) {
        // Protected from inheritance, and not what the directory passes on.
        for (const auto& [sddl, into] : {std::pair{L"D:P(A;;FA;;;WD)(A;;FR;;;BU)", &r.acl_before},
                                         std::pair{L"D:AI(A;ID;FA;;;SY)", &w.inherited_acl}}) {
            PSECURITY_DESCRIPTOR sd = nullptr;
            ULONG length = 0;
            ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, &length);
            *into = bytes(static_cast<std::uint8_t*>(sd), static_cast<std::uint8_t*>(sd) + length);
            LocalFree(sd);
        }
        w.acl_of[index] = r.acl_before;
    }
    if (w.disk.ntfs) {
        w.ntfs_attributes[index] = plan.attributes != 0 ? plan.attributes : DWORD{FILE_ATTRIBUTE_ARCHIVE};
    } else if (plan.attributes != 0) {
        SetFileAttributesW(d.backup.c_str(), plan.attributes);
    }
    r.attributes_before = w.disk.ntfs ? w.ntfs_attributes[index] : GetFileAttributesW(d.backup.c_str());
    {
        const win32_calls calls = watched(w);
        w.loading = true;
        outcome<loaded_backup> loaded = load_backup(utf8_from_utf16(d.backup.wstring()), calls);
        w.loading = false;
        if (!loaded) {
            r.result = loaded.error();
            return r;
        }
        file_image& image = loaded.value().image;
        std::copy(d.new_backup.begin(), d.new_backup.end(), image.storage.get());
        r.result = save_backup(loaded.value().origin, image, calls);
    }
    r.names = names_in(d.dir);
    r.bytes_after = read_bytes(d.backup);
    const std::uint64_t now = file_index(d.backup);
    r.same_file = index != 0 && now == index;
    if (w.disk.streams) {
        for (const auto& [name, file] : streams_of(w, now)) {
            r.streams_after[name] = *read_bytes(file);
        }
    }
    if (w.disk.acls) {
        const auto known = w.acl_of.find(now);
        r.acl_after = known != w.acl_of.end() ? known->second : w.inherited_acl;
    }
    r.attributes_after = w.disk.ntfs ? ntfs_view(w, now, 0) : GetFileAttributesW(d.backup.c_str());
    return r;
}

void win_sweep::check(arrangement how, const run_result& r, const expected_end& want) const
{
    runner& t = t_;
    const sweep_dir& d = d_;
    const std::string path = utf8_from_utf16(d.backup.wstring());
    const bool is_old = r.bytes_after && *r.bytes_after == d.old_backup;
    const bool is_new = r.bytes_after && *r.bytes_after == d.new_backup;
    std::set<std::wstring> alone = {d.backup.filename().wstring()};
    if (how == arrangement::hard_link) {
        alone.insert(d.link.filename().wstring());
    }
    const int status = r.result ? 0 : r.result.error().status;
    const std::string message = r.result ? "" : r.result.error().message;
    const bool kept = want.decided_by == ending::kept_beside;
    t.expect(want.table_mistake.empty(), "the table: " + want.table_mistake);

    // Whatever happened: the old backup or the whole new one, nothing beside
    // it, and words that say which.
    if (!want.temporary_left) {
        t.expect(r.names == alone, "beside the backup: " + narrow(r.names));
    }
    if (status == 0) {
        t.expect(is_new, "success, but the backup is not the new one");
        const bool flushed = r.same_file ? r.seen.backup_flushed
                                         : r.seen.temporary_written && r.seen.temporary_flushed && r.seen.entry_flushed;
        t.expect(flushed, "success, but the new backup or its directory entry was not flushed");
    } else if (status == STATUS_WRITE_BACK) {
        t.expect(is_old && r.same_file, "status -10, but the backup is not the old one: " + message);
    } else if (status == STATUS_WRITTEN_UNFLUSHED) {
        t.expect(is_new, "status 4, but the backup is not the new one");
    } else if (status == STATUS_MAYBE_DAMAGED) {
        t.expect(message.find("may be damaged") != std::string::npos ||
                     message.find("the new backup is kept as ") != std::string::npos,
                 "status 5 that names no damage and no kept copy: " + message);
    } else {
        t.expect(false, "status " + std::to_string(status) + ": " + message);
    }
    if (how == arrangement::hard_link) {
        t.expect(read_bytes(d.link) == r.bytes_after, "the other link does not see the backup");
    }
    // What the user set beside the data is under the name whatever the
    // ending: the old file's, or the same carried over to the new one.
    if (r.seen.disk.streams && !kept) {
        std::size_t carried = 0;
        for (const auto& [name, stream] : r.streams_after) {
            const auto before = r.streams_before.find(name);
            carried += before != r.streams_before.end() && before->second == stream ? 1u : 0u;
        }
        const std::size_t wanted = r.streams_before.size() - (want.stream_passed_over && !r.same_file ? 1 : 0);
        t.expect(carried == wanted && r.streams_after.size() == wanted,
                 "the named streams under the name are not the old file's");
    }
    if (r.seen.disk.acls && !kept) {
        t.expect(r.acl_after == r.acl_before, "the DACL under the name is not the old file's");
    }
    // A kill leaves nothing beside the backup, but in the moment between
    // the temporary file's losing its mark and the replacement (and after a
    // refused one, until the file is removed by its name).
    for (const std::string& call : r.seen.left_by_a_kill) {
        t.expect(KILL_WINDOW.count(call) != 0, "a kill at \"" + call + "\" leaves the temporary file beside it");
    }

    // The ending the table gives.
    t.expect(status == want.status,
             "status " + std::to_string(status) + ", not " + std::to_string(want.status) + ": " + message);
    if (status == 0) {
        t.expect(r.same_file == want.in_place, want.in_place ? "not rewritten in place" : "not replaced");
    }
    if (want.on_disk == content::old_backup) {
        t.expect(is_old, "the old backup must stay as it was");
    } else if (want.on_disk == content::new_backup) {
        t.expect(is_new, "the new backup must be there whole");
    }
    std::string wanted = with_path(want.message, path);
    if (want.temporary_left) {
        // The two ends in which the temporary file stays, named in the
        // message: kept, the whole new backup, because the old one is not to
        // be seen under its name any more; left, because it could not be
        // removed, beside the old backup as it was.
        std::set<std::wstring> others = r.names;
        others.erase(d.backup.filename().wstring());
        t.expect(others.size() == 1 && others.begin()->starts_with(L"~vul"),
                 "not one temporary file beside the backup: " + narrow(r.names));
        const std::string temporary = others.empty() ? "?" : utf8_from_utf16(*others.begin());
        if (kept) {
            t.expect(!r.bytes_after || is_old, "the backup under its name is neither gone nor the old one");
            t.expect(!others.empty() && read_bytes(d.dir / *others.begin()) == d.new_backup,
                     "the kept file is not the whole new backup");
            t.expect(message.starts_with(wanted) && message.find("the new backup is kept as ") != std::string::npos &&
                         message.ends_with(temporary + "\n"),
                     "the message does not name the kept file: " + message);
        } else {
            // "T", the temporary file as the write-back names it.
            const std::size_t at = wanted.find(" file T of ");
            const std::string before = wanted.substr(0, at + 6);
            const std::string after = at == std::string::npos ? "" : wanted.substr(at + 7);
            t.expect(at != std::string::npos && message.starts_with(before) && message.ends_with(temporary + after),
                     "not \"" + wanted + "\" naming " + temporary + ": " + message);
        }
    } else if (want.whole_message) {
        t.expect(message == wanted, "not \"" + wanted + "\": " + message);
    } else {
        t.expect(message.starts_with(wanted), "not \"" + wanted + "...\": " + message);
    }
}

// --- The sweep ---------------------------------------------------------------

namespace {

// A path of the write-back and how to make it: a lone backup is replaced,
// by each of the three renames, also where the file system can't mark the
// temporary file for deletion, which is then removed by its name on every
// failure, and with named streams and a DACL of its own to carry over; a
// hard-linked one is rewritten in place, also on the seam's NTFS (where
// each write sets the Archive attribute) for a backup without it, which the
// flush must clear again; a lone one whose rename is refused with
// ERROR_ACCESS_DENIED is rewritten in place too.
struct write_back_path {
    const char* name;
    arrangement how = arrangement::single;
    DWORD attributes = 0;  // set on the backup first, if not 0
    disk_setup disk = {};
    // The calls swept, where not every one: a path that differs from
    // another only in one call is swept on that call alone.
    std::vector<std::string> only = {};
};

disk_setup renaming(renames rename)
{
    disk_setup disk;
    disk.rename = rename;
    return disk;
}

disk_setup with_streams_and_acls()
{
    disk_setup disk;
    disk.streams = true;
    disk.acls = true;
    return disk;
}

disk_setup marking_nothing()
{
    disk_setup disk;
    disk.marks_nothing = true;
    return disk;
}

disk_setup ntfs()
{
    disk_setup disk;
    disk.ntfs = true;
    return disk;
}

const std::vector<write_back_path> PATHS = {
    {.name = "replacing"},
    {.name = "replacing where FileRenameInfoEx is unknown",
     .disk = renaming(renames::plain),
     .only = {"set_file_information_by_handle"}},
    {.name = "replacing where nothing is renamed through a handle", .disk = renaming(renames::by_name)},
    {.name = "replacing where no file can be marked for deletion", .disk = marking_nothing()},
    {.name = "replacing a backup with named streams and a DACL of its own", .disk = with_streams_and_acls()},
    {.name = "in place for a hard link", .how = arrangement::hard_link},
    {.name = "in place for a hard link, Archive cleared",
     .how = arrangement::hard_link,
     .attributes = FILE_ATTRIBUTE_NORMAL,
     .disk = ntfs()},
    {.name = "in place after a refused rename", .disk = renaming(renames::refused)},
};

}  // namespace

void sweep_every_call(const win_sweep& s)
{
    runner& t = s.t();
    for (const std::string& mistake : win32_policy().mistakes()) {
        t.begin("the table");
        t.expect(false, mistake);
        t.end();
    }
    for (const write_back_path& p : PATHS) {
        for (const std::string& call : SEAM_CALLS) {
            if (!p.only.empty() && std::find(p.only.begin(), p.only.end(), call) == p.only.end()) {
                continue;
            }
            for (fault k : faults_for(call)) {
                for (int nth = 1;; ++nth) {
                    k.nth = nth;
                    t.begin(describe(p.name, {k}));
                    const run_result r =
                        s.run({.how = p.how, .faults = {k}, .attributes = p.attributes, .disk = p.disk});
                    std::vector<std::string> hits;
                    for (const auto& [hit_call, hit_what] : r.seen.hits) {
                        if (hit_call == call) {
                            hits.push_back(hit_what);
                        }
                    }
                    if (hits.empty()) {
                        break;  // the run no longer reaches this occurrence
                    }
                    if (k.mode == fault_mode::fail_from_then_on && hits.size() == 1) {
                        break;  // the same run as the plain failure: no later call of it
                    }
                    t.current += " [" + hits.front() + "]";
                    s.check(p.how, r, win32_policy().expect(p.how == arrangement::hard_link, r.seen.fired));
                    t.end();
                }
            }
        }
    }
}

}  // namespace vul::sweep

int main()
{
    using namespace vul::sweep;
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    sweep_dir d;
    d.root = fs::path(std::wstring(temp, length)) / (L"vullink-sweep-" + std::to_wstring(GetCurrentProcessId()));
    d.dir = d.root / L"calc";
    d.moved_dir = d.root / L"calc-renamed";
    d.stream_dir = d.root / L"streams";
    d.backup = d.dir / L"b.92b";
    d.link = d.dir / L"snapshot.92b";
    d.elsewhere = d.root / L"elsewhere" / L"moved.92b";
    // The new image differs from the old backup in three ranges far apart,
    // as a link changes one (a word in the header, the payload, the
    // checksum), so a rewrite in place makes three writes and can fail
    // between them.
    d.old_backup = vul::backup_bytes::pattern(6 * 1024, 1);
    d.new_backup = vul::backup_bytes::linked(d.old_backup, 2000, 1000);

    runner t;
    const win_sweep s(t, d);
    sweep_every_call(s);
    refused_renames(s);
    others_at_the_rename(s);
    unmarkable(s);
    room_in_place(s);
    long_relative_path(s);
    changed_meanwhile(s);
    acts_before_the_last_look(s);
    attributes_kept(s);
    attributes_set_meanwhile_stay(s);
    std::error_code ignored;
    fs::remove_all(d.root, ignored);
    std::printf("%d passed, %d failed\n", t.passed, t.failed);
    return t.failed == 0 ? 0 : 1;
}
