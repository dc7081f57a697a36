#include "stub_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

int stub_open(const char *path)
{
    return open(path, O_RDONLY | O_CLOEXEC);
}

size_t stub_read_block(int fd, unsigned char *buf)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        ssize_t n = read(fd, buf, STUB_BLOCK_SIZE);
        if (n < 0 && errno == EINTR) {
            attempt--;
            continue;
        }
        if (n > 0)
            return static_cast<size_t>(n);
        if (n < 0 || lseek(fd, 0, SEEK_SET) < 0)
            return 0;
    }
    return 0;
}
