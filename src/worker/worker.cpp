#include "worker/worker.h"

#include <cstring>

#include "core/instance.h"
#include "protocol/discovery.h"
#include "protocol/replies.h"
#include "runtime/runtime.h"

// A macText whose first four characters are zero names no device; otherwise
// its 12 characters, always followed by a NUL, go to the request, which
// decides by their length whether they name one.
static void CarryOutDiscover(ControlInstance *instance, const WorkerCommand &command)
{
    static const char NoMac[4] = {0, 0, 0, 0};
    DiscoveryResult result;
    if (std::memcmp(command.macText, NoMac, sizeof NoMac) == 0) {
        result = BroadcastDiscovery(instance, nullptr);
    } else {
        char macText[13];
        std::memcpy(macText, command.macText, 12);
        macText[12] = '\0';
        result = BroadcastDiscovery(instance, macText);
    }
    if (result != DiscoveryOk)
        Instance_RaiseEvent(instance, EventSendFailed, nullptr);
}

uint32_t Worker_Run(void *argument)
{
    ControlInstance *instance = static_cast<ControlInstance *>(argument);
    while (instance->running.load() == 1) {
        WorkerCommand command;
        std::memset(&command, 0, sizeof command);
        if (CommandQueue_Take(instance->commandQueue, &command, WorkerCommandWaitMs) == RuntimeOk) {
            if (command.code == CommandDiscover) {
                CarryOutDiscover(instance, command);
            } else if (command.code == CommandStop) {
                instance->running.store(0);
                break;
            }
        }
        PollReplies(instance);
        Clock_Sleep(WorkerPauseMs);
    }
    Instance_RaiseEvent(instance, EventWorkerStopped, instance);
    return 0;
}
