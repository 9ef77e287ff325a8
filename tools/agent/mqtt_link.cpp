#include "mqtt_link.h"

#include <mosquitto.h>

#include <chrono>
#include <iterator>
#include <system_error>
#include <thread>

#include "metrics.h"

namespace agent {

namespace {

struct Library {
    Library() { mosquitto_lib_init(); }
    ~Library() { mosquitto_lib_cleanup(); }
};

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

}  // namespace

MqttLink::~MqttLink()
{
    if (thread_.joinable()) {
        closing_ = true;
        stop_ = true;
        thread_.join();
    }
    if (client_ != nullptr)
        mosquitto_destroy(client_);
}

bool MqttLink::Open(const AgentOptions &options, const std::string &willPayload, std::string *error)
{
    static Library library;
    eventsTopic_ = EventsTopic(options);
    statusTopic_ = StatusTopic(options);
    queueSize_ = options.queueSize;
    reconnectCap_ = ReconnectCapSeconds(options.intervalSeconds);
    // The session is the client id's: one of its own per login and site,
    // so that no other login's agent takes it over.
    const std::string id = "varnholt-agent-" + options.username + "-" + options.site;
    client_ = mosquitto_new(id.c_str(), false, this);
    if (client_ == nullptr) {
        *error = "cannot create the MQTT client";
        return false;
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // The network loop is the link's thread: publishes from the agent's
    // thread only queue their packets and wake it.
    mosquitto_threaded_set(client_, true);
    mosquitto_connect_callback_set(client_, OnConnect);
    mosquitto_disconnect_callback_set(client_, OnDisconnect);
    mosquitto_publish_callback_set(client_, OnPublish);
    if (!options.username.empty() &&
        mosquitto_username_pw_set(client_, options.username.c_str(),
                                  options.password.empty() ? nullptr : options.password.c_str()) != MOSQ_ERR_SUCCESS) {
        *error = "cannot set the login";
        return false;
    }
    if (options.broker.tls) {
        const char *cafile = options.cafile.empty() ? nullptr : options.cafile.c_str();
        const char *capath = cafile == nullptr ? "/etc/ssl/certs" : nullptr;
        const int rc = mosquitto_tls_set(client_, cafile, capath, options.cert.empty() ? nullptr : options.cert.c_str(),
                                         options.key.empty() ? nullptr : options.key.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = std::string("TLS: ") + mosquitto_strerror(rc) + " (--cafile, --cert, --key)";
            return false;
        }
    }
    if (mosquitto_will_set(client_, statusTopic_.c_str(), static_cast<int>(willPayload.size()), willPayload.data(), 1, true) !=
        MOSQ_ERR_SUCCESS) {
        *error = "cannot set the last will";
        return false;
    }
    const int rc = mosquitto_connect_async(client_, options.broker.host.c_str(), options.broker.port,
                                           static_cast<int>(options.keepAliveSeconds));
    if (rc != MOSQ_ERR_SUCCESS) {
        // The link's thread keeps trying from here.
        std::lock_guard<std::mutex> hold(lock_);
        notice_ = std::string("the broker is not reachable yet (") + mosquitto_strerror(rc) + "): trying again";
    }
    try {
        thread_ = std::thread(&MqttLink::Run, this);
    } catch (const std::system_error &) {
        *error = "cannot start the MQTT client's thread";
        return false;
    }
    return true;
}

void MqttLink::Run()
{
    ReconnectSchedule schedule(reconnectCap_);
    double attemptStart = Now();
    while (!stop_) {
        // Returns after at most 100 ms, at once when a publish wakes it.
        const int rc = mosquitto_loop(client_, 100, 1);
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (freshConnection_)
                schedule.Connected();
            HandOverLocked();
        }
        const bool failed = rc != MOSQ_ERR_SUCCESS || (!Connected() && Now() - attemptStart > schedule.AttemptLimit());
        if (!failed)
            continue;
        if (closing_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        const double due = schedule.Next(attemptStart);
        while (!stop_ && !closing_ && Now() < due)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (stop_ || closing_)
            continue;
        attemptStart = Now();
        // Closes what is left of the attempt before; a failure here shows
        // as no connection in the next pass, and waits for the next turn.
        mosquitto_reconnect_async(client_);
    }
}

void MqttLink::HandOverLocked()
{
    if (!connected_)
        return;
    // Called after mosquitto_loop() has handled the CONNACK, and with it
    // sent again what the session held: what goes out here follows it.
    if (freshConnection_) {
        freshConnection_ = false;
        for (auto entry = retained_.begin(); entry != retained_.end();) {
            mosquitto_publish(client_, nullptr, entry->first.c_str(), static_cast<int>(entry->second.size()),
                              entry->second.data(), 1, true);
            entry = entry->second.empty() ? retained_.erase(entry) : std::next(entry);
        }
    }
    while (!waiting_.empty() && unacknowledged_.size() < InFlightEvents(queueSize_)) {
        int mid = 0;
        const std::string &payload = waiting_.front();
        // The publish callback takes lock_ too; it runs in this thread,
        // after this loop, so the mid is recorded first.
        const int rc = mosquitto_publish(client_, &mid, eventsTopic_.c_str(), static_cast<int>(payload.size()),
                                         payload.data(), 1, false);
        if (rc != MOSQ_ERR_SUCCESS)
            break;
        unacknowledged_.insert(mid);
        waiting_.pop_front();
    }
}

void MqttLink::OnConnect(mosquitto *, void *self, int rc)
{
    MqttLink *link = static_cast<MqttLink *>(self);
    std::lock_guard<std::mutex> hold(link->lock_);
    if (rc != 0) {
        if (rc != link->lastRefusal_)
            link->notice_ = std::string("the broker refused the connection: ") + mosquitto_connack_string(rc);
        link->lastRefusal_ = rc;
        return;
    }
    link->lastRefusal_ = 0;
    link->connected_ = true;
    link->freshConnection_ = true;
    Metrics_BrokerConnection(true);
    link->notice_ = "connected to the broker";
}

void MqttLink::OnDisconnect(mosquitto *, void *self, int rc)
{
    MqttLink *link = static_cast<MqttLink *>(self);
    std::lock_guard<std::mutex> hold(link->lock_);
    if (link->connected_ && rc != 0)
        link->notice_ = "lost the broker: reconnecting";
    link->connected_ = false;
    link->freshConnection_ = false;  // the next connection publishes everything
    Metrics_BrokerConnection(false);
}

void MqttLink::OnPublish(mosquitto *, void *self, int mid)
{
    MqttLink *link = static_cast<MqttLink *>(self);
    std::lock_guard<std::mutex> hold(link->lock_);
    if (link->unacknowledged_.count(mid) != 0)
        Metrics_EventPublished();
    link->unacknowledged_.erase(mid);
    if (mid == link->closeMid_)
        link->closeAcknowledged_ = true;
}

bool MqttLink::Connected()
{
    std::lock_guard<std::mutex> hold(lock_);
    return connected_;
}

void MqttLink::PublishRetained(const std::string &topic, const std::string &payload)
{
    std::lock_guard<std::mutex> hold(lock_);
    // A connection whose CONNACK is still being handled has not yet sent
    // again what its session held: the link's thread publishes this after
    // that, lest an older copy still in the session overtake it.
    if (!connected_ || freshConnection_) {
        retained_[topic] = payload;
        return;
    }
    const int rc =
        mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true);
    // Not the connection's loss (the record goes out again after the next one).
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN)
        Metrics_RecordRefused();
    // A deletion handed over stays in the session until acknowledged.
    if (payload.empty())
        retained_.erase(topic);
    else
        retained_[topic] = payload;
}

void MqttLink::QueueEvent(const std::string &payload)
{
    std::lock_guard<std::mutex> hold(lock_);
    waiting_.push_back(payload);
    while (!waiting_.empty() && waiting_.size() + unacknowledged_.size() > queueSize_) {
        waiting_.pop_front();
        ++dropped_;
        Metrics_EventsDropped(1);
    }
}

uint64_t MqttLink::Dropped()
{
    std::lock_guard<std::mutex> hold(lock_);
    return dropped_;
}

std::string MqttLink::TakeNotice()
{
    std::lock_guard<std::mutex> hold(lock_);
    std::string notice;
    notice.swap(notice_);
    return notice;
}

void MqttLink::Close(const std::string &offlinePayload)
{
    if (client_ == nullptr)
        return;
    bool sent = false;
    {
        // Held across the publish, so that its acknowledgement, which the
        // link's thread reports, finds the mid recorded.
        std::lock_guard<std::mutex> hold(lock_);
        if (connected_) {
            int mid = 0;
            sent = mosquitto_publish(client_, &mid, statusTopic_.c_str(), static_cast<int>(offlinePayload.size()),
                                     offlinePayload.data(), 1, true) == MOSQ_ERR_SUCCESS;
            closeMid_ = mid;
        }
    }
    // At most 3 s for the acknowledgement; the last will covers the rest.
    for (int slice = 0; sent && slice < 30; ++slice) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (closeAcknowledged_)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    closing_ = true;
    if (sent) {
        mosquitto_disconnect(client_);
        // At most 1 s for the DISCONNECT to leave.
        for (int slice = 0; slice < 20 && Connected(); ++slice)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    mosquitto_destroy(client_);
    client_ = nullptr;
}

}  // namespace agent
