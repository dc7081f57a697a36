// The Yi's JSON session: the requests byte for byte, the reading of replies,
// and the order of requests for the replies a camera may give.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "yi_session.h"

namespace {

TEST(YiSession, RequestsAsTheCameraExpectsThem)
{
    std::string start = yi_start_session_message();
    EXPECT_EQ(start, R"({"msg_id":257,"param":0,"heartbeat":1,"token":0})");
    EXPECT_EQ(start.size(), 48u);
    EXPECT_EQ(yi_take_control_message(7), R"({"msg_id":259,"param":"none_force","token":7})");
    EXPECT_EQ(yi_keepalive_message(-2147483647 - 1), R"({"msg_id":16777244,"token":-2147483648})");
}

TEST(YiSession, RepliesRead)
{
    struct Case {
        const char *text;
        bool has_token;
        int32_t token;
        bool refused;
    } cases[] = {
        {R"({"rval":0,"msg_id":257,"param":3})", true, 3, false},
        {R"({"msg_id":257,"param":-5})", true, -5, false},
        {R"({"rval":0,"msg_id":257})", false, -1, false},          // no param: no token
        {R"({"msg_id":257,"param":"3"})", false, -1, false},       // not a number
        {R"({"msg_id":257,"param":1e12})", false, -1, false},      // not an int32
        {R"({"msg_id":259,"param":4})", false, -1, false},         // only a start reply has one
        {R"({"rval":-4,"msg_id":259})", false, -1, true},
        {R"({"rval":0,"msg_id":16777244})", false, -1, false},
        {R"({"msg_id":257,"param":9}{"rval":-4})", true, 9, false},  // only the first object
        {R"({"msg_id":257,"param":)", false, -1, false},
        {"", false, -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        YiReply r = yi_reply_read(c.text, strlen(c.text));
        EXPECT_EQ(r.has_token, c.has_token);
        if (c.has_token) {
            EXPECT_EQ(r.token, c.token);
        }
        EXPECT_EQ(r.refused, c.refused);
    }
}

TEST(YiSession, ReplyReadOnlyWithinItsLength)
{
    const char text[] = R"({"msg_id":257,"param":12})";
    // Cut before the value: nothing, although the terminator lies further on.
    YiReply r = yi_reply_read(text, 22);
    EXPECT_FALSE(r.has_token);
}

TEST(YiSessionDeath, RefusalEndsTheClientWith1)
{
    const char *refusal = R"({"rval":-4,"msg_id":257})";
    EXPECT_EXIT(parse_yi_reply(refusal, strlen(refusal)), testing::ExitedWithCode(1), "");
}

// A camera that answers each request with the reply the test gives it.
std::vector<std::string> sent;
std::vector<std::string> replies;

void fake_exchange(const std::string &message)
{
    sent.push_back(message);
    std::string reply;
    if (!replies.empty()) {
        reply = replies.front();
        replies.erase(replies.begin());
    }
    parse_yi_reply(reply.data(), reply.size());
}

std::vector<std::string> passes(int n, std::vector<std::string> camera_replies)
{
    yi_session_reset();
    sent.clear();
    replies = std::move(camera_replies);
    for (int i = 0; i < n; i++)
        yi_session_pass(fake_exchange);
    return sent;
}

TEST(YiSession, StartTakeControlThenKeepAlives)
{
    const std::string start = yi_start_session_message();
    EXPECT_EQ(passes(3, {R"({"rval":0,"msg_id":257,"param":5})"}),
              (std::vector<std::string>{start, yi_take_control_message(5), yi_keepalive_message(5),
                                        yi_keepalive_message(5), yi_keepalive_message(5)}));
    EXPECT_TRUE(is_session_established());
    EXPECT_EQ(yi_session_token(), 5);
}

TEST(YiSession, NoTokenNoControl)
{
    const std::string start = yi_start_session_message();
    // No reply, or a reply without param: the start request again on each pass.
    EXPECT_EQ(passes(3, {"", R"({"rval":0,"msg_id":257})", ""}),
              (std::vector<std::string>{start, start, start}));
    EXPECT_FALSE(is_session_established());
    EXPECT_EQ(yi_session_token(), -1);
}

TEST(YiSession, NegativeTokenAsksAgainInsteadOfWaitingForEver)
{
    const std::string start = yi_start_session_message();
    EXPECT_EQ(passes(3, {R"({"msg_id":257,"param":-3})", "", R"({"msg_id":257,"param":8})"}),
              (std::vector<std::string>{start, start, start, yi_take_control_message(8),
                                        yi_keepalive_message(8)}));
    EXPECT_TRUE(is_session_established());
}

} // namespace
