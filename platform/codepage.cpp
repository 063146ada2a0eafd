#include "platform/codepage.h"

#include <cerrno>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <mutex>

namespace platform {
namespace {

std::mutex gMutex;
std::string gOverride;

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
    if (IsUtf8(cp)) return WideToUtf8(Utf8ToWide(text)); // normalises invalid bytes
    return Convert(cp, "UTF-8", text, "\xEF\xBF\xBD", 1);
}

std::string Utf8ToAnsi(std::string_view text)
{
    const std::string cp = CodePageName();
    if (IsUtf8(cp)) return std::string(text);
    return Convert("UTF-8", cp, text, "?", 1);
}

std::u16string AnsiToWide(std::string_view text)
{
    const std::string cp = CodePageName();
    if (IsUtf8(cp)) return Utf8ToWide(text);
    return Utf8ToWide(Convert(cp, "UTF-8", text, "\xEF\xBF\xBD", 1));
}

std::string WideToAnsi(std::u16string_view text)
{
    const std::string cp = CodePageName();
    if (IsUtf8(cp)) return WideToUtf8(text);
    return Convert("UTF-8", cp, WideToUtf8(text), "?", 1);
}

} // namespace platform
