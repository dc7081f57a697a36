// Preloaded before umockdev's library into a program built with
// ThreadSanitizer. With a report path (log_path), the runtime creates the
// path's parent directories with mkdir() while ld.so runs the preinit
// functions, before the C library has set environ. umockdev's mkdir answers
// that first call, finds UMOCKDEV_DIR unset and keeps it so: the program then
// sees the real /dev and /sys, and no emulated device. Until this library's
// constructor has run, mkdir goes straight to the kernel.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static int shim_ready;

__attribute__((constructor)) static void shim_start(void)
{
    shim_ready = 1;
}

int mkdir(const char *path, mode_t mode)
{
    if (!shim_ready)
        return (int)syscall(SYS_mkdirat, AT_FDCWD, path, mode);
    static __typeof__(mkdir) *next_mkdir;
    if (!next_mkdir)
        next_mkdir = (__typeof__(mkdir) *)dlsym(RTLD_NEXT, "mkdir");
    return next_mkdir(path, mode);
}
