// TWAIN for tests: the source manager and sources put into the test's
// machine root as an installer puts them, and a TWAIN application inside the
// test's own process that calls the manager as a real one does.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "twain/twain.h"
#include "win32/message.h"
#include "win32/module.h"

namespace twain_testing {

// The build folder's lib/ ($CAMWARD_BUILD_DIR, set by the test main).
std::filesystem::path BuiltLibrary(const std::string& fileName);

// C:\WINDOWS\TWAIN_32.DLL, a link to the built manager.
void InstallSourceManager();
// C:\WINDOWS\twain_32\<folder>\<fileName>, a link to the built library
// `builtName` (a copy when `copy`: the loader takes two links to one file for
// one library); returns the source's folder (where its settings go).
std::filesystem::path InstallSource(const std::string& builtName, const std::string& folder,
                                    const std::string& fileName, bool copy = false);

// One application: the manager loaded by name, a window of its own for the
// manager's wake-ups, and its identity.
class Application {
public:
    Application();
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    TW_UINT16 ToManager(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 ToSource(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
    // MSG_OPENDSM with the window; MSG_OPENDS of the source named (empty:
    // the default one); the identity the manager gave it is kept.
    TW_UINT16 OpenManager();
    TW_UINT16 OpenSource(const std::string& productName = "");
    TW_UINT16 CloseSource();
    TW_UINT16 CloseManager();
    // The condition codes: the source's, the manager's.
    TW_UINT16 SourceCondition();
    TW_UINT16 ManagerCondition();
    // Every waiting message through MSG_PROCESSEVENT first, as a TWAIN
    // application's loop does; the messages the source announced, in order.
    std::vector<TW_UINT16> Pump();

    TW_IDENTITY& Identity() { return identity_; }
    TW_IDENTITY& Source() { return source_; }
    HWND Window() const { return window_; }
    DSMENTRYPROC Entry() const { return entry_; }

private:
    HMODULE manager_ = nullptr;
    DSMENTRYPROC entry_ = nullptr;
    HWND window_ = nullptr;
    TW_IDENTITY identity_{};
    TW_IDENTITY source_{};
};

}  // namespace twain_testing
