// A data source for the manager's tests. Its product name is the name of
// its folder; a file "refuse-open" beside it makes MSG_OPENDS fail with
// TWCC_OPERATIONERROR. MSG_ENABLEDS announces a transfer twice and
// MSG_DISABLEDS asks to be closed, both through the manager's DSM_Entry.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "twain/twain.h"
#include "win32/module.h"
#include "win32/paths.h"

namespace fs = std::filesystem;

namespace {

// Stored by MSG_OPENDS with the Id the manager assigned; Tell sends it as the origin, and MSG_GET
// starts its answer from it.
TW_IDENTITY g_self{};
TW_IDENTITY g_app{};
// The reason for the last failure, kept until DAT_STATUS reads it.
TW_UINT16 g_condition = TWCC_SUCCESS;

// Looks up the module by the address of this very function, so each installed copy finds its own
// path and not the test program's. For C:\WINDOWS\twain_32\Alpha\Fake.ds the cut at the last
// separator leaves C:\WINDOWS\twain_32\Alpha, which is then mapped to a host path, or to an empty
// one when there is no mapping.
fs::path Folder()
{
    char name[1024];
    GetModuleFileNameA(win32::ModuleFromAddress(reinterpret_cast<const void*>(&Folder)), name, sizeof name);
    std::string text = name;
    return win32::MapPath(text.substr(0, text.find_last_of("\\/"))).value_or(fs::path());
}

std::string FolderName()
{
    std::string folder = Folder().string();
    // With no separator, npos + 1 wraps to 0 and the whole text is kept.
    return folder.substr(folder.find_last_of("\\/") + 1);
}

// Calls the manager in the source's direction: the source is the origin, the application the
// destination. The load is paired with FreeLibrary so that the manager's reference count ends as
// it began.
void Tell(TW_UINT16 msg)
{
    HMODULE manager = LoadLibraryA("TWAIN_32.DLL");
    if (manager == nullptr) return;
    auto entry = reinterpret_cast<DSMENTRYPROC>(GetProcAddress(manager, "DSM_Entry"));
    if (entry) entry(&g_self, &g_app, DG_CONTROL, DAT_NULL, msg, nullptr);
    FreeLibrary(manager);
}

TW_UINT16 Fail(TW_UINT16 condition)
{
    g_condition = condition;
    return TWRC_FAILURE;
}

}  // namespace

TWAIN_EXPORT TW_UINT16 DS_Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    // Never claims the event, since this source announces its messages through Tell.
    if (dg == DG_CONTROL && dat == DAT_EVENT && msg == MSG_PROCESSEVENT) {
        static_cast<TW_EVENT*>(data)->TWMessage = MSG_NULL;
        return TWRC_NOTDSEVENT;
    }
    if (dg != DG_CONTROL) return Fail(TWCC_BADPROTOCOL);
    if (dat == DAT_STATUS) {
        auto* status = static_cast<TW_STATUS*>(data);
        status->ConditionCode = g_condition;
        status->Reserved = 0;
        // Reading clears the code, so a second DAT_STATUS reports TWCC_SUCCESS.
        g_condition = TWCC_SUCCESS;
        return TWRC_SUCCESS;
    }
    if (dat == DAT_IDENTITY && msg == MSG_GET) {
        auto* identity = static_cast<TW_IDENTITY*>(data);
        *identity = g_self;
        identity->ProtocolMajor = 1;
        identity->ProtocolMinor = 8;
        identity->SupportedGroups = DG_CONTROL | DG_IMAGE;
        std::snprintf(identity->Manufacturer, sizeof identity->Manufacturer, "CamWard tests");
        std::snprintf(identity->ProductName, sizeof identity->ProductName, "%s", FolderName().c_str());
        return TWRC_SUCCESS;
    }
    if (dat == DAT_IDENTITY && msg == MSG_OPENDS) {
        std::error_code ec;
        // Refuses before either identity is stored, so a failed opening changes only the condition
        // code. With `ec`, a check that fails counts as no file and does not throw.
        if (fs::exists(Folder() / "refuse-open", ec)) return Fail(TWCC_OPERATIONERROR);
        g_app = *origin;
        g_self = *static_cast<TW_IDENTITY*>(data);
        return TWRC_SUCCESS;
    }
    if (dat == DAT_IDENTITY && msg == MSG_CLOSEDS) {
        g_app = TW_IDENTITY{};
        return TWRC_SUCCESS;
    }
    if (dat == DAT_USERINTERFACE && msg == MSG_ENABLEDS) {
        Tell(MSG_XFERREADY);
        Tell(MSG_XFERREADY);
        return TWRC_SUCCESS;
    }
    if (dat == DAT_USERINTERFACE && msg == MSG_DISABLEDS) {
        Tell(MSG_CLOSEDSREQ);
        return TWRC_SUCCESS;
    }
    return Fail(TWCC_BADPROTOCOL);
}
