#pragma once
// The conversions behind the record's date-time views and text forms of EXIF
// values (exposure, aperture, resolution).
#include "metadata/datetime.h"

#include <string>
#include <string_view>

// "yyyy:mm:dd hh:mm:ss" to a date-time; 0 for an empty, zero or malformed text.
TDateTime ExifTextToDateTime(std::u16string_view text);
// A date-time to "yyyy:mm:dd hh:mm:ss" (fraction of a second dropped); 0 gives "".
std::string DateTimeToExifText(TDateTime value);

// Cuts `suffix` (compared with a to z upper-cased) off the end of `text`, but
// only when its first occurrence is the one at the end.
std::u16string RemoveTextSuffix(std::u16string_view text, std::u16string_view suffix);
// "1/x" in the general number text; "" for 0 and -1.
std::u16string FractionText(double x);
// The number after a leading "1/"; EConvertError "Not a fraction" otherwise.
double ParseFractionText(std::u16string_view text);
// base^value as text, prefixed (a "1/" time of a second or more shows as seconds);
// "" for base 0, value -1 or any arithmetic failure.
std::u16string ApexToText(double base, double value, std::u16string_view prefix);
// The inverse of ApexToText: the logarithm to `base` of the value the text shows.
double TextToApex(double base, std::u16string_view text, std::u16string_view prefix);
