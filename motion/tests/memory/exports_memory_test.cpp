// AlertRelay's dn_ exports and Detector's entry points when memory runs out
// inside them: each returns to its host (a failure answer or its work
// done), never throws into it, and works again once memory is back.
#include <dlfcn.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BmpWriter.h"
#include "camward/alloc_faults.h"
#include "com/objbase.h"
#include "motion/AlertRelay.h"
#include "motion/MotionDetect.h"

namespace {

std::string LibraryPath(const char* name)
{
    const char* build = std::getenv("CAMWARD_BUILD_DIR");
    return std::string(build ? build : ".") + "/lib/" + name + ".so";
}

// Runs `call` with its first, second, ... allocation failing until one run
// meets none; counts the runs whose exception the entry's barrier caught.
int CaughtWithEachAllocationFailing(const char* entry, const std::function<void()>& call)
{
    SCOPED_TRACE(entry);
    int caught = 0;
    for (int n = 1; n < 100000; ++n) {
        testing::internal::CaptureStderr();
        camward_testing::FailNthAllocation(n);
        call();
        const bool failed = camward_testing::AllocationFailed();
        camward_testing::FailNthAllocation(0);
        const std::string err = testing::internal::GetCapturedStderr();
        if (err.find(std::string(entry) + " of ") != std::string::npos) ++caught;
        if (!failed) return caught;
    }
    ADD_FAILURE() << "the entry never got through";
    return caught;
}

template <typename Fn>
Fn Export(void* library, const char* name)
{
    auto fn = reinterpret_cast<Fn>(dlsym(library, name));
    EXPECT_NE(fn, nullptr) << name;
    return fn;
}

TEST(AlertRelayOutOfMemory, EveryExportReturnsToItsHost)
{
    void* library = dlopen(LibraryPath("AlertRelay").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto init = Export<void*(WINAPI*)()>(library, "dn_Init");
    auto uninit = Export<BOOLEAN(WINAPI*)(void*)>(library, "dn_UnInit");
    auto connected = Export<BOOLEAN(WINAPI*)(void*, BITMAPINFOHEADER*, GUID)>(library, "dn_OnConnected");
    auto sample =
        Export<void(WINAPI*)(void*, BYTE*, const BITMAPINFOHEADER*, LONGLONG, void*)>(library, "dn_OnSample");
    auto areaFile = Export<BOOLEAN(WINAPI*)(void*, const char*)>(library, "dn_SetAreaFile");
    auto areaApply = Export<BOOLEAN(WINAPI*)(void*, BOOL)>(library, "dn_SetAreaApply");
    auto rects = Export<BOOLEAN(WINAPI*)(void*, DetectRect*, int)>(library, "dn_SetDetectRects");
    auto capture = Export<BOOLEAN(WINAPI*)(void*, BYTE*, BITMAPINFOHEADER*)>(library, "dn_CaptureBmp");
    ASSERT_FALSE(testing::Test::HasFailure());

    const std::string mask = (std::string(std::getenv("CAMWARD_ROOT")) + "/mask.bmp");
    bmptest::BmpSpec spec;
    spec.width = 8;
    spec.height = 6;
    spec.pixels.assign(8 * 3 * 6, 0xFF);
    bmptest::WriteFile(mask, bmptest::MakeBmp(spec));

    int caught = 0;
    void* engine = nullptr;
    caught += CaughtWithEachAllocationFailing("dn_Init", [&] {
        if (engine != nullptr) uninit(engine);
        engine = init();
    });
    ASSERT_NE(engine, nullptr);
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = 64;
    header.biHeight = 48;
    header.biPlanes = 1;
    header.biBitCount = 24;
    std::vector<BYTE> frame(64 * 48 * 3, 0x40);
    BOOLEAN answer = 0;
    caught += CaughtWithEachAllocationFailing("dn_OnConnected", [&] { answer = connected(engine, &header, GUID{}); });
    EXPECT_EQ(answer, 1);
    caught += CaughtWithEachAllocationFailing("dn_SetAreaFile", [&] { answer = areaFile(engine, mask.c_str()); });
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(areaApply(engine, TRUE), 1);
    DetectRect rect{4, 4, 40, 30};
    caught += CaughtWithEachAllocationFailing("dn_SetDetectRects", [&] { answer = rects(engine, &rect, 1); });
    EXPECT_EQ(answer, 1);
    for (int i = 0; i < 3; ++i) {
        caught += CaughtWithEachAllocationFailing("dn_OnSample", [&] { sample(engine, frame.data(), &header, 0, nullptr); });
        frame[static_cast<size_t>(i) * 300] ^= 0xFF;
    }
    std::vector<BYTE> picture(64 * 48 * 3);
    BITMAPINFOHEADER pictureHeader{};
    caught += CaughtWithEachAllocationFailing("dn_CaptureBmp", [&] { capture(engine, picture.data(), &pictureHeader); });
    EXPECT_EQ(uninit(engine), 1);
    EXPECT_GT(caught, 0) << "no exception reached an export's barrier: the test shows nothing";
}

// Detector's registration and class object, as a host's COM runtime calls
// them.
TEST(DetectorOutOfMemory, EntryPointsAnswerFailures)
{
    com::ComScope com;
    void* library = dlopen(LibraryPath("Detector").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto registerServer = Export<HRESULT (*)()>(library, "DllRegisterServer");
    auto getClassObject = Export<HRESULT (*)(REFCLSID, REFIID, void**)>(library, "DllGetClassObject");
    ASSERT_FALSE(testing::Test::HasFailure());
    HRESULT hr = E_FAIL;
    EXPECT_GT(CaughtWithEachAllocationFailing("DllRegisterServer", [&] { hr = registerServer(); }), 0);
    EXPECT_EQ(hr, S_OK);
    IClassFactory* factory = nullptr;
    EXPECT_GT(CaughtWithEachAllocationFailing("DllGetClassObject",
                                              [&] {
                                                  if (factory != nullptr) factory->Release();
                                                  factory = nullptr;
                                                  hr = getClassObject(CLSID_MotionDetect, IID_IClassFactory,
                                                                      reinterpret_cast<void**>(&factory));
                                                  if (FAILED(hr)) {
                                                      EXPECT_EQ(factory, nullptr);
                                                  }
                                              }),
              0);
    EXPECT_EQ(hr, S_OK);
    ASSERT_NE(factory, nullptr);
    factory->Release();
}

}  // namespace
