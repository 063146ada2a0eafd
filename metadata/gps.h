#pragma once
// GPS positions as the EXIF GPS directory keeps them (a reference letter and
// degrees, minutes, seconds) and their decimal-degree and display forms.
#include <string>
#include <string_view>

// Signed decimal degrees; negative only for a reference of exactly "S" or "W".
double GpsDmsToDegrees(double degrees, double minutes, double seconds, std::string_view ref);

// Splits a signed value into whole degrees, whole minutes and seconds (with their
// fraction); ref becomes letters[0] for a negative value, else letters[1].
void GpsDegreesToDms(std::string_view letters, double value, double& degrees, double& minutes, double& seconds,
                     std::string& ref);

// Puts a position into canonical form: whole degrees and minutes, seconds with the
// rest, all non-negative, and a reference that is one of the two letters.
void NormalizeGpsTriple(std::string_view letters, double& degrees, double& minutes, double& seconds,
                        std::string& ref);

// Drops blanks, control characters and a trailing NUL around a reference.
std::u16string TrimGpsRef(std::u16string_view ref);

// Display text such as 33° 52' 7.68" S; empty for degrees 0 with no reference.
std::u16string FormatGpsDms(double degrees, double minutes, double seconds, std::u16string_view ref);
