#pragma once
// The 8-bit text code page of the system: Windows' ANSI code page there, the
// locale's character set elsewhere (normally UTF-8). 8-bit texts of the metadata
// record are in this code page; UTF-16 texts are std::u16string.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Name of the code page in use: "UTF-8", or "CP" and Windows' number ("CP1252"),
// or elsewhere any name iconv knows.
std::string CodePageName();
bool CodePageIsUtf8();
// Tests and callers that know better can choose the code page; "" returns to the default.
// Windows takes "UTF-8", "CPnnnn", "windows-nnnn" or the bare number.
void SetCodePage(const std::string& name);

std::u16string AnsiToWide(std::string_view text);
std::string WideToAnsi(std::u16string_view text); // unmappable characters become '?'

std::u16string Utf8ToWide(std::string_view text); // invalid sequences become U+FFFD
std::string WideToUtf8(std::u16string_view text);

std::string AnsiToUtf8(std::string_view text);
std::string Utf8ToAnsi(std::string_view text);

// Text in a named character set (a web reply's charset: "windows-1252",
// "iso-8859-2", "shift_jis", ...) as UTF-8; bytes the set does not define become
// U+FFFD. Nothing when the system knows no such set.
std::optional<std::string> CharsetToUtf8(std::string_view text, const std::string& charset);

// A file name for a message. Windows' UTF-16 name becomes UTF-8, whatever
// characters it holds (path::string() would go through the ANSI code page and
// fail on the others); elsewhere the name's bytes are kept as they are.
std::string PathToUtf8(const std::filesystem::path& path);

} // namespace platform
