// Diagnostic command used by the tests and benchmarks; not installed with the program.
//   vellimap-meta dump FILE...   one JSON object per line and file
//   vellimap-meta setgps FILE LAT LON [--notes TEXT]
//                                what "Update Photo" writes into one photo; exit 0
//                                only when the file was rewritten, else 1 with one
//                                line on standard error that says why
#include "metadata/imageio.h"
#include "platform/codepage.h"
#include "platform/numbertext.h"
#include "tools/metadump.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using json = nlohmann::ordered_json;

// One command-line argument: its text for output and numbers, and the file it
// names. Windows hands the program UTF-16 arguments: the text is their UTF-8 and
// the path is made from them directly, so no name is squeezed through the ANSI
// code page. Elsewhere both are the bytes as given.
struct Argument {
    std::string text;
    std::filesystem::path path;
};
using Arguments = std::vector<Argument>;

int CmdDump(const Arguments& args)
{
    if (args.empty()) return 2;
    int rc = 0;
    for (const Argument& file : args) {
        json j;
        try {
            j = metadump::DumpRecord(file.text, file.path);
        } catch (const std::exception& e) {
            j = json{{"file", file.text}, {"ok", false}, {"error", e.what()}};
            rc = 1;
        }
        std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    }
    return rc;
}

// A decimal number written with "." whatever the locale; false unless the whole text is one.
bool ParseDegrees(const std::string& text, double limit, double& value)
{
    const std::optional<double> v = platform::ReadFloat(text, platform::NumberStyle::Invariant);
    if (!v || std::fabs(*v) > limit) return false;
    value = *v;
    return true;
}

std::string Trimmed(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

int CmdSetGps(const Arguments& args)
{
    if (args.size() != 3 && args.size() != 5) return 2;
    if (args.size() == 5 && args[3].text != "--notes") return 2;
    double lat, lon;
    if (!ParseDegrees(args[1].text, 90, lat) || !ParseDegrees(args[2].text, 180, lon)) {
        std::fprintf(stderr, "vellimap-meta: not a latitude and longitude in degrees: %s %s\n",
                     args[1].text.c_str(), args[2].text.c_str());
        return 2;
    }
    const std::filesystem::path& file = args[0].path;
    try {
        TImageIO io;
        // Read once: the new file is built from these bytes, and replaces the file
        // only while it is still the one read.
        io.ParamsFromFileForUpdate(file);
        TIOParams& p = io.Params();
        if (args.size() == 5) {
            p.setEXIF_Notes(platform::Utf8ToWide(Trimmed(args[4].text)));
        }
        p.setEXIF_GPSPosition(lat, lon);
        p.setEXIF_HasEXIFData(true);
        if (!io.InjectJpegEXIF(file)) {
            std::fprintf(stderr, "vellimap-meta: %s was not rewritten: %s\n", args[0].text.c_str(),
                         io.InjectRefusal().c_str());
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vellimap-meta: %s\n", e.what());
        return 1;
    }
    return 0;
}

struct Command {
    const char* name;
    const char* usage;
    int (*run)(const Arguments& args); // the arguments after the command name
};

const Command kCommands[] = {
    {"dump", "dump FILE...   one JSON object per line and file", CmdDump},
    {"setgps", "setgps FILE LAT LON [--notes TEXT]   write a position (and notes) into a photo", CmdSetGps},
};

int Usage()
{
    std::fprintf(stderr, "usage:\n");
    for (const Command& c : kCommands) std::fprintf(stderr, "  vellimap-meta %s\n", c.usage);
    return 2;
}

int Run(const Arguments& args)
{
    if (args.size() < 2) return Usage();
    for (const Command& c : kCommands) {
        if (args[1].text == c.name) {
            const int rc = c.run(Arguments(args.begin() + 2, args.end()));
            return rc == 2 ? Usage() : rc;
        }
    }
    return Usage();
}

} // namespace

#ifdef _WIN32
// Built with -municode: the C runtime parses the command line as it does for
// main, but keeps every character.
int wmain(int argc, wchar_t** argv)
{
    Arguments args;
    for (int i = 0; i < argc; ++i) {
        const std::wstring wide(argv[i]);
        const std::u16string text(wide.begin(), wide.end());
        args.push_back({platform::WideToUtf8(text), std::filesystem::path(wide)});
    }
    return Run(args);
}
#else
int main(int argc, char** argv)
{
    Arguments args;
    for (int i = 0; i < argc; ++i)
        args.push_back({argv[i], std::filesystem::path(argv[i])});
    return Run(args);
}
#endif
