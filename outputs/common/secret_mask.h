// Log forms of RTMP locations: stream keys and passwords never reach a log line.
#pragma once
#include <string>

// The location with the password of its user part, everything after its
// application segment (where an RTMP URL carries the stream key) and every
// occurrence of `key` (when not empty) replaced by asterisks.
std::string mask_location(const std::string &location, const std::string &key);

// `text` with every occurrence of `secret` (when not empty) replaced by `shown`.
std::string replace_all(const std::string &text, const std::string &secret, const std::string &shown);
