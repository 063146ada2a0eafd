#include "platform/numberformat.h"

#include <locale.h>
#include <mutex>
#include <optional>

namespace platform {
namespace {

std::mutex gMutex;
std::optional<NumberFormat> gOverride;

NumberFormat LocaleNumberFormat()
{
    NumberFormat f;
    // Read the user's locale without touching the process locale.
    if (locale_t loc = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0))) {
        locale_t old = uselocale(loc);
        const lconv* lc = localeconv();
        if (lc->decimal_point && lc->decimal_point[0]) f.decimalSeparator = lc->decimal_point[0];
        if (lc->thousands_sep && lc->thousands_sep[0] && static_cast<unsigned char>(lc->thousands_sep[0]) < 0x80)
            f.thousandSeparator = lc->thousands_sep[0];
        else
            f.thousandSeparator = f.decimalSeparator == ',' ? '.' : ',';
        uselocale(old);
        freelocale(loc);
    }
    return f;
}

} // namespace

NumberFormat ProcessNumberFormat()
{
    std::lock_guard<std::mutex> lock(gMutex);
    if (gOverride) return *gOverride;
    static const NumberFormat fromLocale = LocaleNumberFormat();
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
