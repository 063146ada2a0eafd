#include "platform/numberformat.h"

#include <mutex>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#else
#include <locale.h>
#endif

namespace platform {
namespace {

std::mutex gMutex;
std::optional<NumberFormat> gOverride;

// The separators from the locale's characters; 0 stands for one the locale does
// not give. A separator must be a single ASCII character (numbers are written
// and read byte by byte): the decimal one falls back to '.', and a thousands
// separator that is none (French and others use a no-break space) becomes the
// other of '.' and ','.
NumberFormat FromSeparators(char32_t decimal, char32_t thousands)
{
    NumberFormat f;
    if (decimal > 0 && decimal < 0x80) f.decimalSeparator = static_cast<char>(decimal);
    if (thousands > 0 && thousands < 0x80 && thousands != static_cast<unsigned char>(f.decimalSeparator))
        f.thousandSeparator = static_cast<char>(thousands);
    else
        f.thousandSeparator = f.decimalSeparator == ',' ? '.' : ',';
    return f;
}

} // namespace

#ifdef _WIN32

std::optional<NumberFormat> LocaleNumberFormat(const std::string& localeName)
{
    const wchar_t* name = LOCALE_NAME_USER_DEFAULT;
    std::wstring wide;
    if (!localeName.empty()) {
        wide.assign(localeName.begin(), localeName.end()); // locale names are ASCII
        name = wide.c_str();
        if (!IsValidLocaleName(name)) return std::nullopt;
    }
    // Each separator is a short text (at most three characters by Windows' rules).
    wchar_t decimal[8] = {};
    wchar_t thousands[8] = {};
    if (GetLocaleInfoEx(name, LOCALE_SDECIMAL, decimal, 8) == 0) return std::nullopt;
    if (GetLocaleInfoEx(name, LOCALE_STHOUSAND, thousands, 8) == 0) thousands[0] = 0;
    return FromSeparators(decimal[1] == 0 ? decimal[0] : 0, thousands[1] == 0 ? thousands[0] : 0);
}

#else

std::optional<NumberFormat> LocaleNumberFormat(const std::string& localeName)
{
    // Read the locale without touching the process locale.
    locale_t loc = newlocale(LC_NUMERIC_MASK, localeName.c_str(), static_cast<locale_t>(0));
    if (!loc) return std::nullopt;
    locale_t old = uselocale(loc);
    const lconv* lc = localeconv();
    // Only a one-byte separator is taken: a longer one is a multibyte character.
    const auto single = [](const char* s) -> char32_t {
        return s && s[0] && !s[1] ? static_cast<unsigned char>(s[0]) : 0;
    };
    const NumberFormat f = FromSeparators(single(lc->decimal_point), single(lc->thousands_sep));
    uselocale(old);
    freelocale(loc);
    return f;
}

#endif

NumberFormat ProcessNumberFormat()
{
    std::lock_guard<std::mutex> lock(gMutex);
    if (gOverride) return *gOverride;
    static const NumberFormat fromLocale = LocaleNumberFormat("").value_or(NumberFormat{});
    return fromLocale;
}

void SetProcessNumberFormat(const NumberFormat& format)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gOverride = format;
}

void ResetProcessNumberFormat()
{
    std::lock_guard<std::mutex> lock(gMutex);
    gOverride.reset();
}

ScopedNumberFormat::ScopedNumberFormat(const NumberFormat& format)
{
    std::lock_guard<std::mutex> lock(gMutex);
    fHadOverride = gOverride.has_value();
    if (fHadOverride) fSaved = *gOverride;
    gOverride = format;
}

ScopedNumberFormat::~ScopedNumberFormat()
{
    std::lock_guard<std::mutex> lock(gMutex);
    if (fHadOverride)
        gOverride = fSaved;
    else
        gOverride.reset();
}

} // namespace platform
