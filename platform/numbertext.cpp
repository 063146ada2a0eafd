#include "platform/numbertext.h"

#include "platform/numberformat.h"
#include "platform/plaintext.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace platform {
namespace {

char Separator(NumberStyle style)
{
    return style == NumberStyle::User ? ProcessNumberFormat().decimalSeparator : '.';
}

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }
bool IsBlank(char16_t c) { return c <= u' '; }

template <typename Char>
std::basic_string_view<Char> Trimmed(std::basic_string_view<Char> t)
{
    while (!t.empty() && IsBlank(t.front())) t.remove_prefix(1);
    while (!t.empty() && IsBlank(t.back())) t.remove_suffix(1);
    return t;
}

template <typename Char>
bool IsDigit(Char c)
{
    return c >= '0' && c <= '9';
}

// The number a text holds, read strictly: the text is first made into the one
// form std::from_chars takes ("." and no leading "+"), so that no other
// character, a thousands separator least of all, is ever skipped.
template <typename Char>
std::optional<double> ReadFloatText(std::basic_string_view<Char> text, char separator)
{
    const std::basic_string_view<Char> t = Trimmed(text);
    const Char sep = static_cast<Char>(static_cast<unsigned char>(separator));
    std::string canonical;
    canonical.reserve(t.size());
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        if (t[i] == '-') canonical += '-';
        ++i;
    }
    size_t digits = 0;
    for (; i < t.size() && IsDigit(t[i]); ++i, ++digits) canonical += static_cast<char>(t[i]);
    if (i < t.size() && t[i] == sep) {
        canonical += '.';
        for (++i; i < t.size() && IsDigit(t[i]); ++i, ++digits) canonical += static_cast<char>(t[i]);
    }
    if (digits == 0) return std::nullopt;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        canonical += 'e';
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) canonical += static_cast<char>(t[i++]);
        size_t exponentDigits = 0;
        for (; i < t.size() && IsDigit(t[i]); ++i, ++exponentDigits) canonical += static_cast<char>(t[i]);
        if (exponentDigits == 0) return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    double value = 0;
    const char* last = canonical.data() + canonical.size();
    const auto [end, ec] = std::from_chars(canonical.data(), last, value);
    if (ec != std::errc() || end != last || !std::isfinite(value)) return std::nullopt;
    return value;
}

// A text for a message: characters beyond ASCII as '?', so that no message
// carries what a photo or a user put there unchecked.
// The text a message quotes: typed by the user or read from a file, so plain
// and short.
std::string Quoted(std::u16string_view text)
{
    std::string s = "'";
    for (char16_t c : PlainLine(text)) s += c < 0x80 ? static_cast<char>(c) : '?';
    return s + "'";
}

} // namespace

std::string FloatToGeneralText(double value, NumberStyle style)
{
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    if (value == 0) return "0";
    const char separator = Separator(style);

    // 15 significant digits as "d.dddddddddddddde+x" (the rounding may carry
    // into the exponent), then the notation from the exponent.
    char buf[32];
    const auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific, 14);
    if (ec != std::errc()) return "0"; // 21 characters at most: cannot happen
    const std::string_view s(buf, static_cast<size_t>(end - buf));
    const size_t e = s.find('e');
    std::string digits = std::string(1, s[0]) + std::string(s.substr(2, e - 2));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const char* exponentText = buf + e + 1;
    if (*exponentText == '+') ++exponentText;
    int exponent = 0;
    std::from_chars(exponentText, end, exponent);

    std::string out = value < 0 ? "-" : "";
    if (exponent >= 15 || exponent < -5) {
        out += digits[0];
        if (digits.size() > 1) {
            out += separator;
            out += digits.substr(1);
        }
        out += 'E';
        out += std::to_string(exponent);
    } else if (exponent < 0) {
        out += '0';
        out += separator;
        out.append(static_cast<size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        const size_t intLen = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= intLen) {
            out += digits;
            out.append(intLen - digits.size(), '0');
        } else {
            out += digits.substr(0, intLen);
            out += separator;
            out += digits.substr(intLen);
        }
    }
    return out;
}

std::string FloatToExactText(double value)
{
    char buf[32]; // "-2.2250738585072014e-308" is the longest
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return ec == std::errc() ? std::string(buf, end) : FloatToGeneralText(value, NumberStyle::Invariant);
}

std::string FloatToTrimmedText(double value, int decimals, bool dropZeros)
{
    const NumberFormat nf = ProcessNumberFormat();

    // Fixed notation with ten decimals: 309 integer digits at most.
    char buf[400];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 10);
    const std::string_view fixed(buf, ec == std::errc() ? static_cast<size_t>(end - buf) : 0);

    // Thousands grouped, the user's separators.
    std::string s;
    const size_t dot = fixed.find('.');
    const size_t intEnd = dot == std::string_view::npos ? fixed.size() : dot;
    const size_t intStart = !fixed.empty() && fixed[0] == '-' ? 1 : 0;
    s = fixed.substr(0, intStart);
    for (size_t i = intStart; i < intEnd; ++i) {
        s += fixed[i];
        const size_t left = intEnd - i - 1;
        if (left > 0 && left % 3 == 0 && IsDigit(fixed[i])) s += nf.thousandSeparator;
    }
    if (dot != std::string_view::npos) {
        s += nf.decimalSeparator;
        s += fixed.substr(dot + 1);
    }

    // A value below 1 keeps `decimals` significant digits.
    int n = decimals;
    if (s.size() > 2 && s[0] == '0' && s[1] == nf.decimalSeparator)
        for (size_t i = 2; i < s.size() && s[i] == '0' && n < 10; ++i) ++n;
    if (value == 0 && n == 10) n = decimals;

    const size_t sep = s.find(nf.decimalSeparator);
    if (sep != std::string::npos) {
        const long long p = static_cast<long long>(sep) + 1; // counted from 1
        if (n >= 0 && p + n < static_cast<long long>(s.size())) s.resize(static_cast<size_t>(p + n));
        if (dropZeros) {
            while (!s.empty() && s.back() == '0' && s.size() > sep + 1) s.pop_back();
            if (s.size() == sep + 1) s.pop_back();
        }
    }
    return s;
}

std::optional<double> ReadFloat(std::string_view text, NumberStyle style)
{
    return ReadFloatText(text, Separator(style));
}

std::optional<double> ReadFloat(std::u16string_view text, NumberStyle style)
{
    return ReadFloatText(text, Separator(style));
}

double TextToFloat(std::u16string_view text, NumberStyle style)
{
    if (const std::optional<double> v = ReadFloat(text, style)) return *v;
    throw EConvertError(Quoted(text) + " is not a valid floating point value");
}

long long TextToInteger(std::u16string_view text)
{
    const std::u16string_view t = Trimmed(text);
    std::string ascii;
    size_t i = 0;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) {
        if (t[i] == u'-') ascii += '-';
        ++i;
    }
    const size_t digitsStart = i;
    for (; i < t.size() && IsDigit(t[i]); ++i) ascii += static_cast<char>(t[i]);
    long long v = 0;
    const char* last = ascii.data() + ascii.size();
    // A number beyond 64 bits is out of range, not cut.
    const auto [end, ec] = std::from_chars(ascii.data(), last, v);
    if (i == digitsStart || i != t.size() || ec != std::errc() || end != last)
        throw EConvertError(Quoted(text) + " is not a valid integer value");
    return v;
}

std::string_view TrimBlanks(std::string_view text) { return Trimmed(text); }
std::u16string_view TrimBlanks(std::u16string_view text) { return Trimmed(text); }

} // namespace platform
