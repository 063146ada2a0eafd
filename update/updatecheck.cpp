#include "update/updatecheck.h"

#include "platform/numbertext.h"

#include <cstdlib>

namespace update {
namespace {

// A neutral placeholder for the maker's site; a build for release sets its own
// through VELLIMAP_UPDATE_URL or here.
constexpr const char* kDefaultSite = "https://vellimap.example.org";

} // namespace

std::string UpdateSiteUrl() {
    const char* env = std::getenv("VELLIMAP_UPDATE_URL");
    std::string site = (env && *env) ? env : kDefaultSite;
    while (!site.empty() && site.back() == '/')
        site.pop_back();
    return site;
}

std::string VersionFileUrl() {
    return UpdateSiteUrl() + "/download/ver/vellimap.txt";
}
std::string ExeInstallerUrl() {
    return UpdateSiteUrl() + "/download/vellimap64.exe";
}
std::string MsiInstallerUrl() {
    return UpdateSiteUrl() + "/download/vellimap64.msi";
}

std::string TrimAnswer(std::string_view body) {
    return std::string(platform::TrimBlanks(body));
}

double ReadVersion(std::string_view text) {
    // The user's decimal separator is accepted, and so is the "." the version
    // file is published with: read with the locale alone, "1.40" would never
    // be a number where the separator is ",", and the check would always fail.
    if (const auto value = platform::ReadFloat(text, platform::NumberStyle::User)) return *value;
    return platform::ReadFloat(text, platform::NumberStyle::Invariant).value_or(0);
}

UpdateOutcome CompareWithBuiltIn(std::string_view answer) {
    const double current = ReadVersion(kBuiltInVersion);
    const double latest = ReadVersion(answer);
    if (current > 0 && latest > 0)
        return latest > current ? UpdateOutcome::NewerVersion : UpdateOutcome::UpToDate;
    return UpdateOutcome::Unknown;
}

UpdateCheckResult CheckForUpdates(const geo::HttpOptions& options) {
    UpdateCheckResult result;
    std::string body;
    try {
        body = geo::HttpGet(VersionFileUrl(), options);
    } catch (const geo::HttpError& e) {
        result.error = e.what();
        return result;
    }
    result.answer = TrimAnswer(body);
    result.vernum = "v" + result.answer;
    result.outcome = CompareWithBuiltIn(result.answer);
    return result;
}

std::string OutcomeMessage(const UpdateCheckResult& result) {
    switch (result.outcome) {
    case UpdateOutcome::NewerVersion:
        return "There is a newer version v" + result.answer + " available for download";
    case UpdateOutcome::UpToDate:
        return "You are Up To Date";
    case UpdateOutcome::Unknown:
        return "We are unable to determine the current version. Please try again later";
    case UpdateOutcome::Failed:
        break;
    }
    return result.error;
}

std::string ExeCaption(std::string_view vernum) {
    return "EXE Installer " + std::string(vernum) + " (64 Bit)";
}
std::string MsiCaption(std::string_view vernum) {
    return "MSI Installer " + std::string(vernum) + " (64 Bit)";
}

} // namespace update
