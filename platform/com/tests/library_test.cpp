// The COM library calls that need no server: initialisation, task memory,
// GUID texts.
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "com/objbase.h"
#include "com/oleauto.h"

namespace {

DEFINE_GUID(kMediaPilot, 0xE41F4645, 0x76AF, 0x4F8F, 0x9C, 0x41, 0x28, 0xE0, 0xC5, 0xE3, 0x35, 0xF5);

// Guards the per-thread counting that pairs every CoInitialize with a
// CoUninitialize, and the refusal to switch concurrency model.
TEST(Library, InitialisationIsCountedPerThread)
{
    std::thread([] {
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        CoUninitialize();
        // Fully uninitialised: creation is refused again, and a new model may be chosen.
        void* p = nullptr;
        EXPECT_EQ(CoCreateInstance(kMediaPilot, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CO_E_NOTINITIALIZED);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    }).join();
}

// Guards ComScope undoing only what it did: a scope refused for the other
// concurrency model must not take away the initialisation around it, and
// the last scope to go leaves the thread without COM.
TEST(Library, ComScopeUninitialisesOnlyWhatItInitialised)
{
    std::thread([] {
        void* p = nullptr;
        {
            com::ComScope outer;
            EXPECT_EQ(outer.Result(), S_OK);
            {
                com::ComScope inner;
                EXPECT_EQ(inner.Result(), S_FALSE);
            }
            EXPECT_NE(CoCreateInstance(kMediaPilot, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
                      CO_E_NOTINITIALIZED)
                << "still initialised after the inner scope";
        }
        EXPECT_EQ(CoCreateInstance(kMediaPilot, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CO_E_NOTINITIALIZED);

        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        {
            com::ComScope refused;
            EXPECT_EQ(refused.Result(), RPC_E_CHANGED_MODE);
        }
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE) << "the refused scope took nothing away";
        CoUninitialize();
        CoUninitialize();
    }).join();
}

TEST(Library, TaskMemory)
{
    auto* p = static_cast<char*>(CoTaskMemAlloc(4));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "abc", 4);
    p = static_cast<char*>(CoTaskMemRealloc(p, 4000));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abc");
    EXPECT_EQ(CoTaskMemRealloc(p, 0), nullptr);  // frees (LeakSanitizer checks)
    void* fresh = CoTaskMemRealloc(nullptr, 8);
    EXPECT_NE(fresh, nullptr);
    CoTaskMemFree(fresh);
    CoTaskMemFree(nullptr);
    void* empty = CoTaskMemAlloc(0);
    EXPECT_NE(empty, nullptr);
    CoTaskMemFree(empty);
}

TEST(Library, GuidTexts)
{
    OLECHAR text[39];
    EXPECT_EQ(StringFromGUID2(kMediaPilot, text, 39), 39);
    EXPECT_EQ(std::u16string_view(text), u"{E41F4645-76AF-4F8F-9C41-28E0C5E335F5}");
    EXPECT_EQ(StringFromGUID2(kMediaPilot, text, 38), 0) << "no room for the terminator";

    LPOLESTR allocated = nullptr;
    ASSERT_EQ(StringFromCLSID(kMediaPilot, &allocated), S_OK);
    EXPECT_EQ(std::u16string_view(allocated), u"{E41F4645-76AF-4F8F-9C41-28E0C5E335F5}");
    CoTaskMemFree(allocated);

    CLSID parsed{};
    EXPECT_EQ(CLSIDFromString(u"{e41f4645-76af-4f8f-9c41-28e0c5e335f5}", &parsed), S_OK);
    EXPECT_EQ(parsed, kMediaPilot);
    EXPECT_EQ(CLSIDFromString(nullptr, &parsed), S_OK);
    EXPECT_EQ(parsed, CLSID_NULL);
    IID iid{};
    EXPECT_EQ(IIDFromString(u"{E41F4645-76AF-4F8F-9C41-28E0C5E335F5}", &iid), S_OK);
    EXPECT_EQ(IIDFromString(u"E41F4645-76AF-4F8F-9C41-28E0C5E335F5", &iid), E_INVALIDARG);
    for (const char16_t* bad : {u"{E41F4645-76AF-4F8F-9C41-28E0C5E335F}", u"{E41F4645-76AF-4F8F-9C41+28E0C5E335F5}",
                                u"{}", u"", u"No.Such.ProgId", u"..\\CLSID"}) {
        EXPECT_EQ(CLSIDFromString(bad, &parsed), CO_E_CLASSSTRING) << win32::ToUtf8(bad);
    }
}

}  // namespace
