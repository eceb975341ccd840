/*
 * Simulates, in memory, a bridge's three line registers and its default color space, with faults
 * that can be injected. Register and color reads and register writes first check that the bridge
 * is attached and that no injected fault is due, then copy whole values under one lock; presets
 * and peeks skip those checks. SelectedCamera works out the chosen camera from the register
 * contents alone. Attachment changes go to listeners kept under a separate lock, and the listeners
 * are called with neither lock held.
 */
#include "devices/bridge_lines.h"

#include <array>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace devices {

namespace {

// The same mask is tested in the same word of the Mode, Direction and Level registers. Camera 1,
// for example, uses bit 0x0008 of the third word.
struct SelectLine {
    int word;  // 1 second, 2 third
    WORD mask;
};
// Camera index -> its select line.
constexpr std::array<SelectLine, 4> kSelectLines = {{{1, 0x0004}, {2, 0x0008}, {1, 0x0001}, {1, 0x0002}}};

struct Bridge {
    std::mutex mu;  // guards everything below
    bool attached = true;
    std::array<LineWords, 3> registers{};
    ColorSpace colors{};
    // Zero lets transfers pass, a positive number fails that many, and a negative one fails them
    // until it is set again.
    std::array<std::array<int, 2>, 3> faults{};  // [register][transfer]
    // Transfers that passed; refused ones are not counted.
    std::array<std::array<int, 2>, 3> counts{};
    int colorFaults = 0;
};

Bridge& TheBridge()
{
    static Bridge bridge;
    return bridge;
}

struct Listeners {
    std::mutex mu;  // guards everything below
    std::condition_variable idle;
    // Shared pointers let Notify call a listener whose entry is erased while the call is under
    // way.
    std::map<int, std::shared_ptr<std::function<void(bool)>>> listeners;
    int next = 1;
    int calls = 0;  // notifications under way
};

Listeners& TheListeners()
{
    static Listeners* listeners = new Listeners;  // heard until the very end
    return *listeners;
}

// Set per thread, so a stop made inside a callback is told apart from a stop on another thread
// that has to wait.
thread_local bool tNotifying = false;

// Copies the listeners under the lock and calls them without it, so a listener may add or remove
// listeners without deadlock. The raised call count makes StopListeningBridgeAttached wait
// meanwhile.
void Notify(bool attached)
{
    Listeners& l = TheListeners();
    std::vector<std::shared_ptr<std::function<void(bool)>>> heard;
    {
        std::lock_guard lock(l.mu);
        for (auto& [id, listener] : l.listeners) heard.push_back(listener);
        ++l.calls;
    }
    tNotifying = true;
    for (auto& listener : heard) (*listener)(attached);
    tNotifying = false;
    std::lock_guard lock(l.mu);
    --l.calls;
    l.idle.notify_all();
}

size_t Index(LineRegister reg) { return static_cast<size_t>(reg); }
size_t Index(Transfer transfer) { return static_cast<size_t>(transfer); }

// Consumes one injected fault; true when the transfer is to fail.
bool TakeFault(int& fault)
{
    // A negative count is not lowered: -1 keeps failing, while 2 fails two transfers and then
    // passes.
    if (fault == 0) return false;
    if (fault > 0) --fault;
    return true;
}

WORD Word(const LineWords& words, int i) { return i == 0 ? words.first : i == 1 ? words.second : words.third; }

// The caller holds b.mu. Attachment is tested first, so a detached bridge uses up no injected
// fault.
bool Pass(LineRegister reg, Transfer kind, Bridge& b)
{
    if (!b.attached) return false;
    if (TakeFault(b.faults[Index(reg)][Index(kind)])) return false;
    ++b.counts[Index(reg)][Index(kind)];
    return true;
}

}  // namespace

void AttachBridge(bool attached)
{
    Bridge& b = TheBridge();
    bool changed;
    {
        std::lock_guard lock(b.mu);
        changed = b.attached != attached;
        b.attached = attached;
    }
    // Told after the lock is released, so a listener can call BridgeAttached. Setting the state it
    // already has tells nobody.
    if (changed) Notify(attached);
}

int ListenBridgeAttached(std::function<void(bool attached)> listener)
{
    Listeners& l = TheListeners();
    std::lock_guard lock(l.mu);
    l.listeners[l.next] = std::make_shared<std::function<void(bool)>>(std::move(listener));
    return l.next++;
}

// Once this returns outside a notification, no listener call is still running, so the caller may
// destroy what the listener captured. It waits for every notification under way, not just those
// that reach this listener. An unknown id erases nothing.
void StopListeningBridgeAttached(int id)
{
    Listeners& l = TheListeners();
    std::unique_lock lock(l.mu);
    l.listeners.erase(id);
    // A listener stopped from inside a notification cannot wait for it.
    if (!tNotifying) l.idle.wait(lock, [&] { return l.calls == 0; });
}

bool BridgeAttached()
{
    Bridge& b = TheBridge();
    std::lock_guard lock(b.mu);
    return b.attached;
}

bool ReadLineRegister(LineRegister reg, LineWords& words)
{
    Bridge& b = TheBridge();
    std::lock_guard lock(b.mu);
    // On failure the caller's words stay untouched.
    if (!Pass(reg, Transfer::Read, b)) return false;
    words = b.registers[Index(reg)];
    return true;
}

bool WriteLineRegister(LineRegister reg, const LineWords& words)
{
    Bridge& b = TheBridge();
    std::lock_guard lock(b.mu);
    if (!Pass(reg, Transfer::Write, b)) return false;
    b.registers[Index(reg)] = words;
    return true;
}

bool ReadDefaultColorSpace(ColorSpace& colors)
{
    Bridge& b = TheBridge();
    std::lock_guard lock(b.mu);
    if (!b.attached || TakeFault(b.colorFaults)) return false;
    colors = b.colors;
    return true;
}

void FailLineTransfers(LineRegister reg, Transfer transfer, int count)
{
    Bridge& b = TheBridge();
    std::lock_guard lock(b.mu);
    b.faults[Index(reg)][Index(transfer)] = count;
}

void FailColorSpaceReads(int count)
{
    Bridge& b = TheBridge();
    std::lock_guard lock(b.mu);
    b.colorFaults = count;
}

// Bypasses Pass: it works on a detached bridge, counts nothing and uses up no fault.
void PresetLineRegister(LineRegister reg, const LineWords& words)
{
    Bridge& b = TheBridge();
    std::lock_guard lock(b.mu);
    b.registers[Index(reg)] = words;
}

void PresetDefaultColorSpace(const ColorSpace& colors)
{
    Bridge& b = TheBridge();
    std::lock_guard lock(b.mu);
    b.colors = colors;
}

LineWords PeekLineRegister(LineRegister reg)
{
    Bridge& b = TheBridge();
    std::lock_guard lock(b.mu);
    return b.registers[Index(reg)];
}

int LineTransferCount(LineRegister reg, Transfer transfer)
{
    Bridge& b = TheBridge();
    std::lock_guard lock(b.mu);
    return b.counts[Index(reg)][Index(transfer)];
}

// A camera is selected when its bit is set in Mode and Direction and clear in Level. With Mode and
// Direction second words 0x0007, Level second word 0x0006 and the third words zero, only bit
// 0x0001 is low, which gives camera 2. The result is -1 for no camera or for more than one.
int SelectedCamera()
{
    Bridge& b = TheBridge();
    std::lock_guard lock(b.mu);
    const LineWords& mode = b.registers[Index(LineRegister::Mode)];
    const LineWords& dir = b.registers[Index(LineRegister::Direction)];
    const LineWords& level = b.registers[Index(LineRegister::Level)];
    int selected = -1;
    for (size_t camera = 0; camera < kSelectLines.size(); ++camera) {
        const SelectLine& line = kSelectLines[camera];
        bool driven = (Word(mode, line.word) & line.mask) != 0 && (Word(dir, line.word) & line.mask) != 0;
        if (!driven || (Word(level, line.word) & line.mask) != 0) continue;
        // Two cameras pulled low at once would mix on the bridge's input.
        if (selected != -1) return -1;
        selected = static_cast<int>(camera);
    }
    return selected;
}

void ResetBridge()
{
    // Must run before the lock is taken, because AttachBridge locks the same non-recursive mutex.
    // It also tells listeners if the bridge was detached.
    AttachBridge(true);
    Bridge& b = TheBridge();
    std::lock_guard lock(b.mu);
    b.attached = true;
    b.registers = {};
    b.colors = ColorSpace{};
    b.faults = {};
    b.counts = {};
    b.colorFaults = 0;
}

}  // namespace devices
