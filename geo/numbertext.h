#pragma once
// Decimal numbers as text, independent of the C++ locale: reading with a given
// decimal separator (the user's, or "." for texts of the page and the services)
// and writing in general format with ".".
#include <string>
#include <string_view>

namespace geo {

// Reads an optional sign, digits with at most one decimal separator, and an
// optional exponent; blanks around the number are allowed, thousands
// separators are not. False for anything else or a value beyond a double.
bool ParseDecimal(std::string_view text, char decimalSeparator, double& value);

// General format with up to 15 significant digits and "." as separator, as
// numbers are written into the map page ("40.71427", "-74.00597").
std::string FormatGeneral(double value);

// Leading and trailing characters up to the blank removed (blanks and controls).
std::string Trim(std::string_view text);

} // namespace geo
