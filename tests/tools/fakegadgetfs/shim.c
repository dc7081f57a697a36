// Interposes the calls the gadget library makes on /dev/gadget and hands them
// to the fake; every other path and descriptor goes to the C library.
#define _GNU_SOURCE
#include "fake_gadgetfs.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#define REAL(name) \
    static __typeof__(name) *real_##name; \
    if (!real_##name) \
    real_##name = (__typeof__(name) *)dlsym(RTLD_NEXT, #name)

int __open_2(const char *path, int flags);

static int open_fake_or(const char *path, int *fd)
{
    const char *name;
    if (!fake_gadgetfs_path(path, &name))
        return 0;
    *fd = fake_gadgetfs_open(name);
    return 1;
}

// ThreadSanitizer's runtime is set up before this library and already calls
// some of these (mkdir and open of its report file) while it starts, when
// neither the fake nor the runtime can take instrumented code yet. Until this
// library's constructor has run every call goes straight to the C library,
// and this file is built without ThreadSanitizer (CMakeLists.txt).
static int shim_ready;

__attribute__((constructor)) static void shim_start(void)
{
    shim_ready = 1;
}

// The mode argument exists only when the flags create a file.
#define MODE_ARG(flags, mode)                        \
    mode_t mode = 0;                                 \
    if ((flags) & (O_CREAT | __O_TMPFILE)) {         \
        va_list ap;                                  \
        va_start(ap, flags);                         \
        mode = va_arg(ap, mode_t);                   \
        va_end(ap);                                  \
    }

int open(const char *path, int flags, ...)
{
    MODE_ARG(flags, mode);
    int fd;
    if (shim_ready && open_fake_or(path, &fd))
        return fd;
    REAL(open);
    return real_open(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    MODE_ARG(flags, mode);
    int fd;
    if (shim_ready && open_fake_or(path, &fd))
        return fd;
    REAL(open64);
    return real_open64(path, flags, mode);
}

int __open_2(const char *path, int flags)
{
    int fd;
    if (shim_ready && open_fake_or(path, &fd))
        return fd;
    REAL(__open_2);
    return real___open_2(path, flags);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    MODE_ARG(flags, mode);
    int fd;
    if (shim_ready && path[0] == '/' && open_fake_or(path, &fd))
        return fd;
    REAL(openat);
    return real_openat(dirfd, path, flags, mode);
}

DIR *opendir(const char *path)
{
    REAL(opendir);
    const char *name;
    if (shim_ready && fake_gadgetfs_path(path, &name) && name[0] == '\0')
        return real_opendir(fake_gadgetfs_dir());
    return real_opendir(path);
}

ssize_t read(int fd, void *bytes, size_t length)
{
    if (shim_ready && fake_gadgetfs_is_fd(fd))
        return fake_gadgetfs_read(fd, bytes, length);
    REAL(read);
    return real_read(fd, bytes, length);
}

ssize_t write(int fd, const void *bytes, size_t length)
{
    if (shim_ready && fake_gadgetfs_is_fd(fd))
        return fake_gadgetfs_write(fd, bytes, length);
    REAL(write);
    return real_write(fd, bytes, length);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (shim_ready && fake_gadgetfs_is_fd(fd))
        return fake_gadgetfs_ioctl(fd, request);
    REAL(ioctl);
    return real_ioctl(fd, request, arg);
}

int close(int fd)
{
    if (shim_ready && fake_gadgetfs_is_fd(fd))
        return fake_gadgetfs_close(fd);
    REAL(close);
    return real_close(fd);
}

// The USB clients create the mount point before mounting gadgetfs; the fake
// stands for it, so the host's /dev is never touched.
int mkdir(const char *path, mode_t mode)
{
    const char *name;
    if (shim_ready && fake_gadgetfs_path(path, &name)) {
        errno = EEXIST;
        return -1;
    }
    REAL(mkdir);
    return real_mkdir(path, mode);
}
