// The Xiaomi Yi's JSON session on its control port: the three requests the
// client sends, the reading of the camera's replies, and one pass of the
// session loop (start session -> token -> take control -> keep-alives).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

constexpr size_t YI_REPLY_BUFFER = 10000;
constexpr unsigned YI_SESSION_PERIOD_MS = 3000;

std::string yi_start_session_message();
std::string yi_take_control_message(int32_t token);
std::string yi_keepalive_message(int32_t token);

// What one reply says: a token (msg_id 257 with a numeric param) and whether
// the camera refused (a numeric rval other than 0). Text that does not parse
// says nothing; after the first object the text is not read.
struct YiReply {
    bool has_token = false;
    int32_t token = -1;
    bool refused = false; // a non-zero rval
    int32_t rval = 0;
};
YiReply yi_reply_read(const char *text, size_t length);

// The session state, written by the session thread only.
int32_t yi_session_token();
bool is_session_established();
void yi_session_reset();

// Reads a reply into the session state: a token is kept; a refusal ends the
// process with exit code 1, and the supervisor starts a fresh session.
// Returns 0.
int parse_yi_reply(const char *text, size_t length);

// One request and the reading of its reply.
using YiExchange = void (*)(const std::string &message);

// One pass of the session loop; the caller sleeps YI_SESSION_PERIOD_MS after
// it. Without a usable token (none yet, or a negative one) it asks for a
// session and stops there until a token comes; with one it takes control
// once, then sends the keep-alive on every pass.
void yi_session_pass(YiExchange exchange);
