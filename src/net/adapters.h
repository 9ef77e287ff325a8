// The instance's sockets, one per network adapter.
#ifndef VARNHOLT_NET_ADAPTERS_H
#define VARNHOLT_NET_ADAPTERS_H

#include <cstdint>

struct ControlInstance;

// Results of Adapters_OpenSockets.
enum AdaptersResult : int32_t {
    AdaptersOpened = 0,
    AdaptersNoList = -1,          // the list was not obtained, or it has more adapters than slots
    AdaptersSocketFailed = -2,
    AdaptersOptionFailed = -3,    // the broadcast permission was refused
    AdaptersBindFailed = -4,
};

// Opens, configures and binds one socket per adapter into the instance's
// slots (at most InstanceSocketSlots).
AdaptersResult Adapters_OpenSockets(ControlInstance *instance);

#endif
