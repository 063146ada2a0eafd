#pragma once
// The process-wide number format: decimal and thousands separators of the user's
// locale. Numbers shown to the user follow it; numbers sent to a page or a web
// service never do. Tests set it to exercise other locales.

namespace platform {

struct NumberFormat {
    char decimalSeparator = '.';
    char thousandSeparator = ',';
};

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
