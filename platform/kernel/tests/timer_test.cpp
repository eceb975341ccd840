/*
 * Checks when timers, DPCs and the kernel clocks act as virtual time moves. Make hands out a timer
 * and DPC pair, kernel::Advance brings timers to their due time, RecordDpc appends what it saw to
 * the shared Recorder, and the test compares the drained list with the exact sequence expected.
 * The Recorder's mutex guards that list because DPCs run on a thread of their own. Other tests use
 * local timers and DPCs or read the clocks directly.
 */
#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernel/kernel.h"
#include "kernel/system.h"
#include "kernel/testing.h"
#include "kernel/virtual_time.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What each DPC saw when it ran.
struct Fired {
    std::string name;
    std::int64_t at;
    KIRQL irql;
    bool operator==(const Fired&) const = default;
};

struct Recorder {
    std::mutex lock;
    std::vector<Fired> runs;
    // Hands over the runs so far and leaves the list empty, so the next check sees new ones only.
    std::vector<Fired> Take()
    {
        std::lock_guard guard(lock);
        return std::exchange(runs, {});
    }
};

struct NamedDpc {
    KDPC dpc;
    KTIMER timer;
    std::string name;
    Recorder* recorder;
};

void RecordDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* named = static_cast<NamedDpc*>(context);
    std::lock_guard guard(named->recorder->lock);
    named->recorder->runs.push_back({named->name, win32::CurrentClock().NowMs(), KeGetCurrentIrql()});
}

// Negative means relative to now, in 100-ns units: 30 ms gives -300000.
LARGE_INTEGER RelativeMs(std::int64_t ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

class TimerTest : public kernel::testing::KernelTest {
protected:
    NamedDpc& Make(const std::string& name)
    {
        // Allocated one by one because the kernel is given pointers into it: growing items_ moves
        // the unique_ptrs, not the NamedDpc, and references returned earlier stay valid.
        auto item = std::make_unique<NamedDpc>();
        item->name = name;
        item->recorder = &recorder_;
        KeInitializeDpc(&item->dpc, RecordDpc, item.get());
        KeInitializeTimer(&item->timer);
        items_.push_back(std::move(item));
        return *items_.back();
    }
    void TearDown() override
    {
        // Disarms the timers while their NamedDpc still exists; a periodic one would otherwise
        // still be set when items_ is destroyed. Cancelling a timer that is not set just returns
        // FALSE.
        for (auto& item : items_) KeCancelTimer(&item->timer);
        KernelTest::TearDown();
    }

    Recorder recorder_;
    std::vector<std::unique_ptr<NamedDpc>> items_;
};

TEST_F(TimerTest, TimersAndDpcsFireInVirtualTimeOrderAtDispatchLevel)
{
    NamedDpc& late = Make("late");
    NamedDpc& early = Make("early");
    NamedDpc& middle = Make("middle");
    NamedDpc& periodic = Make("periodic");
    NamedDpc& cancelled = Make("cancelled");
    KeSetTimer(&late.timer, RelativeMs(30), &late.dpc);
    KeSetTimer(&early.timer, RelativeMs(10), &early.dpc);
    KeSetTimer(&middle.timer, RelativeMs(20), &middle.dpc);
    KeSetTimerEx(&periodic.timer, RelativeMs(15), 15, &periodic.dpc);
    KeSetTimer(&cancelled.timer, RelativeMs(5), &cancelled.dpc);
    // The first cancel finds the timer set, the second does not. Its DPC, due at 5 ms, must be
    // missing from the list below.
    EXPECT_TRUE(KeCancelTimer(&cancelled.timer));
    EXPECT_FALSE(KeCancelTimer(&cancelled.timer));

    kernel::Advance(9);
    EXPECT_TRUE(recorder_.Take().empty()) << "nothing is due before 10 ms";
    // Brings the clock to 9 + 41 = 50 ms: the periodic timer fires at 15, 30 and 45, and its next
    // expiry at 60 is out of reach.
    kernel::Advance(41);
    // Equal due times fire in the order the timers were set.
    EXPECT_THAT(recorder_.Take(), ElementsAre(Fired{"early", 10, DISPATCH_LEVEL}, Fired{"periodic", 15, DISPATCH_LEVEL},
                                              Fired{"middle", 20, DISPATCH_LEVEL}, Fired{"late", 30, DISPATCH_LEVEL},
                                              Fired{"periodic", 30, DISPATCH_LEVEL}, Fired{"periodic", 45, DISPATCH_LEVEL}));
    EXPECT_TRUE(KeReadStateTimer(&late.timer));
}

TEST_F(TimerTest, SettingATimerAgainMovesItsOnlyExpiry)
{
    NamedDpc& item = Make("rearmed");
    EXPECT_FALSE(KeSetTimer(&item.timer, RelativeMs(10), &item.dpc));
    kernel::Advance(5);
    // Replaces the expiry at 10 ms by one at 5 + 100 = 105 ms; a leftover first expiry would show
    // up as an extra entry.
    EXPECT_TRUE(KeSetTimer(&item.timer, RelativeMs(100), &item.dpc)) << "it was still set";
    kernel::Advance(200);
    EXPECT_THAT(recorder_.Take(), ElementsAre(Fired{"rearmed", 105, DISPATCH_LEVEL}));
}

TEST_F(TimerTest, ADpcQueuedTwiceRunsOnceWithTheFirstArguments)
{
    struct Seen {
        int runs = 0;
        PVOID argument = nullptr;
    } seen;
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID argument, PVOID) {
            auto* s = static_cast<Seen*>(context);
            ++s->runs;
            s->argument = argument;
        },
        &seen);
    // A DPC ahead of it keeps the DPC thread busy until both inserts are done.
    std::atomic<bool> release{false};
    KDPC blocker;
    KeInitializeDpc(
        &blocker,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            while (!static_cast<std::atomic<bool>*>(context)->load()) std::this_thread::yield();
        },
        &release);
    KeInsertQueueDpc(&blocker, nullptr, nullptr);
    int first = 1, second = 2;
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, &first, nullptr));
    // Refused because the DPC is still queued, and the queued arguments stay as they are. If
    // release were set earlier, the DPC could run in between and this insert would succeed.
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, &second, nullptr));
    release = true;
    kernel::Settle();
    EXPECT_EQ(seen.runs, 1);
    EXPECT_EQ(seen.argument, &first);
}

TEST_F(TimerTest, AWaitOnATimerEndsAtItsDueTime)
{
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    KeSetTimer(&timer, RelativeMs(250), nullptr);
    std::int64_t wokeAt = -1;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // The test never calls Advance: virtual time reaches the due time while Call is waiting.
    // status starts as a failure code, so a lambda that never ran cannot pass.
    kernel::Call([&] {
        status = KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr);
        wokeAt = win32::CurrentClock().NowMs();
    });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(wokeAt, 250);
    EXPECT_FALSE(KeReadStateTimer(&timer)) << "a synchronisation timer resets when a wait takes it";
}

TEST_F(TimerTest, TheClocksFollowTheInjectableClock)
{
    kernel::Advance(1234);
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    // 1234 ms are 12340000 units of 100 ns. The match is exact, so the tick increment must divide
    // that number without a remainder.
    EXPECT_EQ(ticks.QuadPart * KeQueryTimeIncrement(), 1234 * 10000);
    EXPECT_EQ(KeQueryInterruptTime(), 1234u * 10000);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // 100-ns units since 1601-01-01; the ManualClock starts at 2024-01-01.
    EXPECT_EQ(now.QuadPart, (win32::ManualClock::kDefaultStartUtcMs + 1234 + 11644473600000LL) * 10000);
}

TEST_F(TimerTest, CountersCalibrateToTheSimulatedProcessorWithoutTimePassing)
{
    // A driver measures its processor by reading the time-stamp counter
    // around a busy loop and timing it with the performance counter.
    kernel::SetProcessorClockHz(300400000);
    LARGE_INTEGER frequency;
    LARGE_INTEGER start = KeQueryPerformanceCounter(&frequency);
    ULONGLONG tscStart = ReadTimeStampCounter();
    for (int i = 0; i < 500000; ++i) {
        ReadTimeStampCounter();
        ReadTimeStampCounter();
    }
    ULONGLONG tscEnd = ReadTimeStampCounter();
    LARGE_INTEGER end = KeQueryPerformanceCounter(nullptr);
    EXPECT_EQ(frequency.QuadPart, kernel::kPerformanceFrequency);
    // Rounded down to whole milliseconds, so a loop shorter than 1 ms gives 0 and the ASSERT stops
    // before the division. The lost fraction also shifts measuredHz: 1 ms in 100 is 1 %, within
    // the 2 % margin.
    std::int64_t elapsedMs = (end.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart;
    ASSERT_GT(elapsedMs, 0);
    double measuredHz = static_cast<double>(tscEnd - tscStart) * 1000 / static_cast<double>(elapsedMs);
    EXPECT_NEAR(measuredHz, 300400000.0, 300400000.0 * 0.02);
    EXPECT_EQ(win32::CurrentClock().NowMs(), 0) << "no virtual time passed";
    kernel::SetProcessorClockHz(866666666);
}

TEST_F(TimerTest, FreeingABlockWithASetTimerIsReportedAndTheTimerDisarmed)
{
    constexpr ULONG kTag = MAKE_POOL_TAG('T', 'm', 'r', 'B');
    auto* block = static_cast<NamedDpc*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(NamedDpc), kTag));
    KeInitializeTimer(&block->timer);
    // RecordDpc would dereference this null context, so a timer still firing during the last
    // Advance would not go unnoticed.
    KeInitializeDpc(&block->dpc, RecordDpc, nullptr);
    KeSetTimer(&block->timer, RelativeMs(10), &block->dpc);
    ExFreePoolWithTag(block, kTag);
    EXPECT_THAT(kernel::TakeFaults(), ElementsAre(AllOf(HasSubstr("tag 'TmrB'"), HasSubstr("is set"))));
    kernel::Advance(20);  // the freed timer must never fire
}

}  // namespace
