// The simulated wireless camera bridge's general-purpose I/O lines: what
// QNIOControl reads and writes, and what the simulated capture source reads
// to know which camera feeds the bridge.
//
// The bridge has three line registers - mode, direction and level - each
// three 16-bit words wide ("first", "second", "third", in the order
// QNIOControl passes them). Four of the lines select a camera, active low:
//
//   camera 1: second word bit 2     camera 3: second word bit 0
//   camera 2: third word bit 3      camera 4: second word bit 1
//
// A select line counts only while it is driven: its mode bit (vendor I/O) and
// its direction bit (output) are both set. The selected camera is the one
// whose driven select line is low while every other driven select line is
// high.
//
// One bridge per process, shared by every thread: every call here may come
// from any thread.
#pragma once

#include <functional>

#include "win32/types.h"

namespace devices {

// The bridge's USB ids (the defaults of config.ini [VIDPID]).
inline constexpr LONG kBridgeVendorId = 0x3274;
inline constexpr LONG kBridgeProductId = 0x0740;

enum class LineRegister { Mode, Direction, Level };
enum class Transfer { Read, Write };

struct LineWords {
    WORD first = 0;
    WORD second = 0;
    WORD third = 0;
    friend bool operator==(const LineWords&, const LineWords&) = default;
};

// The sensor's default picture settings, as the bridge reports them.
struct ColorSpace {
    SHORT brightness = 128;
    SHORT hue = 0;
    SHORT contrast = 128;
    SHORT saturation = 128;
    friend bool operator==(const ColorSpace&, const ColorSpace&) = default;
};

// Plugged in from the start; a detached bridge fails every transfer.
void AttachBridge(bool attached);
bool BridgeAttached();

// Hears each change of the bridge's cable (false: pulled out), on the
// thread that made it, after the change (a simulated USB device under a
// driver leaves its bus). Stopping waits until no call to a listener is
// under way on another thread.
int ListenBridgeAttached(std::function<void(bool attached)> listener);
void StopListeningBridgeAttached(int id);

// One vendor transfer each; false when it fails (detached, or a fault was
// injected for it), and then nothing is read or changed.
bool ReadLineRegister(LineRegister reg, LineWords& words);
bool WriteLineRegister(LineRegister reg, const LineWords& words);
bool ReadDefaultColorSpace(ColorSpace& colors);

// The next `count` transfers of that kind on `reg` fail; -1 makes every one
// fail until the fault is set to 0 again.
void FailLineTransfers(LineRegister reg, Transfer transfer, int count);
void FailColorSpaceReads(int count);

// Sets a register or the default colours without a transfer: the power-on
// state a test starts from.
void PresetLineRegister(LineRegister reg, const LineWords& words);
void PresetDefaultColorSpace(const ColorSpace& colors);
LineWords PeekLineRegister(LineRegister reg);

// Transfers that went through, per register and kind.
int LineTransferCount(LineRegister reg, Transfer transfer);

// 0..3, or -1 when no single camera is selected.
int SelectedCamera();

// Back to power-on: attached, all registers 0, default colours, no faults,
// counts at 0.
void ResetBridge();

}  // namespace devices
