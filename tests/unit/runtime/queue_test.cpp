/*
 * Exercises a bounded queue of 16-byte elements and the semaphore and lock beneath it. Elements
 * are built from a number so that a test can recognise each one and notice damaged contents. The
 * fixture makes a queue of ten for each test, and the tests fill it, drain it, carry it past the
 * end of its ring and use it from several threads. Put refuses at once when the queue is full,
 * while Take waits up to a limit in milliseconds. The remaining tests cover creation, destruction
 * and the results of the primitives.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/runtime_sys.h"

namespace {

using Clock = std::chrono::steady_clock;

// Stands in for whatever a caller queues. Put and Take receive bare pointers and no size, so this
// type must have exactly the queue's element size.
struct Element {
    uint32_t words[4];
};
static_assert(sizeof(Element) == CommandQueueElementSize, "an element is 16 bytes");

// All four words depend on n, so an element mixed from two others fails a memcmp against a fresh
// one. Word 0 is n itself and tells which element came out.
Element MakeElement(uint32_t n)
{
    return Element{{n, ~n, n * 3u, 0xA5A50000u | n}};
}

// The element is a local that is gone on return. Later takes still find its contents, so the queue
// has to copy it during Put.
int32_t PutNumber(CommandQueue *queue, uint32_t n)
{
    Element element = MakeElement(n);
    return CommandQueue_Put(queue, &element);
}

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class CommandQueueTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running with a null queue. TearDown still
    // runs, and destroying a null queue is accepted.
    void SetUp() override { ASSERT_EQ(CommandQueue_Create(&queue, 10), 0); }
    void TearDown() override { CommandQueue_Destroy(&queue); }

    CommandQueue *queue = nullptr;
};

TEST_F(CommandQueueTest, MadeEmptyWithTheRingBehindTheRecord)
{
    EXPECT_EQ(queue->capacity, 10u);
    EXPECT_EQ(queue->count, 0u);
    EXPECT_EQ(queue->readIndex, 0u);
    EXPECT_EQ(queue->writeIndex, 0u);
    // The ring starts directly behind the queue record, so its address follows from the record's
    // own.
    EXPECT_EQ(queue->items, reinterpret_cast<uint8_t *>(queue + 1));
    EXPECT_NE(queue->lock, nullptr);
    EXPECT_NE(queue->semaphore, nullptr);
}

TEST_F(CommandQueueTest, FullQueueRefusesUntilOneIsTaken)
{
    for (uint32_t i = 0; i < 10; ++i)
        ASSERT_EQ(PutNumber(queue, i), 0) << i;
    Element refused = MakeElement(99);
    EXPECT_EQ(CommandQueue_Put(queue, &refused), -1);
    // A refused Put must leave the count as it was.
    EXPECT_EQ(queue->count, 10u);

    Element out;
    ASSERT_EQ(CommandQueue_Take(queue, &out, 0), 0);
    Element first = MakeElement(0);
    EXPECT_EQ(std::memcmp(&out, &first, sizeof out), 0);
    EXPECT_EQ(CommandQueue_Put(queue, &refused), 0);

    // The refused element never entered: the ten that come out are 1 to 9, 99.
    for (uint32_t expected : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 99u}) {
        ASSERT_EQ(CommandQueue_Take(queue, &out, 0), 0);
        EXPECT_EQ(out.words[0], expected);
    }
    EXPECT_EQ(CommandQueue_Take(queue, &out, 0), -1);
}

TEST_F(CommandQueueTest, OrderHoldsAcrossTheWrap)
{
    Element out;
    // Six puts and six takes move both indices to 6 and leave the queue empty, so the next ten
    // elements have to cross the end of the ring.
    for (uint32_t i = 0; i < 6; ++i)
        ASSERT_EQ(PutNumber(queue, i), 0);
    for (uint32_t i = 0; i < 6; ++i)
        ASSERT_EQ(CommandQueue_Take(queue, &out, 0), 0);
    EXPECT_EQ(queue->readIndex, 6u);

    // These fill slots 6 to 9 and then 0 to 5. Both indices are then 6, just as in the empty queue
    // before, so only the count tells full from empty.
    for (uint32_t i = 100; i < 110; ++i)
        ASSERT_EQ(PutNumber(queue, i), 0);
    EXPECT_EQ(queue->writeIndex, 6u);  // went past the last slot to slot 0
    for (uint32_t i = 100; i < 110; ++i) {
        ASSERT_EQ(CommandQueue_Take(queue, &out, 0), 0);
        Element expected = MakeElement(i);
        EXPECT_EQ(std::memcmp(&out, &expected, sizeof out), 0) << i;
    }
    EXPECT_EQ(queue->count, 0u);
}

TEST_F(CommandQueueTest, TakeOnEmptyTimesOutAndLeavesTheElement)
{
    // Filled with known contents so that a write by the failing Take would be seen.
    Element out = MakeElement(7);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(CommandQueue_Take(queue, &out, 20), -1);
    long long waited = MillisecondsSince(start);
    // A little under the 20 ms asked for, as timers may end slightly early; the upper bound only
    // rules out a hang.
    EXPECT_GE(waited, 15);
    EXPECT_LT(waited, 2000);
    Element unchanged = MakeElement(7);
    EXPECT_EQ(std::memcmp(&out, &unchanged, sizeof out), 0);
}

TEST_F(CommandQueueTest, TakeWithNoLimitReturnsAtOnce)
{
    Element out = MakeElement(7);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(CommandQueue_Take(queue, &out, 0), -1);
    EXPECT_LT(MillisecondsSince(start), 500);
    ASSERT_EQ(PutNumber(queue, 3), 0);
    EXPECT_EQ(CommandQueue_Take(queue, &out, 0), 0);
    EXPECT_EQ(out.words[0], 3u);
}

TEST_F(CommandQueueTest, WaitingTakeIsWokenByAPutFromAnotherThread)
{
    std::thread putter([this] {
        // Gives the main thread time to be waiting inside Take before the element arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Element element = MakeElement(42);
        EXPECT_EQ(CommandQueue_Put(queue, &element), 0);
    });
    Element out = MakeElement(0);
    Clock::time_point start = Clock::now();
    int32_t taken = CommandQueue_Take(queue, &out, 10000);
    long long waited = MillisecondsSince(start);
    // Joined before the checks: a thread object that is still joinable when destroyed ends the
    // program.
    putter.join();
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(out.words[0], 42u);
    EXPECT_GE(waited, 50);
    EXPECT_LT(waited, 5000);  // woken by the put, long before the limit
}

TEST_F(CommandQueueTest, ConcurrentPuttersLoseAndDuplicateNothing)
{
    // 2000 elements go through ten slots, so the putters keep running into a full queue and have
    // to retry.
    enum { Putters = 4, PerPutter = 500 };
    std::vector<std::thread> putters;
    for (uint32_t p = 0; p < Putters; ++p) {
        putters.emplace_back([this, p] {
            // i advances only after a successful Put, so a refused number is offered again and the
            // order within one putter is kept.
            for (uint32_t i = 0; i < PerPutter;) {
                // Gives each putter its own range of numbers; putter 2 sends 1000 to 1499.
                Element element = MakeElement(p * PerPutter + i);
                if (CommandQueue_Put(queue, &element) == 0)
                    ++i;
                else
                    std::this_thread::yield();
            }
        });
    }
    std::vector<int> seen(Putters * PerPutter, 0);
    std::vector<uint32_t> lastOfPutter(Putters, 0);
    std::vector<bool> anyOfPutter(Putters, false);
    bool inOrder = true;
    for (int got = 0; got < Putters * PerPutter;) {
        Element out;
        // Ends the loop if nothing arrives for five seconds; the lost numbers then show up as
        // zeros in seen.
        if (CommandQueue_Take(queue, &out, 5000) != 0)
            break;
        Element expected = MakeElement(out.words[0]);
        ASSERT_EQ(std::memcmp(&out, &expected, sizeof out), 0);
        // Must come before the number is used as an index into seen and, divided by 500, into the
        // putter arrays.
        ASSERT_LT(out.words[0], static_cast<uint32_t>(Putters * PerPutter));
        seen[out.words[0]] += 1;
        uint32_t p = out.words[0] / PerPutter;
        // The flag is needed because lastOfPutter starts at 0: without it the first element of
        // putter 0, which is number 0, would count as out of order.
        if (anyOfPutter[p] && out.words[0] <= lastOfPutter[p])
            inOrder = false;
        anyOfPutter[p] = true;
        lastOfPutter[p] = out.words[0];
        ++got;
    }
    for (std::thread &putter : putters)
        putter.join();
    for (size_t i = 0; i < seen.size(); ++i)
        ASSERT_EQ(seen[i], 1) << i;
    EXPECT_TRUE(inOrder);  // each putter's elements come out in its order
}

TEST(CommandQueueLifecycle, CapacityZeroCannotBeMade)
{
    // A marker address that is not dereferenced. It shows that a failed creation leaves the
    // caller's pointer alone, unlike Semaphore_Create, which sets it to null.
    CommandQueue *queue = reinterpret_cast<CommandQueue *>(0x1);
    EXPECT_EQ(CommandQueue_Create(&queue, 0), -1);
    EXPECT_EQ(queue, reinterpret_cast<CommandQueue *>(0x1));
}

TEST(CommandQueueLifecycle, DestroyFreesHeldElementsAndNullsThePointer)
{
    CommandQueue *queue = nullptr;
    ASSERT_EQ(CommandQueue_Create(&queue, 3), 0);
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_EQ(PutNumber(queue, i), 0);
    EXPECT_EQ(CommandQueue_Destroy(&queue), 0);
    EXPECT_EQ(queue, nullptr);
    // The pointer is null by now, so a second Destroy has nothing to do and still reports success.
    EXPECT_EQ(CommandQueue_Destroy(&queue), 0);
    EXPECT_EQ(CommandQueue_Destroy(nullptr), 0);
}

TEST(CommandQueueLifecycle, CapacityOneAlternates)
{
    CommandQueue *queue = nullptr;
    ASSERT_EQ(CommandQueue_Create(&queue, 1), 0);
    Element out;
    // With a single slot each Put fills the queue and each Take empties it, so both indices wrap
    // at every step.
    for (uint32_t i = 0; i < 5; ++i) {
        ASSERT_EQ(PutNumber(queue, i), 0);
        EXPECT_EQ(PutNumber(queue, i), -1);
        ASSERT_EQ(CommandQueue_Take(queue, &out, 0), 0);
        EXPECT_EQ(out.words[0], i);
    }
    CommandQueue_Destroy(&queue);
}

// The primitives under the queue, where their results matter to it.
TEST(RuntimePrimitives, SemaphoreCountsWithinItsMaximum)
{
    struct Case {
        uint32_t initial, maximum;
        int32_t created;
    };
    const Case cases[] = {
        {0, 0, -1},  // no semaphore has a maximum of 0
        {3, 2, -1},  // nor a count above its maximum
        {0, 1, 0},
        {2, 2, 0},
    };
    for (const Case &c : cases) {
        void *semaphore = reinterpret_cast<void *>(0x1);
        EXPECT_EQ(Semaphore_Create(&semaphore, c.initial, c.maximum), c.created) << c.initial << "/" << c.maximum;
        if (c.created != 0) {
            EXPECT_EQ(semaphore, nullptr);
            continue;
        }
        // Fills up the difference between the two counts: one post for 0 of 1, none for 2 of 2.
        for (uint32_t i = c.initial; i < c.maximum; ++i)
            EXPECT_EQ(Semaphore_Post(semaphore), 0);
        EXPECT_EQ(Semaphore_Post(semaphore), -1);  // beyond the maximum
        // Exactly as many waits succeed as the maximum allows, which also shows that the refused
        // post added nothing.
        for (uint32_t i = 0; i < c.maximum; ++i)
            EXPECT_EQ(Semaphore_Wait(semaphore, 0), 0);
        EXPECT_EQ(Semaphore_Wait(semaphore, 0), -1);
        EXPECT_EQ(Handle_Close(&semaphore), 0);
        EXPECT_EQ(semaphore, nullptr);
    }
    EXPECT_EQ(Handle_Close(nullptr), 0);
}

TEST(RuntimePrimitives, LockDestroyOfNothingIsMissing)
{
    Lock *lock = nullptr;
    // A null argument and a pointer to a null lock give the same result, 3, whereas Handle_Close
    // and CommandQueue_Destroy accept a null argument with 0.
    EXPECT_EQ(Lock_Destroy(nullptr), 3);
    EXPECT_EQ(Lock_Destroy(&lock), 3);
    ASSERT_EQ(Lock_Create(&lock), 0);
    EXPECT_EQ(Lock_Enter(lock), 0);
    EXPECT_EQ(Lock_Leave(lock), 0);
    EXPECT_EQ(Lock_Destroy(&lock), 0);
    EXPECT_EQ(lock, nullptr);
}

}  // namespace
