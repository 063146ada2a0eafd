#include "platform/plaintext.h"

#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::CutMark;
using platform::kMaxOutsideTextChars;

std::string Repeat(std::string_view text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

const std::string kFffd = "\xEF\xBF\xBD";

// Hostile texts and what each way of cleaning makes of them: one line for a
// message, lines kept for notes, the tool's output and the export.
struct Case {
    const char* what;
    std::string text;
    std::string line;
    std::string lines;
};

const Case kCases[] = {
    {"plain", "HTTP/1.1 500 Oops", "HTTP/1.1 500 Oops", "HTTP/1.1 500 Oops"},
    {"C0 and DEL", std::string("nul\0in\x01side\x7f", 12), "nulinside", "nulinside"},
    {"a colour", "a\x1b[31;1mred\x1b[0m b", "ared b", "ared b"},
    {"a screen clear and a bell",
     "a\x1b[2Jb\x07"
     "c",
     "abc", "abc"},
    {"a window title ended by BEL", "\x1b]0;owned\x07title", "title", "title"},
    {"a window title ended by ST", "\x1b]2;owned\x1b\\title", "title", "title"},
    {"a hyperlink", "\x1b]8;;https://evil.example/\x1b\\text\x1b]8;;\x1b\\", "text", "text"},
    {"a string ends at its line", "ok\x1bPdevice\nnext", "ok next", "ok\nnext"},
    {"a charset switch and a reset",
     "\x1b(Bx\x1b"
     "cy",
     "xy", "xy"},
    {"a lone ESC at the end", "end\x1b", "end", "end"},
    {"C1 CSI with its parameters",
     "C1\xC2\x9B"
     "31mred",
     "C1red", "C1red"},
    {"C1 OSC up to C1 ST",
     "\xC2\x9D"
     "0;t\xC2\x9Ckept",
     "kept", "kept"},
    {"other C1",
     "\xC2\x80"
     "a\xC2\x85"
     "b\xC2\x9F",
     "ab", "ab"},
    {"no-break space is text",
     "a\xC2\xA0"
     "b",
     "a\xC2\xA0"
     "b",
     "a\xC2\xA0"
     "b"},
    {"line breaks and tabs", "two\r\nlines\tand\ra\ntab\n", "two lines and a tab",
     "two\r\nlines\tand\ra\ntab\n"},
    {"a run of breaks is one blank", "a\r\n\t\nb", "a b", "a\r\n\t\nb"},
    {"blanks of the text stay", "a \r\n b", "a  b", "a \r\n b"},
    {"leading breaks", "\r\n  leading", "  leading", "\r\n  leading"},
    {"line and paragraph separators", "one\xE2\x80\xA8two\xE2\x80\xA9three", "one two three",
     "one\xE2\x80\xA8two\xE2\x80\xA9three"},
    // What turns text around: "photo_gpj.exe" that reads as "photo_exe.jpg".
    {"a right-to-left override", "photo_\xE2\x80\xAEgpj.exe", "photo_gpj.exe", "photo_gpj.exe"},
    {"embeddings and isolates",
     "\xE2\x80\xAA"
     "a\xE2\x80\xAB"
     "b\xE2\x80\xAC"
     "c\xE2\x80\xAD"
     "d\xE2\x81\xA6"
     "e\xE2\x81\xA7"
     "f\xE2\x81\xA8"
     "g\xE2\x81\xA9",
     "abcdefg", "abcdefg"},
    {"direction marks", "marks\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C gone", "marks gone", "marks gone"},
    {"right-to-left letters are text", "\xD8\xA7\xD9\x84\xD9\x82\xD8\xA7\xD9\x87\xD8\xB1\xD8\xA9",
     "\xD8\xA7\xD9\x84\xD9\x82\xD8\xA7\xD9\x87\xD8\xB1\xD8\xA9",
     "\xD8\xA7\xD9\x84\xD9\x82\xD8\xA7\xD9\x87\xD8\xB1\xD8\xA9"},
    {"what XML cannot hold", "not XML\xEF\xBF\xBE\xEF\xBF\xBF", "not XML", "not XML"},
    {"an emoji", "emoji \xF0\x9F\x98\x80 kept", "emoji \xF0\x9F\x98\x80 kept", "emoji \xF0\x9F\x98\x80 kept"},
    {"a stray continuation byte",
     "a\x80"
     "b",
     "a" + kFffd + "b", "a" + kFffd + "b"},
    {"a cut sequence", "end\xE2\x82", "end" + kFffd + kFffd, "end" + kFffd + kFffd},
    {"an overlong form", "\xC0\xAF", kFffd + kFffd, kFffd + kFffd},
    {"an encoded surrogate", "\xED\xA0\x80", kFffd, kFffd},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", kFffd, kFffd},
    {"a byte that starts nothing", "\xFF", kFffd, kFffd},
    {"trailing blanks", "end  ", "end", "end  "},
};

TEST(PlainText, TakesControlsEscapesAndReorderingOutOfHostileText) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(platform::PlainLine(c.text), c.line);
        EXPECT_EQ(platform::PlainLines(c.text), c.lines);
        // Cleaned text is clean: cleaning it again changes nothing, so a
        // value cleaned twice on its way (the panel, then the export) is the same.
        EXPECT_EQ(platform::PlainLine(c.line), c.line);
        EXPECT_EQ(platform::PlainLines(c.lines), c.lines);
        // The UTF-16 road gives the same.
        EXPECT_EQ(platform::PlainLine(platform::Utf8ToWide(c.text)), platform::Utf8ToWide(c.line));
        EXPECT_EQ(platform::PlainLines(platform::Utf8ToWide(c.text)), platform::Utf8ToWide(c.lines));
    }
}

TEST(PlainText, ALoneSurrogateOfUtf16TextBecomesAReplacementCharacter) {
    const std::u16string text = {
        u'a', char16_t(0xD800), u'b', char16_t(0xDC00), char16_t(0xD83D), char16_t(0xDE00)};
    const std::u16string expected = {u'a', 0xFFFD, u'b', 0xFFFD, char16_t(0xD83D), char16_t(0xDE00)};
    EXPECT_EQ(platform::PlainLine(text), expected);
    EXPECT_EQ(platform::PlainLines(text), expected);
    EXPECT_EQ(platform::PlainLine(std::u16string(1, char16_t(0xDBFF))), u"\uFFFD"); // a high one at the end
}

TEST(PlainText, CutsBetweenCharactersWithOrWithoutAMark) {
    struct Cut {
        std::string text;
        size_t maxChars;
        CutMark mark;
        std::string line;
    };
    const std::string u = "\xC3\xBC";             // two bytes
    const std::string euro = "\xE2\x82\xAC";      // three
    const std::string smile = "\xF0\x9F\x98\x80"; // four
    const Cut cases[] = {
        {std::string(300, 'x'), kMaxOutsideTextChars, CutMark::Ellipsis,
         std::string(kMaxOutsideTextChars, 'x') + "..."},
        {std::string(kMaxOutsideTextChars, 'x'), kMaxOutsideTextChars, CutMark::Ellipsis,
         std::string(kMaxOutsideTextChars, 'x')},
        // Dropped characters do not count, nor do breaks that nothing follows.
        {std::string(kMaxOutsideTextChars, 'x') + "\xE2\x80\xAE\x07\x1b[0m\r\n", kMaxOutsideTextChars,
         CutMark::Ellipsis, std::string(kMaxOutsideTextChars, 'x')},
        {Repeat(u, 300), 200, CutMark::Ellipsis, Repeat(u, 200) + "..."},
        {Repeat(u, 300), 255, CutMark::None, Repeat(u, 255)},
        {Repeat(euro, 1001), 1000, CutMark::None, Repeat(euro, 1000)},
        {std::string(254, 'a') + smile + "b", 255, CutMark::None, std::string(254, 'a') + smile},
        {std::string(255, 'a') + smile, 255, CutMark::None, std::string(255, 'a')},
        {std::string(255, 'a') + smile, 256, CutMark::None, std::string(255, 'a') + smile},
        // A blank where the text is cut does not end it.
        {"word " + std::string(10, 'b'), 5, CutMark::None, "word"},
        {"word " + std::string(10, 'b'), 5, CutMark::Ellipsis, "word..."},
        {"word\n\nbbbb", 5, CutMark::None, "word"},
        {"\xFF\xFF\xFF", 2, CutMark::None, kFffd + kFffd},
        {"abc", 0, CutMark::None, ""},
        {std::string(100000, 'x'), std::string::npos, CutMark::None, std::string(100000, 'x')},
    };
    for (const Cut& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20) + " / " + std::to_string(c.maxChars));
        EXPECT_EQ(platform::PlainLine(c.text, c.maxChars, c.mark), c.line);
    }
    // Lines keep their breaks and trim nothing.
    EXPECT_EQ(platform::PlainLines("ab\r\ncd", 4, CutMark::None), "ab\r\n");
    EXPECT_EQ(platform::PlainLines("ab \r\ncd", 3, CutMark::Ellipsis), "ab ...");
    EXPECT_EQ(platform::PlainLines(std::string(5000, '\n'), std::string::npos), std::string(5000, '\n'));
}

} // namespace
