#pragma once
// The process-wide number format: decimal and thousands separators of the user's
// locale, as the C library (or Windows) knows it. Numbers shown to the user follow
// it; numbers sent to a page or a web service never do (platform/numbertext.h
// writes and reads both). Tests set it to exercise other locales.

#include <optional>
#include <string>

namespace platform {

struct NumberFormat {
    char decimalSeparator = '.';
    char thousandSeparator = ',';
};

// The separators of a named locale ("de-DE" on Windows, "de_DE.UTF-8"
// elsewhere), or of the user's locale for "". Nothing when the system does not
// know the locale.
std::optional<NumberFormat> LocaleNumberFormat(const std::string& localeName);

// The format in force: the user's locale unless a caller has set one.
NumberFormat ProcessNumberFormat();
void SetProcessNumberFormat(const NumberFormat& format);
// Back to the user's locale.
void ResetProcessNumberFormat();

// Sets a format for the life of a scope (tests).
class ScopedNumberFormat {
public:
    explicit ScopedNumberFormat(const NumberFormat& format);
    ~ScopedNumberFormat();
    ScopedNumberFormat(const ScopedNumberFormat&) = delete;
    ScopedNumberFormat& operator=(const ScopedNumberFormat&) = delete;

private:
    NumberFormat fSaved;
    bool fHadOverride;
};

} // namespace platform
