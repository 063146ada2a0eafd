#pragma once
// Numbers as text in the process number format (platform/numberformat.h): the
// general float text shown to the user and the strict readers that turn such a
// text back into a number.
#include <stdexcept>
#include <string>
#include <string_view>

// A text that does not convert to the value asked for.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Shortest general text with up to 15 significant digits, no thousands
// separators, the decimal separator of the process number format; scientific
// notation ("1E-6", "1.5E20") below 0.00001 and from 1E15 on.
std::string FloatToGeneralText(double value);

// Reads a decimal number (optional sign, digits with the process decimal
// separator, optional exponent), blanks around it allowed. Raises EConvertError.
double TextToFloat(std::u16string_view text);
// Reads a decimal integer (optional sign). Raises EConvertError.
long long TextToInteger(std::u16string_view text);

// ASCII text to UTF-16 and back for texts made only of ASCII characters.
std::u16string AsciiToU16(std::string_view text);
