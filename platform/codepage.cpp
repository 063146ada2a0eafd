#include "platform/codepage.h"

#include <algorithm>
#include <mutex>

#ifdef _WIN32
#include <windows.h>

#include <climits>
#include <cstdlib>
#else
#include <cerrno>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#endif

namespace platform {
namespace {

std::mutex gMutex;
std::string gOverride;

bool IsUtf8(const std::string& name)
{
    return name == "UTF-8" || name == "utf-8" || name == "UTF8" || name == "utf8";
}

void AppendUtf16(std::u16string& out, char32_t cp)
{
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

#ifndef _WIN32

std::string DefaultCodePage()
{
    // The locale's character set, without changing the process locale.
    std::string name;
    if (locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0))) {
        name = nl_langinfo_l(CODESET, loc);
        freelocale(loc);
    }
    // A bare "C" locale says ASCII; treat it as UTF-8, its modern superset.
    if (name.empty() || name == "ANSI_X3.4-1968" || name == "ASCII") name = "UTF-8";
    return name;
}

// Runs iconv over the whole input; characters it cannot convert become `bad`.
std::string Convert(const std::string& from, const std::string& to, std::string_view in, std::string_view bad,
                    size_t inUnit)
{
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(in);
    std::string out;
    out.resize(in.size() * 4 + 16);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    while (srcLeft > 0) {
        size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        if (r != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) {
            size_t used = out.size() - dstLeft;
            out.resize(out.size() * 2);
            dst = out.data() + used;
            dstLeft = out.size() - used;
            continue;
        }
        // EILSEQ or EINVAL: skip one input unit and emit a replacement.
        size_t skip = inUnit;
        if (IsUtf8(from)) { // skip the whole sequence, not just its lead byte
            const auto lead = static_cast<unsigned char>(*src);
            skip = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        }
        if (skip > srcLeft) skip = srcLeft;
        src += skip;
        srcLeft -= skip;
        if (dstLeft < bad.size() + 8) {
            size_t used = out.size() - dstLeft;
            out.resize(out.size() * 2 + bad.size());
            dst = out.data() + used;
            dstLeft = out.size() - used;
        }
        for (char c : bad) {
            *dst++ = c;
            --dstLeft;
        }
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    out.resize(out.size() - dstLeft);
    iconv_close(cd);
    return out;
}

// Text of code page cp to UTF-8; bytes it cannot convert become U+FFFD.
std::string ToUtf8(const std::string& cp, std::string_view text) { return Convert(cp, "UTF-8", text, "\xEF\xBF\xBD", 1); }

bool KnownCharset(const std::string& charset)
{
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    return true;
}

// UTF-8 to code page cp; characters it cannot hold become '?'.
std::string FromUtf8(const std::string& cp, std::string_view text) { return Convert("UTF-8", cp, text, "?", 1); }

#else // _WIN32

// Windows' ANSI code page, by the name SetCodePage takes.
std::string DefaultCodePage()
{
    const UINT acp = GetACP();
    return acp == CP_UTF8 ? std::string("UTF-8") : "CP" + std::to_string(acp);
}

// The Windows number of a code page name: "CP1252", "windows-1252" or "1252".
// 0 for a name Windows has no code page for.
UINT CodePageNumber(const std::string& name)
{
    std::string digits = name;
    for (const char* prefix : {"CP", "cp", "windows-", "Windows-"}) {
        const std::string p(prefix);
        if (digits.compare(0, p.size(), p) == 0) {
            digits.erase(0, p.size());
            break;
        }
    }
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const UINT cp = static_cast<UINT>(std::strtoul(digits.c_str(), nullptr, 10));
    return IsValidCodePage(cp) ? cp : 0;
}

// The calls take int lengths: longer texts go in pieces (no real text comes near).
constexpr size_t kPiece = INT_MAX / 4;

std::u16string DecodeAnsi(UINT cp, std::string_view text)
{
    std::u16string out;
    while (!text.empty()) {
        const int n = static_cast<int>(std::min(text.size(), kPiece));
        const int wide = MultiByteToWideChar(cp, 0, text.data(), n, nullptr, 0);
        if (wide <= 0) break;
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(wide));
        MultiByteToWideChar(cp, 0, text.data(), n, reinterpret_cast<wchar_t*>(out.data() + at), wide);
        text.remove_prefix(static_cast<size_t>(n));
    }
    return out;
}

std::string EncodeAnsi(UINT cp, std::u16string_view text)
{
    // No "best fit": a character the code page lacks becomes '?', never a
    // look-alike that reads as something else.
    const DWORD flags = WC_NO_BEST_FIT_CHARS;
    std::string out;
    while (!text.empty()) {
        size_t len = std::min(text.size(), kPiece);
        if (len < text.size() && text[len - 1] >= 0xD800 && text[len - 1] <= 0xDBFF) --len; // keep pairs whole
        const int n = static_cast<int>(len);
        const auto* src = reinterpret_cast<const wchar_t*>(text.data());
        const int bytes = WideCharToMultiByte(cp, flags, src, n, nullptr, 0, "?", nullptr);
        if (bytes <= 0) break;
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(bytes));
        WideCharToMultiByte(cp, flags, src, n, out.data() + at, bytes, "?", nullptr);
        text.remove_prefix(len);
    }
    return out;
}

// Windows' code page for a character set name of the web (lower case), 0 for
// one it has none for. "windows-nnnn" and "cpnnnn" go by their number.
UINT CharsetCodePage(const std::string& charset)
{
    static const struct {
        const char* name;
        UINT codePage;
    } kNames[] = {
        {"us-ascii", 20127},    {"ascii", 20127},      {"utf-8", CP_UTF8},   {"utf8", CP_UTF8},
        {"iso-8859-1", 28591},  {"iso-8859-2", 28592}, {"iso-8859-3", 28593}, {"iso-8859-4", 28594},
        {"iso-8859-5", 28595},  {"iso-8859-6", 28596}, {"iso-8859-7", 28597}, {"iso-8859-8", 28598},
        {"iso-8859-9", 28599},  {"iso-8859-13", 28603}, {"iso-8859-15", 28605}, {"koi8-r", 20866},
        {"koi8-u", 21866},      {"shift_jis", 932},    {"windows-31j", 932}, {"euc-jp", 20932},
        {"gb2312", 936},        {"gbk", 936},          {"gb18030", 54936},   {"big5", 950},
        {"euc-kr", 949},        {"ks_c_5601-1987", 949},
    };
    for (const auto& n : kNames)
        if (charset == n.name) return IsValidCodePage(n.codePage) ? n.codePage : 0;
    return CodePageNumber(charset);
}

std::string ToUtf8(const std::string& cp, std::string_view text)
{
    const UINT number = CodePageNumber(cp);
    if (number == 0) return std::string(text);
    return WideToUtf8(DecodeAnsi(number, text));
}

std::string FromUtf8(const std::string& cp, std::string_view text)
{
    const UINT number = CodePageNumber(cp);
    if (number == 0) return std::string(text);
    return EncodeAnsi(number, Utf8ToWide(text));
}

#endif

} // namespace

std::string CodePageName()
{
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gOverride.empty()) return gOverride;
    static const std::string def = DefaultCodePage();
    return def;
}

bool CodePageIsUtf8() { return IsUtf8(CodePageName()); }

void SetCodePage(const std::string& name)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gOverride = name;
}

std::u16string Utf8ToWide(std::string_view s)
{
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    // Most text (file names, tags) is ASCII: that part is widened in one go.
    size_t i = 0;
    while (i < s.size() && p[i] < 0x80) ++i;
    std::u16string out(p, p + i);
    if (i == s.size()) return out;
    out.reserve(s.size());
    while (i < s.size()) {
        unsigned char c = p[i];
        char32_t cp;
        size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            n = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            n = 4;
        } else {
            AppendUtf16(out, 0xFFFD);
            ++i;
            continue;
        }
        if (n > s.size() - i) {
            AppendUtf16(out, 0xFFFD);
            ++i;
            continue;
        }
        bool ok = true;
        for (size_t k = 1; k < n; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        static const char32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (!ok || cp < minimum[n]) {
            AppendUtf16(out, 0xFFFD);
            ++i;
            continue;
        }
        AppendUtf16(out, cp);
        i += n;
    }
    return out;
}

std::string WideToUtf8(std::u16string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::string AnsiToUtf8(std::string_view text)
{
    const std::string cp = CodePageName();
    if (IsUtf8(cp)) {
        // ASCII, as most metadata texts are, is valid as it stands.
        if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            return std::string(text);
        return WideToUtf8(Utf8ToWide(text)); // normalises invalid bytes
    }
    return ToUtf8(cp, text);
}

std::string Utf8ToAnsi(std::string_view text)
{
    const std::string cp = CodePageName();
    if (IsUtf8(cp)) return std::string(text);
    return FromUtf8(cp, text);
}

std::u16string AnsiToWide(std::string_view text)
{
    const std::string cp = CodePageName();
    if (IsUtf8(cp)) return Utf8ToWide(text);
    return Utf8ToWide(ToUtf8(cp, text));
}

std::string WideToAnsi(std::u16string_view text)
{
    const std::string cp = CodePageName();
    if (IsUtf8(cp)) return WideToUtf8(text);
    return FromUtf8(cp, WideToUtf8(text));
}

std::optional<std::string> CharsetToUtf8(std::string_view text, const std::string& charset)
{
    std::string lower = charset;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (IsUtf8(lower)) return WideToUtf8(Utf8ToWide(text));
#ifdef _WIN32
    const UINT cp = CharsetCodePage(lower);
    if (cp == 0) return std::nullopt;
    return WideToUtf8(DecodeAnsi(cp, text));
#else
    if (!KnownCharset(charset)) return std::nullopt;
    return ToUtf8(charset, text);
#endif
}

std::string PathToUtf8(const std::filesystem::path& path)
{
#ifdef _WIN32
    const std::wstring& name = path.native();
    return WideToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(name.data()), name.size()));
#else
    return path.native();
#endif
}

} // namespace platform
