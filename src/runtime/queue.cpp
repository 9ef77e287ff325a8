// The bounded command queue: a ring of 16-byte elements behind a lock, with
// a counting semaphore that holds one count per element put and not yet
// claimed, so that the single taker can sleep outside the lock.
#include <cstdlib>
#include <cstring>

#include "runtime/runtime.h"
#include "runtime/runtime_sys.h"

namespace {

// The semaphore's wait, in the shape of the clock's waits.
int32_t WaitForElement(void *semaphore, uint32_t milliseconds)
{
    return Semaphore_Wait(semaphore, milliseconds);
}

}  // namespace

RuntimeResult CommandQueue_Create(CommandQueue **queue, uint32_t capacity)
{
    // The record and its ring are one block; the size is computed in 64 bits
    // so that a huge capacity fails the allocation instead of wrapping.
    uint64_t size = sizeof(CommandQueue) + static_cast<uint64_t>(capacity) * CommandQueueElementSize;
    if (size > SIZE_MAX)
        return RuntimeNoMemory;
    CommandQueue *block = static_cast<CommandQueue *>(std::malloc(static_cast<size_t>(size)));
    if (block == nullptr)
        return RuntimeNoMemory;
    std::memset(block, 0, static_cast<size_t>(size));
    block->items = reinterpret_cast<uint8_t *>(block + 1);
    block->capacity = capacity;

    if (Lock_Create(&block->lock) != RuntimeOk) {
        std::free(block);
        return RuntimeNoMemory;
    }
    // A capacity of 0 fails here: no semaphore has a maximum count of 0.
    if (Semaphore_Create(&block->semaphore, 0, capacity) != RuntimeOk) {
        Lock_Destroy(&block->lock);
        std::free(block);
        return RuntimeFailed;
    }
    *queue = block;
    return RuntimeOk;
}

RuntimeResult CommandQueue_Put(CommandQueue *queue, const void *element)
{
    Lock_Enter(queue->lock);
    if (!(queue->count < queue->capacity)) {
        Lock_Leave(queue->lock);
        return RuntimeFailed;
    }
    std::memcpy(queue->items + static_cast<size_t>(queue->writeIndex) * CommandQueueElementSize, element,
                CommandQueueElementSize);
    queue->count += 1;
    queue->writeIndex += 1;
    if (queue->writeIndex == queue->capacity)
        queue->writeIndex = 0;
    // Released inside the lock, so the semaphore's count never runs ahead
    // of the elements held and cannot exceed its maximum.
    Semaphore_Post(queue->semaphore);
    Lock_Leave(queue->lock);
    return RuntimeOk;
}

RuntimeResult CommandQueue_Take(CommandQueue *queue, void *element, uint32_t milliseconds)
{
    // The wait holds no lock, so putters are never held up by the taker.
    if (Clock_Wait(WaitForElement, queue->semaphore, milliseconds) != RuntimeOk)
        return RuntimeFailed;
    Lock_Enter(queue->lock);
    std::memcpy(element, queue->items + static_cast<size_t>(queue->readIndex) * CommandQueueElementSize,
                CommandQueueElementSize);
    queue->readIndex += 1;
    queue->count -= 1;
    if (queue->readIndex == queue->capacity)
        queue->readIndex = 0;
    Lock_Leave(queue->lock);
    return RuntimeOk;
}

RuntimeResult CommandQueue_Destroy(CommandQueue **queue)
{
    if (queue == nullptr || *queue == nullptr)
        return RuntimeOk;
    CommandQueue *block = *queue;
    Handle_Close(&block->semaphore);
    Lock_Destroy(&block->lock);
    std::free(block);
    *queue = nullptr;
    return RuntimeOk;
}

RuntimeResult CommandQueue_Abandon(CommandQueue **queue)
{
    if (queue == nullptr || *queue == nullptr)
        return RuntimeOk;
    CommandQueue *block = *queue;
    Handle_Abandon(&block->semaphore);
    Lock_Abandon(&block->lock);
    std::free(block);
    *queue = nullptr;
    return RuntimeOk;
}
