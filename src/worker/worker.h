// The body of an instance's worker thread.
#ifndef VARNHOLT_WORKER_WORKER_H
#define VARNHOLT_WORKER_WORKER_H

#include <cstdint>

enum {
    WorkerCommandWaitMs = 20,
    WorkerPauseMs = 100,
};

// Takes commands, has requests sent and polls for replies until a stop
// command arrives or `running` is no longer 1, then raises
// EventWorkerStopped. The argument is the ControlInstance.
uint32_t Worker_Run(void *argument);

#endif
