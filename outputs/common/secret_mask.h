// Log forms of secrets: stream keys, pass phrases and passwords never reach
// a log line.
#pragma once
#include <string>

// The location with the password of its user part, everything after its
// application segment (where an RTMP URL carries the stream key) and `key`
// (when not empty, as mask_secret finds it) replaced by asterisks.
std::string mask_location(const std::string &location, const std::string &key);

// `text` with each occurrence of `secret` that stands as a value of its own
// (an argument, a URL component, a value after '=', ':' or '/', a whole
// token) replaced by `shown`. An occurrence that runs on into a word on
// either side (a letter, digit, '_' or '-' beside one of the secret's own
// word characters) is part of that word and stays: a short key does not
// rewrite the words that contain its letters. An empty secret changes
// nothing.
std::string mask_secret(const std::string &text, const std::string &secret, const std::string &shown);
