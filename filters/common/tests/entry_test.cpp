// The filter libraries' exported entry points when memory runs out inside
// them: each answers its host with a failure (or has done its work), never
// with an exception, and works again once memory is back.
#include <dlfcn.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "CaptionStamp/iCaptionStamp.h"
#include "FlowTune/iFlowTune.h"
#include "PictureTune/iPictureTune.h"
#include "SoundTune/iSoundTune.h"
#include "StillTap/iStillTap.h"
#include "camward/alloc_faults.h"
#include "com/objbase.h"
#include "dshow/testing/servers.h"
#include "win32/guid.h"
#include "win32/registry.h"

namespace {

using RegisterFn = HRESULT (*)();
using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);

struct Library {
    const char* name;
    const CLSID* clsid;
};

const Library kLibraries[] = {
    {"CaptionStamp", &CLSID_CAPTIONSTAMP}, {"StillTap", &CLSID_StillTap}, {"PictureTune", &CLSID_PictureTune},
    {"SoundTune", &CLSID_SoundTune},       {"FlowTune", &CLSID_FlowTune},
};

// Calls `entry` with the first, second, ... allocation inside it failing,
// until a call meets no failure; that call's answer is given back. Every
// call must return (the host is still here); one that answers success
// despite the failure must have done its work (`done`). `caught` counts the
// calls whose exception the barrier caught.
HRESULT WithEachAllocationFailing(const char* entry, const std::function<HRESULT()>& call,
                                  const std::function<bool()>& done, int& caught)
{
    SCOPED_TRACE(entry);
    caught = 0;
    for (int n = 1; n < 100000; ++n) {
        testing::internal::CaptureStderr();
        camward_testing::FailNthAllocation(n);
        const HRESULT hr = call();
        const bool failed = camward_testing::AllocationFailed();
        camward_testing::FailNthAllocation(0);
        const std::string err = testing::internal::GetCapturedStderr();
        if (!failed) return hr;
        if (SUCCEEDED(hr)) {
            EXPECT_TRUE(done()) << "allocation " << n << " failed; success answered, work not done";
        }
        if (err.find("was caught there") != std::string::npos) ++caught;
    }
    ADD_FAILURE() << "the entry never got through";
    return E_FAIL;
}

// The class's server as the registry names it; empty when not registered.
std::string RegisteredServer(REFCLSID clsid)
{
    const std::string key = "CLSID\\" + win32::GuidToString(clsid) + "\\InprocServer32";
    char path[1024] = {};
    DWORD size = sizeof path - 1;
    HKEY handle;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return {};
    const LONG rc = RegQueryValueExA(handle, "", nullptr, nullptr, reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(handle);
    return rc == ERROR_SUCCESS ? std::string(path) : std::string();
}

class FilterEntryPoints : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dshow::testing::RegisterServers()); }
};

TEST_F(FilterEntryPoints, OutOfMemoryInsideIsAFailureNotAnException)
{
    com::ComScope com;
    for (const Library& library : kLibraries) {
        SCOPED_TRACE(library.name);
        const std::string file = dshow::testing::ServerPath(library.name).string();
        void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        auto registerServer = reinterpret_cast<RegisterFn>(dlsym(module, "DllRegisterServer"));
        auto unregisterServer = reinterpret_cast<RegisterFn>(dlsym(module, "DllUnregisterServer"));
        auto getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(module, "DllGetClassObject"));
        ASSERT_TRUE(registerServer && unregisterServer && getClassObject);
        const CLSID clsid = *library.clsid;

        int caught = 0;
        EXPECT_EQ(WithEachAllocationFailing("DllRegisterServer", registerServer,
                                            [&] { return RegisteredServer(clsid) == file; }, caught),
                  S_OK);
        EXPECT_GT(caught, 0) << "no exception reached DllRegisterServer's barrier";
        EXPECT_EQ(WithEachAllocationFailing("DllUnregisterServer", unregisterServer,
                                            [&] { return RegisteredServer(clsid).empty(); }, caught),
                  S_OK);
        EXPECT_GT(caught, 0) << "no exception reached DllUnregisterServer's barrier";

        IClassFactory* factory = nullptr;
        auto getFactory = [&] {
            if (factory != nullptr) factory->Release();
            factory = nullptr;
            return getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
        };
        EXPECT_EQ(WithEachAllocationFailing("DllGetClassObject", getFactory, [&] { return factory != nullptr; },
                                            caught),
                  S_OK);
        EXPECT_GT(caught, 0) << "no exception reached DllGetClassObject's barrier";
        ASSERT_NE(factory, nullptr);
        factory->Release();
        EXPECT_EQ(registerServer(), S_OK);
        EXPECT_EQ(RegisteredServer(clsid), file);
        dlclose(module);
    }
}

}  // namespace
