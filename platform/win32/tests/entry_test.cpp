// The barrier every exported entry point wraps its body in.
#include "win32/entry.h"

#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "win32/types.h"

namespace {

// Whatever the body throws, the entry answers its failure value and says on
// standard error which entry of which library caught what; a body that
// returns is answered as it returned.
TEST(EntryBarrier, AnExceptionBecomesTheEntrysFailure)
{
    struct Case {
        const char* thrown;
        void (*raise)();
        const char* logged;
    } cases[] = {
        {"runtime_error", [] { throw std::runtime_error("the ini file is a folder"); }, "the ini file is a folder"},
        {"bad_alloc", [] { throw std::bad_alloc(); }, "bad_alloc"},
        {"int", [] { throw 42; }, "unknown type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thrown);
        testing::internal::CaptureStderr();
        const LONG hr = win32::GuardEntry("DllRegisterServer", static_cast<LONG>(0x8000FFFF), [&]() -> LONG {
            c.raise();
            return 0;
        });
        const BOOL ok = win32::GuardEntry("dn_SetAreaFile", FALSE, [&]() -> BOOL {
            c.raise();
            return TRUE;
        });
        void* handle = win32::GuardEntry("dn_Init", static_cast<void*>(nullptr), [&]() -> void* {
            c.raise();
            return &handle;
        });
        bool after = false;
        win32::GuardEntry("dn_OnSample", [&] {
            c.raise();
            after = true;
        });
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(hr, static_cast<LONG>(0x8000FFFF));
        EXPECT_EQ(ok, FALSE);
        EXPECT_EQ(handle, nullptr);
        EXPECT_FALSE(after);
        for (const char* entry : {"DllRegisterServer of ", "dn_SetAreaFile of ", "dn_Init of ", "dn_OnSample of "})
            EXPECT_NE(err.find(entry), std::string::npos) << entry << " not named in: " << err;
        EXPECT_NE(err.find("win32_tests"), std::string::npos) << "the library is not named: " << err;
        EXPECT_NE(err.find(c.logged), std::string::npos) << err;
    }
    EXPECT_EQ(win32::GuardEntry("DllCanUnloadNow", -1, [] { return 7; }), 7);
    int calls = 0;
    win32::GuardEntry("dn_OnSample", [&] { ++calls; });
    EXPECT_EQ(calls, 1);
}

}  // namespace
