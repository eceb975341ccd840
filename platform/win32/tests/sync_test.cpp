#include "win32/sync.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "win32/clock.h"
#include "win32/errors.h"
#include "win32/paths.h"

namespace {

// ---- across processes ----

// The single-instance rule: while one process holds the named mutex, a
// second sees that it exists and cannot take it; once the holder is gone -
// released, exited while holding, or killed - the second can take it, and
// learns when the holder died holding it.
TEST(NamedMutexProcesses, SecondProcessWaitsForTheHolder)
{
    struct Case {
        const char* how;
        DWORD expected;
    } cases[] = {
        {"release", WAIT_OBJECT_0},
        {"exit", WAIT_ABANDONED},
        {"kill", WAIT_ABANDONED},
    };
    for (const Case& c : cases) {
        std::string name = std::string("Lantern Surveillance - ") + c.how;
        win32_test::Child holder({"mutex-hold", name});
        ASSERT_EQ(holder.ReadLine(), "held 0") << c.how;

        HANDLE mutex = CreateMutexA(nullptr, TRUE, name.c_str());
        ASSERT_NE(mutex, nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << c.how;
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT) << c.how << ": took a mutex another process holds";

        // A wait already in progress sees the holder go.
        std::atomic<DWORD> result{WAIT_FAILED};
        std::atomic<BOOL> released{FALSE};
        std::thread waiter([&] {
            result = WaitForSingleObject(mutex, 60000);
            released = ReleaseMutex(mutex);
        });
        if (std::string(c.how) == "release") {
            holder.Send("release");
            EXPECT_EQ(holder.ReadLine(), "released");
        } else if (std::string(c.how) == "exit") {
            holder.Send("exit");
            EXPECT_EQ(holder.Wait(), 0);
        } else {
            holder.Kill();
            EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
        }
        waiter.join();
        EXPECT_EQ(result.load(), c.expected) << c.how;
        EXPECT_TRUE(released.load()) << c.how << ": the waiter did not become the owner";
        EXPECT_TRUE(CloseHandle(mutex));
    }
}

// Once every process that had it open is gone, the name is free again: a
// killed first copy does not keep the next copy from starting, and the next
// mutex of that name is a new one. The files go with the last handle.
TEST(NamedMutexProcesses, KilledHolderLeavesTheNameFree)
{
    win32_test::Child first({"mutex-hold", "CamWardMate"});
    ASSERT_EQ(first.ReadLine(), "held 0");
    {
        win32_test::Child second({"mutex-check", "CamWardMate"});
        EXPECT_EQ(second.ReadLine(), "183 258");  // exists, and is taken
    }
    first.Kill();
    first.Wait();
    win32_test::Child third({"mutex-check", "CamWardMate"});
    EXPECT_EQ(third.ReadLine(), "0 0");  // a new mutex: nobody had the old one open any more
    EXPECT_EQ(third.Wait(), 0);
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "CamWardMate"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    HANDLE own = CreateMutexA(nullptr, FALSE, "CamWardMate");
    EXPECT_TRUE(std::filesystem::exists(win32::MachineRoot() / "objects/CamWardMate.exists"));
    CloseHandle(own);
    EXPECT_FALSE(std::filesystem::exists(win32::MachineRoot() / "objects/CamWardMate.exists"));
    EXPECT_FALSE(std::filesystem::exists(win32::MachineRoot() / "objects/CamWardMate.owner"));
}

// ---- within the process ----

// Mutexes are recursive and owned by a thread: only the owner releases, and
// a thread that ends holding one leaves it abandoned for the next.
TEST(Mutex, OwnershipRecursionAndAbandonment)
{
    HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // twice owned now
    std::atomic<DWORD> other{WAIT_FAILED};
    std::thread([&] {
        other = WaitForSingleObject(mutex, 0);
        EXPECT_FALSE(ReleaseMutex(mutex));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    }).join();
    EXPECT_EQ(other.load(), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));

    std::thread([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); }).join();  // ends holding it
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(CloseHandle(mutex));
}

// Auto-reset events wake one wait and reset; manual ones stay set.
TEST(Event, AutoAndManualReset)
{
    HANDLE automatic = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

    // Each set releases exactly one of two waiting threads.
    std::atomic<int> woken{0};
    std::thread a([&] { woken += WaitForSingleObject(automatic, INFINITE) == WAIT_OBJECT_0; });
    std::thread b([&] { woken += WaitForSingleObject(automatic, INFINITE) == WAIT_OBJECT_0; });
    SetEvent(automatic);
    while (woken.load() == 0) std::this_thread::yield();
    EXPECT_EQ(woken.load(), 1);
    SetEvent(automatic);
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 2);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
    CloseHandle(automatic);
    CloseHandle(manual);
}

// Named events are found by name within the process; a name taken by a
// mutex is refused.
TEST(Event, NamesWithinTheProcess)
{
    HANDLE created = CreateEventA(nullptr, FALSE, FALSE, "BULK_DATA_ARRIVED");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    HANDLE again = CreateEventA(nullptr, TRUE, TRUE, "BULK_DATA_ARRIVED");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    HANDLE opened = OpenEventA(EVENT_ALL_ACCESS, FALSE, "BULK_DATA_ARRIVED");
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(SetEvent(opened));
    EXPECT_EQ(WaitForSingleObject(created, 0), WAIT_OBJECT_0);  // one object behind all three
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_TIMEOUT);     // auto-reset, as first created

    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "bulk_data_arrived"), nullptr);  // names are case-sensitive
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, "BULK_DATA_ARRIVED"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    for (HANDLE h : {created, again, opened}) EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "BULK_DATA_ARRIVED"), nullptr) << "outlived its last handle";
    EXPECT_FALSE(CloseHandle(created));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForSingleObject(created, 0), WAIT_FAILED);
}

// Waits time out on the current clock: an 8 s wait ends at 8 s of a manual
// clock, not before; waiting on several objects reports which one.
TEST(Wait, TimeoutsFollowTheClockAndReportTheObject)
{
    win32::ManualClock clock;
    win32::ScopedClock use(clock);
    HANDLE first = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE second = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE both[] = {first, second};

    std::atomic<DWORD> result{WAIT_FAILED};
    std::thread waiter([&] { result = WaitForMultipleObjects(2, both, FALSE, 8000); });
    clock.WaitForWaiters(1);
    clock.Advance(7999);
    EXPECT_EQ(clock.Waiters(), 1);
    clock.Advance(1);
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_TIMEOUT);
    EXPECT_EQ(clock.NowMs(), 8000);

    SetEvent(second);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);

    // Wait-all takes nothing until everything is there.
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE pair[] = {mutex, first};
    EXPECT_EQ(WaitForMultipleObjects(2, pair, TRUE, 0), WAIT_TIMEOUT);
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "wait-all kept the mutex"; ReleaseMutex(mutex); }).join();
    SetEvent(first);
    EXPECT_EQ(WaitForMultipleObjects(2, pair, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);  // auto-reset by the wait
    EXPECT_TRUE(ReleaseMutex(mutex));

    HANDLE same[] = {first, first};
    EXPECT_EQ(WaitForMultipleObjects(2, same, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(0, same, FALSE, 0), WAIT_FAILED);
    for (HANDLE h : {first, second, mutex}) CloseHandle(h);
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    std::atomic<BOOL> other{TRUE};
    std::thread([&] { other = TryEnterCriticalSection(&section); }).join();
    EXPECT_FALSE(other.load());
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    std::thread([&] {
        other = TryEnterCriticalSection(&section);
        if (other) LeaveCriticalSection(&section);
    }).join();
    EXPECT_TRUE(other.load());
    DeleteCriticalSection(&section);
}

}  // namespace
