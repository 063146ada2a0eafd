#pragma once
// Every number the program writes as text or reads from a text. Two styles: the
// user's, with the decimal separator of the process number format
// (platform/numberformat.h), for what the user reads and types; and the
// invariant one, with "." whatever the locale, for map pages, web services,
// version files and what a page hands back. Made and read with std::to_chars
// and std::from_chars: the C library's locale, which Qt sets from the
// environment, changes nothing here, so the text the panel shows is the text
// the update reads, whatever LANG names.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

// A text that does not convert to the value asked for.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class NumberStyle {
    User,      // the decimal separator of the process number format
    Invariant, // "." always
};

// Shortest general text with up to 15 significant digits and no thousands
// separators; scientific notation ("1E-6", "1.5E20") below 0.00001 and from
// 1E15 on. Both zeros are "0"; "NAN", "INF" and "-INF" for the others.
std::string FloatToGeneralText(double value, NumberStyle style = NumberStyle::User);

// The shortest invariant text that reads back as exactly this value (up to 17
// significant digits), for a position handed on to a page or a service.
std::string FloatToExactText(double value);

// Value with at most `decimals` decimals (more for a value below 1, so that it
// keeps that many significant digits, within ten decimals), digits cut rather
// than rounded, in the user's style with thousands separators; with dropZeros
// trailing zeros and a bare decimal separator are removed.
std::string FloatToTrimmedText(double value, int decimals, bool dropZeros);

// Reads an optional sign, digits with at most one decimal separator of the
// style, and an optional exponent ("E-6"); blanks around the number are
// allowed, thousands separators are not. Nothing for anything else or a value
// beyond a double.
std::optional<double> ReadFloat(std::string_view text, NumberStyle style);
std::optional<double> ReadFloat(std::u16string_view text, NumberStyle style);

// ReadFloat that raises EConvertError "'text' is not a valid floating point value".
double TextToFloat(std::u16string_view text, NumberStyle style = NumberStyle::User);
// Reads a decimal integer (optional sign, blanks around allowed). Raises
// EConvertError "'text' is not a valid integer value".
long long TextToInteger(std::u16string_view text);

// The text without the blanks and control characters around it (the readers
// above skip the same).
std::string_view TrimBlanks(std::string_view text);
std::u16string_view TrimBlanks(std::u16string_view text);

} // namespace platform
