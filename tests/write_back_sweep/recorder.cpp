// The POSIX sweep's recorder: the system's calls, each recorded with the
// step the table says it is, and failed, cut short or made to lie as the
// run's faults say. What it keeps of the descriptors and names is what the
// table tells the steps by.
#include <fcntl.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sweep.h"

namespace vul::sweep {

const fault* seam_log::enter(const std::string& call, step at)
{
    const int n = ++counts[call];
    trace.push_back({call, n, at});
    ++clock;
    if (act && trace.size() == act_at) {
        act();
    }
    for (const fault& f : faults) {
        if ((f.occurrence > 0 && f.call == call && f.occurrence == n) || (f.occurrence == 0 && f.at == at)) {
            fired.push_back({at, f.what, f.error, f.field, f.occurrence > 0, trace.size() - 1});
            return &f;
        }
    }
    return nullptr;
}

namespace {

// The plain faults: fail, or do the work and fail.
template <typename Real>
auto plain(const fault* f, Real&& real) -> decltype(real())
{
    if (f == nullptr) {
        return real();
    }
    if (f->what == fault_kind::fails) {
        errno = f->error;
        return -1;
    }
    const auto r = real();
    if (r >= 0 && f->what == fault_kind::done_but_reported) {
        errno = f->error;
        return -1;
    }
    return r;
}

void alter(struct stat& info, stat_field field)
{
    switch (field) {
    case stat_field::size:
        info.st_size += 1;
        break;
    case stat_field::inode:
        info.st_ino = ~info.st_ino;
        break;  // no inode the run can know
    case stat_field::device:
        info.st_dev = ~info.st_dev;
        break;
    case stat_field::modified_s:
        info.st_mtim.tv_sec += 1;
        break;
    case stat_field::modified_ns:
        info.st_mtim.tv_nsec = (info.st_mtim.tv_nsec + 1) % 1000000000;
        break;
    case stat_field::changed_s:
        info.st_ctim.tv_sec += 1;
        break;
    case stat_field::changed_ns:
        info.st_ctim.tv_nsec = (info.st_ctim.tv_nsec + 1) % 1000000000;
        break;
    case stat_field::owner:
        info.st_uid += 1;
        break;
    case stat_field::mode:
        info.st_mode ^= S_IXOTH;
        break;
    case stat_field::none:
        break;
    }
}

// A data call under fault `f`: `real(size)` makes it with that size.
template <typename Real>
ssize_t moving(const fault* f, std::size_t size, Real&& real)
{
    if (f == nullptr) {
        return real(size);
    }
    switch (f->what) {
    case fault_kind::short_transfer:
        return real(std::max<std::size_t>(1, size / 2));
    case fault_kind::moved_nothing:
        return 0;
    default:
        return plain(f, [&] { return real(size); });
    }
}

// What Linux does to a file that a user without CAP_FSETID writes: the
// set-user-ID bit goes, and the set-group-ID bit where the group may
// execute. Root keeps them, so without this a sweep run as root would never
// reach the steps that put them back, which every ordinary user's rewrite
// in place takes; with it, both sweep the same calls.
void clear_set_id_bits(const posix_calls& real, int fd)
{
    struct stat info {};
    if (real.fstat(fd, info) != 0) {
        return;
    }
    mode_t mode = info.st_mode & 07777 & ~mode_t{S_ISUID};
    if ((mode & S_IXGRP) != 0) {
        mode &= ~mode_t{S_ISGID};
    }
    if (mode != (info.st_mode & 07777)) {
        EXPECT_EQ(real.fchmod(fd, mode), 0) << std::strerror(errno);
    }
}

// Whether `fd` is the backup that another program made immutable. As on
// tmpfs, XFS and btrfs, a descriptor opened for writing before still
// writes it (ext4 refuses that with EPERM, which the sweep tries at every
// write in place).
bool immutable_backup(const posix_calls& real, const seam_state& s, int fd)
{
    struct stat info {};
    return s.immutable && real.fstat(fd, info) == 0 && info.st_ino == s.backup_inode;
}

bool immutable_backup_at(const posix_calls& real, const seam_state& s, int dir_fd, const char* name)
{
    struct stat info {};
    return s.immutable && real.fstatat(dir_fd, name, info) == 0 && info.st_ino == s.backup_inode;
}

}  // namespace

posix_calls recording_calls(seam_log& log)
{
    posix_calls real = system_posix_calls();
    // Thousands of runs cannot each wait for the disk. What is flushed, and
    // when, is recorded instead and checked against what it must cover.
    real.fsync = [](int) { return 0; };
    real.fsync_directory = [](int) { return 0; };
    posix_calls c = real;
    seam_log* s = &log;
    seam_state* st = &log.state;
    c.openat = [s, st, real](int dir_fd, const char* name, int flags, mode_t mode) {
        const bool create = (flags & O_CREAT) != 0;
        s->created_over_a_name = s->created_over_a_name || (create && (flags & O_EXCL) == 0);
        const fault* f = s->enter("openat", openat_step(flags));
        int made = -1;
        const int fd = plain(f, [&] {
            if ((flags & O_ACCMODE) != O_RDONLY && immutable_backup_at(real, *st, dir_fd, name)) {
                errno = EPERM;
                return -1;
            }
            return made = real.openat(dir_fd, name, flags, mode);
        });
        if (fd < 0 && made >= 0) {
            ::close(made);  // opened, but the reply was lost: the run never sees the descriptor
        }
        if (fd < 0 && create) {
            st->failed_create = name;
        }
        if (fd >= 0 && create) {
            st->temporary_fd = fd;
            st->temporary_named = true;
        } else if (fd >= 0) {
            st->backup_fd = fd;
        }
        return fd;
    };
    c.open_tmpfile = [s, st, real](int dir_fd) {
        const int fd = plain(s->enter("open_tmpfile", step::create_unnamed), [&] { return real.open_tmpfile(dir_fd); });
        if (fd >= 0) {
            st->temporary_fd = fd;
        }
        return fd;
    };
    c.fstat = [s, st, real](int fd, struct stat& info) {
        const fault* f = s->enter("fstat", fstat_step(*st, fd));
        const int r = plain(f, [&] { return real.fstat(fd, info); });
        if (r == 0 && f != nullptr && f->what == fault_kind::differs) {
            alter(info, f->field);
        }
        return r;
    };
    c.fstatat = [s, st, real](int dir_fd, const char* name, struct stat& info) {
        const step at = fstatat_step(*st, name);
        if (at == step::check_before_rename) {
            st->checking_bytes = false;
        }
        const fault* f = s->enter("fstatat", at);
        const int r = plain(f, [&] { return real.fstatat(dir_fd, name, info); });
        if (r == 0 && f != nullptr && f->what == fault_kind::differs) {
            alter(info, f->field);
        }
        return r;
    };
    c.look_at = [s, st, real](int dir_fd, const char* name, struct stat& info, int& locked) {
        const step at = fstatat_step(*st, name);
        if (at == step::check_before_rename) {
            st->checking_bytes = false;
        }
        const fault* f = s->enter("look_at", at);
        const int r = plain(f, [&] { return real.look_at(dir_fd, name, info, locked); });
        if (r == 0 && f != nullptr && f->what == fault_kind::differs) {
            alter(info, f->field);
        }
        if (r == 0 && st->immutable && info.st_ino == st->backup_inode) {
            locked = 1;
        }
        return r;
    };
    c.fchown = [s, real](int fd, uid_t owner, gid_t group) {
        return plain(s->enter("fchown", step::owner), [&] { return real.fchown(fd, owner, group); });
    };
    c.fchmod = [s, st, real](int fd, mode_t mode) {
        s->modes_set.push_back(mode);
        return plain(s->enter("fchmod", fchmod_step(*st, fd)), [&] { return real.fchmod(fd, mode); });
    };
    c.flistxattr = [s, real](int fd, char* names, std::size_t size) {
        const fault* f = s->enter("flistxattr", names == nullptr ? step::count_attributes : step::list_attributes);
        return plain(f, [&] { return real.flistxattr(fd, names, size); });
    };
    c.fgetxattr = [s, st, real](int fd, const char* name, void* value, std::size_t size) {
        const fault* f = s->enter("fgetxattr", fgetxattr_step(*st, fd, name, value == nullptr));
        return plain(f, [&] { return real.fgetxattr(fd, name, value, size); });
    };
    c.fsetxattr = [s, st, real](int fd, const char* name, const void* value, std::size_t size) {
        return plain(s->enter("fsetxattr", fsetxattr_step(*st, fd)),
                     [&] { return real.fsetxattr(fd, name, value, size); });
    };
    c.get_flags = [s, st, real](int fd, int& flags) {
        return plain(s->enter("get_flags", get_flags_step(*st, fd)), [&] {
            const int r = real.get_flags(fd, flags);
            if (immutable_backup(real, *st, fd)) {
                flags |= FS_IMMUTABLE_FL;
                return 0;  // even where the file system has no flags of its own
            }
            return r;
        });
    };
    c.set_flags = [s, real](int fd, int flags) {
        return plain(s->enter("set_flags", step::set_flags), [&] { return real.set_flags(fd, flags); });
    };
    c.fremovexattr = [s, real](int fd, const char* name) {
        return plain(s->enter("fremovexattr", step::remove_attribute), [&] { return real.fremovexattr(fd, name); });
    };
    c.get_fsxattr = [s, real](int fd, fs_attributes& attributes) {
        return plain(s->enter("get_fsxattr", step::read_project), [&] { return real.get_fsxattr(fd, attributes); });
    };
    c.set_fsxattr = [s, real](int fd, const fs_attributes& attributes) {
        return plain(s->enter("set_fsxattr", step::set_project), [&] { return real.set_fsxattr(fd, attributes); });
    };
    c.file_system_type = [s, real](int fd, long& type) {
        return plain(s->enter("file_system_type", step::file_system), [&] { return real.file_system_type(fd, type); });
    };
    c.fstatvfs = [s, st, real](int fd, struct statvfs& info) {
        st->in_place_begun = true;
        return plain(s->enter("fstatvfs", step::room), [&] { return real.fstatvfs(fd, info); });
    };
    c.write = [s, st, real](int fd, const void* data, std::size_t size) {
        const fault* f = s->enter("write", step::write_temporary);
        const ssize_t r = moving(f, size, [&](std::size_t n) { return real.write(fd, data, n); });
        s->temporary_written = s->clock;  // whatever it said, bytes may have arrived
        st->temporary_was_written = true;
        return r;
    };
    c.pread = [s, st, real](int fd, void* data, std::size_t size, off_t at) {
        const step kind_of_read = pread_step(*st, at);
        const fault* f = s->enter("pread", kind_of_read);
        return moving(f, size, [&](std::size_t n) { return real.pread(fd, data, n, at); });
    };
    c.pwrite = [s, st, real](int fd, const void* data, std::size_t size, off_t at) {
        st->checking_bytes = false;
        const step what = pwrite_step(*st, data, size, at);
        st->putting_back = st->putting_back || what == step::put_back;
        const fault* f = s->enter("pwrite", what);
        ssize_t landed = 0;  // what reached the file, whatever the call reports
        const ssize_t r = moving(f, size, [&](std::size_t n) { return landed = real.pwrite(fd, data, n, at); });
        const auto* p = static_cast<const std::uint8_t*>(data);
        if (landed > 0 && at >= 0 &&
            static_cast<std::size_t>(at) + static_cast<std::size_t>(landed) <= st->in_place.size()) {
            std::copy(p, p + landed, st->in_place.begin() + at);
        }
        if (landed > 0) {
            s->backup_written = s->clock;  // a write that moved nothing changed nothing
            st->backup_was_written = true;
            clear_set_id_bits(real, fd);
        }
        return r;
    };
    c.fsync = [s, st, real](int fd) {
        const bool temporary = fd == st->temporary_fd;
        const int r = plain(s->enter("fsync", fsync_step(*st, fd)), [&] { return real.fsync(fd); });
        if (r == 0 && temporary) {
            st->temporary_flushed = true;
            // The old backup's bytes are compared next, in a pass of their own.
            st->checking_bytes = !st->rename_tried;
            s->temporary_synced = s->clock;
        } else if (r == 0) {
            s->backup_synced = s->clock;
        }
        return r;
    };
    c.close = [s, st, real](int fd) {
        const step at = close_step(*st, fd);
        if (fd == st->temporary_fd) {
            st->temporary_fd = -1;
        }
        const fault* f = s->enter("close", at);
        const int r = real.close(fd);  // Linux releases the descriptor whatever close says
        if (f != nullptr) {
            errno = f->error;
            return -1;
        }
        return r;
    };
    c.link_tmpfile = [s, st, real](int fd, int dir_fd, const char* name) {
        st->checking_bytes = false;
        const int r =
            plain(s->enter("link_tmpfile", step::name_temporary), [&] { return real.link_tmpfile(fd, dir_fd, name); });
        st->temporary_named = st->temporary_named || r == 0;
        return r;
    };
    c.renameat = [s, st, real](int dir_fd, const char* from, const char* to) {
        st->checking_bytes = false;
        st->rename_tried = true;
        const fault* f = s->enter("renameat", step::rename);
        const int clock = s->clock;
        bool done = false;
        const int r = plain(f, [&] {
            if (immutable_backup_at(real, *st, dir_fd, to)) {
                errno = EPERM;
                return -1;
            }
            const int got = real.renameat(dir_fd, from, to);
            done = got == 0;
            return got;
        });
        if (done) {
            s->renamed = clock;
            st->renamed = true;
        }
        return r;
    };
    c.unlinkat = [s, st, real](int dir_fd, const char* name) {
        st->unlinked = name;
        if (st->failed_create == name) {
            st->failed_create.clear();
        }
        const int r = plain(s->enter("unlinkat", step::remove_temporary), [&] { return real.unlinkat(dir_fd, name); });
        st->temporary_named = st->temporary_named && r != 0;
        return r;
    };
    c.lease_break_time = [s, real] {
        return plain(s->enter("lease_break_time", step::lease_time), [&] { return real.lease_break_time(); });
    };
    c.fsync_directory = [s, real](int dir_fd) {
        const fault* f = s->enter("fsync_directory", step::flush_directory);
        const int r = plain(f, [&] { return real.fsync_directory(dir_fd); });
        if (r == 0) {
            s->directory_synced = s->clock;
        }
        return r;
    };
    return c;
}

}  // namespace vul::sweep
