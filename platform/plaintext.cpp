#include "platform/plaintext.h"

#include "platform/codepage.h"

#include <algorithm>

namespace platform {

namespace {

bool IsLineBreak(char16_t c) {
    return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029;
}

// ESC, and the C1 codes that open a sequence or a string as "ESC x" does.
bool StartsEscape(char16_t c) {
    return c == 0x1B || c == 0x90 || c == 0x98 || (c >= 0x9B && c <= 0x9F);
}

bool IsDropped(char16_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069))
        return true;
    return c == 0xFFFE || c == 0xFFFF;
}

// Where the escape sequence or control string that starts at text[at] ends:
// the index of its last character. CSI ("ESC [" or U+009B, parameters, a final
// byte), strings (OSC, DCS, SOS, PM, APC, ended by BEL, ST or the line's end),
// two-character sequences ("ESC (" ... "B", "ESC c"), or a lone ESC.
size_t EscapeEnd(std::u16string_view text, size_t at) {
    const size_t size = text.size();
    const auto in = [&](size_t i, char16_t low, char16_t high) {
        return i < size && text[i] >= low && text[i] <= high;
    };
    const char16_t first = text[at];
    size_t i = at + 1;
    bool csi = first == 0x9B;
    bool string = first == 0x90 || first == 0x98 || first == 0x9D || first == 0x9E || first == 0x9F;
    if (first == 0x1B) {
        if (i >= size) return at;
        const char16_t kind = text[i];
        csi = kind == u'[';
        string = kind == u']' || kind == u'P' || kind == u'X' || kind == u'^' || kind == u'_';
        if (!csi && !string) {
            while (in(i, 0x20, 0x2F))
                ++i;
            return in(i, 0x30, 0x7E) ? i : i - 1;
        }
        ++i;
    }
    if (csi) {
        while (in(i, 0x30, 0x3F))
            ++i;
        while (in(i, 0x20, 0x2F))
            ++i;
        return in(i, 0x40, 0x7E) ? i : i - 1;
    }
    if (string) {
        // Up to its end, but never past a line: the lines after it stay.
        for (; i < size; ++i) {
            const char16_t c = text[i];
            if (c == 0x07 || c == 0x9C) return i;
            if (c == 0x1B) return i + 1 < size && text[i + 1] == u'\\' ? i + 1 : i - 1;
            if (c == u'\n' || c == u'\r') return i - 1;
        }
        return size - 1;
    }
    return at;
}

std::u16string Clean(std::u16string_view in, bool oneLine, size_t maxChars, CutMark mark) {
    std::u16string out;
    out.reserve(std::min(in.size(), maxChars) + 3);
    size_t chars = 0;
    bool blank = false; // one line: a blank is owed before the next character
    bool cut = false;
    for (size_t i = 0; i < in.size(); ++i) {
        char16_t c = in[i];
        if (StartsEscape(c)) {
            i = EscapeEnd(in, i);
            continue;
        }
        const bool layout = IsLineBreak(c) || c == u'\t';
        if (layout && oneLine) {
            blank = blank || (!out.empty() && out.back() != u' ');
            continue;
        }
        if (!layout && IsDropped(c)) continue;
        // One character: a pair of surrogates, or U+FFFD for a lone one.
        char16_t low = 0;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF)
            low = in[++i];
        else if (c >= 0xD800 && c <= 0xDFFF)
            c = 0xFFFD;
        if (blank) {
            if (chars == maxChars) {
                cut = true;
                break;
            }
            out += u' ';
            ++chars;
            blank = false;
        }
        if (chars == maxChars) {
            cut = true;
            break;
        }
        out += c;
        if (low) out += low;
        ++chars;
    }
    if (oneLine)
        while (!out.empty() && out.back() == u' ')
            out.pop_back();
    if (cut && mark == CutMark::Ellipsis) out += u"...";
    return out;
}

// Text that the cleaner would give back as it is: printable ASCII within the
// bound, and, for one line, without a blank at its end.
bool AlreadyPlain(std::string_view text, size_t maxChars, bool oneLine) {
    if (text.size() > maxChars) return false;
    if (oneLine && !text.empty() && text.back() == ' ') return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

} // namespace

std::string PlainLine(std::string_view utf8, size_t maxChars, CutMark mark) {
    if (AlreadyPlain(utf8, maxChars, true)) return std::string(utf8);
    return WideToUtf8(Clean(Utf8ToWide(utf8), true, maxChars, mark));
}

std::u16string PlainLine(std::u16string_view text, size_t maxChars, CutMark mark) {
    return Clean(text, true, maxChars, mark);
}

std::string PlainLines(std::string_view utf8, size_t maxChars, CutMark mark) {
    if (AlreadyPlain(utf8, maxChars, false)) return std::string(utf8);
    return WideToUtf8(Clean(Utf8ToWide(utf8), false, maxChars, mark));
}

std::u16string PlainLines(std::u16string_view text, size_t maxChars, CutMark mark) {
    return Clean(text, false, maxChars, mark);
}

} // namespace platform
