#include "secret_mask.h"

#include <gtest/gtest.h>

namespace {

struct MaskCase {
    const char *text;
    const char *secret;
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
        SCOPED_TRACE(c.text);
        std::string shown = mask_location(c.text, c.secret);
        EXPECT_EQ(shown, c.shown);
        if (*c.secret) {
            EXPECT_EQ(shown.find(c.secret), std::string::npos);
        }
    }
}

const MaskCase kSecretCases[] = {
    // A one-letter key: ordinary words that hold its letter stay whole.
    {"RTMP stream started", "e", "RTMP stream started"},
    {"e-mail, e.g. here", "e", "e-mail, ***.g. here"},
    // ... and the key itself, wherever it stands as a value.
    {"e", "e", "***"},
    {"--key e --url x", "e", "--key *** --url x"},
    {"--key=e key:e 'e' \"e\",", "e", "--key=*** key:*** '***' \"***\","},
    {"rtmp://h/live/e?token=e&x=1", "e", "rtmp://h/live/***?token=***&x=1"},
    {"rtmp://user:e@h/e/", "e", "rtmp://user:***@h/***/"},
    // A longer key: in a URL, after '/', '=', ':', and not inside longer words.
    {"Connecting to rtmp://a.example/live/s3cret-key", "s3cret-key", "Connecting to rtmp://a.example/live/***"},
    {"key=s3cret-key;next", "s3cret-key", "key=***;next"},
    {"s3cret-keys and my-s3cret-key", "s3cret-key", "s3cret-keys and my-s3cret-key"},
    {"live stream, srt-live-transmit, livestream, live_1, l\u00e9live", "live",
     "*** stream, srt-live-transmit, livestream, live_1, l\u00e9live"},
    // A pass phrase inside an SRT URL, and the URL as one secret.
    {"srt://h:9000?latency=200&passphrase=hunter2hunter2", "hunter2hunter2",
     "srt://h:9000?latency=200&passphrase=***"},
    {"Media path: 'file://con' --> 'srt://h:9000?passphrase=hunter2hunter2'",
     "srt://h:9000?passphrase=hunter2hunter2", "Media path: 'file://con' --> '***'"},
    // A secret that starts or ends with a separator needs no gap on that side.
    {"key abc!def", "abc!", "key ***def"},
    {"keyabc! def", "abc!", "keyabc! def"},
    {"path/a\"b;cd", "a\"b;c", "path/a\"b;cd"},
    {"path/a\"b;c d", "a\"b;c", "path/*** d"},
    // Every occurrence, overlapping ones once, and nothing for an empty secret.
    {"x URL y URL", "URL", "x *** y ***"},
    {"aaa aa", "aa", "aaa ***"},
    {"abc", "", "abc"},
};

TEST(SecretMask, SecretsAreMaskedWhereTheyStandAsValuesAndWordsStay)
{
    for (const MaskCase &c : kSecretCases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.secret);
        EXPECT_EQ(mask_secret(c.text, c.secret, "***"), c.shown);
    }
}

// A short key given with an RTMP URL: the host and application stay readable.
TEST(SecretMask, ShortKeyLeavesTheLocationReadable)
{
    EXPECT_EQ(mask_location("rtmp://stream.example/live/e", "e"), "rtmp://stream.example/live/****");
    EXPECT_EQ(mask_location("rtmp://e.example/e", "e"), "rtmp://****.example/****");
}

}  // namespace
