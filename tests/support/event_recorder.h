// The events a host's callback receives, collected for a test. The
// callback runs on the library's worker thread; the test waits for the
// events and reads them on its own.
#ifndef VARNHOLT_TESTS_EVENT_RECORDER_H
#define VARNHOLT_TESTS_EVENT_RECORDER_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "varnholt/varnholt.h"

struct RecordedEvent {
    uintptr_t userValue;
    int32_t code;
    void *data;           // as passed; what it points to is valid only during the callback
    DeviceReport report;  // EventDeviceFound: a copy of the report (zero otherwise)
};

// The callback takes the recorder of `current`, since the user value is
// the host's own and is recorded as the library passes it.
class EventRecorder {
public:
    static void VARNHOLT_CALL Callback(uintptr_t userValue, int32_t code, void *data);

    // Waits up to `seconds` until `count` events of `code` have arrived;
    // whether they did.
    bool WaitFor(int32_t code, size_t count, double seconds);
    size_t Count(int32_t code);
    std::vector<RecordedEvent> Events();
    // The reports of EventDeviceFound, in their order.
    std::vector<DeviceReport> Reports();
    void Clear();

    static EventRecorder *current;

private:
    size_t CountLocked(int32_t code) const;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
};

#endif
