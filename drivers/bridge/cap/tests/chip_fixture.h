// The chip object on its own: the simulated bridge plugged into the
// simulated host controller, the device's registry keys installed, and a
// chip object made and started on the port's device, driven by the test
// through its interface and test clients.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Asic.h"
#include "Asic2204.h"
#include "devices/lumacord_bridge.h"
#include "kernel/testing.h"
#include "kernel/virtual_time.h"
#include "lumacord/Setup.h"
#include "lumacord/testing/UsbBridge.h"
#include "usb/sim.h"
#include "win32/registry.h"

// What the tests set and read inside a chip object beyond its interface:
// the quality loop's sums, the capture engine's marks, and the video
// engine's packet parser fed with packets the test makes.
class AsicTestAccess {
public:
    static LONG PacketSum(const CAsic& c) { return c.packetSum_; }
    static void SetPacketSum(CAsic& c, LONG sum) { c.packetSum_ = sum; }
    static LONG FrameBudget(const CAsic& c) { return c.frameBudget_; }
    static ULONG QualityPeriod(const CAsic& c) { return c.qualityPeriod_; }
    static void SetQualityLevel(CAsic& c, ULONG level) { c.qualityLevel_ = level; }
    static void SetLastFrameBytes(CAsic& c, ULONG bytes) { c.lastFrameBytes_ = bytes; }
    static void SetVbiMark(CAsic& c, bool on) { c.vbiMark_ = on ? 1 : 0; }
    static void SetLineDoubling(CAsic& c, bool on) { c.lineDoubling_ = on ? 1 : 0; }
    static ULONG WindowWidth(const CAsic& c) { return c.windowWidth_; }
    static ULONG BaseHorzOffset(const CAsic& c) { return c.baseHorzOffset_; }
    static ULONG BaseVertOffset(const CAsic& c) { return c.baseVertOffset_; }
    static ULONG WindowHeight(const CAsic& c) { return c.windowHeight_; }
    static ULONG FrameWaitMs(const CAsic& c) { return c.frameWaitMs_; }
    // The engine as StartVideoIsoRing leaves it, without transfers: waiting
    // for the quiet that precedes video, an empty frame queue.
    static void ArmVideoParser(CAsic& c)
    {
        c.ResetVideoRing();
        c.waitingForQuiet_ = true;
        c.emptyPackets_ = 0;
        c.currentFrameBytes_ = 0;
        c.framesCompleted_ = 0;
        KeClearEvent(&c.quietEvent_);
    }
    static bool WaitingForQuiet(const CAsic& c) { return c.waitingForQuiet_; }
    static bool QuietSignalled(CAsic& c) { return KeReadStateEvent(&c.quietEvent_) != 0; }
    // One transfer of packets (an empty vector is an empty packet), parsed
    // as the completion parses it; false = the transfer fails the engine.
    // Called with the client lock held, so the frame DPC cannot drain the
    // queue meanwhile.
    static bool Parse(CAsic& c, const std::vector<std::vector<UCHAR>>& packets)
    {
        std::vector<UCHAR> data;
        std::vector<ULONG> offsets, lengths;
        std::vector<NTSTATUS> statuses;
        for (const auto& p : packets) {
            offsets.push_back(static_cast<ULONG>(data.size()));
            lengths.push_back(static_cast<ULONG>(p.size()));
            statuses.push_back(STATUS_SUCCESS);
            data.insert(data.end(), p.begin(), p.end());
        }
        data.push_back(0);
        return c.ParseVideoTransfer(static_cast<ULONG>(packets.size()), offsets.data(), lengths.data(), statuses.data(),
                                    data.data());
    }
    static KSPIN_LOCK* ClientLock(CAsic& c) { return c.clientLock_.Native(); }

    // The ordering of completed transfers, fed by the test: each engine as
    // its start leaves it (waiting for the bridge's quiet or silence,
    // nothing held, no expected frame), with a hold area of its own.
    static constexpr ULONG kHoldBytes = 0x8000;
    static void ArmVideoOrdering(CAsic& c)
    {
        ArmVideoParser(c);
        c.videoHeld_ = false;
        c.videoExpected_ = 0;
        for (TransferNode& n : c.videoNodes_) n.completions = 0;
        if (c.videoHold_.data == nullptr) c.videoHold_.data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kHoldBytes, kAsicPoolTag));
    }
    static void ArmAudioOrdering(CAsic2204& c)
    {
        c.audioWrite_ = 0;
        c.audioRead_[0] = c.audioRead_[1] = 0;
        c.waitingForSilence_ = true;
        c.audioEmptyPackets_ = 0;
        c.audioHeld_ = false;
        c.audioExpected_ = 0;
        for (TransferNode& n : c.audioNodes_) n.completions = 0;
        if (c.audioHold_.data == nullptr) c.audioHold_.data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kHoldBytes, kAsicPoolTag));
    }
    static void DisarmOrdering(CAsic2204& c)
    {
        for (HeldTransfer* h : {&c.videoHold_, &c.audioHold_}) {
            if (h->data != nullptr) ExFreePoolWithTag(h->data, kAsicPoolTag);
            h->data = nullptr;
        }
    }
    // One transfer of `packets` (an empty vector is an empty packet) that
    // completed on node `node` starting at bus frame `start`, taken as the
    // engine's completion takes it; false = the engine fails.
    static bool CompleteVideo(CAsic& c, ULONG node, ULONG start, const std::vector<std::vector<UCHAR>>& packets)
    {
        Transfer t(packets);
        return c.TakeVideoTransfer(c.videoNodes_[node], t.Result(start));
    }
    static bool CompleteAudio(CAsic2204& c, ULONG node, ULONG start, const std::vector<std::vector<UCHAR>>& packets)
    {
        Transfer t(packets);
        return c.TakeAudioTransfer(c.audioNodes_[node], t.Result(start));
    }
    // What the audio engine has written into its ring since it was armed.
    static std::vector<UCHAR> AudioRing(const CAsic2204& c) { return {c.audioRing_, c.audioRing_ + c.audioWrite_}; }

private:
    struct Transfer {
        explicit Transfer(const std::vector<std::vector<UCHAR>>& packets)
        {
            for (const auto& p : packets) {
                offsets.push_back(static_cast<ULONG>(data.size()));
                lengths.push_back(static_cast<ULONG>(p.size()));
                statuses.push_back(STATUS_SUCCESS);
                data.insert(data.end(), p.begin(), p.end());
            }
            data.resize(kHoldBytes);
        }
        IsoTransferResult Result(ULONG start)
        {
            IsoTransferResult r;
            r.startFrame = start;
            r.packets = static_cast<ULONG>(offsets.size());
            r.offsets = offsets.data();
            r.lengths = lengths.data();
            r.statuses = statuses.data();
            r.data = data.data();
            r.bytes = static_cast<ULONG>(data.size());
            return r;
        }
        std::vector<UCHAR> data;
        std::vector<ULONG> offsets, lengths;
        std::vector<NTSTATUS> statuses;
    };

public:
    static bool WorkerRunning(const CAsic& c) { return c.workerObject_ != nullptr && c.workerEnded_ == 0; }
};

namespace lumacord::chiptest {

using Writes = std::vector<std::pair<int, std::vector<std::uint8_t>>>;

// A pin as the chip sees it: buffers the test queues, the completions the
// chip gave back.
class TestClient {
public:
    struct Done {
        std::vector<UCHAR> data;
        ULONG bytes;
        ULONGLONG value64;
        ULONG value32;
    };

    explicit TestClient(ULONG width = 0, ULONG height = 0, ULONG rate = 30, ULONG code = 0)
    {
        client.GetNextBuffer = Next;
        client.CompleteBuffer = Complete;
        client.GetStreamTime = Time;
        client.Flush = FlushAll;
        client.Context = this;
        client.Param[0] = width;
        client.Param[1] = height;
        client.Param[2] = rate;
        client.Param[3] = code;
    }
    void Queue(ULONG size, int count = 1)
    {
        std::lock_guard lock(mu);
        for (int i = 0; i < count; ++i) buffers.emplace_back(size, 0xEE);
    }
    std::vector<Done> Take()
    {
        std::lock_guard lock(mu);
        std::vector<Done> out(done.begin(), done.end());
        done.clear();
        return out;
    }
    std::size_t Waiting()
    {
        std::lock_guard lock(mu);
        return buffers.size();
    }

    ChipClient client{};
    std::mutex mu;
    std::deque<std::vector<UCHAR>> buffers;       // queued
    std::deque<std::vector<UCHAR>> lent;          // handed to the chip
    std::deque<Done> done;
    int flushes = 0;
    ULONGLONG time = 0;

private:
    static BOOLEAN Next(PVOID context, PUCHAR* buffer, PVOID* request, PULONG size)
    {
        auto* self = static_cast<TestClient*>(context);
        std::lock_guard lock(self->mu);
        if (self->buffers.empty() || self->client.Running == 0) return FALSE;
        self->lent.push_back(std::move(self->buffers.front()));
        self->buffers.pop_front();
        *buffer = self->lent.back().data();
        *request = self->lent.back().data();
        *size = static_cast<ULONG>(self->lent.back().size());
        return TRUE;
    }
    static VOID Complete(PVOID context, PVOID request, ULONG bytes, ULONGLONG value64, ULONG value32)
    {
        auto* self = static_cast<TestClient*>(context);
        std::lock_guard lock(self->mu);
        for (auto it = self->lent.begin(); it != self->lent.end(); ++it) {
            if (it->data() != request) continue;
            std::vector<UCHAR> data = std::move(*it);
            self->lent.erase(it);
            data.resize(std::min<std::size_t>(bytes, data.size()));
            self->done.push_back({std::move(data), bytes, value64, value32});
            return;
        }
        ADD_FAILURE() << "a request the client never lent came back";
    }
    static ULONGLONG Time(PVOID context) { return static_cast<TestClient*>(context)->time; }
    static VOID FlushAll(PVOID context)
    {
        auto* self = static_cast<TestClient*>(context);
        std::lock_guard lock(self->mu);
        ++self->flushes;
        self->buffers.clear();
    }
};

class ChipTest : public kernel::testing::KernelTest {
protected:
    ChipTest() : parameters_(setup::DefaultParameters(0x2204)) { options_.model = devices::lumacord::ChipModel::K2204; }
    void TearDown() override
    {
        Destroy();
        KernelTest::TearDown();
    }

    void SetParameter(const std::string& name, std::vector<std::uint8_t> bytes)
    {
        RemoveParameter(name);
        parameters_.push_back({name, std::move(bytes)});
    }
    void RemoveParameter(const std::string& name)
    {
        std::erase_if(parameters_, [&](const setup::Value& v) { return v.name == name; });
    }
    void UseModel(std::uint16_t version)
    {
        SetParameter("AsicVersion", {static_cast<std::uint8_t>(version), static_cast<std::uint8_t>(version >> 8)});
        using devices::lumacord::ChipModel;
        options_.model = version == 0x2204 ? ChipModel::K2204 : version == 0x2206 ? ChipModel::K2206
                         : version == 0x2214                 ? ChipModel::K2214
                                                              : ChipModel::Generic;
    }

    // Installs the device's keys and plugs the bridge in.
    void Plug()
    {
        const std::string path = setup::DeviceKeyPath(options_.vendorId, options_.productId) + "Parameters";
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
        EXPECT_TRUE(setup::InstallDevice(options_.vendorId, options_.productId, parameters_, true));
        bridge_ = std::make_unique<devices::lumacord::Bridge>(options_);
        frontEnd_ = &bridge_->AddI2cDevice(0x4A, std::make_unique<devices::lumacord::FrontEnd>(0x4A));
        usbBridge_ = std::make_unique<testing::UsbBridge>(*bridge_);
        host_ = std::make_unique<usb::HostController>();
        port_ = &host_->Plug(*usbBridge_);
    }
    // Plugs the bridge in and makes the chip object (not started).
    CAsic* Make()
    {
        Plug();
        kernel::Call([&] { chip_ = static_cast<CAsic*>(CreateChipObject(port_->Pdo())); });
        return chip_;
    }
    NTSTATUS MakeAndStart()
    {
        if (Make() == nullptr) return STATUS_UNSUCCESSFUL;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        kernel::Call([&] { status = chip_->Start(); });
        return status;
    }
    void DestroyChip()
    {
        if (chip_ != nullptr) kernel::Call([&] { chip_->Destroy(TRUE); });
        chip_ = nullptr;
    }
    void Destroy()
    {
        DestroyChip();
        host_.reset();
        usbBridge_.reset();
        bridge_.reset();
    }
    template <typename F>
    auto OnChip(F f)
    {
        using R = decltype(f(*chip_));
        if constexpr (std::is_void_v<R>) {
            kernel::Call([&] { f(*chip_); });
        } else {
            R result{};
            kernel::Call([&] { result = f(*chip_); });
            return result;
        }
    }
    CAsic2204& Chip2204() { return *static_cast<CAsic2204*>(chip_); }
    // A client that lives until the chip is gone (the chip may still call it
    // while it stops).
    TestClient& NewClient(ULONG width = 0, ULONG height = 0, ULONG rate = 30, ULONG code = 0)
    {
        clients_.push_back(std::make_unique<TestClient>(width, height, rate, code));
        return *clients_.back();
    }
    std::deque<std::unique_ptr<TestClient>> clients_;

    devices::lumacord::Options options_;
    std::vector<setup::Value> parameters_;
    std::unique_ptr<devices::lumacord::Bridge> bridge_;
    devices::lumacord::FrontEnd* frontEnd_ = nullptr;
    std::unique_ptr<testing::UsbBridge> usbBridge_;
    std::unique_ptr<usb::HostController> host_;
    usb::Port* port_ = nullptr;
    CAsic* chip_ = nullptr;
};

}  // namespace lumacord::chiptest
