// What the FlashCamLink tests share: the simulated Lumacord device bound as
// the device search binds it, samples made in the test, and a driver that
// moves the manual clock while the reader thread, the device's streaming
// thread and any caller threads all wait on it, so that every time limit
// falls exactly where the clock puts it whatever the host's speed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridgecodec/FlashConvert.h"
#include "com/objbase.h"
#include "devices/bridge_lines.h"
#include "devices/bulk_pipe.h"
#include "devices/flash_camera.h"
#include "devices/flash_image.h"
#include "dshow/allocator.h"
#include "dshow/basefilter.h"
#include "dshow/devenum.h"
#include "dshow/graph.h"
#include "dshow/uuids.h"
#include "dshow/simbulkdevice.h"
#include "dshow/testing/servers.h"
#include "win32/clock.h"

namespace flashcam_testing {

// A picture as the reader must give it: BGR from each pixel's samples by
// the converters' equations, the first row last. `yuv` gives the samples
// of pixel (x, row).
inline std::vector<BYTE> ExpectedBgr(int storedWidth, int height,
                                     const std::function<void(int, int, BYTE&, BYTE&, BYTE&)>& yuv)
{
    const int width = storedWidth == 336 || storedWidth == 320 ? 320 : 640;
    std::vector<BYTE> out(static_cast<std::size_t>(width) * height * 3);
    for (int r = 0; r < height; ++r) {
        BYTE* row = out.data() + static_cast<std::size_t>(height - 1 - r) * width * 3;
        for (int x = 0; x < width; ++x) {
            BYTE y, u, v;
            yuv(x, r, y, u, v);
            const FlashBgr p = FlashYuvToBgr(y, u, v);
            row[3 * x] = p.b;
            row[3 * x + 1] = p.g;
            row[3 * x + 2] = p.r;
        }
    }
    return out;
}

// The same for a stored item of the simulated camera.
inline std::vector<BYTE> ExpectedBgr(const devices::FlashSourceItem& item)
{
    if (item.compressed) {
        return ExpectedBgr(item.storedWidth, item.height, [&](int x, int r, BYTE& y, BYTE& u, BYTE& v) {
            y = item.yuv.Y(r)[x];
            u = item.yuv.C(r & ~1)[x / 2];
            v = item.yuv.C((r & ~1) + 1)[x / 2];
        });
    }
    const int width = item.storedWidth;
    return ExpectedBgr(item.storedWidth, item.height, [&](int x, int r, BYTE& y, BYTE& u, BYTE& v) {
        const std::uint8_t* pair = item.yuy2.data() + static_cast<std::size_t>(r) * width * 2 + (x / 2) * 4;
        y = pair[x % 2 == 0 ? 0 : 2];
        u = pair[1];
        v = pair[3];
    });
}

// The simulated camera and its pipe back at power-on, the bridge plugged in.
inline void ResetDevices()
{
    devices::ResetBridge();
    devices::SimFlashCamera().Reset();
    devices::SimBulkPipe().Reset();
}

// The device of that name in the video input category, bound.
inline com::ComPtr<IBaseFilter> BindDevice(const char16_t* name = dshow::sim::kBulkDeviceName)
{
    com::ComPtr<ICreateDevEnum> devEnum;
    com::ComPtr<IEnumMoniker> monikers;
    com::ComPtr<IBaseFilter> filter;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                devEnum.PutVoid())) ||
        devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.Put(), 0) != S_OK)
        return filter;
    IMoniker* m = nullptr;
    while (monikers->Next(1, &m, nullptr) == S_OK) {
        com::ComPtr<IMoniker> moniker = com::ComPtr<IMoniker>::Attach(m);
        com::ComPtr<IPropertyBag> bag;
        moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid());
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        const bool match = bag && SUCCEEDED(bag->Read(u"FriendlyName", &v, nullptr)) &&
                           std::u16string(v.bstrVal, SysStringLen(v.bstrVal)) == name;
        VariantClear(&v);
        if (match) {
            moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.PutVoid());
            break;
        }
    }
    return filter;
}

// Filter graphs that fail as a graph can, for the bulk filter's build and
// run: while an object of this class lives, CLSID_FilterGraph made in this
// process is a real graph behind a front that refuses the first or the
// second filter given to it (with `refusal`), or that holds, beside the
// filters given to it, one that will not run, so the graph does not start.
class FaultyGraphs {
public:
    enum class Fault { RefuseFirstFilter, RefuseSecondFilter, WillNotRun };

    explicit FaultyGraphs(Fault fault, HRESULT refusal = E_FAIL) : factory_(new Factory(fault, refusal))
    {
        EXPECT_EQ(CoGetClassObject(CLSID_FilterGraph, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                   reinterpret_cast<void**>(&factory_->real)),
                  S_OK);
        EXPECT_EQ(CoRegisterClassObject(CLSID_FilterGraph, factory_, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_),
                  S_OK);
    }
    ~FaultyGraphs()
    {
        CoRevokeClassObject(cookie_);
        factory_->Release();
    }
    FaultyGraphs(const FaultyGraphs&) = delete;
    FaultyGraphs& operator=(const FaultyGraphs&) = delete;

private:
    // A filter without pins that refuses to pause or run.
    class NotRunning final : public CBaseFilter {
    public:
        NotRunning() : CBaseFilter("NotRunning", nullptr, &lock_, GUID{}) {}
        int GetPinCount() override { return 0; }
        CBasePin* GetPin(int) override { return nullptr; }
        STDMETHODIMP Pause() override { return E_FAIL; }
        STDMETHODIMP Run(REFERENCE_TIME) override { return E_FAIL; }

    private:
        CCritSec lock_;
    };

    class Graph final : public IGraphBuilder {
    public:
        Graph(IGraphBuilder* real, Fault fault, HRESULT refusal) : real_(real), fault_(fault), refusal_(refusal)
        {
            if (fault_ == Fault::WillNotRun) {
                auto* stuck = new NotRunning;
                stuck->NonDelegatingAddRef();
                EXPECT_EQ(real_->AddFilter(stuck, u"will not run"), S_OK);
                stuck->NonDelegatingRelease();
            }
        }
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
        {
            if (ppv == nullptr) return E_POINTER;
            if (riid == IID_IUnknown || riid == IID_IFilterGraph || riid == IID_IGraphBuilder) {
                *ppv = static_cast<IGraphBuilder*>(this);
                AddRef();
                return S_OK;
            }
            return real_->QueryInterface(riid, ppv);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
        STDMETHODIMP_(ULONG) Release() override
        {
            const ULONG left = --refs_;
            if (left == 0) delete this;
            return left;
        }
        STDMETHODIMP AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override
        {
            ++added_;
            if ((fault_ == Fault::RefuseFirstFilter && added_ == 1) || (fault_ == Fault::RefuseSecondFilter && added_ == 2))
                return refusal_;
            return real_->AddFilter(pFilter, pName);
        }
        STDMETHODIMP RemoveFilter(IBaseFilter* f) override { return real_->RemoveFilter(f); }
        STDMETHODIMP EnumFilters(IEnumFilters** e) override { return real_->EnumFilters(e); }
        STDMETHODIMP FindFilterByName(LPCWSTR n, IBaseFilter** f) override { return real_->FindFilterByName(n, f); }
        STDMETHODIMP ConnectDirect(IPin* o, IPin* i, const AM_MEDIA_TYPE* t) override { return real_->ConnectDirect(o, i, t); }
        STDMETHODIMP Reconnect(IPin* p) override { return real_->Reconnect(p); }
        STDMETHODIMP Disconnect(IPin* p) override { return real_->Disconnect(p); }
        STDMETHODIMP SetDefaultSyncSource() override { return real_->SetDefaultSyncSource(); }
        STDMETHODIMP Connect(IPin* o, IPin* i) override { return real_->Connect(o, i); }
        STDMETHODIMP Render(IPin* o) override { return real_->Render(o); }
        STDMETHODIMP RenderFile(LPCWSTR f, LPCWSTR l) override { return real_->RenderFile(f, l); }
        STDMETHODIMP AddSourceFilter(LPCWSTR f, LPCWSTR n, IBaseFilter** o) override
        {
            return real_->AddSourceFilter(f, n, o);
        }
        STDMETHODIMP SetLogFile(DWORD_PTR h) override { return real_->SetLogFile(h); }
        STDMETHODIMP Abort() override { return real_->Abort(); }
        STDMETHODIMP ShouldOperationContinue() override { return real_->ShouldOperationContinue(); }

    private:
        ~Graph() { real_->Release(); }
        IGraphBuilder* real_;
        Fault fault_;
        HRESULT refusal_;
        std::atomic<ULONG> refs_{0};
        int added_ = 0;
    };

    class Factory final : public IClassFactory {
    public:
        Factory(Fault fault, HRESULT refusal) : fault_(fault), refusal_(refusal) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
        {
            if (ppv == nullptr) return E_POINTER;
            *ppv = nullptr;
            if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
        STDMETHODIMP_(ULONG) Release() override
        {
            const ULONG left = --refs_;
            if (left == 0) {
                if (real != nullptr) real->Release();
                delete this;
            }
            return left;
        }
        STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
        {
            if (outer != nullptr) return CLASS_E_NOAGGREGATION;
            IGraphBuilder* graph = nullptr;
            HRESULT hr = real->CreateInstance(nullptr, IID_IGraphBuilder, reinterpret_cast<void**>(&graph));
            if (FAILED(hr)) return hr;
            auto* front = new Graph(graph, fault_, refusal_);
            front->AddRef();
            hr = front->QueryInterface(riid, ppv);
            front->Release();
            return hr;
        }
        STDMETHODIMP LockServer(BOOL) override { return S_OK; }

        IClassFactory* real = nullptr;

    private:
        ~Factory() = default;
        Fault fault_;
        HRESULT refusal_;
        std::atomic<ULONG> refs_{1};
    };

    Factory* factory_;
    DWORD cookie_ = 0;
};

// Samples of a memory allocator of its own, for calling a pin directly.
class SampleMaker {
public:
    explicit SampleMaker(LONG size = 8192, LONG count = 4)
    {
        EXPECT_EQ(CreateMemoryAllocator(allocator_.Put()), S_OK);
        ALLOCATOR_PROPERTIES want{count, size, 1, 0}, got{};
        EXPECT_EQ(allocator_->SetProperties(&want, &got), S_OK);
        EXPECT_EQ(allocator_->Commit(), S_OK);
    }
    ~SampleMaker() { allocator_->Decommit(); }

    com::ComPtr<IMediaSample> Make(const std::vector<BYTE>& bytes, bool discontinuity)
    {
        com::ComPtr<IMediaSample> sample;
        EXPECT_EQ(allocator_->GetBuffer(sample.Put(), nullptr, nullptr, 0), S_OK);
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        std::copy(bytes.begin(), bytes.end(), data);
        sample->SetActualDataLength(static_cast<LONG>(bytes.size()));
        sample->SetDiscontinuity(discontinuity ? TRUE : FALSE);
        return sample;
    }

private:
    com::ComPtr<IMemAllocator> allocator_;
};

// A thread of the test that waits on the clock (a caller of the camera).
struct Worker {
    template <typename F>
    explicit Worker(F body)
        : thread([this, body] {
              body();
              done.store(true);
          })
    {
        id = thread.get_id();
    }
    ~Worker()
    {
        if (thread.joinable()) thread.join();
    }
    std::atomic<bool> done{false};
    std::thread thread;
    std::thread::id id;
};

// Moves a manual clock from one deadline to the next while every thread
// that takes part waits on it.
class ClockDriver {
public:
    explicit ClockDriver(win32::ManualClock& clock) : clock_(clock) {}

    // `reader` (its thread, and whether it has ended) joins the threads
    // watched; so do `workers`, and the device's streaming thread through
    // its pipe.
    void Watch(std::function<std::thread::id()> readerId, std::function<bool()> readerDone)
    {
        readerId_ = std::move(readerId);
        readerDone_ = std::move(readerDone);
    }

    // Until `done` holds; false when `limitMs` of clock time went by first,
    // or when the threads did not settle within a generous real time.
    bool RunUntil(const std::function<bool()>& done, std::int64_t limitMs, std::vector<Worker*> workers = {})
    {
        const std::int64_t until = clock_.NowMs() + limitMs;
        auto stuckSince = std::chrono::steady_clock::now();
        for (;;) {
            if (!Settle(workers)) {
                ADD_FAILURE() << "the threads did not settle at clock " << clock_.NowMs() << ": reader "
                              << (!readerId_ ? "none" : readerDone_() ? "done" : clock_.Waiting(readerId_()) ? "waiting" : "busy")
                              << ", pipe " << devices::SimBulkPipe().Describe();
                return false;
            }
            if (done()) return true;
            const std::int64_t next = clock_.NextDeadline();
            if (next == win32::kNever) {
                // Every thread waits on another (a stop waiting for the
                // streaming thread's reply), not on the clock: let them.
                if (std::chrono::steady_clock::now() - stuckSince > std::chrono::seconds(60)) {
                    ADD_FAILURE() << "nothing waits on the clock at " << clock_.NowMs() << " and nothing moves";
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            stuckSince = std::chrono::steady_clock::now();
            if (next > until) return false;
            clock_.AdvanceTo(std::max(next, clock_.NowMs()));
        }
    }

private:
    bool Settled(const std::vector<Worker*>& workers)
    {
        if (readerId_ && !readerDone_() && !clock_.Waiting(readerId_())) return false;
        for (Worker* w : workers) {
            if (!w->done.load() && !clock_.Waiting(w->id)) return false;
        }
        return devices::SimBulkPipe().HostIdle();
    }

    bool Settle(const std::vector<Worker*>& workers)
    {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!Settled(workers)) {
            if (std::chrono::steady_clock::now() > giveUp) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return true;
    }

    win32::ManualClock& clock_;
    std::function<std::thread::id()> readerId_;
    std::function<bool()> readerDone_;
};

}  // namespace flashcam_testing
