// The source's triplets in every state: what each answers, the condition
// code it leaves and the state it goes to; the identity, the opening rules
// and the condition code's life.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "mfc/afxwin.h"
#include "source_fixture.h"
#include "win32/files.h"
#include "win32/memory.h"
#include "win32/paths.h"
#include "win32/window.h"

namespace fs = std::filesystem;
using stillsource_test::DirectSource;
using stillsource_test::StillSourceTest;
using stillsource_test::Value;

namespace {

struct Row {
    const char* name;
    TW_UINT32 dg;
    TW_UINT16 dat;
    TW_UINT16 msg;
    // Where the source takes it, its answer there and the state it leaves.
    std::vector<int> states;
    TW_UINT16 rc;
    int to;  // 0: stays
    // Elsewhere the source refuses it with this code (TWCC_SEQERROR unless
    // the triplet is refused everywhere).
    TW_UINT16 refusal = TWCC_SEQERROR;
    std::vector<int> badProtocolStates = {};
};

const std::vector<int> kAll = {300, 400, 500, 600, 700};

// The matrix, with a second picture waiting in states 600 and 700.
const std::vector<Row>& Matrix()
{
    static const std::vector<Row> rows = {
        {"IDENTITY GET", DG_CONTROL, DAT_IDENTITY, MSG_GET, kAll, TWRC_SUCCESS, 0},
        {"IDENTITY OPENDS", DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, {300}, TWRC_SUCCESS, 400},
        {"IDENTITY CLOSEDS", DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, {400}, TWRC_SUCCESS, 300},
        {"IDENTITY SET", DG_CONTROL, DAT_IDENTITY, MSG_SET, {}, 0, 0, TWCC_BADPROTOCOL},
        {"USERINTERFACE ENABLEDS", DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, {400}, TWRC_SUCCESS, 500},
        {"USERINTERFACE DISABLEDS", DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, {500, 600, 700}, TWRC_SUCCESS, 400},
        {"USERINTERFACE GET", DG_CONTROL, DAT_USERINTERFACE, MSG_GET, {}, 0, 0, TWCC_BADPROTOCOL},
        {"CAPABILITY GET", DG_CONTROL, DAT_CAPABILITY, MSG_GET, kAll, TWRC_SUCCESS, 0},
        {"STATUS GET", DG_CONTROL, DAT_STATUS, MSG_GET, kAll, TWRC_SUCCESS, 0},
        {"STATUS SET", DG_CONTROL, DAT_STATUS, MSG_SET, {}, 0, 0, TWCC_BADDEST},
        {"PENDINGXFERS GET", DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, {400, 500, 600, 700}, TWRC_SUCCESS, 0},
        {"PENDINGXFERS ENDXFER", DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, {600, 700}, TWRC_SUCCESS, 600},
        {"PENDINGXFERS RESET", DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, {600, 700}, TWRC_SUCCESS, 500},
        {"PENDINGXFERS SET", DG_CONTROL, DAT_PENDINGXFERS, MSG_SET, {}, 0, 0, TWCC_BADPROTOCOL},
        {"SETUPMEMXFER GET", DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, {400, 500, 600}, TWRC_SUCCESS, 0},
        {"SETUPFILEXFER GET", DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, {400, 500, 600}, TWRC_SUCCESS, 0},
        {"SETUPFILEXFER GETDEFAULT", DG_CONTROL, DAT_SETUPFILEXFER, MSG_GETDEFAULT, {400, 500, 600}, TWRC_SUCCESS, 0},
        {"SETUPFILEXFER SET", DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, {400, 500, 600}, TWRC_SUCCESS, 0},
        {"SETUPFILEXFER RESET", DG_CONTROL, DAT_SETUPFILEXFER, MSG_RESET, {400}, TWRC_SUCCESS, 0, TWCC_SEQERROR,
         {500, 600}},
        {"XFERGROUP GET", DG_CONTROL, DAT_XFERGROUP, MSG_GET, {400, 500, 600}, TWRC_SUCCESS, 0},
        {"PARENT OPENDSM", DG_CONTROL, DAT_PARENT, MSG_OPENDSM, {}, 0, 0, TWCC_BADPROTOCOL},
        {"IMAGEINFO GET", DG_IMAGE, DAT_IMAGEINFO, MSG_GET, {600}, TWRC_SUCCESS, 0},
        {"EXTIMAGEINFO GET", DG_IMAGE, DAT_EXTIMAGEINFO, MSG_GET, {600}, TWRC_SUCCESS, 0},
        {"IMAGELAYOUT GET", DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, {400, 500, 600}, TWRC_SUCCESS, 0},
        {"IMAGELAYOUT GETDEFAULT", DG_IMAGE, DAT_IMAGELAYOUT, MSG_GETDEFAULT, {400, 500, 600}, TWRC_SUCCESS, 0},
        {"IMAGELAYOUT SET", DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, {400}, TWRC_CHECKSTATUS, 0},
        {"IMAGELAYOUT RESET", DG_IMAGE, DAT_IMAGELAYOUT, MSG_RESET, {400}, TWRC_SUCCESS, 0},
        {"IMAGEMEMXFER GET", DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, {600, 700}, TWRC_SUCCESS, 700},
        {"IMAGENATIVEXFER GET", DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, {600, 700}, TWRC_XFERDONE, 700},
        {"IMAGEFILEXFER GET", DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, {600, 700}, TWRC_XFERDONE, 700},
        {"CIECOLOR GET", DG_IMAGE, DAT_CIECOLOR, MSG_GET, {}, 0, 0, TWCC_BADPROTOCOL},
        {"PALETTE8 GET", DG_IMAGE, DAT_PALETTE8, MSG_GET, {}, 0, 0, TWCC_BADPROTOCOL},
        {"AUDIO AUDIOINFO GET", DG_AUDIO, DAT_AUDIOINFO, MSG_GET, {}, 0, 0, TWCC_BADPROTOCOL},
    };
    return rows;
}

bool Contains(const std::vector<int>& states, int state)
{
    for (int s : states)
        if (s == state) return true;
    return false;
}

// Well-formed data for every triplet of the matrix, so that only the state
// decides.
struct Data {
    TW_IDENTITY identity{};
    TW_USERINTERFACE ui{};
    TW_CAPABILITY capability{ICAP_XFERMECH, TWON_DONTCARE16, nullptr};
    TW_STATUS status{};
    TW_PENDINGXFERS pending{};
    TW_SETUPMEMXFER mem{};
    TW_SETUPFILEXFER file{};
    TW_UINT32 group = 0;
    TW_IMAGEINFO info{};
    TW_UINT32 ext[4] = {1, 0, 0, 0};  // one TW_INFO
    TW_IMAGELAYOUT layout{};
    std::vector<BYTE> stripBuffer = std::vector<BYTE>(1920);
    TW_IMAGEMEMXFER strip{};
    TW_UINT32 handle = 0;

    Data(HWND window, const std::string& fileName)
    {
        ui = {1, 0, reinterpret_cast<TW_HANDLE>(window)};
        std::snprintf(file.FileName, sizeof file.FileName, "%s", fileName.c_str());
        file.Format = TWFF_BMP;
        strip.Memory = {TWMF_APPOWNS | TWMF_POINTER, 1920, stripBuffer.data()};
    }
    TW_MEMREF For(TW_UINT16 dat)
    {
        switch (dat) {
        case DAT_IDENTITY:
            return &identity;
        case DAT_USERINTERFACE:
            return &ui;
        case DAT_CAPABILITY:
            return &capability;
        case DAT_STATUS:
            return &status;
        case DAT_PENDINGXFERS:
            return &pending;
        case DAT_SETUPMEMXFER:
            return &mem;
        case DAT_SETUPFILEXFER:
            return &file;
        case DAT_XFERGROUP:
            return &group;
        case DAT_IMAGEINFO:
            return &info;
        case DAT_EXTIMAGEINFO:
            return ext;
        case DAT_IMAGELAYOUT:
            return &layout;
        case DAT_IMAGEMEMXFER:
            return &strip;
        case DAT_IMAGENATIVEXFER:
            return &handle;
        default:
            return &info;
        }
    }
};

class StateMatrix : public StillSourceTest, public testing::WithParamInterface<int> {};

}  // namespace

// Every triplet from every state: taken where the source takes it, refused
// with its condition code everywhere else, and a refusal leaves the state
// as it was. MSG_ENDXFER is taken only while a transfer is ready or running.
TEST_P(StateMatrix, EveryTripletIsTakenOrRefusedAsItsStateSays)
{
    const int state = GetParam();
    PutPicture("1.bmp", 64, 48, 1);
    PutPicture("2.bmp", 64, 48, 2);
    for (const Row& row : Matrix()) {
        SCOPED_TRACE(std::string(row.name) + " in state " + std::to_string(state));
        DirectSource source;
        source.GoTo(state);
        if (HasFatalFailure()) return;
        Data data(source.Window(), (cache_ / "out.bmp").string());
        const TW_UINT16 rc = source.Call(row.dg, row.dat, row.msg, data.For(row.dat));
        const TW_UINT16 condition = source.Condition();
        if (Contains(row.states, state)) {
            EXPECT_EQ(rc, row.rc);
            EXPECT_EQ(condition, TWCC_SUCCESS);
            EXPECT_EQ(source.ObservedState(), row.to ? row.to : state);
        } else {
            const TW_UINT16 expected = Contains(row.badProtocolStates, state) ? TWCC_BADPROTOCOL : row.refusal;
            EXPECT_EQ(rc, TWRC_FAILURE);
            EXPECT_EQ(condition, expected);
            EXPECT_EQ(source.ObservedState(), state);
        }
        if (data.capability.hContainer) GlobalFree(data.capability.hContainer);
        if (data.handle) GlobalFree(HandleFromId<HGLOBAL>(data.handle));
    }
}

INSTANTIATE_TEST_SUITE_P(States, StateMatrix, testing::Values(300, 400, 500, 600, 700),
                         [](const testing::TestParamInfo<int>& info) { return "State" + std::to_string(info.param); });

// The identity comes from the registry key named after the source's
// folder; the manager's Id is adopted at MSG_OPENDS.
TEST_F(StillSourceTest, TheIdentityIsTheRegistrysAndTheManagersId)
{
    DirectSource source;
    TW_IDENTITY identity{};
    ASSERT_EQ(source.Call(DG_CONTROL, DAT_IDENTITY, MSG_GET, &identity), TWRC_SUCCESS);
    EXPECT_STREQ(identity.ProductName, stillsource_test::kProductName);
    EXPECT_STREQ(identity.Manufacturer, "Lumacord");
    EXPECT_STREQ(identity.ProductFamily, "Digital Camera");
    EXPECT_EQ(Value(identity.ProtocolMajor), 1);
    EXPECT_EQ(Value(identity.ProtocolMinor), 8);
    EXPECT_EQ(Value(identity.SupportedGroups), DG_CONTROL | DG_IMAGE);
    EXPECT_EQ(Value(identity.Version.Language), TWLG_USA);

    TW_IDENTITY given = identity;
    given.Id = 42;
    ASSERT_EQ(source.Call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &given), TWRC_SUCCESS);
    ASSERT_EQ(source.Call(DG_CONTROL, DAT_IDENTITY, MSG_GET, &identity), TWRC_SUCCESS);
    EXPECT_EQ(Value(identity.Id), 42u);
}

// With pictures from the camera (Device 1) the source needs a camera
// driver to open; without (Device 0) it opens, and then has no dialog to
// show.
TEST_F(StillSourceTest, OpeningNeedsADriverNameOnlyForTheCamera)
{
    WriteIdentity("");
    WriteSettings(1, 0);
    {
        DirectSource source;
        TW_IDENTITY self{};
        EXPECT_EQ(source.Call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &self), TWRC_FAILURE);
        EXPECT_EQ(source.Condition(), TWCC_OPERATIONERROR);
        EXPECT_EQ(source.ObservedState(), 300);
    }
    WriteSettings(0, 0);
    DirectSource source;
    TW_IDENTITY self{};
    ASSERT_EQ(source.Call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &self), TWRC_SUCCESS);
    TW_USERINTERFACE ui{1, 0, reinterpret_cast<TW_HANDLE>(source.Window())};
    EXPECT_EQ(source.Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_FAILURE);
    EXPECT_EQ(source.Condition(), TWCC_LOWMEMORY);
    EXPECT_EQ(source.ObservedState(), 400);
    EXPECT_EQ(source.Dialog(), nullptr);
}

// Whatever a triplet meets that it cannot handle (a platform service that
// throws, memory that cannot be had, settings that cannot be read) is that
// triplet's failure with a condition code: the host goes on, and so does
// the source.
TEST_F(StillSourceTest, AnExceptionInsideATripletIsItsFailure)
{
    struct Case {
        const char* name;
        std::function<void()> make;  // makes OPENDS meet it
        bool certain;                // it surely throws inside (a settings file that is a folder may not)
        TW_UINT16 condition;
    } const cases[] = {
        {"a file service throws",
         [] {
             win32::SetFileFault([](std::string_view operation, std::string_view) -> DWORD {
                 if (operation == "DeleteFile") throw std::runtime_error("the disk went away");
                 return 0;
             });
         },
         true, TWCC_BUMMER},
        {"no memory",
         [] {
             win32::SetFileFault([](std::string_view operation, std::string_view) -> DWORD {
                 if (operation == "DeleteFile") throw std::bad_alloc();
                 return 0;
             });
         },
         true, TWCC_LOWMEMORY},
        {"StillCam.ini is a folder",
         [this] {
             fs::remove(sourceFolder_ / "StillCam.ini");
             fs::create_directories(sourceFolder_ / "StillCam.ini");
         },
         false, TWCC_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirectSource source;
        c.make();
        TW_IDENTITY self{};
        const TW_UINT16 rc = source.Call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &self);
        const TW_UINT16 condition = source.Condition();
        if (c.certain) {
            EXPECT_EQ(rc, TWRC_FAILURE);
            EXPECT_EQ(condition, c.condition);
        } else {
            EXPECT_TRUE(rc == TWRC_SUCCESS || (rc == TWRC_FAILURE && condition != TWCC_SUCCESS)) << rc;
        }
        win32::SetFileFault(nullptr);
        fs::remove_all(sourceFolder_ / "StillCam.ini");
        WriteSettings(0, 0);
        if (rc != TWRC_SUCCESS) {
            EXPECT_EQ(source.ObservedState(), 300);
            ASSERT_EQ(source.Call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &self), TWRC_SUCCESS) << source.Condition();
        }
        EXPECT_EQ(source.ObservedState(), 400);
    }
}

// The dialog is the only way to choose pictures: asked for no user
// interface, the source shows it all the same and says so.
TEST_F(StillSourceTest, EnablingWithoutUserInterfaceShowsTheDialogAndChecksStatus)
{
    DirectSource source;
    source.GoTo(400);
    TW_USERINTERFACE ui{0, 1, reinterpret_cast<TW_HANDLE>(source.Window())};
    EXPECT_EQ(source.Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_CHECKSTATUS);
    EXPECT_EQ(Value(ui.ModalUI), 0);
    ASSERT_NE(source.Dialog(), nullptr);
    EXPECT_TRUE(IsWindowVisible(source.Dialog()));
    // Disabled, the dialog is hidden; enabled again, the same one shows.
    HWND dialog = source.Dialog();
    ASSERT_EQ(source.Call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    EXPECT_FALSE(IsWindowVisible(dialog));
    ASSERT_EQ(source.Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_CHECKSTATUS);
    EXPECT_EQ(source.Dialog(), dialog);
    EXPECT_TRUE(IsWindowVisible(dialog));
    source.Close();
    EXPECT_EQ(source.Dialog(), nullptr);
}

// The condition code tells of the last triplet only: a failure is reported
// once, and a later success (of any group) clears an older failure.
TEST_F(StillSourceTest, TheConditionCodeTellsOfTheLastTripletOnce)
{
    DirectSource source;
    source.GoTo(400);
    TW_IMAGEINFO info{};
    EXPECT_EQ(source.Call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_FAILURE);
    EXPECT_EQ(source.Condition(), TWCC_SEQERROR);
    EXPECT_EQ(source.Condition(), TWCC_SUCCESS);

    EXPECT_EQ(source.Call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_FAILURE);
    TW_SETUPMEMXFER setup{};
    EXPECT_EQ(source.Call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS);
    EXPECT_EQ(source.Condition(), TWCC_SUCCESS) << "a control triplet's success leaves no older failure";
    EXPECT_EQ(Value(setup.MinBufSize), 1920u);
    EXPECT_EQ(Value(setup.MaxBufSize), 76800u);
    EXPECT_EQ(Value(setup.Preferred), 38400u);
}

// Once an application has opened the source, another one is not served,
// and its calls change nothing: not even its MSG_OPENDS, which fails
// without a condition code of its own (TWCC_MAXCONNECTIONS is the
// manager's answer, below).
TEST_F(StillSourceTest, OnlyTheApplicationThatOpenedTheSourceIsServed)
{
    DirectSource source;
    source.GoTo(400);
    TW_IMAGEINFO info{};
    source.Call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info);  // leaves TWCC_SEQERROR
    TW_IDENTITY& app = source.Application();
    const TW_UINT32 mine = app.Id;
    app.Id = mine + 1;
    TW_IDENTITY self{};
    EXPECT_EQ(source.Call(DG_CONTROL, DAT_IDENTITY, MSG_GET, &self), TWRC_FAILURE);
    EXPECT_EQ(source.Call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &self), TWRC_FAILURE);
    EXPECT_EQ(source.Call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, nullptr), TWRC_FAILURE);
    TW_STATUS status{};
    EXPECT_EQ(source.Call(DG_CONTROL, DAT_STATUS, MSG_GET, &status), TWRC_FAILURE);
    app.Id = mine;
    EXPECT_EQ(source.Condition(), TWCC_SEQERROR);
    EXPECT_EQ(source.ObservedState(), 400);
}

// Through the manager a second application never reaches the open source:
// the manager refuses it with TWCC_MAXCONNECTIONS, and the first goes on.
TEST_F(StillSourceTest, ASecondApplicationIsRefusedByTheManager)
{
    twain_testing::Application first;
    ASSERT_EQ(first.OpenManager(), TWRC_SUCCESS);
    ASSERT_EQ(first.OpenSource(stillsource_test::kProductName), TWRC_SUCCESS);
    {
        twain_testing::Application second;
        ASSERT_EQ(second.OpenManager(), TWRC_SUCCESS);
        EXPECT_EQ(second.OpenSource(stillsource_test::kProductName), TWRC_FAILURE);
        EXPECT_EQ(second.ManagerCondition(), TWCC_MAXCONNECTIONS);
        second.CloseManager();
    }
    TW_USERINTERFACE ui{1, 0, reinterpret_cast<TW_HANDLE>(first.Window())};
    EXPECT_EQ(first.ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    EXPECT_EQ(first.ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    first.Pump();
    EXPECT_EQ(first.CloseSource(), TWRC_SUCCESS);
    first.CloseManager();
}

// Without the source manager's file, or with one that has no DSM_Entry, the
// source's messages to the application are passed over: the transfers and
// the close go on as they would.
TEST_F(StillSourceTest, AMissingSourceManagerIsPassedOver)
{
    const fs::path manager = win32::DriveFolder('c') / "WINDOWS" / "TWAIN_32.DLL";
    for (bool entryless : {false, true}) {
        SCOPED_TRACE(entryless ? "no DSM_Entry in it" : "no manager file");
        fs::remove(manager);
        if (entryless) fs::create_symlink(twain_testing::BuiltLibrary("stillsource_fake_camera.so"), manager);
        PutPicture("1.bmp", 320, 240, 1);
        PutPicture("2.bmp", 320, 240, 2);
        DirectSource source;
        source.GoTo(700);
        TW_PENDINGXFERS pending{};
        ASSERT_EQ(source.Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
        EXPECT_EQ(source.ObservedState(), 600) << "the next picture is ready all the same";
        ASSERT_EQ(source.Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
        EXPECT_EQ(source.ObservedState(), 500);
        source.Press(IDOK);  // Close: the close request goes nowhere
        EXPECT_FALSE(IsWindowVisible(source.Dialog()));
        EXPECT_EQ(source.ObservedState(), 500);
    }
    fs::remove(manager);
    twain_testing::InstallSourceManager();
}

// The transfer file: set, reported, back to "twain.tmp" on a reset; a new
// file is made at once; another format than BMP is refused.
TEST_F(StillSourceTest, TheTransferFileIsSetCheckedAndReset)
{
    DirectSource source;
    source.GoTo(400);
    TW_SETUPFILEXFER setup{};
    ASSERT_EQ(source.Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, &setup), TWRC_SUCCESS);
    EXPECT_STREQ(setup.FileName, "twain.tmp");
    EXPECT_EQ(Value(setup.Format), TWFF_BMP);

    std::snprintf(setup.FileName, sizeof setup.FileName, "C:\\cache\\picture.bmp");
    setup.Format = TWFF_BMP;
    ASSERT_EQ(source.Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup), TWRC_SUCCESS);
    EXPECT_TRUE(fs::exists(cache_ / "picture.bmp"));
    TW_SETUPFILEXFER asked{};
    ASSERT_EQ(source.Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, &asked), TWRC_SUCCESS);
    EXPECT_STREQ(asked.FileName, "C:\\cache\\picture.bmp");

    std::snprintf(setup.FileName, sizeof setup.FileName, "C:\\cache\\picture.tif");
    setup.Format = TWFF_TIFF;
    EXPECT_EQ(source.Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup), TWRC_FAILURE);
    EXPECT_EQ(source.Condition(), TWCC_BADVALUE);
    EXPECT_FALSE(fs::exists(cache_ / "picture.tif"));
    ASSERT_EQ(source.Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, &asked), TWRC_SUCCESS);
    EXPECT_STREQ(asked.FileName, "twain.tmp");

    std::snprintf(setup.FileName, sizeof setup.FileName, "C:\\no such folder\\picture.bmp");
    setup.Format = TWFF_BMP;
    EXPECT_EQ(source.Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup), TWRC_FAILURE);
    EXPECT_EQ(source.Condition(), TWCC_BADVALUE);

    std::snprintf(setup.FileName, sizeof setup.FileName, "C:\\cache\\picture.bmp");
    ASSERT_EQ(source.Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup), TWRC_SUCCESS);
    ASSERT_EQ(source.Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_RESET, &asked), TWRC_SUCCESS);
    EXPECT_STREQ(asked.FileName, "twain.tmp");
}

// Setting the layout changes nothing: the frame is the picture size's.
TEST_F(StillSourceTest, ImageLayoutIsThePictureSizes)
{
    DirectSource source;
    source.GoTo(400);
    TW_IMAGELAYOUT layout{};
    layout.Frame.Right.Whole = 100;
    layout.Frame.Bottom.Whole = 50;
    ASSERT_EQ(source.Call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout), TWRC_CHECKSTATUS);
    EXPECT_EQ(Value(layout.Frame.Right.Whole), 640);
    EXPECT_EQ(Value(layout.Frame.Bottom.Whole), 480);
    EXPECT_EQ(Value(layout.Frame.Left.Whole), 0);
    EXPECT_EQ(Value(layout.FrameNumber), 1u);
}
