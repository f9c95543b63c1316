/* A stand-in for the msr driver, preloaded (LD_PRELOAD) into the real program
 * by the test that runs it with use-msr. /dev/cpu/N/msr is then a regular
 * file bind-mounted into a private mount namespace; the driver reads and
 * writes 8 bytes at offset = register number, where neighbouring registers
 * would overlap in a plain file. Here register R is the 8 bytes at offset
 * R * 8 of the file instead (a sparse file covers the highest registers). A
 * register that lies beyond the end of the file does not exist: its reads
 * fail with EIO, as the driver's do.
 *
 * Only descriptors opened by open()/openat() on a path of the form
 * /dev/cpu/<number>/msr are remapped; every other call passes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

/* Descriptors at or above this bound are never marked, so calls on them pass through untranslated
   even when they name an msr path. */
#define MAX_FD 4096

/* One flag per descriptor number. It is set when an open-like call returned that number for an msr
   path, and it is cleared by close or by a later open that returns the same number for another
   path. It is atomic so that threads opening and reading at once each see a whole flag without a
   lock. */
static atomic_uchar is_msr[MAX_FD];

/* Yields 1 only for "/dev/cpu/", then one or more decimal digits, then exactly "/msr".
   "/dev/cpu/12/msr" matches, while "/dev/cpu//msr", "/dev/cpu/x/msr" and "/dev/cpu/0/msr2" do not.
   A path given to openat is compared as written, so a directory-relative "0/msr" is not remapped. */
static int msr_path(const char *path)
{
    static const char prefix[] = "/dev/cpu/";
    if (!path || strncmp(path, prefix, sizeof prefix - 1) != 0)
        return 0;
    /* sizeof prefix counts the terminating NUL, so subtracting 1 leaves p on the first character
       after "/dev/cpu/". */
    const char *p = path + sizeof prefix - 1;
    if (*p < '0' || *p > '9')
        return 0;
    while (*p >= '0' && *p <= '9')
        p++;
    return strcmp(p, "/msr") == 0;
}

/* Every successful open is recorded, not only msr ones. A number that the kernel hands out again
   for a plain file therefore gets its flag reset to 0. Failed opens (-1) leave the table alone. */
static void note(int fd, const char *path)
{
    if (fd >= 0 && fd < MAX_FD)
        atomic_store(&is_msr[fd], (unsigned char)msr_path(path));
}

static int remapped(int fd) { return fd >= 0 && fd < MAX_FD && atomic_load(&is_msr[fd]); }

/* The mode argument exists only with O_CREAT or O_TMPFILE, so reading it otherwise would take an
   argument the caller never passed. O_TMPFILE shares its bits with O_DIRECTORY, so the whole mask
   must match. A variadic mode_t arrives promoted to int. */
static mode_t mode_of(int flags, va_list ap)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

/* Defines a replacement for an open-family function. It forwards to the next definition after this
   library (RTLD_NEXT), looked up on first use, and then marks the returned descriptor by its path.
   The mode is always passed on; the real call ignores it when nothing is created. */
#define OPEN_LIKE(name)                                                                                                \
    int name(const char *path, int flags, ...)                                                                         \
    {                                                                                                                  \
        static int (*real)(const char *, int, ...);                                                                    \
        if (!real)                                                                                                     \
            real = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, #name);                                           \
        va_list ap;                                                                                                    \
        va_start(ap, flags);                                                                                           \
        mode_t mode = mode_of(flags, ap);                                                                              \
        va_end(ap);                                                                                                    \
        int fd = real(path, flags, mode);                                                                              \
        note(fd, path);                                                                                                \
        return fd;                                                                                                     \
    }

/* Same as OPEN_LIKE for the directory-relative form; only the path string decides the remapping,
   whatever dirfd is. */
#define OPENAT_LIKE(name)                                                                                              \
    int name(int dirfd, const char *path, int flags, ...)                                                              \
    {                                                                                                                  \
        static int (*real)(int, const char *, int, ...);                                                               \
        if (!real)                                                                                                     \
            real = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, #name);                                      \
        va_list ap;                                                                                                    \
        va_start(ap, flags);                                                                                           \
        mode_t mode = mode_of(flags, ap);                                                                              \
        va_end(ap);                                                                                                    \
        int fd = real(dirfd, path, flags, mode);                                                                       \
        note(fd, path);                                                                                                \
        return fd;                                                                                                     \
    }

/* Both plain and 64-suffixed names are replaced, as a program built with large-file offsets calls
   the 64 variants. */
OPEN_LIKE(open)
OPEN_LIKE(open64)
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

int close(int fd)
{
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "close");
    /* The flag is cleared before the real close. Once the number is released, another thread's
       open may get it and mark it, and a clear made afterwards would wipe that new mark. */
    if (fd >= 0 && fd < MAX_FD)
        atomic_store(&is_msr[fd], 0);
    return real(fd);
}

/* The register's place in the file; -1 (EINVAL) past what off_t holds. */
static off_t slot(off_t reg)
{
    /* The bound keeps reg * 8 inside off_t: the largest accepted register, INT64_MAX / 8 - 1, maps
       to an offset 15 below INT64_MAX. Negative offsets are refused the same way. */
    if (reg < 0 || reg > INT64_MAX / 8 - 1) {
        errno = EINVAL;
        return -1;
    }
    /* Register 16 lands at offset 128 and register 17 at 136, so each register's 8 bytes follow
       the previous ones instead of overlapping them. */
    return reg * 8;
}

/* On a remapped descriptor the offset is taken as a register number and translated; count is
   passed unchanged. Any short read, including 0 bytes at end of file, becomes EIO. For example, a
   4096-byte file holds registers 0 to 511, so reading register 512 fails. */
#define PREAD_LIKE(name)                                                                                               \
    ssize_t name(int fd, void *buf, size_t count, off_t offset)                                                        \
    {                                                                                                                  \
        static ssize_t (*real)(int, void *, size_t, off_t);                                                            \
        if (!real)                                                                                                     \
            real = (ssize_t(*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, #name);                                    \
        if (!remapped(fd))                                                                                             \
            return real(fd, buf, count, offset);                                                                       \
        off_t at = slot(offset);                                                                                       \
        if (at < 0)                                                                                                    \
            return -1;                                                                                                 \
        ssize_t n = real(fd, buf, count, at);                                                                          \
        if (n >= 0 && (size_t)n < count) {                                                                             \
            errno = EIO;                                                                                               \
            return -1;                                                                                                 \
        }                                                                                                              \
        return n;                                                                                                      \
    }

/* Writes go to the translated offset with no short-write check. Writing past the end of a regular
   file extends it, so a written register reads back afterwards. */
#define PWRITE_LIKE(name)                                                                                              \
    ssize_t name(int fd, const void *buf, size_t count, off_t offset)                                                  \
    {                                                                                                                  \
        static ssize_t (*real)(int, const void *, size_t, off_t);                                                      \
        if (!real)                                                                                                     \
            real = (ssize_t(*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, #name);                              \
        if (!remapped(fd))                                                                                             \
            return real(fd, buf, count, offset);                                                                       \
        off_t at = slot(offset);                                                                                       \
        if (at < 0)                                                                                                    \
            return -1;                                                                                                 \
        return real(fd, buf, count, at);                                                                               \
    }

/* Only positional reads and writes are translated, since these carry the offset that names the
   register. */
PREAD_LIKE(pread)
PREAD_LIKE(pread64)
PWRITE_LIKE(pwrite)
PWRITE_LIKE(pwrite64)
