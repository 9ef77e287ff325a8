// The agent's connection to the broker over libmosquitto: QoS 1 in a
// persistent session (a fixed client id, clean session off), the last will
// on the status topic, reconnection with a capped, doubling delay, and the
// bounded queue of events.
//
// Events handed to libmosquitto stay in its session until the broker
// acknowledges them, and it sends them again in order after a reconnect;
// events that arrive while the broker is away wait here, in order, and
// are handed over once it is back. Both together never exceed the queue's
// size: beyond it the oldest waiting event is dropped and counted.
#ifndef VARNHOLT_TOOLS_AGENT_MQTT_LINK_H
#define VARNHOLT_TOOLS_AGENT_MQTT_LINK_H

#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>

#include "agent.h"

struct mosquitto;

namespace agent {

class MqttLink {
public:
    ~MqttLink();
    // Starts connecting in libmosquitto's own thread; false when the
    // options cannot be used (a certificate that does not load, say).
    bool Open(const AgentOptions &options, const std::string &willPayload, std::string *error);
    // Publishes the offline status, waits a little for it to be
    // acknowledged, and disconnects.
    void Close(const std::string &offlinePayload);
    // True once after each successful connection: the retained records
    // are then to be published again.
    bool TakeConnected();
    bool Connected();
    void PublishRetained(const std::string &topic, const std::string &payload);
    void QueueEvent(const std::string &payload);
    // Hands waiting events over while the broker is there.
    void Flush();
    uint64_t Dropped();
    // The messages of the connection (refused, lost, back), said once each.
    std::string TakeNotice();

private:
    static void OnConnect(mosquitto *, void *self, int rc);
    static void OnDisconnect(mosquitto *, void *self, int rc);
    static void OnPublish(mosquitto *, void *self, int mid);

    mosquitto *client_ = nullptr;
    std::string eventsTopic_, statusTopic_;
    uint32_t queueSize_ = DefaultQueueSize;
    std::mutex lock_;
    bool connected_ = false;
    bool freshConnection_ = false;
    int lastRefusal_ = 0;
    std::deque<std::string> waiting_;
    std::set<int> unacknowledged_;
    int closeMid_ = -1;
    bool closeAcknowledged_ = false;
    uint64_t dropped_ = 0;
    std::string notice_;
};

}  // namespace agent

#endif  // VARNHOLT_TOOLS_AGENT_MQTT_LINK_H
