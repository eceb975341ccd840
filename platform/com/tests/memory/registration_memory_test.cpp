// Class registration when memory runs out midway: a call may fail, but one
// that answers success has done all of its work. A registry read that
// failed is no proof that a program id belongs to another class.
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "camward/alloc_faults.h"
#include "com/server.h"
#include "win32/registry.h"

namespace {

constexpr CLSID kClass = {0x5A1E0C31, 0x0D7B, 0x4C1B, {0x9A, 0x61, 0x3E, 0x21, 0x44, 0x70, 0x1F, 0x02}};

com::ClassRegistration Sample()
{
    com::ClassRegistration r;
    r.clsid = kClass;
    r.name = "Memory Sample";
    r.serverPath = "/nowhere/memory_sample.so";
    r.progId = "MemorySample.Object.1";
    r.versionIndependentProgId = "MemorySample.Object";
    return r;
}

bool KeyExists(const char* path)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Every seventh allocation of the two thousand an unregistration makes:
// each registry call takes dozens, so every call still meets a failure.
TEST(RegistrationOutOfMemory, SuccessMeansEveryKeyIsGone)
{
    int failedRuns = 0;
    for (int n = 1; n < 100000; n += 7) {
        ASSERT_EQ(com::RegisterInprocClass(Sample()), S_OK);
        ASSERT_TRUE(KeyExists("MemorySample.Object.1"));
        camward_testing::FailNthAllocation(n);
        HRESULT hr = E_FAIL;
        try {
            hr = com::UnregisterInprocClass(Sample());
        } catch (const std::bad_alloc&) {
        }
        const bool failed = camward_testing::AllocationFailed();
        camward_testing::FailNthAllocation(0);
        if (!failed) {
            EXPECT_EQ(hr, S_OK);
            break;
        }
        ++failedRuns;
        if (SUCCEEDED(hr)) {
            EXPECT_FALSE(KeyExists("MemorySample.Object.1")) << "allocation " << n << ": success, program id left";
            EXPECT_FALSE(KeyExists("MemorySample.Object")) << "allocation " << n << ": success, program id left";
            EXPECT_FALSE(KeyExists("CLSID\\{5A1E0C31-0D7B-4C1B-9A61-3E2144701F02}"))
                << "allocation " << n << ": success, class key left";
        }
    }
    EXPECT_GT(failedRuns, 0);
    EXPECT_FALSE(KeyExists("MemorySample.Object.1"));
}

}  // namespace
