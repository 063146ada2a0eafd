#include "metadata/numbertext.h"

#include "platform/numberformat.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

std::string Quoted(std::u16string_view text)
{
    std::string s;
    for (char16_t c : text) s += c < 0x80 ? static_cast<char>(c) : '?';
    return "'" + s + "'";
}

bool IsBlank(char16_t c) { return c <= u' '; }

std::u16string_view Trim(std::u16string_view t)
{
    while (!t.empty() && IsBlank(t.front())) t.remove_prefix(1);
    while (!t.empty() && IsBlank(t.back())) t.remove_suffix(1);
    return t;
}

} // namespace

std::u16string AsciiToU16(std::string_view text)
{
    std::u16string r;
    r.reserve(text.size());
    for (char c : text) r += static_cast<char16_t>(static_cast<unsigned char>(c));
    return r;
}

std::string FloatToGeneralText(double value)
{
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    if (value == 0) return "0";
    const char dec = platform::ProcessNumberFormat().decimalSeparator;

    // 15 significant digits, then decide on the notation from the exponent.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.14e", value);
    std::string s(buf);
    const bool negative = s[0] == '-';
    if (negative) s.erase(0, 1);
    const size_t e = s.find('e');
    std::string digits = s.substr(0, 1) + s.substr(2, e - 2);
    const int exponent = std::atoi(s.c_str() + e + 1);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string out = negative ? "-" : "";
    if (exponent >= 15 || exponent < -5) {
        out += digits[0];
        if (digits.size() > 1) {
            out += dec;
            out += digits.substr(1);
        }
        out += 'E';
        out += std::to_string(exponent);
    } else if (exponent < 0) {
        out += '0';
        out += dec;
        out.append(static_cast<size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        const size_t intLen = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= intLen) {
            out += digits;
            out.append(intLen - digits.size(), '0');
        } else {
            out += digits.substr(0, intLen);
            out += dec;
            out += digits.substr(intLen);
        }
    }
    return out;
}

double TextToFloat(std::u16string_view text)
{
    const std::u16string_view t = Trim(text);
    const char16_t dec = static_cast<unsigned char>(platform::ProcessNumberFormat().decimalSeparator);
    std::string ascii;
    size_t i = 0;
    int mantissaDigits = 0;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) ascii += static_cast<char>(t[i++]);
    while (i < t.size() && t[i] >= u'0' && t[i] <= u'9') ascii += static_cast<char>(t[i++]), ++mantissaDigits;
    if (i < t.size() && t[i] == dec) {
        ascii += '.';
        ++i;
        while (i < t.size() && t[i] >= u'0' && t[i] <= u'9') ascii += static_cast<char>(t[i++]), ++mantissaDigits;
    }
    bool ok = mantissaDigits > 0;
    if (ok && i < t.size() && (t[i] == u'e' || t[i] == u'E')) {
        ascii += 'e';
        ++i;
        if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) ascii += static_cast<char>(t[i++]);
        int expDigits = 0;
        while (i < t.size() && t[i] >= u'0' && t[i] <= u'9') ascii += static_cast<char>(t[i++]), ++expDigits;
        ok = expDigits > 0;
    }
    if (!ok || i != t.size()) throw EConvertError(Quoted(text) + " is not a valid floating point value");
    const char* first = ascii.c_str();
    if (*first == '+') ++first;
    double v = 0;
    const auto [ptr, ec] = std::from_chars(first, ascii.c_str() + ascii.size(), v);
    if (ec != std::errc() || ptr != ascii.c_str() + ascii.size() || !std::isfinite(v))
        throw EConvertError(Quoted(text) + " is not a valid floating point value");
    return v;
}

long long TextToInteger(std::u16string_view text)
{
    const std::u16string_view t = Trim(text);
    std::string ascii;
    size_t i = 0;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) {
        if (t[i] == u'-') ascii += '-';
        ++i;
    }
    const size_t digitsStart = i;
    while (i < t.size() && t[i] >= u'0' && t[i] <= u'9') ascii += static_cast<char>(t[i++]);
    long long v = 0;
    if (i == digitsStart || i != t.size()) throw EConvertError(Quoted(text) + " is not a valid integer value");
    const auto [ptr, ec] = std::from_chars(ascii.c_str(), ascii.c_str() + ascii.size(), v);
    if (ec != std::errc() || ptr != ascii.c_str() + ascii.size())
        throw EConvertError(Quoted(text) + " is not a valid integer value");
    return v;
}
