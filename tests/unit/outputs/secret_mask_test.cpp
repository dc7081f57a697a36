#include "secret_mask.h"

#include <gtest/gtest.h>

namespace {

struct MaskCase {
    const char *location;
    const char *key;
    const char *shown;
};

const MaskCase kCases[] = {
    // URL and key joined by flvcaster: the key goes.
    {"rtmp://a.example/live/KEY123", "KEY123", "rtmp://a.example/live/****"},
    // A key given inside the URL: everything after the application is masked.
    {"rtmp://a.example/live/abc123", "", "rtmp://a.example/live/****"},
    {"rtmp://a.example:1935/live/abc/def", "", "rtmp://a.example:1935/live/****"},
    // librtmp options after a space, query strings and user passwords.
    {"rtmp://h/app/sk live=1", "", "rtmp://h/app/****"},
    {"rtmps://h/app?token=t0k", "", "rtmps://h/app?****"},
    {"rtmp://h?token=t0k", "", "rtmp://h?****"},
    {"rtmp://user:pw9@h:1935/app/sk", "", "rtmp://user:****@h:1935/app/****"},
    // Nothing secret to hide.
    {"rtmp://h:1935", "", "rtmp://h:1935"},
    {"rtmp://h/app", "", "rtmp://h/app"},
    // A key that also shows up in the visible part is masked there too.
    {"rtmp://h/sEcReT/sEcReT", "sEcReT", "rtmp://h/****/****"},
    {"rtmp://sEcReT.example/live", "sEcReT", "rtmp://****.example/live"},
    // Characters that would end a quoted value stay inside the masked part.
    {"rtmp://h/live/a\"b;c", "a\"b;c", "rtmp://h/live/****"},
};

TEST(SecretMask, LocationsAreShownWithoutTheirSecrets)
{
    for (const MaskCase &c : kCases) {
        SCOPED_TRACE(c.location);
        std::string shown = mask_location(c.location, c.key);
        EXPECT_EQ(shown, c.shown);
        if (*c.key) {
            EXPECT_EQ(shown.find(c.key), std::string::npos);
        }
    }
}

TEST(SecretMask, ReplaceAllReplacesEveryOccurrence)
{
    EXPECT_EQ(replace_all("x URL y URL", "URL", "u"), "x u y u");
    EXPECT_EQ(replace_all("abc", "", "u"), "abc");
    EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
}

}  // namespace
