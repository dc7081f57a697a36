#include "secret_mask.h"

namespace {
const char kStars[] = "****";
}

std::string replace_all(const std::string &text, const std::string &secret, const std::string &shown)
{
    if (secret.empty())
        return text;
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t hit = text.find(secret, pos);
        if (hit == std::string::npos)
            break;
        out.append(text, pos, hit - pos);
        out += shown;
        pos = hit + secret.size();
    }
    out.append(text, pos, std::string::npos);
    return out;
}

std::string mask_location(const std::string &location, const std::string &key)
{
    size_t scheme = location.find("://");
    size_t auth_start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t auth_end = location.find_first_of("/?", auth_start);
    if (auth_end == std::string::npos)
        auth_end = location.size();

    std::string out(location, 0, auth_start);
    std::string authority(location, auth_start, auth_end - auth_start);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        size_t colon = authority.find(':');
        if (colon != std::string::npos && colon < at)
            authority = authority.substr(0, colon + 1) + kStars + authority.substr(at);
    }
    out += authority;

    if (auth_end < location.size()) {
        // The separator, then the application segment, then a mask for the rest.
        size_t app_start = auth_end + 1;
        size_t app_end = location.find_first_of("/? \t", app_start);
        if (location[auth_end] == '?')
            app_end = auth_end;
        if (app_end == std::string::npos) {
            out.append(location, auth_end, std::string::npos);
        } else {
            out.append(location, auth_end, app_end - auth_end + 1);
            out += kStars;
        }
    }
    return replace_all(out, key, kStars);
}
