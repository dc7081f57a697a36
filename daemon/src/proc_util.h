// Stopping and signalling outside programs by name, Wi-Fi interface
// selectors, Wi-Fi scans and the UDP restream receiver table.
#pragma once

#include "config.h"

#include <memory>
#include <string>

// Stops the first process that pidof lists under `name` with SIGKILL.
void kill_process(const char *name);

// Sends SIGUSR1 to the first process that pidof lists as "recorder".
void signal_recorder();

// kill_process for lcdpanel20, lcdpanel35a and lcdpanel35b.
void kill_tft_displays();

// "int" -> "wifi0", "ext" -> "wlan0", anything else -> "".
const char *resolve_iface_alias(const char *selector);

// Appends the network names that iwlist reports for the interface `iface`
// to `out`, separated by commas, each escaped for a JSON string. An
// interface name of an unexpected form runs nothing.
void wlan_scan(const char *iface, std::string &out);

// Runs a fixed command line through a pipe and returns at most `max_bytes`
// of its standard output (empty when it cannot be started).
std::string command_output(const char *command, size_t max_bytes);

// Appends `len` bytes of `text` as the inside of a JSON string: quotes and
// backslashes escaped, control characters as \u00XX, and every byte that is
// not part of a valid UTF-8 sequence as \ufffd, so the result is valid JSON
// whatever the text holds.
void append_json_escaped(std::string &out, const char *text, size_t len);

// An outside text (from an app, a file, a command's output) for a log line:
// control characters and DEL written as \xNN, so that no text can add,
// end or rewrite lines of the log. The rest stays as it is.
std::string log_text(const char *text, size_t len);
std::string log_text(const char *text);

// The length of the valid UTF-8 sequence at the start of `text` (1 to 4), or
// 0 when its first byte begins none (overlong forms and surrogates included).
size_t utf8_sequence_length(const char *text, size_t len);

// The longest prefix of at most `max` bytes that splits no UTF-8 character
// (a byte outside any valid sequence counts as one character).
size_t utf8_cut(const char *text, size_t len, size_t max);

// Builds a new receiver table from "host:port,host:port,..." and publishes
// it whole, without any name lookup: a numeric address is used at once, a
// host name is counted and waits for the resolver thread.
void parse_restream_clients(const char *text);

// Starts the daemon's resolver (once; later calls do nothing). Every name of
// the table in use that has no address is looked up in a thread of its own,
// without a lock, and again every 2 s while it is not found (logged once per
// list); an address found is published only while the list it was taken
// from is in use, so a lookup that ends late never writes into a newer list.
void restream_resolver_start();

// One lookup, without a lock, of the name of entry `index` of the list
// `list_id` (RestreamTable::list_id), as the resolver makes it: an address
// found is published only while that list is in use. False when the name was
// not found and its list is still in use (the resolver tries again); true
// when nothing is left to try.
bool restream_look_up(uint32_t list_id, int index);

// Publishes an empty table, without log lines.
void restream_table_clear();

// The table last published (never null; empty before the first parse). The
// caller keeps the returned pointer for as long as it uses the entries.
std::shared_ptr<const RestreamTable> restream_table_get();
