/*
 * Checks how a raw performance counter becomes a 32-bit millisecond reading. The fixture installs
 * plain functions that answer from a scripted counter, so each test sets a frequency, a count and
 * a tick count and then compares the reading and the number of calls made. The first reading after
 * Clock_SetOps calibrates by deriving counts per millisecond, and later readings reuse that result
 * or stay with the tick count if no usable value came out. The last test puts the platform's clock
 * back and measures it against the standard library.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/runtime.h"

namespace {

// A scripted counter: the test sets what each function answers and counts
// the calls.
struct FakeCounter {
    // The fields are atomic because the racing test has eight threads calling the fake functions
    // at the same time.
    std::atomic<int32_t> frequencyWorks{1};
    std::atomic<int64_t> frequency{0};
    std::atomic<int64_t> count{0};
    std::atomic<uint32_t> ticks{0};
    std::atomic<int32_t> frequencyCalls{0};
    std::atomic<int32_t> counterCalls{0};
};

FakeCounter *fake = nullptr;

int32_t FakeFrequency(int64_t *countsPerSecond)
{
    fake->frequencyCalls.fetch_add(1);
    // Leaves the output untouched on failure, so a caller that ignores the result would calibrate
    // from whatever was there before.
    if (fake->frequencyWorks.load() == 0)
        return 0;
    *countsPerSecond = fake->frequency.load();
    return 1;
}

void FakeCount(int64_t *count)
{
    fake->counterCalls.fetch_add(1);
    *count = fake->count.load();
}

uint32_t FakeTicks(void)
{
    return fake->ticks.load();
}

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake = &counter;
        const ClockOps ops = {FakeFrequency, FakeCount, FakeTicks, nullptr, nullptr};
        // Installing the functions also discards an earlier calibration; without that, each test
        // would inherit the frequency of the one before it.
        Clock_SetOps(&ops);
    }
    void TearDown() override
    {
        // The fake functions go through the global pointer, so they are taken out of use before it
        // is cleared.
        Clock_SetOps(nullptr);
        fake = nullptr;
    }

    static uint32_t Read()
    {
        // A start value that no test expects, so a reading that was not written cannot pass for a
        // result.
        uint32_t reading = 0xDEADBEEFu;
        Clock_Milliseconds(&reading);
        return reading;
    }

    FakeCounter counter;
};

TEST_F(ClockTest, FirstReadingCalibratesAndReadsTheCounter)
{
    // 1000000 / 1000 gives 1000 counts per millisecond, and 5000000 / 1000 reads as 5000. The tick
    // count of 123 would give away a fallback.
    counter.frequency = 1000000;  // a microsecond counter
    counter.count = 5000000;
    counter.ticks = 123;
    EXPECT_EQ(Read(), 5000u);
    EXPECT_EQ(counter.frequencyCalls.load(), 1);
    EXPECT_EQ(counter.counterCalls.load(), 1);
}

TEST_F(ClockTest, FrequencyIsReadOnceAndTheRemainderDropped)
{
    // 1000999 / 1000 is cut to 1000. The reading therefore runs slightly fast, by 999 ms in 1000
    // seconds.
    counter.frequency = 1000999;  // counts per millisecond: 1000
    counter.count = 0;
    EXPECT_EQ(Read(), 0u);
    // 1000 seconds of this counter read as 1000.999 seconds.
    counter.count = 1000LL * 1000999;
    EXPECT_EQ(Read(), 1000999u);
    counter.count = 1000999;
    EXPECT_EQ(Read(), 1000u);
    EXPECT_EQ(counter.frequencyCalls.load(), 1);
    EXPECT_EQ(counter.counterCalls.load(), 3);
}

TEST_F(ClockTest, ReadingsWithinOneMillisecondAreEqual)
{
    counter.frequency = 1000000;
    counter.count = 7000000;
    uint32_t first = Read();
    counter.count = 7000999;
    EXPECT_EQ(Read(), first);
    counter.count = 7001000;
    EXPECT_EQ(Read(), first + 1);
}

TEST_F(ClockTest, ReadingKeepsTheLow32BitsOfTheQuotient)
{
    struct Case {
        int64_t count;
        uint32_t reading;
    };
    const int64_t perMillisecond = 1000;
    // The count at which the reading has gone through all 2^32 milliseconds. Three full rounds
    // plus 42999 counts leave 42, the last 999 counts being less than a millisecond.
    const int64_t wrap = (1LL << 32) * perMillisecond;
    const Case cases[] = {
        {wrap - perMillisecond, 0xFFFFFFFFu},
        {wrap - 1, 0xFFFFFFFFu},
        {wrap, 0u},
        {wrap + 5 * perMillisecond, 5u},
        {3 * wrap + 42 * perMillisecond + 999, 42u},
    };
    counter.frequency = perMillisecond * 1000;
    for (const Case &c : cases) {
        counter.count = c.count;
        EXPECT_EQ(Read(), c.reading) << c.count;
    }
}

TEST_F(ClockTest, UnreadableFrequencyGivesTheTickCountForGood)
{
    counter.frequencyWorks = 0;
    counter.frequency = 1000000;
    counter.count = 9000000;
    counter.ticks = 4321;
    EXPECT_EQ(Read(), 4321u);
    // The failed calibration is remembered, so a frequency that becomes readable later must not
    // switch the time base in the middle of a run.
    counter.frequencyWorks = 1;  // the counter would answer now
    counter.ticks = 4400;
    EXPECT_EQ(Read(), 4400u);
    counter.ticks = 0xFFFFFFFFu;
    EXPECT_EQ(Read(), 0xFFFFFFFFu);
    EXPECT_EQ(counter.frequencyCalls.load(), 1);
    EXPECT_EQ(counter.counterCalls.load(), 0);
}

TEST_F(ClockTest, CounterTooSlowForMillisecondsFallsBackToTheTickCount)
{
    // Fewer than 1000 counts a second give no counts per millisecond; the
    // reading must not divide by that, and the tick count serves instead.
    const int64_t frequencies[] = {999, 1, 0, -1000000};
    for (int64_t frequency : frequencies) {
        // Only the calibration starts over. The fixture's counter object stays the same, so its
        // call counts are reset by hand.
        SetUp();  // calibrates afresh
        counter.frequencyCalls = 0;
        counter.counterCalls = 0;
        counter.frequency = frequency;
        counter.count = 123456789;
        counter.ticks = 777;
        EXPECT_EQ(Read(), 777u) << frequency;
        counter.ticks = 778;
        EXPECT_EQ(Read(), 778u) << frequency;
        EXPECT_EQ(counter.frequencyCalls.load(), 1) << frequency;
        EXPECT_EQ(counter.counterCalls.load(), 0) << frequency;
    }
}

TEST_F(ClockTest, RacingFirstReadingsAgree)
{
    // 3579 × 86400000 counts divided by 3579 is exactly 86400000, so every thread must get the
    // same reading whichever one calibrates.
    counter.frequency = 3579545;  // counts per millisecond: 3579
    counter.count = 3579LL * 86400000;
    std::vector<uint32_t> readings(8, 0);
    std::vector<std::thread> readers;
    for (size_t i = 0; i < readings.size(); ++i)
        readers.emplace_back([&readings, i] { Clock_Milliseconds(&readings[i]); });
    for (std::thread &reader : readers)
        reader.join();
    for (uint32_t reading : readings)
        EXPECT_EQ(reading, 86400000u);
    EXPECT_GE(counter.frequencyCalls.load(), 1);
    // Several threads may find the calibration missing at once and each read the frequency; that
    // does no harm as they all derive the same value.
    EXPECT_LE(counter.frequencyCalls.load(), 8);
    EXPECT_EQ(Read(), 86400000u);
}

// The platform's own clock against the standard library's steady clock.
TEST(PlatformClock, AdvancesWithTimeAcrossAPause)
{
    Clock_SetOps(nullptr);
    uint32_t before = 0, after = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    Clock_Milliseconds(&before);
    Clock_Sleep(200);
    Clock_Milliseconds(&after);
    long long elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // With before at 0xFFFFFFF0 and after at 0xB8 the unsigned difference is still 0xC8, which is
    // 200.
    uint32_t advanced = after - before;  // wraps like the reading
    EXPECT_GE(advanced, 190u);
    // The steady clock is read outside both readings, so its span is the longer one and serves as
    // the upper bound, with 20 ms for a coarse platform clock.
    EXPECT_LE(static_cast<long long>(advanced), elapsed + 20);
}

}  // namespace
