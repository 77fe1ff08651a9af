/* The in-place floor for bench/run.sh: the least a program must do to
 * rewrite a backup where it lies. It reads the whole file (the new bytes
 * depend on it), writes only the ranges that change and flushes the file.
 * The ranges come from a patch made once beforehand, outside the timing,
 * by comparing the backup with the one vullink writes.
 *
 *   in_place_rewrite FILE PATCH         rewrite FILE
 *   in_place_rewrite -d OLD NEW PATCH   write the ranges where NEW differs
 *
 * A patch is a sequence of records: a 64-bit offset, a 64-bit length, and
 * that many bytes, in the machine's byte order.
 */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Changed bytes closer than this are written as one range. */
#define JOIN_GAP 64

static int fail(const char* what, const char* path)
{
    perror(path);
    fprintf(stderr, "in_place_rewrite: can't %s %s\n", what, path);
    return 1;
}

/* The whole of PATH in fresh memory, its length in *size; NULL on failure. */
static unsigned char* read_whole(const char* path, size_t* size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        return NULL;
    }
    *size = (size_t)st.st_size;
    unsigned char* data = malloc(*size ? *size : 1);
    size_t got = 0;
    while (data && got < *size) {
        ssize_t n = read(fd, data + got, *size - got);
        if (n <= 0) {
            free(data);
            data = NULL;
            break;
        }
        got += (size_t)n;
    }
    close(fd);
    return data;
}

static int write_all(int fd, const void* data, size_t size, off_t at)
{
    const unsigned char* p = data;
    while (size > 0) {
        ssize_t n = at < 0 ? write(fd, p, size) : pwrite(fd, p, size, at);
        if (n <= 0) {
            return -1;
        }
        p += n;
        size -= (size_t)n;
        if (at >= 0) {
            at += n;
        }
    }
    return 0;
}

static int make_patch(const char* old_path, const char* new_path, const char* patch_path)
{
    size_t old_size = 0;
    size_t new_size = 0;
    unsigned char* old_bytes = read_whole(old_path, &old_size);
    unsigned char* new_bytes = read_whole(new_path, &new_size);
    if (!old_bytes || !new_bytes || old_size != new_size) {
        return fail("compare (both must be readable and of one length)", new_path);
    }
    int out = open(patch_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        return fail("create", patch_path);
    }
    size_t at = 0;
    while (at < new_size) {
        if (old_bytes[at] == new_bytes[at]) {
            ++at;
            continue;
        }
        size_t end = at + 1;
        size_t last = at;
        while (end < new_size && end - last <= JOIN_GAP) {
            if (old_bytes[end] != new_bytes[end]) {
                last = end;
            }
            ++end;
        }
        uint64_t header[2] = {at, last + 1 - at};
        if (write_all(out, header, sizeof header, -1) != 0 || write_all(out, new_bytes + at, last + 1 - at, -1) != 0) {
            return fail("write", patch_path);
        }
        at = last + 1;
    }
    if (close(out) != 0) {
        return fail("write", patch_path);
    }
    free(old_bytes);
    free(new_bytes);
    return 0;
}

static int rewrite(const char* path, const char* patch_path)
{
    size_t size = 0;
    size_t patch_size = 0;
    unsigned char* patch = read_whole(patch_path, &patch_size);
    if (!patch) {
        return fail("read", patch_path);
    }
    int fd = open(path, O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        return fail("open", path);
    }
    size = (size_t)st.st_size;
    unsigned char* data = malloc(size ? size : 1);
    size_t got = 0;
    while (data && got < size) {
        ssize_t n = read(fd, data + got, size - got);
        if (n <= 0) {
            return fail("read", path);
        }
        got += (size_t)n;
    }
    if (!data) {
        return fail("hold", path);
    }
    size_t at = 0;
    while (at + 16 <= patch_size) {
        uint64_t header[2];
        memcpy(header, patch + at, sizeof header);
        at += 16;
        if (header[1] > patch_size - at || header[0] > size || header[1] > size - header[0]) {
            return fail("apply a patch that does not fit", path);
        }
        memcpy(data + header[0], patch + at, header[1]);
        if (write_all(fd, data + header[0], header[1], (off_t)header[0]) != 0) {
            return fail("write", path);
        }
        at += header[1];
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        return fail("flush", path);
    }
    free(data);
    free(patch);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 5 && strcmp(argv[1], "-d") == 0) {
        return make_patch(argv[2], argv[3], argv[4]);
    }
    if (argc == 3) {
        return rewrite(argv[1], argv[2]);
    }
    fprintf(stderr, "usage: in_place_rewrite FILE PATCH | in_place_rewrite -d OLD NEW PATCH\n");
    return 2;
}
