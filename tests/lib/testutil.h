#pragma once
// Shared helpers of the library tests: the photo corpus, temporary folders and
// running the oracle tools.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#ifdef _WIN32
#include "platform/codepage.h"
#else
#include <sys/wait.h>
#endif
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testutil {

inline std::filesystem::path CorpusDir() { return std::filesystem::path(VELLIMAP_CORPUS_DIR) / "files"; }

// One row of the corpus's INDEX.tsv: its fields by the names of the header line.
using CorpusRow = std::map<std::string, std::string>;

// Every row of INDEX.tsv, in its order: the photos the corpus holds.
inline std::vector<CorpusRow> CorpusIndex()
{
    const auto split = [](const std::string& line) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            fields.push_back(line.substr(start, tab - start));
        fields.push_back(line.substr(start));
        return fields;
    };
    std::vector<CorpusRow> rows;
    std::ifstream in(CorpusDir().parent_path() / "INDEX.tsv");
    std::string line;
    if (!std::getline(in, line)) return rows;
    const std::vector<std::string> names = split(line);
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const std::vector<std::string> fields = split(line);
        CorpusRow& row = rows.emplace_back();
        for (size_t i = 0; i < names.size() && i < fields.size(); ++i) row[names[i]] = fields[i];
    }
    return rows;
}

// Every photo of the corpus, sorted by name. The folder must hold exactly the
// photos INDEX.tsv lists: a loop over the corpus that found none, or fewer,
// fails the test that runs it rather than passing on what was left.
inline std::vector<std::filesystem::path> CorpusFiles()
{
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(CorpusDir(), ec))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> found, listed;
    for (const auto& f : files) found.push_back(f.filename().string());
    for (const CorpusRow& row : CorpusIndex()) listed.push_back(row.at("file"));
    std::sort(listed.begin(), listed.end());
    if (listed.empty() || found != listed) {
        std::string missing, unlisted;
        for (const auto& name : listed)
            if (!std::binary_search(found.begin(), found.end(), name)) missing += " " + name;
        for (const auto& name : found)
            if (!std::binary_search(listed.begin(), listed.end(), name)) unlisted += " " + name;
        ADD_FAILURE() << "the corpus folder " << CorpusDir() << " holds " << found.size() << " photos, INDEX.tsv lists "
                      << listed.size() << (missing.empty() ? "" : "; missing:") << missing
                      << (unlisted.empty() ? "" : "; not listed:") << unlisted;
    }
    return files;
}

// A C file by its wide name on Windows (MinGW's fstreams pass a path on as an
// ANSI name, which loses every character outside the code page).
inline FILE* OpenFile(const std::filesystem::path& p, const char* mode)
{
#ifdef _WIN32
    const std::string m(mode);
    return _wfopen(p.c_str(), std::wstring(m.begin(), m.end()).c_str());
#else
    return std::fopen(p.c_str(), mode);
#endif
}

inline std::vector<uint8_t> ReadBytes(const std::filesystem::path& p)
{
    std::vector<uint8_t> bytes;
    FILE* f = OpenFile(p, "rb");
    if (!f) return bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    return bytes;
}

inline void WriteBytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes)
{
    FILE* f = OpenFile(p, "wb");
    if (!f) return;
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f); // an empty vector's data may be null
    std::fclose(f);
}

// A writable copy of a file. (MinGW's std::filesystem::copy_file fails on names
// outside ASCII, and copies the corpus's read-only mode along.)
inline void CopyFile(const std::filesystem::path& from, const std::filesystem::path& to)
{
    WriteBytes(to, ReadBytes(from));
}

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir()
    {
        static std::mt19937_64 rng{std::random_device{}()};
        const auto base = std::filesystem::temp_directory_path();
        for (;;) {
            fPath = base / ("vellimap-test-" + std::to_string(rng() % 1000000000000ULL));
            if (std::filesystem::create_directory(fPath)) break; // an existing one is someone else's
        }
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(fPath, ec);
    }
    const std::filesystem::path& path() const { return fPath; }

private:
    std::filesystem::path fPath;
};

// Runs a command (through cmd.exe on Windows, sh elsewhere) and returns what it
// printed on standard output. The command is UTF-8; Windows gets it as UTF-16, so
// names outside the ANSI code page reach the program whole.
inline std::string RunCommand(const std::string& cmd, int* status = nullptr)
{
    std::string out;
#ifdef _WIN32
    // cmd.exe takes the whole line in quotes when it starts with a quoted program.
    const std::u16string line = platform::Utf8ToWide("\"" + cmd + "\"");
    FILE* p = _wpopen(std::wstring(line.begin(), line.end()).c_str(), L"rb");
#else
    FILE* p = popen(cmd.c_str(), "r");
#endif
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
#ifdef _WIN32
    const int rc = _pclose(p);
#else
    const int rc = pclose(p);
#endif
    if (status) *status = rc;
    return out;
}

#ifdef _WIN32

// The oracle tools (exiftool, exiv2) are Linux programs here: the Windows build
// runs under Wine, which has none of them.
inline bool HaveTool(const std::string&) { return false; }

// One argument for cmd.exe and the C runtime's command-line parser. Every
// argument the tests pass is free of double quotes.
inline std::string ShellQuote(const std::string& s) { return "\"" + s + "\""; }

// Where a command's unwanted output goes.
inline const char* NullDevice() { return "NUL"; }

// A command's exit code from RunCommand's status.
inline int ExitCode(int status) { return status; }

#else

inline bool HaveTool(const std::string& name)
{
    int st = 0;
    RunCommand("command -v " + name + " >/dev/null 2>&1", &st);
    return st == 0;
}

inline std::string ShellQuote(const std::string& s)
{
    std::string r = "'";
    for (char c : s) {
        if (c == '\'')
            r += "'\\''";
        else
            r += c;
    }
    return r + "'";
}

inline const char* NullDevice() { return "/dev/null"; }

inline int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

#endif

// A file or folder name in Latin, CJK and Greek letters with a character beyond
// 16 bits: no one ANSI code page holds it, so on Windows it reaches the system
// whole only as UTF-16.
inline std::filesystem::path NonAsciiName()
{
    return std::filesystem::path(u8"Z\u00FCrich \u6771\u4EAC \u0395\u03BB\u03BB\u03AC\u03B4\u03B1 \U0001F5FA");
}

// A path for a command line and for messages: UTF-8 on every system.
inline std::string PathText(const std::filesystem::path& p)
{
    const auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

} // namespace testutil
