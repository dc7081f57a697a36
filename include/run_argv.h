// Outside commands run without a shell: each value is one argv element, so
// nothing in it can change what the command does.
#pragma once

// Runs argv[0] (looked up on PATH) with the null-terminated argv and waits
// for it. Its exit code, or -1 when it could not be run or did not exit.
int run_argv(const char *const argv[]);

// True for a network interface name the kernel would accept as one word:
// 1 to 15 characters of letters, digits, '_', '-', '.', not "." or "..".
bool is_interface_name(const char *text);

// The same with the command's standard output and error sent to /dev/null.
int run_argv_quiet(const char *const argv[]);

// Adds the phone-app bridge rule "iptables -t nat -I PREROUTING -i <iface>
// -p <proto> -d <host> --dport <port> -j REDIRECT --to-ports <to_port>"
// unless "-C" finds it there already (the supervisor restarts the clients
// often). Nothing runs unless `iface_text`, its trailing blanks cut, is an
// interface name, `host` a dotted quad and the ports valid.
void nat_redirect_add(const char *iface_text, const char *host, const char *proto, int port, int to_port);

// Pins a camera's address to the Wi-Fi interface: "ip route del <old_host>",
// then "ip route delete <host>/32 dev <iface>" and "ip route add <host>/32
// dev <iface>", quietly and whatever they return. Nothing runs unless both
// hosts are dotted quads and `iface` an interface name.
void route_pin_host(const char *old_host, const char *host, const char *iface);
