/* The floor for bench/run.sh: the least a program must do to
 * rewrite a backup durably, in C with nothing but libc. It reads the whole
 * file, writes it to a temporary file in the same directory with the old
 * file's permission bits, flushes that, renames it over the old file and
 * flushes the directory: what vullink does to a backup, without the linking.
 * Where the file system can, the temporary file is an unnamed one
 * (O_TMPFILE) given its name once it is flushed, as vullink's is: on ext4
 * the flush of a named new file also waits for the journal to commit its
 * entry, which a floor that named it first would pay and vullink does not.
 *
 *   durable_rewrite FILE
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int fail(const char* what, const char* path)
{
    perror(path);
    fprintf(stderr, "durable_rewrite: can't %s %s\n", what, path);
    return 1;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: durable_rewrite FILE\n");
        return 2;
    }
    const char* path = argv[1];
    int in = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) {
        return fail("open", path);
    }
    size_t size = (size_t)st.st_size;
    char* data = malloc(size ? size : 1);
    size_t got = 0;
    while (data && got < size) {
        ssize_t n = read(in, data + got, size - got);
        if (n <= 0) {
            return fail("read", path);
        }
        got += (size_t)n;
    }
    close(in);
    if (!data) {
        return fail("hold", path);
    }

    char dir[4096];
    char temp[4096 + 32];
    snprintf(dir, sizeof dir, "%s", path);
    /* dirname may return a string of its own ("." for a bare name). */
    const char* parent = dirname(dir);
    snprintf(temp, sizeof temp, "%s/.rewrite.XXXXXX", parent);
    int named = 0;
#if defined(O_TMPFILE)
    int out = open(parent, O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
#else
    int out = -1;
#endif
    if (out < 0) {
        out = mkstemp(temp);
        named = 1;
    }
    if (out < 0) {
        return fail("create a temporary file beside", path);
    }
    size_t put = 0;
    while (put < size) {
        ssize_t n = write(out, data + put, size - put);
        if (n <= 0) {
            unlink(temp);
            return fail("write", temp);
        }
        put += (size_t)n;
    }
    if (fchmod(out, st.st_mode & 07777) != 0 || fsync(out) != 0) {
        if (named) {
            unlink(temp);
        }
        return fail("flush", temp);
    }
    if (!named) {
        /* A name of its own, free: the pattern's letters made by mktemp's
         * rules would need a file, so the descriptor's number stands in. */
        char self[64];
        snprintf(self, sizeof self, "/proc/self/fd/%d", out);
        snprintf(temp, sizeof temp, "%s/.rewrite.%ld", parent, (long)getpid());
        if (linkat(AT_FDCWD, self, AT_FDCWD, temp, AT_SYMLINK_FOLLOW) != 0) {
            return fail("name", temp);
        }
    }
    if (close(out) != 0) {
        unlink(temp);
        return fail("close", temp);
    }
    if (rename(temp, path) != 0) {
        unlink(temp);
        return fail("rename over", path);
    }
    int d = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0 || fsync(d) != 0 || close(d) != 0) {
        return fail("flush the directory of", path);
    }
    free(data);
    return 0;
}
