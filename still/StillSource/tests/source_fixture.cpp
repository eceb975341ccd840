/*
 * Sets up what the still-picture source's tests run on and drives the source for them. Pictures
 * are generated as bottom-up BGR rows, written as BMP files into the cache folder, and read back
 * through ImageMagick into the same layout for comparison. The fixture installs the source with
 * its settings, registry identity and an empty cache before each test. A camera library is put in
 * place as a link under the system folder, and the scripted one is loaded from there to reach its
 * script. The direct caller skips the source manager, calls the source's entry point itself and
 * walks it from state to state.
 */
#include "source_fixture.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "BmpWriter.h"
#include "PictureCache.h"
#include "camward/command.h"
#include "mfc/afxwin.h"
#include "win32/ini.h"
#include "win32/message.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/window.h"

namespace fs = std::filesystem;

namespace stillsource_test {

// Each byte depends on column, row, colour and seed, so shifted rows or swapped colours show up in
// a comparison. With seed 0 the pixel at x = 1, y = 0 is 3, 89, 175 in blue, green, red; sums
// above 255 wrap.
Picture MakePicture(int width, int height, int seed)
{
    Picture p{width, height, std::vector<BYTE>(static_cast<size_t>(width) * height * 3)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                p.bgr[(static_cast<size_t>(y) * width + x) * 3 + c] =
                    static_cast<BYTE>((x * (c + 3) + y * (7 - c) + seed * 41 + c * 85) & 0xFF);
    return p;
}

std::vector<BYTE> BmpBytes(const Picture& picture)
{
    bmptest::BmpSpec spec;
    spec.width = picture.width;
    spec.height = picture.height;
    spec.bits = 24;
    // BMP rows are padded to a multiple of four bytes: 5 pixels are 15 bytes in a row of 16. Rows
    // are therefore copied one by one, and the padding keeps the zeros from assign.
    const size_t stride = WidthBytes(picture.width, 24);
    spec.pixels.assign(stride * picture.height, 0);
    for (int y = 0; y < picture.height; ++y)
        std::memcpy(spec.pixels.data() + y * stride, picture.bgr.data() + static_cast<size_t>(y) * picture.width * 3,
                    static_cast<size_t>(picture.width) * 3);
    return bmptest::MakeBmp(spec);
}

void WriteBytes(const fs::path& file, const std::vector<BYTE>& bytes)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Yields an empty 0 x 0 picture when either command fails or the byte count does not match the
// size, so a caller sees a difference instead of partial pixels.
Picture ReadWithImageMagick(const fs::path& file)
{
    Picture p;
    std::istringstream size(camward_testing::CommandOutput("identify -format '%w %h' '" + file.string() + "' 2>/dev/null"));
    if (!(size >> p.width >> p.height)) return {};
    std::string rgb;
    if (camward_testing::RunCommand("convert '" + file.string() + "' -depth 8 rgb:- 2>/dev/null", &rgb) != 0) return {};
    if (rgb.size() != static_cast<size_t>(p.width) * p.height * 3) return {};
    p.bgr.resize(rgb.size());
    // The command's output is top-down red, green, blue. Of three rows, output row 0 becomes row 2
    // here, and blue (c = 0) is taken from offset 2 of its pixel.
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            for (int c = 0; c < 3; ++c)
                p.bgr[(static_cast<size_t>(p.height - 1 - y) * p.width + x) * 3 + c] =
                    static_cast<BYTE>(rgb[(static_cast<size_t>(y) * p.width + x) * 3 + (2 - c)]);
    return p;
}

// ---- the installed source ----

void StillSourceTest::SetUp()
{
    // Relative file names (the default transfer file) land in the root.
    fs::current_path(win32::MachineRoot());
    twain_testing::InstallSourceManager();
    // Both paths are set before the helpers below run: WriteSettings writes into sourceFolder_,
    // and ResetCache works on cache_.
    sourceFolder_ = twain_testing::InstallSource("StillSource.so", "StillSource", "StillSource.ds");
    cache_ = win32::DriveFolder('c') / "cache";
    ResetCache();
    WriteSettings(0, 0);
    WriteIdentity("KDCAM");
}

void StillSourceTest::TearDown() {}

void StillSourceTest::WriteSettings(int device, int pending)
{
    // The temporary stream closes at the end of the statement, so the file is complete on return.
    // An earlier one is overwritten.
    std::ofstream(sourceFolder_ / "StillCam.ini") << "[StillCam]\nDevice=" << device << "\nPending=" << pending
                                                  << "\nCameraCashe=C:\\cache\n";
}

void StillSourceTest::WriteIdentity(const std::string& driverName)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\Kaldora\\Twain\\StillSource",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    auto set = [key](const char* name, const std::string& value) {
        // The stored size counts the terminating zero, as REG_SZ expects: "KDCAM" takes 6 bytes.
        RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
    };
    // An empty name removes the value instead of storing an empty string, so a test can have the
    // source find none.
    if (driverName.empty())
        RegDeleteValueA(key, "DrvName");
    else
        set("DrvName", driverName);
    set("TwainStillCamDriverName", kProductName);
    set("TwainManufacturer", "Lumacord");
    set("TwainProductFamily", "Digital Camera");
    RegCloseKey(key);
}

void StillSourceTest::ResetCache()
{
    fs::remove_all(cache_);
    fs::create_directories(cache_.parent_path());
    ASSERT_TRUE(MakeCacheFolder("C:\\cache"));
}

Picture StillSourceTest::PutPicture(const std::string& name, int width, int height, int seed)
{
    Picture p = MakePicture(width, height, seed);
    WriteBytes(cache_ / name, BmpBytes(p));
    return p;
}

// ---- camera libraries ----

void InstallCameraLibrary(const std::string& builtName)
{
    const fs::path folder = win32::DriveFolder('c') / "WINDOWS" / "system32";
    fs::create_directories(folder);
    std::error_code ec;
    // A link cannot be created over an existing entry, so the previous library's link goes first.
    // Only the link is removed, not the library it points to.
    fs::remove(folder / "FlashCamLink.dll", ec);
    fs::create_symlink(twain_testing::BuiltLibrary(builtName), folder / "FlashCamLink.dll");
}

FakeCameraLibrary::FakeCameraLibrary()
{
    InstallCameraLibrary("stillsource_fake_camera.so");
    module_ = LoadLibraryA("FlashCamLink.dll");
    EXPECT_NE(module_, nullptr);
    auto script = module_ ? reinterpret_cast<FakeCameraProc>(GetProcAddress(module_, "FakeCamera")) : nullptr;
    EXPECT_NE(script, nullptr);
    // If the library or its export is not found, the test has already failed, but script_ still
    // points to a usable script.
    static FakeCameraScript none;
    script_ = script ? script() : &none;
    // The script may outlive one test if the library stays loaded, so what an earlier test left in
    // it is dropped here.
    script_->Reset();
}

FakeCameraLibrary::~FakeCameraLibrary()
{
    // The hook may refer to the test's own variables, and others may still hold the library. It is
    // cleared before the library is released, because the script lives inside it.
    script_->onCall = nullptr;
    if (module_) FreeLibrary(module_);
}

// ---- the source called directly ----

namespace {

LRESULT CALLBACK PlainWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

}  // namespace

DirectSource::DirectSource()
{
    module_ = LoadLibraryA("C:\\WINDOWS\\twain_32\\StillSource\\StillSource.ds");
    EXPECT_NE(module_, nullptr);
    if (module_) entry_ = reinterpret_cast<DSENTRYPROC>(GetProcAddress(module_, "DS_Entry"));
    app_.Id = 7;
    std::strcpy(app_.ProductName, "direct caller");
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = PlainWindowProc;
    windowClass.lpszClassName = "DirectSourceCaller";
    // The result is ignored: for a second object in the process the class already exists, and the
    // window is created from that one.
    RegisterClassA(&windowClass);
    window_ = CreateWindowExA(0, "DirectSourceCaller", "caller", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                              nullptr, nullptr, nullptr);
}

DirectSource::~DirectSource()
{
    // The source is closed while its parent window and its code still exist.
    Close();
    if (window_) DestroyWindow(window_);
    if (module_) FreeLibrary(module_);
}

TW_UINT16 DirectSource::Call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    // Without an entry point each call simply fails, so the helpers built on this one need no
    // check of their own.
    return entry_ ? entry_(&app_, dg, dat, msg, data) : TWRC_FAILURE;
}

TW_UINT16 DirectSource::Condition()
{
    TW_STATUS status{};
    Call(DG_CONTROL, DAT_STATUS, MSG_GET, &status);
    return status.ConditionCode;
}

// Finds the state by elimination from what the source accepts, so the order of the probes matters:
// image information means 600 only once 700 is ruled out. The values are TWAIN's state numbers
// times a hundred, 400 being open and 500 enabled.
int DirectSource::ObservedState()
{
    TW_PENDINGXFERS pending{};
    if (Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &pending) != TWRC_SUCCESS) return 300;
    TW_SETUPMEMXFER setup{};
    if (Call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup) != TWRC_SUCCESS) return 700;
    TW_IMAGEINFO info{};
    if (Call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info) == TWRC_SUCCESS) return 600;
    TW_IMAGELAYOUT layout{};
    if (Call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout) == TWRC_CHECKSTATUS) return 400;
    return 500;
}

HWND DirectSource::Dialog() const { return FindWindowA(nullptr, kDialogCaption); }

void DirectSource::Pump()
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TW_EVENT event{&msg, MSG_NULL};
        // The source sees each message first, and only those it disclaims are dispatched here;
        // otherwise a message it has handled would be handled twice.
        if (Call(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event) == TWRC_NOTDSEVENT) DispatchMessageA(&msg);
    }
}

void DirectSource::Press(int id)
{
    ASSERT_NE(Dialog(), nullptr);
    PostMessageA(Dialog(), WM_COMMAND, static_cast<WPARAM>(id), 0);
    Pump();
}

// Steps add up: 600 opens, enables, then presses both buttons. It does not look at the current
// state, so it must start from a closed source.
void DirectSource::GoTo(int state)
{
    if (state >= 400) {
        TW_IDENTITY self{};
        ASSERT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &self), TWRC_SUCCESS) << Condition();
    }
    if (state >= 500) {
        // Shown but not modal: the dialog must exist for Press, and its messages run through Pump.
        TW_USERINTERFACE ui{1, 0, reinterpret_cast<TW_HANDLE>(window_)};
        ASSERT_EQ(Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS) << Condition();
    }
    if (state >= 600) {
        Press(1013);  // Download Pictures: the cache's pictures
        Press(1018);  // Transfer All Pictures
    }
    if (state >= 700) {
        // 1920 bytes hold one row of a 640-pixel picture. The call must return TWRC_SUCCESS and
        // not TWRC_XFERDONE, so the picture needs rows left over for the transfer to stay under
        // way.
        std::vector<BYTE> buffer(1920);
        TW_IMAGEMEMXFER strip{};
        strip.Memory = {TWMF_APPOWNS | TWMF_POINTER, 1920, buffer.data()};
        ASSERT_EQ(Call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &strip), TWRC_SUCCESS) << Condition();
    }
    ASSERT_EQ(ObservedState(), state);
}

void DirectSource::Close()
{
    if (entry_ == nullptr) return;
    // Works from any state: a source at 500 or above is disabled first, then the state is probed
    // again, and the source is closed only if it is back at 400.
    int state = ObservedState();
    TW_USERINTERFACE ui{1, 0, reinterpret_cast<TW_HANDLE>(window_)};
    if (state >= 500) Call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
    if (ObservedState() == 400) Call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, nullptr);
    Pump();
}

}  // namespace stillsource_test
