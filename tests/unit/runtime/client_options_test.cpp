/*
 * Tests client option parsing, per-kind usage text, address checks and the USB clients' parser.
 * The parse helper adds a program name, ends argv with a null, starts from fixed defaults, resets
 * getopt and captures stderr, so results, option values and printed text can all be compared.
 * Parsing accepts long and short forms, cuts strings to a fixed length and takes a port from its
 * leading digits. Range and IPv4 checks happen only in check_client_addresses. Help, unknown
 * options and missing arguments return 1 and end stderr with the kind's usage.
 */
#include "client_options.h"

#include <gtest/gtest.h>

#include <getopt.h>

#include <string>
#include <vector>

namespace {

// The fields in order are iface, host, port, dst_host, dst_port and verbose. Any option not given
// keeps the value set here.
const ClientOptions defaults = {"wifi0", "192.168.2.1", 9004, "127.0.0.1", 5000, 0};

struct Parsed {
    int result;
    ClientOptions options;
    std::string err;
};

Parsed parse(ClientKind kind, std::vector<std::string> args)
{
    // The program name goes at argv[0], so option scanning starts at index 1.
    args.insert(args.begin(), "client");
    std::vector<char *> argv;
    // `args` is a by-value local, so these pointers stay valid through the parse call.
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    Parsed p{0, defaults, ""};
    // Setting it to 0 rather than 1 also resets glibc getopt's scan inside clustered short options
    // such as "-iwlan0-and-more".
    optind = 0; // getopt_long keeps its position across calls
    testing::internal::CaptureStderr();
    p.result = parse_client_options(kind, &p.options, (int)args.size(), argv.data());
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

std::string usage_of(ClientKind kind)
{
    testing::internal::CaptureStderr();
    print_client_usage(kind);
    return testing::internal::GetCapturedStderr();
}

// Shared shape of the Wi-Fi kinds' text: banner, "Usage:", interface line, the kind's host and
// port lines, then the destination, verbose and help lines.
std::string full_usage(const char *banner, const char *host, const char *port)
{
    return std::string(banner) + "Usage:\n" + "-i | --iface=<interface> default wifi0\n" + host + port +
           "-d | --dst-host=<destination_host>\n" + "-s | --dst-port=<destination_port>\n" +
           "-v | --verbose\n" + "-? | --help - show this help\n";
}

} // namespace

TEST(ClientUsage, EveryClientPrintsItsOwnText)
{
    // Two kinds print this same text.
    const std::string pocket = full_usage("DJI Pocket Osmo Wi-Fi receiver\n",
                                          "-h | --host=<pocketosmo_host> default 192.168.2.1\n",
                                          "-p | --port=<pocketosmo_port> default 9004\n");
    // The last two kinds take no interface, host, port or destination options and list only
    // verbose and help.
    const struct {
        ClientKind kind;
        std::string text;
    } cases[] = {
        {ClientKind::osmo_wifi, full_usage("DJI Osmo Wi-Fi client\n", "-h | --host=<osmo_host> default 192.168.1.2\n",
                                           "-p | --port=<osmo_port> default 5678\n")},
        {ClientKind::pocket2_wifi,
         full_usage("DJI Pocket 2 Wi-Fi receiver\n", "-h | --host=<pocket2_host> default 192.168.2.1\n",
                    "-p | --port=<pocket2_port> default 9004\n")},
        {ClientKind::pocket_wifi, pocket},
        {ClientKind::action_wifi, pocket},
        {ClientKind::yi_wifi, full_usage("Xiaomi Yi data receiver\n", "-h | --host=<camera_host> default 192.168.42.1\n",
                                         "-p | --port=<camera_port> default 7878\n")},
        {ClientKind::obsbot_wifi, full_usage("OBSBOT Tail receiver\n", "-h | --host=<camera_host> default 192.168.0.1\n",
                                             "-p | --port=<camera_port> default 9999\n")},
        {ClientKind::insta360_wifi,
         full_usage("Insta360 EVO data receiver\n", "-h | --host=<camera_host> default 192.168.42.1\n",
                    "-p | --port=<camera_port> default 6666\n")},
        {ClientKind::rtsp_camera, "RTSP camera receiver\nUsage:\n-v | --verbose\n-? | --help - show this help\n"},
        {ClientKind::oculus, "Oculus receiver\nUsage:\n-v | --verbose\n-? | --help - show this help\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((int)c.kind);
        EXPECT_EQ(usage_of(c.kind), c.text);
    }
}

TEST(ClientOptions, OptionForms)
{
    const std::string host30 = "192.168.100.200-abcdefghijklmn";
    ASSERT_EQ(host30.size(), 30u);
    const struct {
        std::vector<std::string> args;
        ClientOptions expected;
    } cases[] = {
        {{}, defaults},
        {{"--iface=wlan1", "-d", "10.0.0.5", "-s", "6000", "-v"}, {"wlan1", "192.168.2.1", 9004, "10.0.0.5", 6000, 1}},
        {{"--host", "192.168.2.9", "--port=9100", "--dst-host=10.1.1.1", "--dst-port", "5001", "--verbose"},
         {"wifi0", "192.168.2.9", 9100, "10.1.1.1", 5001, 1}},
        {{"-h", host30}, {"wifi0", "192.168.100.200-abc", 9004, "127.0.0.1", 5000, 0}},
        {{"-iwlan0-and-more", "--dst-host=0123456789abcdefghijklmnop"},
         {"wlan0-and", "192.168.2.1", 9004, "0123456789abcdefghi", 5000, 0}},
        {{"-p", "12ab", "-s", "x"}, {"wifi0", "192.168.2.1", 12, "127.0.0.1", 0, 0}},
        {{"-p", "1", "-p", "2", "extra"}, {"wifi0", "192.168.2.1", 2, "127.0.0.1", 5000, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Parsed p = parse(ClientKind::pocket_wifi, c.args);
        // Even a port of "x" parses with result 0 and no output. Such values are refused later by
        // check_client_addresses, as its port 0 case shows.
        EXPECT_EQ(p.result, 0);
        EXPECT_STREQ(p.options.iface, c.expected.iface);
        EXPECT_STREQ(p.options.host, c.expected.host);
        EXPECT_EQ(p.options.port, c.expected.port);
        EXPECT_STREQ(p.options.dst_host, c.expected.dst_host);
        EXPECT_EQ(p.options.dst_port, c.expected.dst_port);
        EXPECT_EQ(p.options.verbose, c.expected.verbose);
        EXPECT_EQ(p.err, "");
    }
}

TEST(ClientOptions, HelpUnknownOrMissingArgumentPrintUsageAndReturn1)
{
    const std::string usage = usage_of(ClientKind::yi_wifi);
    // The cases are help in both forms, an unknown short option after a valid one, an unknown long
    // option, and -d and --dst-port without their argument.
    const std::vector<std::string> cases[] = {{"-?"}, {"--help"}, {"-v", "-x"}, {"--bogus"}, {"-d"}, {"--dst-port"}};
    for (const auto &args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        Parsed p = parse(ClientKind::yi_wifi, args);
        EXPECT_EQ(p.result, 1);
        ASSERT_GE(p.err.size(), usage.size());
        // Only the tail is compared, because getopt may print its own message before the usage.
        EXPECT_EQ(p.err.substr(p.err.size() - usage.size()), usage);
    }
}

// Values that a camera connect or the DaemonLink cannot use end the client
// with the reason, before it sets anything up.
TEST(ClientOptions, AddressesThatCannotBeUsedAreNamed)
{
    // Hosts must be dotted IPv4, so a name or five parts fail. Ports must be within 1-65535, so 1
    // and 65535 pass while 0, 70000 and -1 fail. Each failure prints one line naming the field and
    // value.
    const struct {
        ClientOptions options;
        int result;
        const char *err;
    } cases[] = {
        {defaults, 0, ""},
        {{"wifi0", "10.0.0.1", 65535, "127.0.0.1", 1, 0}, 0, ""},
        {{"wifi0", "camera.local", 9004, "127.0.0.1", 5000, 0}, 1, "Camera host camera.local is not an IPv4 address\n"},
        {{"wifi0", "192.168.2.1", 0, "127.0.0.1", 5000, 0}, 1, "Camera port 0 is outside 1-65535\n"},
        {{"wifi0", "192.168.2.1", 70000, "127.0.0.1", 5000, 0}, 1, "Camera port 70000 is outside 1-65535\n"},
        {{"wifi0", "192.168.2.1", 9004, "1.2.3.4.5", 5000, 0}, 1, "Destination host 1.2.3.4.5 is not an IPv4 address\n"},
        {{"wifi0", "192.168.2.1", 9004, "127.0.0.1", -1, 0}, 1, "Destination port -1 is outside 1-65535\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        testing::internal::CaptureStderr();
        EXPECT_EQ(check_client_addresses(c.options), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
}

// The USB clients take only -d, -s, -v and -?; anything else prints their
// usage text (which names no camera host or port) and returns 1.
TEST(UsbClientOptions, OptionsAndUsage)
{
    const char *title = "DJI Phantom 4 receiver\n";
    const std::string usage = std::string(title) + "Usage:\n" + "-d | --dst-host=<destination_host>\n" +
                              "-s | --dst-port=<destination_port>\n" + "-v | --verbose\n" +
                              "-? | --help - show this help\n";
    // Same argv setup as parse, but the USB parser takes the banner as its title.
    auto parse_usb = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "client");
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        Parsed p{0, defaults, ""};
        optind = 0;
        testing::internal::CaptureStderr();
        p.result = parse_usb_client_options(title, &p.options, (int)args.size(), argv.data());
        p.err = testing::internal::GetCapturedStderr();
        return p;
    };
    Parsed ok = parse_usb({"-d", "10.1.2.3", "--dst-port=5252", "-v"});
    EXPECT_EQ(ok.result, 0);
    EXPECT_STREQ(ok.options.dst_host, "10.1.2.3");
    EXPECT_EQ(ok.options.dst_port, 5252);
    EXPECT_EQ(ok.options.verbose, 1);
    EXPECT_EQ(ok.err, "");
    // The destination host is cut to 19 characters: 24 digits become "1234567890123456789".
    Parsed cut = parse_usb({"-d", "123456789012345678901234"});
    EXPECT_STREQ(cut.options.dst_host, "1234567890123456789");
    // -h, -i and --port, which the Wi-Fi parser accepts, are refused here just like -x and -?.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-?"}, {"-h", "1.2.3.4"}, {"-i", "wlan0"}, {"--port=1"}, {"-x"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        Parsed p = parse_usb(args);
        EXPECT_EQ(p.result, 1);
        ASSERT_GE(p.err.size(), usage.size());
        EXPECT_EQ(p.err.substr(p.err.size() - usage.size()), usage);
    }
}
