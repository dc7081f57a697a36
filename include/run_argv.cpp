/*
 * Runs outside commands straight from an argv array and waits for their exit code; a variant
 * discards their output. The network helpers check every value they pass (interface name, dotted
 * quad, port range) before they build the iptables or ip argv, and run nothing when a check fails.
 * Whatever those commands return is not passed back to the caller.
 */
#include "run_argv.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

extern char **environ;

static int spawn_and_wait(const char *const argv[], const posix_spawn_file_actions_t *actions)
{
    pid_t pid;
    // posix_spawnp reports failure by returning an error number, not through errno. Any nonzero
    // result, such as a command not found on PATH, becomes -1.
    if (posix_spawnp(&pid, argv[0], actions, nullptr, const_cast<char *const *>(argv), environ) != 0)
        return -1;
    int status;
    // A wait interrupted by a signal is retried rather than leaving the child unreaped. A child
    // killed by a signal yields -1 below, not an exit code.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_argv(const char *const argv[])
{
    return spawn_and_wait(argv, nullptr);
}

int run_argv_quiet(const char *const argv[])
{
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    // Order matters here: descriptor 1 is opened on /dev/null first and then copied onto 2, so
    // both outputs end up there.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int r = spawn_and_wait(argv, &actions);
    posix_spawn_file_actions_destroy(&actions);
    return r;
}

static bool is_dotted_quad(const char *text)
{
    in_addr addr;
    return text && inet_pton(AF_INET, text, &addr) == 1;
}

void nat_redirect_add(const char *iface_text, const char *host, const char *proto, int port, int to_port)
{
    char iface[16];
    // Copying through a 16-byte buffer cuts the text to 15 characters, the most that
    // is_interface_name accepts.
    snprintf(iface, sizeof iface, "%s", iface_text);
    size_t n = strlen(iface);
    while (n > 0 && (iface[n - 1] == ' ' || iface[n - 1] == '\t'))
        iface[--n] = '\0';
    if (!is_interface_name(iface) || !is_dotted_quad(host) || port <= 0 || port > 65535 ||
        to_port <= 0 || to_port > 65535)
        return;
    char port_text[8];
    char to_port_text[8];
    snprintf(port_text, sizeof port_text, "%d", port);
    snprintf(to_port_text, sizeof to_port_text, "%d", to_port);
    const char *argv[] = {"iptables", "-C", "PREROUTING", "-t", "nat", "-i", iface, "-p", proto,
                          "-d", host, "--dport", port_text, "-j", "REDIRECT", "--to-ports",
                          to_port_text, nullptr};
    // iptables -C exits 0 when the identical rule already exists. Only otherwise is the same argv
    // reused with -I to insert it, so repeated calls add the rule once.
    if (run_argv(argv) == 0)
        return;
    argv[1] = "-I";
    run_argv(argv);
}

void route_pin_host(const char *old_host, const char *host, const char *iface)
{
    if (!is_dotted_quad(old_host) || !is_dotted_quad(host) || !iface || !is_interface_name(iface))
        return;
    char target[24];
    snprintf(target, sizeof target, "%s/32", host);
    const char *del_old[] = {"ip", "route", "del", old_host, nullptr};
    const char *del[] = {"ip", "route", "delete", target, "dev", iface, nullptr};
    const char *add[] = {"ip", "route", "add", target, "dev", iface, nullptr};
    run_argv_quiet(del_old);
    run_argv_quiet(del);
    run_argv_quiet(add);
}

bool is_interface_name(const char *text)
{
    size_t len = strlen(text);
    if (len == 0 || len > 15 || !strcmp(text, ".") || !strcmp(text, ".."))
        return false;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)text[i];
        if (!isalnum(c) && c != '_' && c != '-' && c != '.')
            return false;
    }
    return true;
}
