#pragma once
// The version check: fetch the latest version number from the maker's site,
// compare it with the built-in one and say which of three outcomes the user
// sees. The dialog and the message boxes are the window's.
#include "geo/httpclient.h"

#include <string>
#include <string_view>

namespace update {

inline constexpr const char* kBuiltInVersion = "1.40";

// The maker's site: VELLIMAP_UPDATE_URL, else the built-in address.
std::string UpdateSiteUrl();
std::string VersionFileUrl();  // <site>/download/ver/vellimap.txt
std::string ExeInstallerUrl(); // <site>/download/vellimap64.exe
std::string MsiInstallerUrl(); // <site>/download/vellimap64.msi

enum class UpdateOutcome {
    NewerVersion, // show the update dialog
    UpToDate,     // "You are Up To Date"
    Unknown,      // "We are unable to determine the current version. Please try again later"
    Failed,       // the request failed; error holds the message to show
};

struct UpdateCheckResult {
    UpdateOutcome outcome = UpdateOutcome::Failed;
    std::string answer; // the trimmed body (set unless Failed)
    std::string vernum; // "v" + answer (set unless Failed)
    std::string error;
};

// The body with blanks and control characters removed at both ends.
std::string TrimAnswer(std::string_view body);

// A version number as the user's locale writes it, or as the version file is
// published ("1.40"). 0 when the text is not a number.
double ReadVersion(std::string_view text);

// The outcome for a trimmed answer against the built-in version.
UpdateOutcome CompareWithBuiltIn(std::string_view answer);

// Fetch, trim and compare; never throws for a network failure.
UpdateCheckResult CheckForUpdates(const geo::HttpOptions& options = geo::DefaultHttpOptions());

// The texts the window shows.
std::string OutcomeMessage(const UpdateCheckResult& result); // label or message box text
std::string ExeCaption(std::string_view vernum);             // "EXE Installer v1.41 (64 Bit)"
std::string MsiCaption(std::string_view vernum);             // "MSI Installer v1.41 (64 Bit)"

} // namespace update
