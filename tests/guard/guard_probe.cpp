// Prints the host name it runs under: "orvanta-sandbox" inside scripts/sandbox.
#include <cstdio>
#include <unistd.h>

int main()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return 1;
    printf("%s\n", name);
    return 0;
}
