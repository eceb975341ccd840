// The entry point, its dispatch and the control triplets; the state
// machine 300 (loaded) .. 700 (transferring); the source identity; the
// pending-transfer queue and the loading of its pictures.
#include "StillSource.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "BmpFiles.h"
#include "Capabilities.h"
#include "StillCamDialog.h"
#include "StillSourceResources.h"
#include "win32/files.h"
#include "win32/ini.h"
#include "win32/module.h"
#include "win32/registry.h"

namespace {

// The name of the folder that holds the module is appended, so the base must end with a backslash.
// A module in C:\Drivers\Cam reads the key that ends in Twain\Cam, and copies installed in
// different folders can each have their own names.
constexpr const char* kRegistryBase = "System\\CurrentControlSet\\Services\\Kaldora\\Twain\\";
// MSG_GETDEFAULT reports this name, MSG_RESET goes back to it, and so does a MSG_SET that is
// refused.
constexpr const char* kDefaultTransferFile = "twain.tmp";

// Set by MSG_CLOSEDS: the next call starts the source afresh.
bool g_restart = false;

// The text in a fixed array, up to its first zero byte. An array filled to the last byte without a
// terminator is taken whole and nothing past it is read, which matters for the file name the
// application passes in.
std::string Text(const char* s, size_t size) { return std::string(s, strnlen(s, size)); }

// Text too long for the array is cut and what is stored is terminated either way: a 40-character
// name put into the 34 bytes of a TW_STR32 keeps its first 33. `size` must be at least 1, because
// size - 1 would wrap around for 0.
void CopyText(char* into, size_t size, const std::string& text)
{
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(into, text.data(), n);
    into[n] = '\0';
}

// A registry string of at most 33 bytes; nothing when it is missing or
// longer.
std::optional<std::string> ReadValue(HKEY key, const char* name)
{
    // Zeroed first because the registry may hold a string without its terminator.
    char value[kDriverNameLength] = {};
    DWORD size = sizeof value;
    DWORD type = 0;
    // A value larger than the buffer makes the query itself fail, so a long name counts as missing
    // and is not cut. Values of another type than REG_SZ are turned down too, REG_EXPAND_SZ among
    // them.
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return std::nullopt;
    return Text(value, sizeof value);
}

// The driver name and the names of the source identity, from the key of the
// folder that holds StillSource's file.
void ReadSourceIdentity()
{
    StillSourceState& s = Source();
    HKEY key = nullptr;
    const std::string path = kRegistryBase + GetModuleFolderName();
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    // Each value stands alone: one that is missing leaves its field as InitInstance set it. The
    // driver name matters most, since MSG_ENABLEDS fails while it is empty, and so does MSG_OPENDS
    // unless Device is 0.
    if (auto v = ReadValue(key, "DrvName")) s.driverName = *v;
    if (auto v = ReadValue(key, "TwainStillCamDriverName")) CopyText(s.sourceIdentity.ProductName, sizeof(TW_STR32), *v);
    if (auto v = ReadValue(key, "TwainManufacturer")) CopyText(s.sourceIdentity.Manufacturer, sizeof(TW_STR32), *v);
    if (auto v = ReadValue(key, "TwainProductFamily")) CopyText(s.sourceIdentity.ProductFamily, sizeof(TW_STR32), *v);
    RegCloseKey(key);
}

// The full path of the library this code is in, or empty when Windows cannot tell it. The ini
// file, the registry key and the extra load in PinStillSource all depend on it.
std::string ModuleFileName()
{
    // Found through the address of a function inside the library, because a null module handle
    // would give the path of the host program instead.
    HMODULE self = win32::ModuleFromAddress(reinterpret_cast<const void*>(&ModuleFileName));
    std::string name(256, '\0');
    for (;;) {
        // A path that does not fit is cut and the returned length then equals the buffer size, so
        // only a smaller length proves the path whole. Otherwise the buffer grows from 256 to 512
        // bytes and so on, and the call is repeated.
        DWORD length = GetModuleFileNameA(self, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) return {};
        if (length < name.size()) {
            name.resize(length);
            return name;
        }
        name.resize(name.size() * 2);
    }
}

// ---- messages to the application ----

// Through the manager's DSM_Entry, loaded for the call; false when the
// manager or its entry is missing.
bool TellApplication(TW_UINT16 msg)
{
    HMODULE manager = LoadLibraryA("TWAIN_32.DLL");
    if (manager == nullptr) return false;
    auto entry = reinterpret_cast<DSMENTRYPROC>(GetProcAddress(manager, "DSM_Entry"));
    if (entry) {
        StillSourceState& s = Source();
        // The source is the sender here and the application the receiver. The application may call
        // back into DS_Entry before this returns, so a caller must have put the state in order
        // beforehand.
        entry(&s.sourceIdentity, &s.appIdentity, DG_CONTROL, DAT_NULL, msg, nullptr);
    }
    FreeLibrary(manager);
    // Only the pointer's value is tested here; it must not be called once the manager has been
    // released. The manager's own return code is dropped, so true means that the message was
    // handed over, not that it was accepted.
    return entry != nullptr;
}

// ---- the picture queue ----

// Scales a bottom-up BGR picture by averaging the source pixels under each
// target pixel (a pixel repeated when enlarging).
void Resample(const BYTE* from, int fromWidth, int fromHeight, BYTE* to, int toWidth, int toHeight)
{
    // The source columns under each target column, worked out once.
    std::vector<std::pair<int, int>> columns(static_cast<size_t>(toWidth));
    // Target column x covers the source columns from x * fromWidth / toWidth up to, but not
    // including, the same for x + 1. From 640 to 320, column 1 takes source columns 2 and 3. From
    // 320 to 640 both ends can fall on the same column, and the max keeps one column in the range.
    // The products are 64-bit so that they cannot overflow before the division.
    for (int x = 0; x < toWidth; ++x) {
        const int x0 = static_cast<int>(static_cast<std::int64_t>(x) * fromWidth / toWidth);
        columns[static_cast<size_t>(x)] = {
            x0, std::max(x0 + 1, static_cast<int>(static_cast<std::int64_t>(x + 1) * fromWidth / toWidth))};
    }
    for (int y = 0; y < toHeight; ++y) {
        const int y0 = static_cast<int>(static_cast<std::int64_t>(y) * fromHeight / toHeight);
        // The same rule as for the columns: at least one source row for each target row, so the
        // pixel count divided by below is never zero.
        const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<std::int64_t>(y + 1) * fromHeight / toHeight));
        BYTE* out = to + static_cast<size_t>(y) * toWidth * 3;
        for (const auto& [x0, x1] : columns) {
            unsigned sum[3] = {0, 0, 0};
            for (int yy = y0; yy < y1; ++yy) {
                const BYTE* in = from + (static_cast<size_t>(yy) * fromWidth + x0) * 3;
                for (int xx = x0; xx < x1; ++xx, in += 3) {
                    sum[0] += in[0];
                    sum[1] += in[1];
                    sum[2] += in[2];
                }
            }
            const unsigned count = static_cast<unsigned>((y1 - y0) * (x1 - x0));
            // Adding half the count rounds to the nearest value instead of down: four pixels with
            // the sum 10 give (10 + 2) / 4 = 3. The sums fit easily, as even 640 x 480 bytes of
            // 255 add up to about 78 million.
            for (int c = 0; c < 3; ++c) *out++ = static_cast<BYTE>((sum[c] + count / 2) / count);
        }
    }
}

// One cached picture from its file into the current picture.
bool LoadCachedPicture(const std::string& path)
{
    StillSourceState& s = Source();
    std::FILE* file = OpenWindowsFile(path, "rb");
    if (file == nullptr) {
        // The reason goes into loadStatus and not into the condition code, because the queue may
        // still find a later picture that loads.
        s.loadStatus = TWCC_OPERATIONERROR;
        return false;
    }
    CFileSource source(file);
    const bool loaded = LoadCurrentPicture(source);
    std::fclose(file);
    return loaded;
}

// ---- control triplets ----

TW_UINT16 OpenDS(pTW_IDENTITY origin, TW_IDENTITY* data)
{
    StillSourceState& s = Source();
    DeleteFileA("c:\\twsrc.log");
    // With Device set to 0 the dialog lists the pictures already in the cache, so opening does not
    // ask for a driver name. With another value, the default 1 included, a missing name refuses
    // the opening before any identity is stored.
    if (StillCamSetting("Device", 1) != 0) {
        if (s.driverName.empty()) {
            s.online = 0;
            return Fail(TWCC_OPERATIONERROR);
        }
        s.online = 1;
    }
    // One application at a time: a nonzero Id means the source is taken until MSG_CLOSEDS clears
    // it.
    if (s.appIdentity.Id != 0) return Fail(TWCC_MAXCONNECTIONS);
    // From here on Dispatch compares each caller's Id with this copy, and TellApplication
    // addresses its messages to it.
    s.appIdentity = *origin;
    // The identity as the manager passed it replaces the one built at start, since it carries the
    // Id under which the manager knows this source.
    s.sourceIdentity = *data;
    s.pictureSize = 0;
    s.state = 400;
    return TWRC_SUCCESS;
}

TW_UINT16 OnIdentity(pTW_IDENTITY origin, TW_UINT16 msg, TW_MEMREF data)
{
    StillSourceState& s = Source();
    auto* identity = static_cast<TW_IDENTITY*>(data);
    switch (msg) {
    case MSG_GET:
        // No state check: the manager asks for the identity before it opens the source.
        if (identity == nullptr) return Fail(TWCC_BADVALUE);
        *identity = s.sourceIdentity;
        return TWRC_SUCCESS;
    case MSG_OPENDS:
        if (!InState({300})) return Fail(TWCC_SEQERROR);
        if (identity == nullptr || origin == nullptr) return Fail(TWCC_BADVALUE);
        return OpenDS(origin, identity);
    case MSG_CLOSEDS:
        // An enabled source has to be disabled first, which brings it back to 400.
        if (!InState({400})) return Fail(TWCC_SEQERROR);
        // With the Id back at zero, Dispatch accepts calls from any application again, so another
        // one can open the source.
        s.appIdentity = TW_IDENTITY{};
        // Done while the state is still 400: destroying the window runs NotifyCloseDSReq, which
        // sends nothing at 400 or below, so the application gets no close request for a source it
        // is closing itself.
        DestroyCameraDialog();
        s.state = 300;
        // The next opening starts afresh, also when the library stays loaded.
        g_restart = true;
        return TWRC_SUCCESS;
    default:
        return Fail(TWCC_BADPROTOCOL);
    }
}

TW_UINT16 OnUserInterface(pTW_IDENTITY, TW_UINT16 msg, TW_MEMREF data)
{
    StillSourceState& s = Source();
    auto* ui = static_cast<TW_USERINTERFACE*>(data);
    switch (msg) {
    case MSG_ENABLEDS: {
        if (!InState({400})) return Fail(TWCC_SEQERROR);
        if (ui == nullptr) return Fail(TWCC_BADVALUE);
        s.parentWindow = reinterpret_cast<HWND>(ui->hParent);
        // Tells the application that the dialog is modeless, so its own windows stay usable and it
        // must go on passing its messages to the source.
        ui->ModalUI = 0;
        // The dialog is the only way to choose pictures: it is shown even
        // when the application asked for none.
        const TW_UINT16 rc = ui->ShowUI == 0 ? TWRC_CHECKSTATUS : TWRC_SUCCESS;
        // A picture left from an earlier enabling must not pass for one chosen in this one.
        s.pictureLoaded = 0;
        if (s.driverName.empty()) return Fail(TWCC_LOWMEMORY);
        if (!GetDigitalCamera(s.parentWindow)) return Fail(TWCC_LOWMEMORY);
        // Set only once the dialog stands, so a failed enabling leaves the source in 400 and the
        // application can try again.
        s.state = 500;
        return rc;
    }
    case MSG_DISABLEDS:
        // Allowed during a transfer as well, so that the application can back out from any enabled
        // state.
        if (!InState({500, 600, 700})) return Fail(TWCC_SEQERROR);
        // This also empties the queue and stops a running download. The dialog object stays, and
        // the next MSG_ENABLEDS shows it again.
        HideCameraDialog();
        s.state = 400;
        return TWRC_SUCCESS;
    default:
        return Fail(TWCC_BADPROTOCOL);
    }
}

TW_UINT16 OnStatus(pTW_IDENTITY, TW_UINT16 msg, TW_MEMREF data)
{
    StillSourceState& s = Source();
    if (msg != MSG_GET) return Fail(TWCC_BADDEST);
    auto* status = static_cast<TW_STATUS*>(data);
    if (status == nullptr) return Fail(TWCC_BADVALUE);
    // Reading the code clears it: a second request in a row reports success. Dispatch leaves the
    // code alone for this triplet, otherwise the failure asked about would be gone before it got
    // here.
    status->ConditionCode = s.conditionCode;
    status->Reserved = 0;
    s.conditionCode = TWCC_SUCCESS;
    return TWRC_SUCCESS;
}

TW_UINT16 OnPendingXfers(pTW_IDENTITY, TW_UINT16 msg, TW_MEMREF data)
{
    StillSourceState& s = Source();
    auto* pending = static_cast<TW_PENDINGXFERS*>(data);
    switch (msg) {
    case MSG_GET:
        if (!InState({400, 500, 600, 700})) return Fail(TWCC_SEQERROR);
        if (pending == nullptr) return Fail(TWCC_BADVALUE);
        // The pictures still waiting in the queue, without the one already loaded: after three
        // were chosen and the first loaded this is 2.
        pending->Count = s.pendingCount;
        return TWRC_SUCCESS;
    case MSG_ENDXFER: {
        // Only a transfer that is ready or running can end.
        if (!InState({600, 700})) return Fail(TWCC_SEQERROR);
        if (pending == nullptr) return Fail(TWCC_BADVALUE);
        // Ending one transfer loads the next picture at once and takes it off the queue, so the
        // count reported below is what remains behind that one.
        const bool loaded = LoadNextCachedPicture();
        // Unless the ini file sets Pending, the application is told that nothing is left, and each
        // further picture is announced with its own MSG_XFERREADY. The count is stored before that
        // message goes out, as the application may act on it straight away.
        pending->Count = StillCamSetting("Pending", 0) != 0 ? s.pendingCount : 0;
        if (loaded)
            NotifyXferReady();
        else
            s.state = 500;
        return TWRC_SUCCESS;
    }
    case MSG_RESET:
        if (!InState({600, 700})) return Fail(TWCC_SEQERROR);
        if (pending == nullptr) return Fail(TWCC_BADVALUE);
        // Drops the chosen pictures but keeps the source enabled: the dialog is still up and the
        // user can choose again.
        s.state = 500;
        pending->Count = 0;
        s.pendingCount = 0;
        return TWRC_SUCCESS;
    default:
        return Fail(TWCC_BADPROTOCOL);
    }
}

TW_UINT16 OnSetupMemXfer(pTW_IDENTITY, TW_UINT16, TW_MEMREF data)
{
    if (!InState({400, 500, 600})) return Fail(TWCC_SEQERROR);
    auto* setup = static_cast<TW_SETUPMEMXFER*>(data);
    if (setup == nullptr) return Fail(TWCC_BADVALUE);
    // In rows of 640 24-bit pixels (1920 bytes) the smallest buffer is one row, the largest 40 and
    // the preferred one 20.
    setup->MinBufSize = 1920;
    setup->MaxBufSize = 76800;
    setup->Preferred = 38400;
    return TWRC_SUCCESS;
}

void DescribeFile(TW_SETUPFILEXFER& setup, const std::string& name)
{
    CopyText(setup.FileName, sizeof setup.FileName, name);
    setup.Format = TWFF_BMP;
    setup.VRefNum = 0;
}

TW_UINT16 OnSetupFileXfer(pTW_IDENTITY, TW_UINT16 msg, TW_MEMREF data)
{
    StillSourceState& s = Source();
    auto* setup = static_cast<TW_SETUPFILEXFER*>(data);
    if (msg != MSG_GET && msg != MSG_GETDEFAULT && msg != MSG_SET && msg != MSG_RESET) return Fail(TWCC_BADPROTOCOL);
    // Must come before the state check: a reset while enabled is reported as a protocol error,
    // while one in a state such as 700 falls through to the sequence error.
    if (msg == MSG_RESET && InState({500, 600})) return Fail(TWCC_BADPROTOCOL);
    const bool allowed = msg == MSG_RESET ? InState({400}) : InState({400, 500, 600});
    if (!allowed) return Fail(TWCC_SEQERROR);
    if (setup == nullptr) return Fail(TWCC_BADVALUE);
    switch (msg) {
    case MSG_GET:
        DescribeFile(*setup, s.transferFileName);
        return TWRC_SUCCESS;
    case MSG_GETDEFAULT:
        DescribeFile(*setup, kDefaultTransferFile);
        return TWRC_SUCCESS;
    case MSG_RESET:
        s.transferFileName = kDefaultTransferFile;
        DescribeFile(*setup, s.transferFileName);
        return TWRC_SUCCESS;
    default:
        break;
    }
    // Only MSG_SET gets here. The new name is stored before it is checked, so each refusal below
    // has to put the default back; the name set before is not restored.
    s.transferFileName = Text(setup->FileName, sizeof setup->FileName);
    // The source writes BMP files only: another format is refused, not
    // written as BMP under the application's name.
    if (setup->Format != TWFF_BMP) {
        s.transferFileName = kDefaultTransferFile;
        return Fail(TWCC_BADVALUE);
    }
    // Creating a missing file shows now, and not in the middle of a transfer, whether the name can
    // be written. The empty file stays for the transfer to fill. A file that exists is not opened
    // here, so its contents are untouched.
    if (GetFileAttributesA(s.transferFileName.c_str()) == INVALID_FILE_ATTRIBUTES) {
        std::FILE* created = OpenWindowsFile(s.transferFileName, "wb");
        if (created == nullptr) {
            s.transferFileName = kDefaultTransferFile;
            return Fail(TWCC_BADVALUE);
        }
        std::fclose(created);
    }
    return TWRC_SUCCESS;
}

TW_UINT16 OnXferGroup(pTW_IDENTITY, TW_UINT16 msg, TW_MEMREF data)
{
    if (msg != MSG_GET) return Fail(TWCC_BADPROTOCOL);
    if (!InState({400, 500, 600})) return Fail(TWCC_SEQERROR);
    if (data == nullptr) return Fail(TWCC_BADVALUE);
    const TW_UINT16 group = DG_IMAGE;
    // Copied as bytes because `data` is the application's untyped memory.
    std::memcpy(data, &group, sizeof group);
    return TWRC_SUCCESS;
}

// The same answer DispatchTriplet gives for a type that is not in the table; the rows using it
// list the types that are knowingly turned down.
TW_UINT16 Unsupported(pTW_IDENTITY, TW_UINT16, TW_MEMREF) { return Fail(TWCC_BADPROTOCOL); }

// ---- dispatch ----

using Handler = TW_UINT16 (*)(pTW_IDENTITY origin, TW_UINT16 msg, TW_MEMREF data);
// One data type and its handler. Messages are not part of the table: each handler sorts out its
// own and refuses the rest.
struct Triplet {
    TW_UINT16 dat;
    Handler handler;
};

// These functions take no origin, so thin wrappers give them the one signature the tables need.
TW_UINT16 Capability(pTW_IDENTITY, TW_UINT16 msg, TW_MEMREF data) { return OnCapability(msg, data); }
TW_UINT16 ImageInfo(pTW_IDENTITY, TW_UINT16 msg, TW_MEMREF data) { return OnImageInfo(msg, data); }
TW_UINT16 ExtImageInfo(pTW_IDENTITY, TW_UINT16 msg, TW_MEMREF data) { return OnExtImageInfo(msg, data); }
TW_UINT16 ImageLayout(pTW_IDENTITY, TW_UINT16 msg, TW_MEMREF data) { return OnImageLayout(msg, data); }
TW_UINT16 ImageMemXfer(pTW_IDENTITY, TW_UINT16 msg, TW_MEMREF data) { return OnImageMemXfer(msg, data); }
TW_UINT16 ImageNativeXfer(pTW_IDENTITY, TW_UINT16 msg, TW_MEMREF data) { return OnImageNativeXfer(msg, data); }
TW_UINT16 ImageFileXfer(pTW_IDENTITY, TW_UINT16 msg, TW_MEMREF data) { return OnImageFileXfer(msg, data); }

// Each group has its own table, so a type is found only under its own group: DAT_IMAGEINFO sent
// with DG_CONTROL ends in a protocol error.
const Triplet kControlTriplets[] = {
    {DAT_IDENTITY, OnIdentity},       {DAT_USERINTERFACE, OnUserInterface}, {DAT_CAPABILITY, Capability},
    {DAT_STATUS, OnStatus},           {DAT_PENDINGXFERS, OnPendingXfers},   {DAT_SETUPMEMXFER, OnSetupMemXfer},
    {DAT_SETUPFILEXFER, OnSetupFileXfer}, {DAT_XFERGROUP, OnXferGroup},
};

const Triplet kImageTriplets[] = {
    {DAT_IMAGEINFO, ImageInfo},         {DAT_EXTIMAGEINFO, ExtImageInfo},
    {DAT_IMAGELAYOUT, ImageLayout},     {DAT_IMAGEMEMXFER, ImageMemXfer},
    {DAT_IMAGENATIVEXFER, ImageNativeXfer}, {DAT_IMAGEFILEXFER, ImageFileXfer},
    {DAT_CIECOLOR, Unsupported},        {DAT_GRAYRESPONSE, Unsupported},
    {DAT_RGBRESPONSE, Unsupported},     {DAT_JPEGCOMPRESSION, Unsupported},
    {DAT_PALETTE8, Unsupported},
};

// The table's length is deduced from the array, so a new triplet needs nothing but its row.
template <size_t N>
TW_UINT16 DispatchTriplet(const Triplet (&table)[N], pTW_IDENTITY origin, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    for (const Triplet& t : table)
        if (t.dat == dat) return t.handler(origin, msg, data);
    return Fail(TWCC_BADPROTOCOL);
}

// MSG_PROCESSEVENT: the camera dialog's messages are the source's events.
TW_UINT16 ProcessEvent(TW_MEMREF data)
{
    auto* event = static_cast<TW_EVENT*>(data);
    if (event == nullptr) return Fail(TWCC_BADVALUE);
    // Handling the message can run whole commands of the dialog, such as a download or a close. A
    // null message is not taken, and the application is told to handle the event itself.
    const bool taken = CameraDialogTakesMessage(static_cast<MSG*>(event->pEvent));
    // The source announces its own news through the manager (TellApplication), so the event never
    // carries a message back.
    event->TWMessage = MSG_NULL;
    return taken ? TWRC_DSEVENT : TWRC_NOTDSEVENT;
}

}  // namespace

// ---- the application object and the state ----

StillSourceState& Source()
{
    // Made at the first call, so it exists whenever other code asks for it, whatever order the
    // libraries are initialised in.
    static StillSourceState state;
    return state;
}

CStillSourceApp::CStillSourceApp() : CWinApp("StillSource") {}

BOOL CStillSourceApp::InitInstance()
{
    StillSourceState& s = Source();
    // Throws away everything from the previous session, the dialog pointer included. The dialog
    // must therefore be gone by now, which MSG_CLOSEDS sees to before it asks for a restart.
    s = StillSourceState{};
    s.sourceIdentity.Version.MajorNum = 1;
    s.sourceIdentity.Version.MinorNum = 0;
    s.sourceIdentity.Version.Language = TWLG_USA;
    s.sourceIdentity.Version.Country = TWCY_USA;
    s.sourceIdentity.ProtocolMajor = 1;
    s.sourceIdentity.ProtocolMinor = 8;
    s.sourceIdentity.SupportedGroups = DG_CONTROL | DG_IMAGE;
    ResetNegotiation();
    RegisterStillSourceResources();
    // Has to follow the reset above, which would wipe the names it reads.
    ReadSourceIdentity();
    return TRUE;
}

std::string GetModuleFolder()
{
    const std::string name = ModuleFileName();
    // For C:\Drivers\Cam\Still.ds this gives C:\Drivers\Cam, without a final backslash, and
    // GetModuleFolderName makes Cam of it. Both kinds of slash count as separators.
    const size_t last = name.find_last_of("\\/");
    return last == std::string::npos ? std::string() : name.substr(0, last);
}

std::string GetModuleFolderName()
{
    const std::string folder = GetModuleFolder();
    const size_t last = folder.find_last_of("\\/");
    return last == std::string::npos ? folder : folder.substr(last + 1);
}

std::string ModuleFile(const std::string& name) { return GetModuleFolder() + "\\" + name; }

int StillCamSetting(const char* key, int defaultValue)
{
    // No value is kept here: each call asks the ini file beside the library again, and a missing
    // key gives the default.
    return static_cast<int>(GetPrivateProfileIntA("StillCam", key, defaultValue, ModuleFile("StillCam.ini").c_str()));
}

// Records why a triplet failed and gives the return code to pass on, so handlers can end with
// `return Fail(...)`. The application fetches the reason with DAT_STATUS. Dispatch refuses a
// foreign application without calling this, so that the code meant for the one being served is not
// overwritten.
TW_UINT16 Fail(TW_UINT16 condition)
{
    Source().conditionCode = condition;
    return TWRC_FAILURE;
}

bool InState(std::initializer_list<int> states)
{
    return std::find(states.begin(), states.end(), Source().state) != states.end();
}

void NotifyXferReady()
{
    StillSourceState& s = Source();
    // Before the message, because the application may begin the transfer from inside it, and the
    // triplets it then sends are checked against this state.
    s.state = 600;
    // Arms the close request again, so that closing the dialog after this transfer is still
    // reported.
    if (TellApplication(MSG_XFERREADY)) s.closeRequest = 1;
}

void NotifyCloseDSReq()
{
    StillSourceState& s = Source();
    // Sent only while the source is enabled, and once per arming: closing the dialog passes here
    // from OnCloseDialog and again from DestroyWindow, and the cleared flag silences the second.
    // Showing the dialog or announcing a picture arms it again.
    if (s.state <= 400 || !s.closeRequest) return;
    TellApplication(MSG_CLOSEDSREQ);
    s.closeRequest = 0;
}

// Takes chosen pictures off the queue until one loads; false means none did. When the queue was
// empty already and the last load went well, the picture in memory stays valid; otherwise it is
// marked as not loaded.
bool LoadNextCachedPicture()
{
    StillSourceState& s = Source();
    // A chosen picture that cannot be loaded is passed over, so the queue
    // moves on.
    bool tried = false;
    while (s.pendingCount > 0) {
        // The count doubles as the index, so the queue is served from its end: of three chosen
        // pictures entry 2 goes first, then 1, then 0.
        const auto& entry = s.transferTable[static_cast<size_t>(s.pendingCount - 1)];
        const std::string name = Text(entry.data(), entry.size());
        // Counted down before the load, so a file that fails is not tried again and the loop must
        // end.
        --s.pendingCount;
        tried = true;
        if (LoadCachedPicture(s.cacheFolder + "\\" + name)) return true;
    }
    // The picture of an earlier transfer is no longer the one chosen.
    if (tried || s.loadStatus != TWCC_SUCCESS) s.pictureLoaded = 0;
    return false;
}

bool LoadCurrentPicture(CByteSource& source)
{
    StillSourceState& s = Source();
    s.loadStatus = TWCC_SUCCESS;
    HGLOBAL headers = ReadBmpHeaders(source, s.loadStatus);
    if (headers == nullptr) return false;
    // Copied out because the memory block is freed on the next line.
    const BITMAPINFOHEADER header = CopyBitmapHeader(headers);
    GlobalFree(headers);
    // The transfers send 24-bit bottom-up rows from a buffer of 640 x 480
    // pixels: nothing else is taken.
    const std::uint64_t width = static_cast<std::uint64_t>(header.biWidth);
    // Kept signed: a negative height marks a top-down bitmap, which the check below refuses.
    const std::int64_t height = header.biHeight;
    if (header.biBitCount != 24 || height <= 0 || width * static_cast<std::uint64_t>(height) * 3 > kPictureBufferBytes) {
        s.loadStatus = TWCC_OPERATIONERROR;
        return false;
    }
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    // Zeroed, which is black, for the rows a short file does not supply. Since the rows run
    // bottom-up, those are the upper part of the picture.
    std::vector<BYTE> rows(rowBytes * static_cast<size_t>(height), 0);
    // Rows in a BMP file are padded to a multiple of four bytes, those of the buffer are not: a
    // row of 10 pixels takes 32 bytes in the file, of which 30 are copied.
    std::vector<BYTE> line(static_cast<size_t>(WidthBytes(width, 24)));
    for (std::int64_t y = 0; y < height; ++y) {
        // A short file still gives a picture, the rest of it black.
        if (source.Read(line.data(), line.size()) != line.size()) {
            // The picture still counts as loaded, but the status stays. When LoadNextCachedPicture
            // later finds the queue empty, it therefore marks this picture as not loaded, unlike a
            // complete one.
            s.loadStatus = TWCC_OPERATIONERROR;
            break;
        }
        std::memcpy(rows.data() + static_cast<size_t>(y) * rowBytes, line.data(), rowBytes);
    }

    const int enabled = EnabledPictureSize(static_cast<int>(width), static_cast<int>(height));
    // A picture whose size is enabled goes through unscaled and its size becomes the current one.
    // Any other is scaled to the current size, which can thus be the one an earlier picture set.
    if (enabled >= 0) {
        s.pictureSize = enabled;
        s.width = static_cast<TW_UINT16>(width);
        s.height = static_cast<TW_UINT16>(height);
        std::copy(rows.begin(), rows.end(), s.picture.begin());
    } else {
        // The scaled picture is written without a further check, so each size in this table must
        // fit into the picture buffer.
        const PictureSizeEntry& size = Negotiated().pictureSizes[static_cast<size_t>(s.pictureSize)];
        Resample(rows.data(), static_cast<int>(width), static_cast<int>(height), s.picture.data(), size.width,
                 size.height);
        s.width = size.width;
        s.height = size.height;
    }
    s.pixelFormat = 3;
    s.pictureLoaded = 1;
    // The transfer counters start over with each picture; values left from the one before would
    // make its transfer begin part of the way through.
    s.rowsDelivered = 0;
    s.memoryCalls = 0;
    return true;
}

int WriteCurrentPictureBmp(const std::string& path)
{
    const StillSourceState& s = Source();
    std::vector<BYTE> file = MakeBmpFile(s.width, s.height, s.picture.data());
    std::FILE* out = OpenWindowsFile(path, "wb");
    if (out == nullptr) return 3;
    const bool whole = std::fwrite(file.data(), 1, file.size(), out) == file.size();
    // Closed even after a short write, and its result counts: buffered data may reach the disk
    // only now, so a full disk can show up here first.
    const bool closed = std::fclose(out) == 0;
    return whole && closed ? 0 : 3;
}

void StartStillSource()
{
    // The application object starts the source at its first call: as the
    // library loads, the objects of the libraries it uses may not have
    // been made yet.
    static CStillSourceApp theApp;
    static bool started = false;
    // Initialises at the first call and at the first one after MSG_CLOSEDS; all calls between keep
    // the session's state.
    if (started && !g_restart) return;
    started = true;
    g_restart = false;
    theApp.InitInstance();
}

void PinStillSource()
{
    // Stays false when the load fails, so the next call tries again. Once it is set, no further
    // references are taken.
    static bool pinned = false;
    if (pinned) return;
    // One more load that is never freed.
    pinned = LoadLibraryA(ModuleFileName().c_str()) != nullptr;
}

namespace {

TW_UINT16 Dispatch(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    StartStillSource();
    // Each call is a chance to delete dialogs that were closed during their download. Nothing is
    // deleted while a download is still on the stack, as when this call came in through its
    // message pump.
    DeleteClosedCameraDialogs();
    StillSourceState& s = Source();
    // Only the application that opened the source is served.
    if (s.appIdentity.Id != 0 && (origin == nullptr || origin->Id != s.appIdentity.Id)) return TWRC_FAILURE;
    // Events are told by the message alone and handled before the condition code is cleared. The
    // application sends them all the time, and one arriving between a failed triplet and its
    // status request must not wipe the reason.
    if (msg == MSG_PROCESSEVENT) return ProcessEvent(data);
    // Every triplet but the status request starts with a clean condition
    // code, so the status tells of the last triplet only.
    if (!(dg == DG_CONTROL && dat == DAT_STATUS)) s.conditionCode = TWCC_SUCCESS;
    if (dg == DG_CONTROL) return DispatchTriplet(kControlTriplets, origin, dat, msg, data);
    if (dg == DG_IMAGE) return DispatchTriplet(kImageTriplets, origin, dat, msg, data);
    return Fail(TWCC_BADPROTOCOL);
}

}  // namespace

TW_UINT16 DS_Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    // Nothing the source meets (a file it cannot read, memory it cannot
    // get, a library it calls) may take its host down: whatever escapes a
    // triplet is that triplet's failure.
    auto failed = [msg, data](TW_UINT16 condition) {
        // An event the source failed on asks nothing of the application.
        if (msg == MSG_PROCESSEVENT && data != nullptr) static_cast<TW_EVENT*>(data)->TWMessage = MSG_NULL;
        // The code is set after the stack has unwound, so it replaces whatever the interrupted
        // handler had recorded.
        return Fail(condition);
    };
    try {
        return Dispatch(origin, dg, dat, msg, data);
    } catch (const std::bad_alloc&) {
        // Lack of memory has its own condition code, so it must be caught ahead of the general
        // handler, which reports everything else as an unspecified failure.
        return failed(TWCC_LOWMEMORY);
    } catch (...) {
        return failed(TWCC_BUMMER);
    }
}
