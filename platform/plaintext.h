#pragma once
// The program's one cleaner of text that came from outside: a server's reply
// or status line, a photo's notes or place, a file name, the metadata tool's
// output. What it gives back is plain and bounded, fit to be shown in a
// message, a field or the status bar, or written into a file:
//
// - invalid UTF-8 (or a lone UTF-16 surrogate) becomes U+FFFD;
// - terminal escape sequences and control strings go whole: ESC with what
//   belongs to it (CSI "ESC [" ... final byte, OSC/DCS/SOS/PM/APC strings up
//   to BEL, ST or the line's end, two-character sequences), and the same
//   introduced by their C1 codes (U+009B, U+0090, U+0098, U+009D..U+009F);
// - the other control characters (C0 but tab and line breaks, DEL, C1), the
//   marks and controls that reorder text (U+061C, U+200E, U+200F,
//   U+202A..U+202E, U+2066..U+2069) and U+FFFE, U+FFFF (which XML cannot
//   hold) are dropped;
// - at most maxChars characters (code points) are kept, cut between two
//   characters, never inside one; dropped characters do not count;
//   std::string::npos keeps all.
//
// PlainLine makes one line of it; PlainLines keeps its lines.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The longest text from outside that a message or the status bar shows.
constexpr size_t kMaxOutsideTextChars = 200;

// How a text that was cut ends: "..." tells a reader of a message that more
// was said; a text written into a photo or a file is only cut.
enum class CutMark { Ellipsis, None };

// One line: a run of line breaks (LF, CR, U+2028, U+2029) and tabs becomes
// one blank, or nothing at the start or after a blank; no blank at the end.
std::string PlainLine(std::string_view utf8, size_t maxChars = kMaxOutsideTextChars,
                      CutMark mark = CutMark::Ellipsis);
std::u16string PlainLine(std::u16string_view text, size_t maxChars = kMaxOutsideTextChars,
                         CutMark mark = CutMark::Ellipsis);

// Lines kept: line breaks (LF, CR, U+2028, U+2029) and tabs stay as they
// are; nothing is trimmed.
std::string PlainLines(std::string_view utf8, size_t maxChars = std::string::npos,
                       CutMark mark = CutMark::None);
std::u16string PlainLines(std::u16string_view text, size_t maxChars = std::u16string::npos,
                          CutMark mark = CutMark::None);

} // namespace platform
