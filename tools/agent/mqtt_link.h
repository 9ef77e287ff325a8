// The agent's connection to the broker over libmosquitto: QoS 1 in a
// persistent session (a fixed client id, clean session off), the last will
// on the status topic, reconnection on the agent's own schedule
// (ReconnectSchedule), the retained records and the bounded queue of
// events.
//
// The network runs in a thread of the link's own, which also hands the
// broker what is due: right after each connection every retained record
// again (the broker may have lost its state), then the waiting events;
// so the fleet is complete again as soon as the agent is back, whatever
// its main loop is doing.
//
// Events handed to libmosquitto stay in its session until the broker
// acknowledges them, and it sends them again in order after a reconnect;
// only a few are handed over at a time (InFlightEvents), the others wait
// here, in order. Both together never exceed the queue's size: beyond it
// the oldest waiting event is dropped and counted, so that after a long
// cut the broker gets the few that were in flight and the newest.
#ifndef VARNHOLT_TOOLS_AGENT_MQTT_LINK_H
#define VARNHOLT_TOOLS_AGENT_MQTT_LINK_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "agent.h"

struct mosquitto;

namespace agent {

class MqttLink {
public:
    ~MqttLink();
    // Starts connecting in the link's thread; false when the options
    // cannot be used (a certificate that does not load, say).
    bool Open(const AgentOptions &options, const std::string &willPayload, std::string *error);
    // Publishes the offline status, waits a little for it to be
    // acknowledged, and disconnects.
    void Close(const std::string &offlinePayload);
    // The retained message of TOPIC (a record, the status), published now
    // when connected and again after every connection; an empty payload
    // deletes it, once.
    void PublishRetained(const std::string &topic, const std::string &payload);
    void QueueEvent(const std::string &payload);
    uint64_t Dropped();
    // The messages of the connection (refused, lost, back), said once each.
    std::string TakeNotice();

private:
    static void OnConnect(mosquitto *, void *self, int rc);
    static void OnDisconnect(mosquitto *, void *self, int rc);
    static void OnPublish(mosquitto *, void *self, int mid);
    void Run();
    bool Connected();
    // Under lock_, in the link's thread.
    void HandOverLocked();

    mosquitto *client_ = nullptr;
    std::thread thread_;
    std::atomic<bool> closing_{false}, stop_{false};
    double reconnectCap_ = ReconnectLimitSeconds;
    std::string eventsTopic_, statusTopic_;
    uint32_t queueSize_ = DefaultQueueSize;
    std::mutex lock_;
    bool connected_ = false;
    bool freshConnection_ = false;
    int lastRefusal_ = 0;
    std::map<std::string, std::string> retained_;  // an empty payload: a deletion still to be sent
    std::deque<std::string> waiting_;
    std::set<int> unacknowledged_;
    int closeMid_ = -1;
    bool closeAcknowledged_ = false;
    uint64_t dropped_ = 0;
    std::string notice_;
};

}  // namespace agent

#endif  // VARNHOLT_TOOLS_AGENT_MQTT_LINK_H
