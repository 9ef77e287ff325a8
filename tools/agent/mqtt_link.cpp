#include "mqtt_link.h"

#include <mosquitto.h>


#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <system_error>
#include <thread>

#include "metrics.h"
#include "tcp_probe.h"

namespace agent {

namespace {

struct Library {
    Library() { mosquitto_lib_init(); }
    ~Library() { mosquitto_lib_cleanup(); }
};

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// A cause said again at most this often while it lasts.
constexpr double RepeatCauseSeconds = 60.0;
// The retained status comes right after the SUBACK; none this long after
// it means there is none (or the login may not read it).
constexpr double StatusReadSeconds = 0.5;
constexpr double StatusWaitSeconds = 5.0;  // without a SUBACK
// The agent's own status not read back this long after it was published:
// the broker dropped it (or withholds it from the agent).
constexpr double ConfirmSeconds = 5.0;
// The site's retained records come right after the SUBACK: the read ends
// after a second without one, or ReadBackLimitSeconds after the SUBACK.
constexpr double ReadBackQuietSeconds = 1.0;
constexpr double ReadBackLimitSeconds = 10.0;

bool Contains(const std::string &text, const char *part) { return text.find(part) != std::string::npos; }

// Why a TCP connection to HOST:PORT fails, within a second.
std::string ProbeBroker(const std::string &host, int port)
{
    const int error = TcpProbe_Connect(host, port, 1000);
    if (error == TcpProbeNoName)
        return "its name does not resolve";
    if (error == ECONNREFUSED)
        return "refused (nothing listens at that port)";
    if (error == EHOSTUNREACH || error == ENETUNREACH)
        return std::string("unreachable (") + std::strerror(error) + ")";
    if (error == 0)
        return "its port answers but the broker does not (a TLS handshake or an MQTT answer that never came)";
    return "no answer within the attempt's time (unreachable, or its packets dropped)";
}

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

bool MqttLink::Open(const AgentOptions &options, const StatusFacts &facts, std::string *error)
{
    static Library library;
    eventsTopic_ = EventsTopic(options);
    statusTopic_ = StatusTopic(options);
    devicesFilter_ = options.topic + "/" + options.site + "/devices/+";
    broker_ = options.broker.host + ":" + std::to_string(options.broker.port);
    host_ = options.broker.host;
    port_ = options.broker.port;
    tls_ = options.broker.tls;
    queueSize_ = options.queueSize;
    maxDevices_ = options.maxDevices;
    dataBytes_ = DataBytes(options);
    intervalSeconds_ = options.intervalSeconds;
    reconnectCap_ = ReconnectCapSeconds(options.intervalSeconds);
    facts_ = facts;
    onlineSince_ = NowText();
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
    mosquitto_subscribe_callback_set(client_, OnSubscribe);
    mosquitto_message_callback_set(client_, OnMessage);
    mosquitto_log_callback_set(client_, OnLog);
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
    {
        std::lock_guard<std::mutex> hold(lock_);
        SetWillLocked();
    }
    const int rc = mosquitto_connect_async(client_, options.broker.host.c_str(), options.broker.port,
                                           static_cast<int>(options.keepAliveSeconds));
    const int failure = errno;
    if (rc != MOSQ_ERR_SUCCESS) {
        // The link's thread keeps trying from here.
        std::lock_guard<std::mutex> hold(lock_);
        SayLocked(FailureLocked(rc, failure));
    }
    try {
        thread_ = std::thread(&MqttLink::Run, this);
    } catch (const std::system_error &) {
        *error = "cannot start the MQTT client's thread";
        return false;
    }
    return true;
}

// The last will goes with each CONNECT: set again before each attempt,
// so that it names the connection it stands for.
void MqttLink::SetWillLocked()
{
    const std::string will = StatusLocked(StatusKind::ConnectionLost, NowText());
    mosquitto_will_set(client_, statusTopic_.c_str(), static_cast<int>(will.size()), will.data(), 1, true);
}

std::string MqttLink::StatusLocked(StatusKind kind, const std::string &heartbeat) const
{
    StatusFacts facts = facts_;
    facts.eventsDropped = dropped_;
    return StatusJson(facts, kind, onlineSince_, heartbeat);
}

std::string MqttLink::PublishOnlineLocked()
{
    const std::string heartbeat = NowText();
    const std::string status = StatusLocked(StatusKind::Online, heartbeat);
    mosquitto_publish(client_, nullptr, statusTopic_.c_str(), static_cast<int>(status.size()), status.data(), 1,
                      true);
    return heartbeat;
}

void MqttLink::Run()
{
    ReconnectSchedule schedule(reconnectCap_);
    double attemptStart = Now();
    while (!stop_) {
        const bool wasConnected = Connected();
        // Returns after at most 100 ms, at once when a publish wakes it.
        const int rc = mosquitto_loop(client_, 100, 1);
        const int failure = errno;
        bool failed = false, unanswered = false;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (wasConnected && !connected_) {
                // A connection lost (said already): the first wait counts
                // from now, so that an agent whose session another takes
                // holds it again long enough to read whose status is there.
                attemptStart = Now();
                failed = true;
            }
            if (freshConnection_)
                schedule.Connected();
            CheckLocked(Now());
            HandOverLocked();
            if (!failed && !connected_ && !closing_) {
                if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
                    SayLocked(FailureLocked(rc, failure));
                    failed = true;
                } else if (Now() - attemptStart > schedule.AttemptLimit()) {
                    failed = true;
                    unanswered = true;
                } else if (rc == MOSQ_ERR_NO_CONN) {
                    failed = true;
                }
            }
            failed = failed || (rc != MOSQ_ERR_SUCCESS && connected_);
        }
        if (unanswered) {
            // The TLS layer hides why a connection failed (it tries its
            // handshake again): one plain TCP connection tells.
            const std::string cause = ProbeBroker(host_, port_);
            std::lock_guard<std::mutex> hold(lock_);
            SayLocked("cannot connect to the broker " + broker_ + ": " + cause + ": trying again");
        }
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
        {
            std::lock_guard<std::mutex> hold(lock_);
            onlineSince_ = NowText();
            SetWillLocked();
        }
        {
            std::lock_guard<std::mutex> hold(logLock_);
            tlsError_.clear();
        }
        // Closes what is left of the attempt before; a failure here shows
        // as no connection in the next pass, and waits for the next turn.
        const int again = mosquitto_reconnect_async(client_);
        const int againError = errno;
        if (again != MOSQ_ERR_SUCCESS) {
            std::lock_guard<std::mutex> hold(lock_);
            SayLocked(FailureLocked(again, againError));
        }
    }
}

std::string MqttLink::FailureLocked(int rc, int error)
{
    const std::string where = "cannot connect to the broker " + broker_ + ": ";
    if (rc == MOSQ_ERR_TLS) {
        std::string hint, t;
        {
            std::lock_guard<std::mutex> hold(logLock_);
            t = tlsError_;
        }
        if (Contains(t, "certificate verify failed"))
            hint = " (its certificate is not signed by the CA of --cafile)";
        else if (Contains(t, "alert") || Contains(t, "certificate required"))
            hint = " (it refused the client certificate, or needs one: --cert, --key)";
        else if (Contains(t, "wrong version number") || Contains(t, "packet length") || Contains(t, "record layer"))
            hint = " (not a TLS port: mqtt:// for a plain one)";
        return where + "TLS handshake error" + (t.empty() ? std::string() : ": " + t) + hint + ": trying again";
    }
    if (rc == MOSQ_ERR_ERRNO) {
        if (error == ECONNREFUSED)
            return where + "refused (nothing listens at that port): trying again";
        if (error == EHOSTUNREACH || error == ENETUNREACH)
            return where + "unreachable (" + std::strerror(error) + "): trying again";
        return where + std::strerror(error) + ": trying again";
    }
    if (rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_PROTOCOL)
        return where +
               (tls_ ? "it closed the connection in the TLS handshake or before its answer (it refused the client "
                       "certificate, or needs one: --cert, --key): trying again"
                     : "it closed the connection before it answered (a TLS port reached with mqtt://?): trying again");
    if (rc == MOSQ_ERR_EAI)
        return where + "its name does not resolve: trying again";
    return where + mosquitto_strerror(rc) + ": trying again";
}

void MqttLink::SayLocked(const std::string &cause)
{
    const double now = Now();
    if (cause == lastCause_ && now - lastCauseAt_ < RepeatCauseSeconds)
        return;
    lastCause_ = cause;
    lastCauseAt_ = now;
    notices_.push_back(cause);
}

void MqttLink::HandOverLocked()
{
    if (!connected_ || takeovers_ >= TakeoverLimit)
        return;  // taken over for good: the agent ends, publishing nothing more
    // Called after mosquitto_loop() has handled the CONNACK, and with it
    // sent again what the session held. The site's status is read first:
    // whose it is tells whether another agent took the session over.
    if (freshConnection_) {
        const double now = Now();
        if (statusMid_ < 0) {
            statusSubscribedAt_ = now;
            statusAckAt_ = 0;
            if (mosquitto_subscribe(client_, &statusMid_, statusTopic_.c_str(), 0) != MOSQ_ERR_SUCCESS) {
                statusMid_ = 0;
                statusAckAt_ = now - StatusReadSeconds;  // nothing to wait for
            }
            // The site's records of a run before, once, at the first
            // connection; later ones drop that subscription from the
            // session, should its unsubscribe have been lost with a link.
            if (readBack_ == ReadBack::Waiting) {
                if (mosquitto_subscribe(client_, &devicesMid_, devicesFilter_.c_str(), 0) == MOSQ_ERR_SUCCESS)
                    readBack_ = ReadBack::Reading;
            } else {
                mosquitto_unsubscribe(client_, nullptr, devicesFilter_.c_str());
            }
            return;
        }
        const bool answered = statusAckAt_ > 0 && now - statusAckAt_ >= StatusReadSeconds;
        if (!answered && now - statusSubscribedAt_ < StatusWaitSeconds)
            return;
        freshConnection_ = false;
        statusMid_ = -1;
        takenOver_ = false;
        publishedHeartbeat_ = PublishOnlineLocked();
        publishedAt_ = now;
        publishedEver_ = true;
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

void MqttLink::CheckLocked(double now)
{
    // The read of the records ends when they stop coming.
    if (readBack_ == ReadBack::Reading && devicesAckAt_ > 0 &&
        (now - std::max(devicesAckAt_, devicesLastAt_) >= ReadBackQuietSeconds ||
         now - devicesAckAt_ >= ReadBackLimitSeconds)) {
        readBack_ = ReadBack::Done;
        if (connected_)
            mosquitto_unsubscribe(client_, nullptr, devicesFilter_.c_str());
        if (readRefused_ > 0)
            notices_.push_back("the broker holds more records of this site than --max-devices (" +
                               std::to_string(maxDevices_) + "): " + std::to_string(readRefused_) + " not read");
    }
    // What the broker drops under MQTT 3.1.1 it still acknowledges: the
    // proof that it took the status is reading it back.
    if (connected_ && !freshConnection_ && !confirmed_ && !unconfirmedSaid_ && publishedAt_ > 0 &&
        now - publishedAt_ >= ConfirmSeconds) {
        unconfirmedSaid_ = true;
        Metrics_RecordRefused();
        notices_.push_back("the broker does not deliver this agent's status (" + statusTopic_ +
                           ") back to it: it drops what the agent publishes, or the login may not read its own "
                           "site's topics; check --site and --username against the broker's ACL");
    }
}

void MqttLink::StatusReadLocked(const std::string &payload, bool retained)
{
    StatusOwner owner;
    if (!ParseStatusOwner(payload, &owner))
        return;
    if (owner.instance == facts_.instance) {
        takenOver_ = false;
        if (!confirmed_ && owner.heartbeat == publishedHeartbeat_) {
            confirmed_ = true;
            if (unconfirmedSaid_)
                notices_.push_back("the broker delivers this agent's status back again: it takes its records");
        }
        return;
    }
    // Another agent's status. Once this one has published its own, the
    // site's retained status is this agent's (or its last will) unless
    // another took the session (the same client id) meanwhile: the broker
    // then published this one's will or the other's status. Before, it
    // may be a run of the past: a takeover only when it is online with a
    // heartbeat of the last three intervals.
    if (!publishedEver_ || !retained) {
        double beat = 0;
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        if (!owner.online || !ParseUtcText(owner.heartbeat, &beat) || now - beat > 3 * intervalSeconds_)
            return;
    }
    takenOver_ = true;
    ++takeovers_;
    notices_.push_back(TakeoverText(owner, takeovers_));
}

void MqttLink::OnConnect(mosquitto *, void *self, int rc)
{
    MqttLink *link = static_cast<MqttLink *>(self);
    std::lock_guard<std::mutex> hold(link->lock_);
    if (rc != 0) {
        if (rc != link->lastRefusal_)
            link->notices_.push_back(std::string("the broker refused the connection: ") +
                                     mosquitto_connack_string(rc));
        link->lastRefusal_ = rc;
        return;
    }
    link->lastRefusal_ = 0;
    link->lastCause_.clear();
    link->connected_ = true;
    link->freshConnection_ = true;
    Metrics_BrokerConnection(true);
    link->statusMid_ = -1;
    link->confirmed_ = false;
    link->unconfirmedSaid_ = false;
    link->publishedAt_ = 0;
    link->notices_.push_back("connected to the broker");
}

void MqttLink::OnDisconnect(mosquitto *, void *self, int rc)
{
    MqttLink *link = static_cast<MqttLink *>(self);
    std::lock_guard<std::mutex> hold(link->lock_);
    if (link->connected_ && rc == MOSQ_ERR_NOMEM) {
        if (Now() - link->oversizeSaidAt_ >= RepeatCauseSeconds || link->oversizeSaidAt_ == 0) {
            link->oversizeSaidAt_ = Now();
            link->notices_.push_back("the broker sent a packet larger than the agent takes (its data is bounded to " +
                                 std::to_string(link->dataBytes_ >> 20) + " MB): the connection is dropped; reconnecting");
        }
    } else if (link->connected_ && rc != 0)
        link->notices_.push_back("lost the broker: reconnecting");
    link->connected_ = false;
    link->freshConnection_ = false;  // the next connection publishes everything
    Metrics_BrokerConnection(false);
    if (link->readBack_ == ReadBack::Reading) {
        link->readBack_ = ReadBack::Waiting;  // read again at the next connection
        link->readRecords_.clear();
        link->readRefused_ = 0;
        link->devicesAckAt_ = 0;
    }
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

void MqttLink::OnSubscribe(mosquitto *, void *self, int mid, int count, const int *granted)
{
    MqttLink *link = static_cast<MqttLink *>(self);
    std::lock_guard<std::mutex> hold(link->lock_);
    const bool refused = count < 1 || granted[0] == 0x80;
    if (mid == link->statusMid_) {
        link->statusAckAt_ = Now();
        if (refused)
            link->notices_.push_back("the broker refused the subscription to this agent's status (" +
                                     link->statusTopic_ + "): the login may not read its own site's topics");
    } else if (mid == link->devicesMid_) {
        link->devicesAckAt_ = Now();
        if (refused)
            link->notices_.push_back("the broker refused the subscription to this site's records (" +
                                     link->devicesFilter_ + "): they are not read back");
    }
}

void MqttLink::OnMessage(mosquitto *, void *self, const mosquitto_message *message)
{
    MqttLink *link = static_cast<MqttLink *>(self);
    std::lock_guard<std::mutex> hold(link->lock_);
    const std::string topic = message->topic == nullptr ? std::string() : message->topic;
    const std::string payload(static_cast<const char *>(message->payload),
                              message->payload == nullptr ? 0 : static_cast<size_t>(message->payloadlen));
    if (topic == link->statusTopic_) {
        link->StatusReadLocked(payload, message->retain);
        return;
    }
    // The records of a run before come retained; what this run publishes
    // meanwhile comes back live, and is not read.
    const std::string prefix = link->devicesFilter_.substr(0, link->devicesFilter_.size() - 1);
    if (link->readBack_ != ReadBack::Reading || !message->retain || topic.compare(0, prefix.size(), prefix) != 0 ||
        payload.empty())
        return;
    link->devicesLastAt_ = Now();
    if (link->readRecords_.size() >= link->maxDevices_) {
        ++link->readRefused_;
        return;
    }
    link->readRecords_.emplace_back(topic.substr(prefix.size()), payload.substr(0, MaxRecordBytes + 1));
}

void MqttLink::OnLog(mosquitto *, void *self, int level, const char *text)
{
    if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr)
        return;
    MqttLink *link = static_cast<MqttLink *>(self);
    // A lock of its own: the callback may come from a call made under lock_.
    std::lock_guard<std::mutex> hold(link->logLock_);
    std::string line = text;
    const std::string::size_type colon = line.find("error:");
    link->tlsError_ = colon == std::string::npos ? line : line.substr(colon);
}

bool MqttLink::Connected()
{
    std::lock_guard<std::mutex> hold(lock_);
    return connected_;
}

void MqttLink::PublishStatus(const StatusFacts &facts)
{
    std::lock_guard<std::mutex> hold(lock_);
    facts_ = facts;
    if (!connected_ || freshConnection_ || takeovers_ >= TakeoverLimit)
        return;  // the connection's handover publishes it
    const std::string heartbeat = PublishOnlineLocked();
    if (!confirmed_)
        publishedHeartbeat_ = heartbeat;
}

void MqttLink::PublishRetained(const std::string &topic, const std::string &payload)
{
    std::lock_guard<std::mutex> hold(lock_);
    // A connection whose CONNACK is still being handled has not yet sent
    // again what its session held: the link's thread publishes this after
    // that, lest an older copy still in the session overtake it.
    if (!connected_ || freshConnection_ || takeovers_ >= TakeoverLimit) {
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

std::vector<std::string> MqttLink::TakeNotices()
{
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> notices;
    notices.swap(notices_);
    return notices;
}

bool MqttLink::TakeReadBack(std::vector<std::pair<std::string, std::string>> *records)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (readBack_ != ReadBack::Done)
        return false;
    readBack_ = ReadBack::Taken;
    records->swap(readRecords_);
    readRecords_.clear();
    return true;
}

int MqttLink::Takeovers()
{
    std::lock_guard<std::mutex> hold(lock_);
    return takeovers_;
}

void MqttLink::Close()
{
    if (client_ == nullptr)
        return;
    bool sent = false, connected = false;
    {
        // Held across the publish, so that its acknowledgement, which the
        // link's thread reports, finds the mid recorded. An agent whose
        // site another agent has taken over leaves its status alone.
        std::lock_guard<std::mutex> hold(lock_);
        connected = connected_;
        if (connected_ && !takenOver_ && takeovers_ < TakeoverLimit) {
            const std::string offline = StatusLocked(StatusKind::Stopped, NowText());
            int mid = 0;
            sent = mosquitto_publish(client_, &mid, statusTopic_.c_str(), static_cast<int>(offline.size()),
                                     offline.data(), 1, true) == MOSQ_ERR_SUCCESS;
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
    if (connected) {
        // A clean DISCONNECT: the broker drops the last will.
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
