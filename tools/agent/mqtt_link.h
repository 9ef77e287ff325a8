// The agent's connection to the broker over libmosquitto: QoS 1 in a
// persistent session (a fixed client id, clean session off), the last will
// on the status topic, reconnection on the agent's own schedule
// (ReconnectSchedule), the retained records and the bounded queue of
// events.
//
// The network runs in a thread of the link's own, which also hands the
// broker what is due: right after each connection it reads back the
// site's status (whose it is tells a takeover of the session by another
// agent), then publishes the status and every retained record again (the
// broker may have lost its state), then the waiting events; so the fleet
// is complete again as soon as the agent is back, whatever its main loop
// is doing. At the first connection it also reads back the site's
// records of a run before, once. The status it published must come back
// to it: under MQTT 3.1.1 that is the only sign that the broker took it.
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
#include <utility>
#include <vector>

#include "agent.h"

struct mosquitto;
struct mosquitto_message;

namespace agent {

// The CA, the client certificate and its key of an mqtts:// broker, each
// loaded and the key matched to the certificate; false with the reason
// (which names the option, not the file's content).
bool CheckTlsFiles(const AgentOptions &options, std::string *error);

class MqttLink {
public:
    ~MqttLink();
    // Starts connecting in the link's thread; false when the options
    // cannot be used (a certificate that does not load, say). FACTS
    // make the status, the last will's too.
    bool Open(const AgentOptions &options, const StatusFacts &facts, std::string *error);
    // Publishes the offline status (unless another agent has taken the
    // site's session over), waits a little for it to be acknowledged,
    // and disconnects.
    void Close();
    // The status with FACTS, now (when connected) and after every
    // connection, each time with its own heartbeat.
    void PublishStatus(const StatusFacts &facts);
    // The retained message of TOPIC (a record), published now when
    // connected and again after every connection; an empty payload
    // deletes it, once.
    void PublishRetained(const std::string &topic, const std::string &payload);
    void QueueEvent(const std::string &payload);
    uint64_t Dropped();
    // The messages of the connection (failed attempts, refusals, lost,
    // back, taken over), each said once.
    std::vector<std::string> TakeNotices();
    // The site's records as the broker held them at the first connection
    // ({MAC level, payload}), once, when they have all come; false until then.
    bool TakeReadBack(std::vector<std::pair<std::string, std::string>> *records);
    // Times another agent took this site's session; TakeoverLimit ends the agent.
    int Takeovers();

private:
    static void OnConnect(mosquitto *, void *self, int rc);
    static void OnDisconnect(mosquitto *, void *self, int rc);
    static void OnPublish(mosquitto *, void *self, int mid);
    static void OnSubscribe(mosquitto *, void *self, int mid, int count, const int *granted);
    static void OnMessage(mosquitto *, void *self, const mosquitto_message *message);
    static void OnLog(mosquitto *, void *self, int level, const char *text);
    void Run();
    bool Connected();
    // Under lock_, in the link's thread.
    void HandOverLocked();
    void StatusReadLocked(const std::string &payload, bool retained);
    void CheckLocked(double now);
    void SayLocked(const std::string &cause);
    std::string FailureLocked(int rc, int error);
    std::string StatusLocked(StatusKind kind, const std::string &heartbeat) const;
    // Publishes the online status, retained, and returns the heartbeat it
    // carries, by which the agent knows its own status when it reads it back.
    std::string PublishOnlineLocked();
    void SetWillLocked();

    mosquitto *client_ = nullptr;
    std::thread thread_;
    std::atomic<bool> closing_{false}, stop_{false};
    double reconnectCap_ = ReconnectLimitSeconds;
    double intervalSeconds_ = DefaultIntervalSeconds;
    std::string eventsTopic_, statusTopic_, devicesFilter_, broker_, host_;
    int port_ = 0;
    bool tls_ = false;
    uint32_t queueSize_ = DefaultQueueSize;
    uint32_t maxDevices_ = DefaultMaxDevices;
    unsigned long long dataBytes_ = 0;
    std::mutex lock_;
    bool connected_ = false;
    // A connection whose CONNACK came: true until the site's status has
    // been read back, then what is due goes out.
    bool freshConnection_ = false;
    int lastRefusal_ = 0;
    StatusFacts facts_;
    std::string onlineSince_;
    std::map<std::string, std::string> retained_;  // an empty payload: a deletion still to be sent
    std::deque<std::string> waiting_;
    std::set<int> unacknowledged_;
    int closeMid_ = -1;
    bool closeAcknowledged_ = false;
    uint64_t dropped_ = 0;
    std::vector<std::string> notices_;
    std::string lastCause_;
    double lastCauseAt_ = 0;
    double oversizeSaidAt_ = 0;
    std::mutex logLock_;
    std::string tlsError_;  // the TLS layer's latest error, from libmosquitto's log (logLock_)
    // The status read back: subscribed at every connection.
    int statusMid_ = -1;
    double statusSubscribedAt_ = 0, statusAckAt_ = 0;
    std::string publishedHeartbeat_;
    double publishedAt_ = 0;
    bool confirmed_ = false, unconfirmedSaid_ = false;
    bool publishedEver_ = false;
    bool takenOver_ = false;  // the latest status read back is another agent's
    int takeovers_ = 0;
    // The records read back at the first connection.
    enum class ReadBack { Waiting, Reading, Done, Taken } readBack_ = ReadBack::Waiting;
    int devicesMid_ = -1;
    double devicesAckAt_ = 0, devicesLastAt_ = 0;
    std::vector<std::pair<std::string, std::string>> readRecords_;
    uint64_t readRefused_ = 0;
};

}  // namespace agent

#endif  // VARNHOLT_TOOLS_AGENT_MQTT_LINK_H
