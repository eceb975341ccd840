// twain-testapp: a TWAIN application that walks a data source through the
// source manager from state 3 to state 7 and back, with each transfer mode,
// and optionally probes in every state it reaches that the source refuses
// the triplets that state does not allow.
//
//   twain-testapp [--source NAME] [--mode native|file|memory|all] [--buffer BYTES]
//                 [--resolution WIDTH] [--out FOLDER] [--dialog CAPTION --press ID ...]
//                 [--hold SECONDS] [--probe] [--no-ui]
//
// The application plays the user through the source's own window: once the
// source is enabled it posts WM_COMMAND with each --press id to the window
// captioned --dialog, and those messages reach the source through its
// message loop and MSG_PROCESSEVENT, like every other message. Pictures are
// written as BMP files into --out: "<mode>-<n>.bmp", n counting from 1 in
// the order they came. --hold keeps the source's window up that long after
// the presses, its messages pumped (to look at it or take a screenshot),
// before any picture is taken. Exit status 0 when every step and probe went as
// TWAIN says, 1 otherwise, 2 for a bad command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "twain/twain.h"
#include "win32/bitmap.h"
#include "win32/clock.h"
#include "win32/memory.h"
#include "win32/message.h"
#include "win32/module.h"
#include "win32/window.h"

namespace fs = std::filesystem;

namespace {

// main starts one Session for each name in modes. A zero in buffer, resolution or holdSeconds
// means the preferred strip size, no resolution request and no hold.
struct Options {
    std::string source;
    std::vector<std::string> modes{"native"};
    TW_UINT32 buffer = 0;  // 0: the source's preferred size
    int resolution = 0;
    fs::path out = ".";
    std::string dialog;
    std::vector<int> presses;
    int holdSeconds = 0;
    bool probe = false;
    bool showUi = true;
};

// Transfer also uses these words as the stems of the output file names, so changing one renames
// the pictures. Any value other than TWSX_NATIVE and TWSX_FILE reads as "memory", matching the
// default branch in Transfer.
const char* ModeName(TW_UINT16 mode)
{
    return mode == TWSX_NATIVE ? "native" : mode == TWSX_FILE ? "file" : "memory";
}

// A Session is good for one walk: Run leaves its failure count and flags in members and nothing
// resets them all, so main builds a new one for each mode. It keeps options by reference and
// borrows the window and the entry point, so all three must outlive it.
class Session {
public:
    Session(DSMENTRYPROC dsm, const Options& options, HWND window) : dsm_(dsm), options_(options), window_(window)
    {
        app_.Version.MajorNum = 1;
        app_.Version.MinorNum = 0;
        app_.Version.Language = TWLG_USA;
        app_.Version.Country = TWCY_USA;
        std::strcpy(app_.Version.Info, "twain-testapp");
        app_.ProtocolMajor = 1;
        app_.ProtocolMinor = 8;
        app_.SupportedGroups = DG_CONTROL | DG_IMAGE;
        std::strcpy(app_.Manufacturer, "CamWard suite");
        std::strcpy(app_.ProductFamily, "Tests");
        std::strcpy(app_.ProductName, "twain-testapp");
    }

    // One walk 3 -> 7 -> 3 with one transfer mode; the number of pictures
    // taken, or -1 on a failure.
    int Run(TW_UINT16 mode);

private:
    // A null destination addresses the manager itself. ToSource passes source_ instead, which
    // MSG_OPENDS must have filled in first.
    TW_UINT16 ToManager(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
    {
        return dsm_(&app_, nullptr, dg, dat, msg, data);
    }
    TW_UINT16 ToSource(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
    {
        return dsm_(&app_, &source_, dg, dat, msg, data);
    }
    // TWAIN reports the condition of the latest call, so this has to run straight after the
    // triplet in question, before another one goes to the source. The query's own return code is
    // ignored; status starts zeroed, so an unanswered query reads as 0.
    TW_UINT16 SourceCondition()
    {
        TW_STATUS status{};
        ToSource(DG_CONTROL, DAT_STATUS, MSG_GET, &status);
        return status.ConditionCode;
    }
    // Needed when MSG_OPENDS fails: no source is open then, so only the manager can say why.
    TW_UINT16 ManagerCondition()
    {
        TW_STATUS status{};
        ToManager(DG_CONTROL, DAT_STATUS, MSG_GET, &status);
        return status.ConditionCode;
    }
    // Counts a failure and hands ok back, so a caller can stop on it or carry on; either way a
    // non-zero failures_ makes Run return -1. The text is built before the call, so a
    // SourceCondition() inside it is asked even when the step succeeded.
    bool Expect(bool ok, const std::string& what)
    {
        if (!ok) {
            std::printf("FAIL %s\n", what.c_str());
            ++failures_;
        }
        return ok;
    }

    // Hands every waiting message to the source first, as a TWAIN
    // application's message loop does; notes what the source announced.
    void Pump();
    // Runs the message loop for `seconds`, a timer keeping it turning so
    // that the source's window is painted and answers meanwhile.
    void Hold(int seconds);
    bool SetOneValue(TW_UINT16 cap, TW_UINT16 type, TW_UINT32 item);
    bool Transfer(TW_UINT16 mode, int number);
    bool TransferNative(const fs::path& file);
    bool TransferFile(const fs::path& file);
    bool TransferMemory(const fs::path& file, bool probeMidway);
    void Probe(int state);

    DSMENTRYPROC dsm_;
    const Options& options_;
    HWND window_;
    TW_IDENTITY app_{};
    // Run writes only ProductName; the manager completes the identity at MSG_OPENDS, and the later
    // calls address the source by it.
    TW_IDENTITY source_{};
    // Pump sets this on MSG_XFERREADY and Run clears it before each transfer, so after MSG_ENDXFER
    // it can only stand for a new announcement.
    bool xferReady_ = false;
    bool closeRequested_ = false;
    int failures_ = 0;
    // Limits the state 7 probe to the first picture of a walk.
    bool probedState7_ = false;
};

void Session::Pump()
{
    MSG msg;
    // The null window handle takes the messages of every window on this thread, the source's own
    // dialog included. The loop ends as soon as the queue is empty and never waits.
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // TWMessage starts as MSG_NULL so that an event the source says nothing about cannot be
        // taken for an announcement.
        TW_EVENT event{&msg, MSG_NULL};
        TW_UINT16 rc = ToSource(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
        if (event.TWMessage == MSG_XFERREADY) xferReady_ = true;
        if (event.TWMessage == MSG_CLOSEDSREQ) closeRequested_ = true;
        // A message the source claims has already been handled inside the call; dispatching it
        // here as well would deliver it twice.
        if (rc == TWRC_NOTDSEVENT) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
}

void Session::Hold(int seconds)
{
    std::printf("holding the source's window for %d s\n", seconds);
    std::fflush(stdout);
    SetTimer(window_, 1, 50, nullptr);
    const DWORD start = GetTickCount();
    // Unsigned subtraction keeps this right when the tick count wraps: from 0xFFFFFF00 to
    // 0x00000100 gives 0x200, which is 512 ms elapsed.
    while (GetTickCount() - start < static_cast<DWORD>(seconds) * 1000) {
        // Returns on input or after 50 ms, so the loop does not spin and still notices the end of
        // the hold when nothing arrives.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        Pump();
    }
    KillTimer(window_, 1);
}

// True only for TWRC_SUCCESS, so a source that answers TWRC_CHECKSTATUS because it settled on
// another value counts as a refusal. With MSG_SET the container stays the application's, so it is
// freed here whatever the answer.
bool Session::SetOneValue(TW_UINT16 cap, TW_UINT16 type, TW_UINT32 item)
{
    HGLOBAL container = GlobalAlloc(GMEM_MOVEABLE, sizeof(TW_ONEVALUE));
    auto* one = static_cast<TW_ONEVALUE*>(GlobalLock(container));
    one->ItemType = type;
    one->Item = item;
    // The source gets the handle and locks it for itself, so this lock is given up before the
    // call.
    GlobalUnlock(container);
    TW_CAPABILITY capability{cap, TWON_ONEVALUE, container};
    TW_UINT16 rc = ToSource(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &capability);
    GlobalFree(capability.hContainer);
    return rc == TWRC_SUCCESS;
}

// A BMP file from a packed DIB.
bool WriteDib(const fs::path& file, const BYTE* dib, size_t size)
{
    const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(dib);
    BITMAPFILEHEADER fileHeader{};
    fileHeader.bfType = kBitmapFileType;
    fileHeader.bfSize = static_cast<DWORD>(sizeof fileHeader + size);
    // The pixels follow both headers and a palette of 4 bytes per colour in biClrUsed. A 24-bit
    // picture without a palette starts at 14 + 40 + 0 = 54, one with 256 colours at 14 + 40 + 1024
    // = 1078.
    fileHeader.bfOffBits = static_cast<DWORD>(sizeof fileHeader + header->biSize + 4 * header->biClrUsed);
    std::ofstream stream(file, std::ios::binary);
    stream.write(reinterpret_cast<const char*>(&fileHeader), sizeof fileHeader);
    stream.write(reinterpret_cast<const char*>(dib), static_cast<std::streamsize>(size));
    return static_cast<bool>(stream);
}

// The source allocates the DIB and the application owns it once the answer is TWRC_XFERDONE, so
// the block is freed here even if writing the file fails.
bool Session::TransferNative(const fs::path& file)
{
    TW_UINT32 handle = 0;
    TW_UINT16 rc = ToSource(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle);
    if (!Expect(rc == TWRC_XFERDONE && handle != 0, "native transfer, condition " + std::to_string(SourceCondition())))
        return false;
    HGLOBAL memory = HandleFromId<HGLOBAL>(handle);
    const auto* dib = static_cast<const BYTE*>(GlobalLock(memory));
    // The lock is checked first because WriteDib reads the header through this pointer. GlobalSize
    // supplies the length, as the transfer returns nothing but a handle.
    bool ok = Expect(dib != nullptr, "the native transfer's handle locks") && WriteDib(file, dib, GlobalSize(memory));
    GlobalUnlock(memory);
    GlobalFree(memory);
    return ok;
}

// The call carries no data: the name and format were settled by DAT_SETUPFILEXFER in Transfer. The
// source writes the file itself, and only its answer is checked here.
bool Session::TransferFile(const fs::path& file)
{
    TW_UINT16 rc = ToSource(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr);
    return Expect(rc == TWRC_XFERDONE, "file transfer to " + file.string() + ", condition " +
                                           std::to_string(SourceCondition()));
}

// Collects the strips into one 24-bit picture in memory and writes it once the last has come, so a
// failed strip leaves no file behind. The copy takes every pixel as three bytes.
bool Session::TransferMemory(const fs::path& file, bool probeMidway)
{
    TW_SETUPMEMXFER setup{};
    if (!Expect(ToSource(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup) == TWRC_SUCCESS, "memory transfer set-up"))
        return false;
    const TW_UINT32 size = options_.buffer ? options_.buffer : setup.Preferred;
    std::vector<BYTE> buffer(size);
    TW_IMAGEINFO info{};
    // Asked before the first strip, while the source is still in state 6; the first strip moves it
    // to state 7, where ProbeTable expects this triplet to be refused.
    ToSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info);
    const int width = info.ImageWidth, height = info.ImageLength;
    // BMP rows are padded to a multiple of 4 bytes: 641 pixels need 1923 bytes and take 1924. The
    // padding keeps the zeros that pixels starts with.
    const size_t stride = WidthBytes(width, 24);
    std::vector<BYTE> pixels(stride * height);
    int strips = 0;
    for (;;) {
        // Built anew on each turn because the source writes its answer into the same structure.
        // The flags say that the memory is the application's and is given as a pointer, not a
        // handle.
        TW_IMAGEMEMXFER strip{};
        strip.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
        strip.Memory.Length = size;
        strip.Memory.TheMem = buffer.data();
        TW_UINT16 rc = ToSource(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &strip);
        if (!Expect(rc == TWRC_SUCCESS || rc == TWRC_XFERDONE,
                    "memory strip " + std::to_string(strips + 1) + ", condition " + std::to_string(SourceCondition())))
            return false;
        ++strips;
        // With 16 rows of 1920 bytes the source must report 30720 bytes written. The row and
        // column limits also protect the copy below, whose index into pixels is computed from
        // YOffset and Rows.
        if (!Expect(strip.Rows * strip.BytesPerRow == strip.BytesWritten && strip.YOffset + strip.Rows <= TW_UINT32(height) &&
                        strip.Columns == TW_UINT32(width),
                    "memory strip " + std::to_string(strips) + " lies inside the picture"))
            return false;
        // RGB rows top first into a bottom-up BGR picture.
        for (TW_UINT32 r = 0; r < strip.Rows; ++r) {
            const BYTE* in = buffer.data() + r * strip.BytesPerRow;
            // In a picture 480 rows high, row 0 of a strip with YOffset 16 goes to row 480 - 1 -
            // 16 = 463, counted from the bottom.
            BYTE* outRow = pixels.data() + (height - 1 - (strip.YOffset + r)) * stride;
            for (int x = 0; x < width; ++x) {
                outRow[3 * x] = in[3 * x + 2];
                outRow[3 * x + 1] = in[3 * x + 1];
                outRow[3 * x + 2] = in[3 * x];
            }
        }
        // TWRC_XFERDONE comes together with the last strip, not after it, so the loop may end only
        // once that strip's rows are copied.
        if (rc == TWRC_XFERDONE) break;
        // Between two strips the source is in state 7 with the picture half delivered. Probe
        // leaves out the triplets allowed there, so it neither asks for a strip nor ends the
        // transfer.
        if (probeMidway && strips == 1) Probe(7);
    }
    std::printf("  %d strips of at most %u bytes\n", strips, size);
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biSizeImage = static_cast<DWORD>(pixels.size());
    std::vector<BYTE> dib(sizeof header + pixels.size());
    std::memcpy(dib.data(), &header, sizeof header);
    std::memcpy(dib.data() + sizeof header, pixels.data(), pixels.size());
    return WriteDib(file, dib.data(), dib.size());
}

// Runs in state 6 and, when the transfer succeeds, leaves the source in state 7; Run must then
// send MSG_ENDXFER before the next picture.
bool Session::Transfer(TW_UINT16 mode, int number)
{
    const fs::path file = options_.out / (std::string(ModeName(mode)) + "-" + std::to_string(number) + ".bmp");
    TW_IMAGEINFO info{};
    if (!Expect(ToSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info) == TWRC_SUCCESS, "image information")) return false;
    TW_IMAGELAYOUT layout{};
    if (!Expect(ToSource(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout) == TWRC_SUCCESS, "image layout")) return false;
    std::printf("picture %d: %dx%d, %d bits, layout %dx%d, %s -> %s\n", number, info.ImageWidth, info.ImageLength,
                info.BitsPerPixel, layout.Frame.Right.Whole, layout.Frame.Bottom.Whole, ModeName(mode),
                file.string().c_str());
    // The result is not used: a mismatch marks the walk as failed, but the picture is still
    // fetched.
    Expect(layout.Frame.Right.Whole == info.ImageWidth && layout.Frame.Bottom.Whole == info.ImageLength,
           "the layout and the picture agree in size");
    const bool probe7 = options_.probe && !probedState7_;
    bool ok = false;
    switch (mode) {
    case TWSX_NATIVE:
        ok = TransferNative(file);
        break;
    case TWSX_FILE: {
        TW_SETUPFILEXFER setup{};
        // Set again for every picture because the number in the name changes, and before the
        // transfer because the file name can be set no later than state 6.
        std::snprintf(setup.FileName, sizeof setup.FileName, "%s", file.string().c_str());
        setup.Format = TWFF_BMP;
        if (!Expect(ToSource(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup) == TWRC_SUCCESS, "file set-up"))
            return false;
        ok = TransferFile(file);
        break;
    }
    default:
        ok = TransferMemory(file, probe7);
        break;
    }
    if (probe7) {
        probedState7_ = true;
        // Native and file transfers deliver the picture in one call, so the source waits in state
        // 7 now, until MSG_ENDXFER. The memory transfer has done its probe between strips.
        if (mode != TWSX_MEMORY) Probe(7);
    }
    return ok;
}

// The steps hang on ok, but a failure after the source is open only skips ahead to the closing
// calls, so the source and the manager are still asked to close. Failed probes leave ok alone and
// show up in failures_.
int Session::Run(TW_UINT16 mode)
{
    // DAT_PARENT takes the address of a window handle, so a local copy is passed both to open and
    // to close.
    HWND parent = window_;
    if (!Expect(ToManager(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &parent) == TWRC_SUCCESS, "open the source manager"))
        return -1;
    std::printf("state 3: source manager open (application %u)\n", app_.Id);
    std::snprintf(source_.ProductName, sizeof source_.ProductName, "%s", options_.source.c_str());
    if (!Expect(ToManager(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source_) == TWRC_SUCCESS,
                "open the source, condition " + std::to_string(ManagerCondition()))) {
        // No source is open at this point, so only the manager has to be closed before giving up.
        ToManager(DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &parent);
        return -1;
    }
    std::printf("state 4: source \"%s\" of \"%s\" open (source %u)\n", source_.ProductName, source_.Manufacturer,
                source_.Id);
    if (options_.probe) Probe(4);

    int taken = 0;
    bool ok = Expect(SetOneValue(ICAP_XFERMECH, TWTY_UINT16, mode), std::string("transfer mode ") + ModeName(mode));
    if (ok && options_.resolution) {
        // TW_FIX32 holds its whole part in the first 16 bits, the low half of the item: 640
        // becomes 0x00000280, which reads as 640 and no fraction.
        TW_UINT32 fix = static_cast<TW_UINT32>(options_.resolution) & 0xFFFF;  // whole part, fraction 0
        ok = Expect(SetOneValue(ICAP_XRESOLUTION, TWTY_FIX32, fix), "resolution");
    }
    TW_USERINTERFACE ui{static_cast<TW_BOOL>(options_.showUi ? 1 : 0), 0, reinterpret_cast<TW_HANDLE>(window_)};
    if (ok) {
        TW_UINT16 rc = ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
        // TWRC_CHECKSTATUS also means enabled: a source that cannot work without its window
        // answers so when asked to hide it.
        ok = Expect(rc == TWRC_SUCCESS || rc == TWRC_CHECKSTATUS,
                    "enable the source, condition " + std::to_string(SourceCondition()));
    }
    if (ok) {
        std::printf("state 5: source enabled\n");
        if (options_.probe) Probe(5);
        // Looked up only now because the source's window need not exist before MSG_ENABLEDS. A
        // missing window is a failure only if there are presses to post.
        HWND dialog = options_.dialog.empty() ? nullptr : FindWindowA(nullptr, options_.dialog.c_str());
        if (!options_.presses.empty()) ok = Expect(dialog != nullptr, "the window \"" + options_.dialog + "\"");
        for (int id : options_.presses)
            if (dialog) PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), 0), 0);
        // Delivers the posted presses. Without this Pump the source would not see them, and
        // xferReady_ could not report what they set off.
        Pump();
        if (options_.holdSeconds > 0) Hold(options_.holdSeconds);
    }
    // Every picture announced is taken. After MSG_ENDXFER a count above 0
    // means the next one is ready (state 6); 0 means wait for the source to
    // announce one (state 5), which it has done by the time its DS_Entry
    // returned if it will.
    bool ready = ok && xferReady_;
    // A walk in which nothing is announced counts as failed, so a result of Run that is not -1 is
    // at least 1.
    if (ok) Expect(ready, "the source announced a transfer");
    bool probed6 = false;
    while (ok && ready) {
        // Cleared before the transfer so that an old announcement cannot start another round once
        // the count reaches 0.
        xferReady_ = false;
        if (options_.probe && !probed6) {
            probed6 = true;
            Probe(6);
        }
        ok = Transfer(mode, taken + 1);
        if (!ok) break;
        ++taken;
        TW_PENDINGXFERS pending{};
        ok = Expect(ToSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending) == TWRC_SUCCESS, "end of transfer");
        std::printf("  end of transfer: %u pending\n", pending.Count);
        if (pending.Count > 0) {
            ready = true;
            continue;
        }
        Pump();
        ready = xferReady_;
    }
    std::printf("state 5: %d pictures taken\n", taken);

    if (ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui) == TWRC_SUCCESS)
        std::printf("state 4: source disabled\n");
    else
        ok = Expect(false, "disable the source");
    Pump();
    // The call stands to the left of && so that it is made even when ok is already false.
    ok = Expect(ToManager(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source_) == TWRC_SUCCESS, "close the source") && ok;
    ok = Expect(ToManager(DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &parent) == TWRC_SUCCESS, "close the source manager") &&
         ok;
    std::printf("state 2: source manager closed\n");
    return ok && failures_ == 0 ? taken : -1;
}

// The triplets a source must refuse outside the states it takes them in,
// with the condition code it must give.
struct ProbeTriplet {
    const char* name;
    TW_UINT32 dg;
    TW_UINT16 dat;
    TW_UINT16 msg;
    std::vector<int> states;  // where the source takes it
    // Sent with a null destination and source_ as data, the way Run closes the source.
    bool viaManager = false;  // MSG_CLOSEDS goes to the manager
    // In these states the source answers TWCC_BADPROTOCOL instead.
    std::vector<int> badProtocolStates = {};
};

// MSG_RESET of DAT_SETUPFILEXFER shows all three cases: taken in state 4, refused with
// TWCC_BADPROTOCOL in 5 and 6, and with TWCC_SEQERROR in 7.
const std::vector<ProbeTriplet>& ProbeTable()
{
    static const std::vector<ProbeTriplet> table = {
        {"DG_CONTROL/DAT_IDENTITY/MSG_CLOSEDS", DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, {4}, true},
        {"DG_CONTROL/DAT_USERINTERFACE/MSG_ENABLEDS", DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, {4}},
        {"DG_CONTROL/DAT_USERINTERFACE/MSG_DISABLEDS", DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, {5, 6, 7}},
        {"DG_CONTROL/DAT_PENDINGXFERS/MSG_GET", DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, {4, 5, 6, 7}},
        {"DG_CONTROL/DAT_PENDINGXFERS/MSG_ENDXFER", DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, {6, 7}},
        {"DG_CONTROL/DAT_PENDINGXFERS/MSG_RESET", DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, {6, 7}},
        {"DG_CONTROL/DAT_SETUPMEMXFER/MSG_GET", DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, {4, 5, 6}},
        {"DG_CONTROL/DAT_SETUPFILEXFER/MSG_GET", DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, {4, 5, 6}},
        {"DG_CONTROL/DAT_SETUPFILEXFER/MSG_GETDEFAULT", DG_CONTROL, DAT_SETUPFILEXFER, MSG_GETDEFAULT, {4, 5, 6}},
        {"DG_CONTROL/DAT_SETUPFILEXFER/MSG_SET", DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, {4, 5, 6}},
        {"DG_CONTROL/DAT_SETUPFILEXFER/MSG_RESET", DG_CONTROL, DAT_SETUPFILEXFER, MSG_RESET, {4}, false, {5, 6}},
        {"DG_CONTROL/DAT_XFERGROUP/MSG_GET", DG_CONTROL, DAT_XFERGROUP, MSG_GET, {4, 5, 6}},
        {"DG_IMAGE/DAT_IMAGEINFO/MSG_GET", DG_IMAGE, DAT_IMAGEINFO, MSG_GET, {6}},
        {"DG_IMAGE/DAT_IMAGELAYOUT/MSG_GET", DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, {4, 5, 6}},
        {"DG_IMAGE/DAT_IMAGELAYOUT/MSG_GETDEFAULT", DG_IMAGE, DAT_IMAGELAYOUT, MSG_GETDEFAULT, {4, 5, 6}},
        {"DG_IMAGE/DAT_IMAGELAYOUT/MSG_SET", DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, {4}},
        {"DG_IMAGE/DAT_IMAGELAYOUT/MSG_RESET", DG_IMAGE, DAT_IMAGELAYOUT, MSG_RESET, {4}},
        {"DG_IMAGE/DAT_IMAGEMEMXFER/MSG_GET", DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, {6, 7}},
        {"DG_IMAGE/DAT_IMAGENATIVEXFER/MSG_GET", DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, {6, 7}},
        {"DG_IMAGE/DAT_IMAGEFILEXFER/MSG_GET", DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, {6, 7}},
    };
    return table;
}

// Sends only what the state forbids: in state 4 that is 7 of the 20 triplets. The walk relies on
// the refusals, since a source that obeyed one, say MSG_DISABLEDS in state 6, would no longer be
// where Run expects it.
void Session::Probe(int state)
{
    int refused = 0;
    for (const ProbeTriplet& t : ProbeTable()) {
        bool allowed = false;
        for (int s : t.states) allowed = allowed || s == state;
        if (allowed) continue;
        TW_UINT16 expected = TWCC_SEQERROR;
        for (int s : t.badProtocolStates)
            if (s == state) expected = TWCC_BADPROTOCOL;
        // Whatever the triplet wants, well formed, so that only the state
        // can be the reason for a refusal.
        union {
            TW_USERINTERFACE ui;
            TW_PENDINGXFERS pending;
            TW_SETUPMEMXFER mem;
            TW_SETUPFILEXFER file;
            TW_IMAGEINFO info;
            TW_IMAGELAYOUT layout;
            TW_IMAGEMEMXFER strip;
            TW_UINT32 handle;
        } data;
        // The members share storage, so all of it is zeroed and then just the member belonging to
        // this triplet is filled in.
        std::memset(&data, 0, sizeof data);
        // strip.Memory points into this buffer, so it has to live until the call returns, and
        // Length must match its size.
        std::vector<BYTE> memory(38400);
        if (t.dat == DAT_USERINTERFACE) data.ui = TW_USERINTERFACE{1, 0, reinterpret_cast<TW_HANDLE>(window_)};
        if (t.dat == DAT_SETUPFILEXFER) {
            // This name cannot clash with the "<mode>-<n>.bmp" pictures.
            std::snprintf(data.file.FileName, sizeof data.file.FileName, "%s",
                          (options_.out / "probe.bmp").string().c_str());
            data.file.Format = TWFF_BMP;
        }
        if (t.dat == DAT_IMAGEMEMXFER) data.strip.Memory = {TWMF_APPOWNS | TWMF_POINTER, 38400, memory.data()};
        if (t.dat == DAT_IMAGELAYOUT) data.layout.Frame.Right.Whole = 640, data.layout.Frame.Bottom.Whole = 480;
        TW_UINT16 rc = t.viaManager ? ToManager(t.dg, t.dat, t.msg, &source_) : ToSource(t.dg, t.dat, t.msg, &data);
        // Read right after the triplet and always from the source, including for the row that goes
        // through the manager.
        TW_UINT16 condition = SourceCondition();
        if (Expect(rc == TWRC_FAILURE && condition == expected,
                   "state " + std::to_string(state) + ": " + t.name + " answered " + std::to_string(rc) +
                       " with condition " + std::to_string(condition) + ", wanted a refusal with " +
                       std::to_string(expected)))
            ++refused;
    }
    std::printf("probe state %d: %d triplets refused\n", state, refused);
}

LRESULT CALLBACK AppWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: twain-testapp [--source NAME] [--mode native|file|memory|all] [--buffer BYTES]\n"
                 "                     [--resolution WIDTH] [--out FOLDER] [--dialog CAPTION --press ID ...]\n"
                 "                     [--hold SECONDS] [--probe] [--no-ui]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument and moves i past it, so "--buffer 4096" uses up two turns. The
        // flags without a value are tested first because they must not swallow what follows them.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (arg == "--probe") {
            options.probe = true;
        } else if (arg == "--no-ui") {
            options.showUi = false;
        } else if ((v = value()) == nullptr) {
            return Usage();
        } else if (arg == "--source") {
            options.source = v;
        } else if (arg == "--mode") {
            std::string mode = v;
            if (mode == "all")
                options.modes = {"native", "file", "memory"};
            else if (mode == "native" || mode == "file" || mode == "memory")
                options.modes = {mode};
            else
                return Usage();
        } else if (arg == "--buffer") {
            // Text that is not a number becomes 0 here and in the atoi calls below, which for this
            // option means the preferred size.
            options.buffer = static_cast<TW_UINT32>(std::strtoul(v, nullptr, 10));
        } else if (arg == "--resolution") {
            options.resolution = std::atoi(v);
        } else if (arg == "--out") {
            options.out = v;
        } else if (arg == "--dialog") {
            options.dialog = v;
        } else if (arg == "--press") {
            options.presses.push_back(std::atoi(v));
        } else if (arg == "--hold") {
            options.holdSeconds = std::atoi(v);
        } else {
            return Usage();
        }
    }

    HMODULE manager = LoadLibraryA("TWAIN_32.DLL");
    auto dsm = manager ? reinterpret_cast<DSMENTRYPROC>(GetProcAddress(manager, "DSM_Entry")) : nullptr;
    if (dsm == nullptr) {
        std::printf("FAIL the source manager TWAIN_32.DLL cannot be loaded\n");
        return 1;
    }
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = AppWindowProc;
    windowClass.lpszClassName = "TwainTestApp";
    RegisterClassA(&windowClass);
    // Created without WS_VISIBLE; it serves as the parent handed to the manager and the source and
    // as the owner of the hold timer.
    HWND window = CreateWindowExA(0, "TwainTestApp", "twain-testapp", WS_OVERLAPPEDWINDOW, 0, 0, 320, 240, nullptr,
                                  nullptr, nullptr, nullptr);

    int status = 0;
    for (const std::string& name : options.modes) {
        const TW_UINT16 mode = name == "native" ? TWSX_NATIVE : name == "file" ? TWSX_FILE : TWSX_MEMORY;
        // The same window and entry point serve every mode, while identities, flags and failure
        // count start afresh. A failed mode sets the exit status but does not keep the next from
        // running.
        Session session(dsm, options, window);
        int taken = session.Run(mode);
        std::printf("%s: %s\n", name.c_str(), taken < 0 ? "FAILED" : (std::to_string(taken) + " pictures").c_str());
        if (taken < 0) status = 1;
    }
    DestroyWindow(window);
    // dsm points into this library, so it is released only after the last Session is done.
    FreeLibrary(manager);
    return status;
}
