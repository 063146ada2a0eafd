#pragma once
// The 8-bit text code page of the system: Windows' ANSI code page there, the
// locale's character set elsewhere (normally UTF-8). 8-bit texts of the metadata
// record are in this code page; UTF-16 texts are std::u16string.
#include <string>
#include <string_view>

namespace platform {

// Name of the code page in use, as iconv knows it ("UTF-8", "CP1252", ...).
std::string CodePageName();
bool CodePageIsUtf8();
// Tests and callers that know better can choose the code page; "" returns to the default.
void SetCodePage(const std::string& name);

std::u16string AnsiToWide(std::string_view text);
std::string WideToAnsi(std::u16string_view text); // unmappable characters become '?'

std::u16string Utf8ToWide(std::string_view text); // invalid sequences become U+FFFD
std::string WideToUtf8(std::u16string_view text);

std::string AnsiToUtf8(std::string_view text);
std::string Utf8ToAnsi(std::string_view text);

} // namespace platform
