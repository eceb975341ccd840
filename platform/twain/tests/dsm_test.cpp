/*
 * Drives the TWAIN source manager from inside the test process, against two installed copies of
 * one fake source. The fixture installs them before a test runs; the test then opens the manager
 * through an Application and, where it needs one, a source after that. A failed call returns only
 * TWRC_FAILURE, so the tests read the reason with a second call straight after it. What a source
 * announces waits until the test calls Pump, which lets a test choose what is still pending at
 * each step.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "twain/testing/application.h"

using twain_testing::Application;

namespace {

// The length is bounded by the array, so a name that fills it without a terminating zero is still
// read within its bounds.
std::string Name(const TW_STR32 s) { return std::string(s, strnlen(s, sizeof(TW_STR32))); }

class SourceManager : public testing::Test {
protected:
    void SetUp() override
    {
        twain_testing::InstallSourceManager();
        // Real copies give each source its own globals; with links, Alpha and Beta would share one
        // identity and one condition code. The file names differ in letter case, so the search has
        // to accept both spellings.
        alpha_ = twain_testing::InstallSource("twain_fake_source.so", "Alpha", "Fake.ds", true);
        twain_testing::InstallSource("twain_fake_source.so", "Beta", "FAKE.DS", true);
    }
    std::filesystem::path alpha_;
};

}  // namespace

TEST_F(SourceManager, ListsTheSourcesItFindsUnderTheTwainFolder)
{
    Application app;
    ASSERT_EQ(app.OpenManager(), TWRC_SUCCESS);
    EXPECT_NE(app.Identity().Id, 0u);
    std::vector<std::string> names;
    TW_IDENTITY found{};
    // The same identity goes into every call and is overwritten with the next source; any code but
    // TWRC_SUCCESS ends the walk.
    for (TW_UINT16 rc = app.ToManager(DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &found); rc == TWRC_SUCCESS;
         rc = app.ToManager(DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &found)) {
        names.push_back(Name(found.ProductName));
        EXPECT_NE(found.Id, 0u);
        EXPECT_NE(found.Id, app.Identity().Id);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Beta"}));
    ASSERT_EQ(app.ToManager(DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, &found), TWRC_SUCCESS);
    EXPECT_EQ(Name(found.ProductName), "Alpha");
    EXPECT_EQ(app.CloseManager(), TWRC_SUCCESS);
}

TEST_F(SourceManager, OpensASourceByNameAndRoutesOnlyToSourcesTheApplicationOpened)
{
    Application app;
    ASSERT_EQ(app.OpenManager(), TWRC_SUCCESS);
    // Not open yet: nothing reaches it.
    app.Source().Id = 999;
    EXPECT_EQ(app.ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, nullptr), TWRC_FAILURE);
    EXPECT_EQ(app.ManagerCondition(), TWCC_BADDEST);

    EXPECT_EQ(app.OpenSource("no such source"), TWRC_FAILURE);
    EXPECT_EQ(app.ManagerCondition(), TWCC_NODS);

    // The lower-case name must still find the source, whose own spelling, taken from its folder,
    // comes back as "Beta".
    ASSERT_EQ(app.OpenSource("beta"), TWRC_SUCCESS);
    EXPECT_EQ(Name(app.Source().ProductName), "Beta");
    // The source took the identity with the Id the manager gave it.
    TW_IDENTITY asked{};
    ASSERT_EQ(app.ToSource(DG_CONTROL, DAT_IDENTITY, MSG_GET, &asked), TWRC_SUCCESS);
    EXPECT_EQ(asked.Id, app.Source().Id);

    // A second application cannot take it, and the first cannot leave with it open.
    Application other;
    ASSERT_EQ(other.OpenManager(), TWRC_SUCCESS);
    EXPECT_EQ(other.OpenSource("Beta"), TWRC_FAILURE);
    EXPECT_EQ(other.ManagerCondition(), TWCC_MAXCONNECTIONS);
    EXPECT_EQ(app.CloseManager(), TWRC_FAILURE);
    EXPECT_EQ(app.ManagerCondition(), TWCC_SEQERROR);

    EXPECT_EQ(app.CloseSource(), TWRC_SUCCESS);
    // The refused attempt above must leave nothing behind: the same application gets the source as
    // soon as the first one lets go.
    EXPECT_EQ(other.OpenSource("Beta"), TWRC_SUCCESS);
    EXPECT_EQ(other.CloseSource(), TWRC_SUCCESS);
    EXPECT_EQ(app.CloseManager(), TWRC_SUCCESS);
    EXPECT_EQ(other.CloseManager(), TWRC_SUCCESS);
}

TEST_F(SourceManager, ASourceThatRefusesToOpenLeavesItsReasonWithTheManager)
{
    // Only the file's existence counts; the source never reads the text in it.
    std::ofstream(alpha_ / "refuse-open") << "no\n";
    Application app;
    ASSERT_EQ(app.OpenManager(), TWRC_SUCCESS);
    EXPECT_EQ(app.OpenSource("Alpha"), TWRC_FAILURE);
    EXPECT_EQ(app.ManagerCondition(), TWCC_OPERATIONERROR);
    std::filesystem::remove(alpha_ / "refuse-open");
    EXPECT_EQ(app.OpenSource("Alpha"), TWRC_SUCCESS);
    EXPECT_EQ(app.CloseSource(), TWRC_SUCCESS);
}

// The source's messages travel only through the application's message loop:
// the manager wakes the loop with a posted message and answers the next
// MSG_PROCESSEVENT with the source's message. Two announcements that wait
// together arrive once.
TEST_F(SourceManager, DeliversTheSourcesMessagesThroughProcessEvent)
{
    Application app;
    ASSERT_EQ(app.OpenManager(), TWRC_SUCCESS);
    ASSERT_EQ(app.OpenSource("Alpha"), TWRC_SUCCESS);
    TW_USERINTERFACE ui{1, 0, reinterpret_cast<TW_HANDLE>(app.Window())};
    ASSERT_EQ(app.ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);

    MSG waiting;
    // PM_NOREMOVE leaves the wake-up in the queue, where Pump still needs to find it.
    ASSERT_TRUE(PeekMessageA(&waiting, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(waiting.hwnd, app.Window());
    EXPECT_EQ(app.Pump(), (std::vector<TW_UINT16>{MSG_XFERREADY}));
    EXPECT_TRUE(app.Pump().empty());

    ASSERT_EQ(app.ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    EXPECT_EQ(app.Pump(), (std::vector<TW_UINT16>{MSG_CLOSEDSREQ}));

    // A message waiting when the source is closed does not reach the next opening.
    ASSERT_EQ(app.ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    // Closed without a Pump, so the transfer announced by MSG_ENABLEDS is still undelivered here.
    ASSERT_EQ(app.CloseSource(), TWRC_SUCCESS);
    ASSERT_EQ(app.OpenSource("Alpha"), TWRC_SUCCESS);
    EXPECT_TRUE(app.Pump().empty());
    EXPECT_EQ(app.CloseSource(), TWRC_SUCCESS);
}
