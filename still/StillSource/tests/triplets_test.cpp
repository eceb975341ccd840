// The source's triplets in every state: what each answers, the condition
// code it leaves and the state it goes to; the identity, the opening rules
// and the condition code's life.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "source_fixture.h"
#include "win32/memory.h"
#include "win32/paths.h"

namespace fs = std::filesystem;
using stillsource_test::DirectSource;
using stillsource_test::StillSourceTest;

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
