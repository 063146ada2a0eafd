#include "update/updatecheck.h"

#include "geo_standin.h"
#include "platform/numberformat.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using update::UpdateOutcome;

class UpdateCheckTest : public ::testing::Test {
protected:
    update::UpdateCheckResult Check(const std::string& answer) {
        server.Reply(answer, 200, "text/plain");
        geo::HttpOptions options;
        options.timeout = 2s;
        return update::CheckForUpdates(options);
    }
    standin::Server server;
    standin::ScopedEnv env{"VELLIMAP_UPDATE_URL", server.BaseUrl() + "/"};
};

TEST_F(UpdateCheckTest, AsksForTheVersionFileOnTheSite) {
    Check("1.40");
    ASSERT_EQ(server.Targets().size(), 1u);
    EXPECT_EQ(server.Targets()[0], "/download/ver/vellimap.txt");
    EXPECT_EQ(server.UserAgents()[0], "Vellimap");
    EXPECT_EQ(update::ExeInstallerUrl(), server.BaseUrl() + "/download/vellimap64.exe");
    EXPECT_EQ(update::MsiInstallerUrl(), server.BaseUrl() + "/download/vellimap64.msi");
}

struct AnswerCase {
    const char* answer;
    UpdateOutcome outcome;
    const char* vernum;
    const char* message;
};

TEST_F(UpdateCheckTest, OutcomesUnderAPointDecimalLocale) {
    platform::ScopedNumberFormat point({'.', ','});
    const char* upToDate = "You are Up To Date";
    const char* unknown = "We are unable to determine the current version. Please try again later";
    const AnswerCase cases[] = {
        {"1.40", UpdateOutcome::UpToDate, "v1.40", upToDate},
        {"  1.40 \r\n", UpdateOutcome::UpToDate, "v1.40", upToDate},
        {"1.4", UpdateOutcome::UpToDate, "v1.4", upToDate},
        {"1.41", UpdateOutcome::NewerVersion, "v1.41",
         "There is a newer version v1.41 available for download"},
        {"1.5", UpdateOutcome::NewerVersion, "v1.5", "There is a newer version v1.5 available for download"},
        {"1.3", UpdateOutcome::UpToDate, "v1.3", upToDate},
        {"", UpdateOutcome::Unknown, "v", unknown},
        {"version 1.5", UpdateOutcome::Unknown, "vversion 1.5", unknown},
        {"1,41", UpdateOutcome::Unknown, "v1,41", unknown},
        {"1.000,5", UpdateOutcome::Unknown, "v1.000,5", unknown},
        {"<html>Not here</html>", UpdateOutcome::Unknown, "v<html>Not here</html>", unknown},
        {"0", UpdateOutcome::Unknown, "v0", unknown},
        {"-2", UpdateOutcome::Unknown, "v-2", unknown},
        {"1e999", UpdateOutcome::Unknown, "v1e999", unknown},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(std::string("answer \"") + c.answer + "\"");
        const update::UpdateCheckResult r = Check(c.answer);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.vernum, c.vernum);
        EXPECT_EQ(update::OutcomeMessage(r), c.message);
    }
}

TEST_F(UpdateCheckTest, ACommaDecimalLocaleReadsItsOwnFormatAndThePublishedOne) {
    platform::ScopedNumberFormat comma({',', '.'});
    EXPECT_EQ(Check("1,41").outcome, UpdateOutcome::NewerVersion);
    EXPECT_EQ(Check("1.41").outcome, UpdateOutcome::NewerVersion);
    EXPECT_EQ(Check("1.40").outcome, UpdateOutcome::UpToDate);
    EXPECT_EQ(Check("1,3").outcome, UpdateOutcome::UpToDate);
    EXPECT_EQ(Check("version 1,5").outcome, UpdateOutcome::Unknown);
}

TEST_F(UpdateCheckTest, AFailedRequestIsAnErrorWithItsMessage) {
    server.Reply("Not Found", 404, "text/plain");
    update::UpdateCheckResult r = update::CheckForUpdates();
    EXPECT_EQ(r.outcome, UpdateOutcome::Failed);
    EXPECT_NE(r.error.find("404"), std::string::npos) << r.error;
    EXPECT_EQ(update::OutcomeMessage(r), r.error);
    EXPECT_EQ(r.vernum, "");

    standin::ScopedEnv closed("VELLIMAP_UPDATE_URL", standin::ClosedPortUrl());
    r = update::CheckForUpdates();
    EXPECT_EQ(r.outcome, UpdateOutcome::Failed);
    EXPECT_FALSE(r.error.empty());
}

TEST(UpdateCheck, InstallerCaptionsAndDefaultSite) {
    EXPECT_EQ(update::MsiCaption("v1.50"), "MSI Installer v1.50 (64 Bit)");
    EXPECT_EQ(update::ExeCaption("v1.50"), "EXE Installer v1.50 (64 Bit)");
    standin::ScopedEnv env("VELLIMAP_UPDATE_URL", "");
    EXPECT_EQ(update::VersionFileUrl().rfind("https://", 0), 0u);
    EXPECT_NE(update::VersionFileUrl().find("/download/ver/vellimap.txt"), std::string::npos);
}

} // namespace
