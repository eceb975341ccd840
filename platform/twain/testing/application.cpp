/*
 * Gives tests a TWAIN application in miniature and puts the built source manager and sources where
 * the emulated Windows folder keeps them. A test installs the manager first, since the Application
 * constructor loads it, and then opens the manager, opens a source and sends triplets of its own.
 * All calls go through one entry point with the same application identity, and the source's
 * identity is kept between opening and closing. Pump feeds window messages to the source and
 * returns what it announced.
 */
#include "twain/testing/application.h"

#include <cstdlib>
#include <cstring>
#include <system_error>

#include <gtest/gtest.h>

#include "win32/paths.h"
#include "win32/window.h"

namespace fs = std::filesystem;

namespace twain_testing {

namespace {

// An earlier link is removed first because create_symlink fails if the target exists. That lets
// tests install the same library repeatedly.
void Link(const fs::path& built, const fs::path& target)
{
    fs::create_directories(target.parent_path());
    std::error_code ec;
    fs::remove(target, ec);
    fs::create_symlink(built, target);
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

}  // namespace

// With CAMWARD_BUILD_DIR set to "/build", "TWAIN_32.so" becomes "/build/lib/TWAIN_32.so".
fs::path BuiltLibrary(const std::string& fileName)
{
    const char* build = std::getenv("CAMWARD_BUILD_DIR");
    return fs::path(build ? build : ".") / "lib" / fileName;
}

void InstallSourceManager() { Link(BuiltLibrary("TWAIN_32.so"), win32::DriveFolder('c') / "WINDOWS" / "TWAIN_32.DLL"); }

// Returns the folder, not the library's path, so a test can find or place other files beside the
// source.
fs::path InstallSource(const std::string& builtName, const std::string& folder, const std::string& fileName,
                       bool copy)
{
    fs::path where = win32::DriveFolder('c') / "WINDOWS" / "twain_32" / folder;
    if (copy) {
        fs::create_directories(where);
        fs::copy_file(BuiltLibrary(builtName), where / fileName, fs::copy_options::overwrite_existing);
    } else {
        Link(BuiltLibrary(builtName), where / fileName);
    }
    return where;
}

Application::Application()
{
    manager_ = LoadLibraryA("TWAIN_32.DLL");
    // EXPECT_NE records the failure without ending the constructor, so ToManager and ToSource
    // check entry_ before each call.
    EXPECT_NE(manager_, nullptr) << "InstallSourceManager first";
    if (manager_) entry_ = reinterpret_cast<DSMENTRYPROC>(GetProcAddress(manager_, "DSM_Entry"));
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.lpszClassName = "TwainTestingApplication";
    RegisterClassA(&windowClass);
    window_ = CreateWindowExA(0, "TwainTestingApplication", "test application", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                              nullptr, nullptr, nullptr, nullptr);
    identity_.Version.MajorNum = 1;
    identity_.Version.Language = TWLG_USA;
    identity_.Version.Country = TWCY_USA;
    identity_.ProtocolMajor = 1;
    identity_.ProtocolMinor = 8;
    identity_.SupportedGroups = DG_CONTROL | DG_IMAGE;
    std::strcpy(identity_.Manufacturer, "CamWard suite");
    std::strcpy(identity_.ProductFamily, "Tests");
    std::strcpy(identity_.ProductName, "test application");
}

// Sends no closing triplets; a test calls CloseSource and CloseManager itself, in that order,
// while the library is still loaded.
Application::~Application()
{
    if (window_) DestroyWindow(window_);
    if (manager_) FreeLibrary(manager_);
}

TW_UINT16 Application::ToManager(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    return entry_ ? entry_(&identity_, nullptr, dg, dat, msg, data) : TWRC_FAILURE;
}

TW_UINT16 Application::ToSource(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    return entry_ ? entry_(&identity_, &source_, dg, dat, msg, data) : TWRC_FAILURE;
}

TW_UINT16 Application::OpenManager()
{
    HWND parent = window_;
    return ToManager(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &parent);
}

TW_UINT16 Application::OpenSource(const std::string& productName)
{
    // Wipes what an earlier source left behind. The zeros also end the name, as strncpy stops one
    // byte short of the field.
    source_ = TW_IDENTITY{};
    std::strncpy(source_.ProductName, productName.c_str(), sizeof source_.ProductName - 1);
    return ToManager(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source_);
}

TW_UINT16 Application::CloseSource() { return ToManager(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source_); }

TW_UINT16 Application::CloseManager()
{
    HWND parent = window_;
    return ToManager(DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &parent);
}

TW_UINT16 Application::SourceCondition()
{
    TW_STATUS status{};
    ToSource(DG_CONTROL, DAT_STATUS, MSG_GET, &status);
    return status.ConditionCode;
}

TW_UINT16 Application::ManagerCondition()
{
    TW_STATUS status{};
    ToManager(DG_CONTROL, DAT_STATUS, MSG_GET, &status);
    return status.ConditionCode;
}

// Returns the announcements in the order they came, so a test can check both their number and
// their sequence.
std::vector<TW_UINT16> Application::Pump()
{
    std::vector<TW_UINT16> announced;
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TW_EVENT event{&msg, MSG_NULL};
        TW_UINT16 rc = ToSource(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
        if (event.TWMessage != MSG_NULL) announced.push_back(event.TWMessage);
        // Messages the source claimed are not dispatched again, or its windows would get them
        // twice.
        if (rc == TWRC_NOTDSEVENT) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    return announced;
}

}  // namespace twain_testing
