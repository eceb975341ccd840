// MediaPilot's module exports when memory runs out inside them: each
// answers its host with a failure (or has done its work), never with an
// exception, and works again once memory is back.
#include <dlfcn.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "MediaPilot/MediaPilot.h"
#include "camward/alloc_faults.h"
#include "com/objbase.h"
#include "dshow/testing/servers.h"
#include "win32/guid.h"
#include "win32/registry.h"

namespace {

// Calls `call` with its first, (1 + step)-th, ... allocation failing until
// one run meets none, whose answer is given back; a failed run that answers
// success must have done its work. Counts the runs the export's barrier
// caught. Registering builds the type library, thousands of allocations:
// every fifth is enough to fail inside each step of it.
HRESULT WithEachAllocationFailing(const char* entry, const std::function<HRESULT()>& call,
                                  const std::function<bool()>& done, int& caught, int step = 1)
{
    SCOPED_TRACE(entry);
    caught = 0;
    for (int n = 1; n < 100000; n += step) {
        testing::internal::CaptureStderr();
        camward_testing::FailNthAllocation(n);
        const HRESULT hr = call();
        const bool failed = camward_testing::AllocationFailed();
        camward_testing::FailNthAllocation(0);
        const std::string err = testing::internal::GetCapturedStderr();
        if (err.find(std::string(entry) + " of ") != std::string::npos) ++caught;
        if (!failed) return hr;
        if (SUCCEEDED(hr)) {
            EXPECT_TRUE(done()) << "allocation " << n << " failed; success answered, work not done";
        }
    }
    ADD_FAILURE() << "the entry never got through";
    return E_FAIL;
}

std::string RegisteredServer()
{
    const std::string key = "CLSID\\" + win32::GuidToString(CLSID_MediaPilot) + "\\InprocServer32";
    char path[1024] = {};
    DWORD size = sizeof path - 1;
    HKEY handle;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return {};
    const LONG rc = RegQueryValueExA(handle, "", nullptr, nullptr, reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(handle);
    return rc == ERROR_SUCCESS ? std::string(path) : std::string();
}

TEST(MediaPilotOutOfMemory, ModuleExportsAnswerFailures)
{
    ASSERT_TRUE(dshow::testing::RegisterServers());
    com::ComScope com;
    const std::string file = dshow::testing::ServerPath("MediaPilot").string();
    void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    using Fn = HRESULT (*)();
    auto registerServer = reinterpret_cast<Fn>(dlsym(module, "DllRegisterServer"));
    auto unregisterServer = reinterpret_cast<Fn>(dlsym(module, "DllUnregisterServer"));
    auto canUnload = reinterpret_cast<Fn>(dlsym(module, "DllCanUnloadNow"));
    auto getClassObject =
        reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(dlsym(module, "DllGetClassObject"));
    ASSERT_TRUE(registerServer && unregisterServer && canUnload && getClassObject);

    int caught = 0;
    EXPECT_EQ(WithEachAllocationFailing("DllRegisterServer", registerServer,
                                        [&] { return RegisteredServer() == file; }, caught, 5),
              S_OK);
    EXPECT_GT(caught, 0) << "no exception reached DllRegisterServer's barrier";
    EXPECT_EQ(WithEachAllocationFailing("DllUnregisterServer", unregisterServer,
                                        [&] { return RegisteredServer().empty(); }, caught, 5),
              S_OK);
    EXPECT_GT(caught, 0) << "no exception reached DllUnregisterServer's barrier";
    IClassFactory* factory = nullptr;
    auto getFactory = [&] {
        if (factory != nullptr) factory->Release();
        factory = nullptr;
        return getClassObject(CLSID_MediaPilot, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    };
    EXPECT_EQ(WithEachAllocationFailing("DllGetClassObject", getFactory, [&] { return factory != nullptr; }, caught),
              S_OK);
    EXPECT_GT(caught, 0) << "no exception reached DllGetClassObject's barrier";
    ASSERT_NE(factory, nullptr);
    factory->Release();
    WithEachAllocationFailing("DllCanUnloadNow", canUnload, [] { return true; }, caught);
    EXPECT_EQ(registerServer(), S_OK);
    EXPECT_EQ(RegisteredServer(), file);
}

}  // namespace
