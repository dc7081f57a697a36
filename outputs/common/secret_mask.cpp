/*
 * Builds log forms of text. mask_secret replaces occurrences of a secret that stand alone and
 * skips those joined to a neighbouring word. mask_location hides a URL's password and everything
 * after its application segment, then masks the key with mask_secret.
 */
#include "secret_mask.h"

#include <cctype>

namespace {

const char kStars[] = "****";

bool word_char(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes 0x80 and above count as word characters, so a secret next to a non-ASCII letter stays
    // unmasked.
    return isalnum(u) || c == '_' || c == '-' || u >= 0x80;
}

} // namespace

std::string mask_secret(const std::string &text, const std::string &secret, const std::string &shown)
{
    if (secret.empty())
        return text;
    // A side counts only if the secret's own end character there is a word character: with secret
    // "ab", "xab=" stays as it is and "=ab=" is masked.
    const bool word_start = word_char(secret.front());
    const bool word_end = word_char(secret.back());
    std::string out;
    size_t pos = 0;
    size_t hit = text.find(secret);
    while (hit != std::string::npos) {
        size_t end = hit + secret.size();
        bool joined = (word_start && hit > 0 && word_char(text[hit - 1])) ||
                      (word_end && end < text.size() && word_char(text[end]));
        if (!joined) {
            out.append(text, pos, hit - pos);
            out += shown;
            pos = end;
        }
        // After a joined hit the search moves one byte on, so an overlapping occurrence can still
        // be masked.
        hit = text.find(secret, joined ? hit + 1 : end);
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
        // When a '?' directly follows the authority there is no segment: the '?' is kept and the
        // rest is masked.
        if (location[auth_end] == '?')
            app_end = auth_end;
        if (app_end == std::string::npos) {
            out.append(location, auth_end, std::string::npos);
        } else {
            out.append(location, auth_end, app_end - auth_end + 1);
            out += kStars;
        }
    }
    return mask_secret(out, key, kStars);
}
