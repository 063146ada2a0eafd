#include "geo/numbertext.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace geo {

std::string Trim(std::string_view text) {
    size_t b = 0;
    size_t e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ')
        --e;
    return std::string(text.substr(b, e - b));
}

bool ParseDecimal(std::string_view text, char decimalSeparator, double& value) {
    const std::string t = Trim(text);
    std::string canonical;
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        if (t[i] == '-') canonical += '-';
        ++i;
    }
    size_t digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
        canonical += t[i++];
        ++digits;
    }
    if (i < t.size() && t[i] == decimalSeparator) {
        canonical += '.';
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            canonical += t[i++];
            ++digits;
        }
    }
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        canonical += 'e';
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) canonical += t[i++];
        size_t expDigits = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            canonical += t[i++];
            ++expDigits;
        }
        if (expDigits == 0) return false;
    }
    if (i != t.size()) return false;
    double v = 0;
    const auto [end, ec] = std::from_chars(canonical.data(), canonical.data() + canonical.size(), v);
    if (ec != std::errc() || end != canonical.data() + canonical.size() || !std::isfinite(v)) return false;
    value = v;
    return true;
}

std::string FormatGeneral(double value) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

} // namespace geo
