/*
 * Copies events on the thread that raises them and lets the test's thread wait for, count and read
 * them under one mutex. Callback uses `current` unchecked and before it locks, so it must point to
 * a living recorder from the first event to the last.
 */
#include "event_recorder.h"

#include <chrono>
#include <cstring>

EventRecorder *EventRecorder::current = nullptr;

void VARNHOLT_CALL EventRecorder::Callback(uintptr_t userValue, int32_t code, void *data)
{
    EventRecorder *self = current;
    RecordedEvent event = {userValue, code, data, {}};
    if (code == EventDeviceFound && data != nullptr) {
        std::memcpy(&event.report, data, sizeof event.report);
    }
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.push_back(event);
    self->changed_.notify_all();
}

bool EventRecorder::WaitFor(int32_t code, size_t count, double seconds)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before waiting, so events that came earlier count, and again at the
    // time limit, whose result is returned.
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return CountLocked(code) >= count; });
}

size_t EventRecorder::Count(int32_t code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(code);
}

std::vector<RecordedEvent> EventRecorder::Events()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<DeviceReport> EventRecorder::Reports()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<DeviceReport> reports;
    for (const RecordedEvent &e : events_) {
        if (e.code == EventDeviceFound)
            reports.push_back(e.report);
    }
    return reports;
}

void EventRecorder::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

// The caller holds mutex_, which cannot be locked twice.
size_t EventRecorder::CountLocked(int32_t code) const
{
    size_t n = 0;
    for (const RecordedEvent &e : events_)
        n += e.code == code;
    return n;
}
