/*
 * Builds the three JSON requests of the Yi session, reads each camera reply with cJSON into a
 * token and a refusal flag, and drives one session pass through an exchange function the caller
 * supplies. The token and the established flag are atomics shared by the pass and the reply
 * reader: an exchange sends a request and hands its reply to parse_yi_reply, which stores any
 * token before yi_session_pass reads it again. A refusal ends the process, so a pass never goes on
 * after one.
 */
#include "yi_session.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "camera_command.h"

namespace {

// -1 means no token yet; yi_session_reset restores it and clears established, so the next pass
// asks for a session again.
std::atomic<int32_t> token{-1};
std::atomic<bool> established{false};

// The integer of a numeric member; false when absent, not a number or not
// an int32.
bool member_int(const cJSON *json, const char *name, int32_t *out)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(json, name);
    if (!cJSON_IsNumber(item))
        return false;
    double v = item->valuedouble;
    // The negated range test also rejects NaN; a fraction such as 3.7 is truncated to 3 by the
    // cast.
    if (!(v >= INT32_MIN && v <= INT32_MAX))
        return false;
    *out = (int32_t)v;
    return true;
}

} // namespace

std::string yi_start_session_message()
{
    return R"({"msg_id":257,"param":0,"heartbeat":1,"token":0})";
}

std::string yi_take_control_message(int32_t t)
{
    char text[64];
    snprintf(text, sizeof text, R"({"msg_id":259,"param":"none_force","token":%d})", t);
    return text;
}

std::string yi_keepalive_message(int32_t t)
{
    char text[64];
    snprintf(text, sizeof text, R"({"msg_id":16777244,"token":%d})", t);
    return text;
}

YiReply yi_reply_read(const char *text, size_t length)
{
    YiReply reply;
    std::unique_ptr<cJSON, CjsonDelete> json(cJSON_ParseWithLength(text, length));
    if (!json)
        return reply;
    int32_t msg_id, param, rval;
    // Only msg_id 257 with a numeric param yields a token: {"msg_id":257,"rval":0,"param":5} gives
    // token 5 and refused false.
    if (member_int(json.get(), "msg_id", &msg_id) && msg_id == 257 &&
        member_int(json.get(), "param", &param)) {
        reply.has_token = true;
        reply.token = param;
    }
    // An absent or non-integer rval counts as no refusal.
    reply.refused = member_int(json.get(), "rval", &rval) && rval != 0;
    if (reply.refused)
        reply.rval = rval;
    return reply;
}

int32_t yi_session_token()
{
    return token;
}

bool is_session_established()
{
    return established;
}

void yi_session_reset()
{
    token = -1;
    established = false;
}

int parse_yi_reply(const char *text, size_t length)
{
    YiReply reply = yi_reply_read(text, length);
    if (reply.has_token)
        token = reply.token;
    if (reply.refused) {
        fprintf(stderr, "Camera refused the request (rval %d)\n", (int)reply.rval);
        fflush(stderr);
        _exit(1);
    }
    return 0;
}

void yi_session_pass(YiExchange exchange)
{
    if (!established) {
        // A negative token other than -1 is no session either: asking again
        // beats waiting for ever on a token that will not change.
        if (token < 0)
            exchange(yi_start_session_message());
        int32_t t = token;
        if (t < 0)
            return;
        exchange(yi_take_control_message(t));
        // Set whatever the take-control reply said; only a refusal that the exchange reads stops
        // the session from counting as established.
        established = true;
    }
    exchange(yi_keepalive_message(token));
}
