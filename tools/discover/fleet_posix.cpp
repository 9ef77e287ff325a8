// The fleet view over libmosquitto: a clean session as a reader, the
// retained records until the search's quiet rule ends the read, and with
// --watch the events, the sites' changes of state and the view's own
// reconnections as they come.
//
// The client runs in this thread (mosquitto_loop) on a connection made
// without blocking, so that --timeout bounds every wait, a blackholed
// broker included, and each failure comes back with its cause.
#include <mosquitto.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

#include "broker.h"
#include "console.h"
#include "fleet.h"
#include "search.h"
#include "session.h"
#include "tcp_probe.h"
#include "text.h"

namespace {

// The distinct warnings said, each once: a bad record that its site
// publishes again is not said again.
constexpr size_t WarningsKept = 10000;

// The watch's waits between attempts to reconnect: from 1 s, doubling.
constexpr int64_t ReconnectFirstMs = 1000, ReconnectMostMs = 30000;

// QoS 1 SUBACK's failure code (MQTT 3.1.1, 3.9.3).
constexpr int SubscriptionRefused = 0x80;

struct FleetState {
    std::string base;
    discover::Fleet fleet;
    std::string lines;  // the watch's lines not yet written
    bool json = false;
    bool watch = false;
    bool reading = true;  // the first read, before the list is written
    int connack = -1;     // the broker's answer to the connection, -1 before it
    bool linkUp = false;  // the TCP connection of the current attempt is up
    bool connected = false;
    std::map<int, std::string> pending;  // subscription mid -> topic filter
    int acknowledged = 0;
    std::string refused;  // a topic filter whose subscription the broker refused
    Clock::time_point lastAt = Clock::now();
    std::string lastLog;  // libmosquitto's latest error, such as OpenSSL's reason
    std::set<std::string> warned;
    size_t taken = 0;
    std::map<std::string, discover::SiteState> shown;  // the watch: each site's state as last said
};

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void Warn(FleetState *state, const std::string &warning)
{
    if (warning.empty() || state->warned.size() >= WarningsKept || !state->warned.insert(warning).second)
        return;
    PrintError(warning);
}

void OnConnect(mosquitto *client, void *data, int rc)
{
    FleetState *state = static_cast<FleetState *>(data);
    state->connack = rc;
    if (rc != 0)
        return;
    state->connected = true;
    state->pending.clear();
    state->acknowledged = 0;
    // The retained records at QoS 0: a broker sends a QoS 1 subscriber no
    // more than its in-flight window and its queue (max_queued_messages)
    // and drops the rest of them unseen, so a fleet larger than that would
    // be read short; the read is one clean session on a live connection,
    // which QoS 1 would not make surer.
    const std::string filters[] = {state->base + "/+/status", state->base + "/+/devices/+",
                                   state->base + "/+/events"};
    for (const std::string &filter : filters) {
        const bool events = &filter == &filters[2];
        if (events && !state->watch)
            break;
        int mid = 0;
        if (mosquitto_subscribe(client, &mid, filter.c_str(), events ? 1 : 0) == MOSQ_ERR_SUCCESS)
            state->pending[mid] = filter;
    }
}

void OnSubscribe(mosquitto *, void *data, int mid, int count, const int *granted)
{
    FleetState *state = static_cast<FleetState *>(data);
    for (int i = 0; i < count; ++i) {
        if (granted[i] >= SubscriptionRefused && state->refused.empty())
            state->refused = state->pending[mid];
    }
    state->acknowledged++;
    state->lastAt = Clock::now();
}

void OnDisconnect(mosquitto *, void *data, int)
{
    static_cast<FleetState *>(data)->connected = false;
}

void OnLog(mosquitto *, void *data, int level, const char *text)
{
    if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) != 0 && text != nullptr)
        static_cast<FleetState *>(data)->lastLog = text;
}

// During the watch: a line for each site whose state is not the one last
// said (a status that came, or a heartbeat that grew old).
void SayChangedSites(FleetState *state)
{
    if (state->reading || !state->watch)
        return;
    const int64_t now = NowMs();
    for (const auto &site : state->fleet.statuses) {
        const discover::SiteState current = discover::Fleet_SiteState(state->fleet, site.first, now);
        const auto shown = state->shown.find(site.first);
        if (shown != state->shown.end() && shown->second == current)
            continue;
        state->shown[site.first] = current;
        state->lines += discover::FleetSiteLine(state->fleet, site.first, current, now, state->json);
    }
}

void OnMessage(mosquitto *, void *data, const mosquitto_message *message)
{
    FleetState *state = static_cast<FleetState *>(data);
    std::string line;
    std::vector<std::string> warnings;
    if (discover::Fleet_Intake(&state->fleet, state->base, message->topic, static_cast<const char *>(message->payload),
                               static_cast<size_t>(std::max(message->payloadlen, 0)), state->watch, state->json, &line,
                               &warnings))
        state->taken++;
    for (const std::string &warning : warnings)
        Warn(state, warning);
    if (message->retain)
        state->lastAt = Clock::now();
    if (!state->watch)
        return;
    state->lines += line;
    SayChangedSites(state);
}

// Why an attempt to connect or a connection failed, as the user can act
// on it.
std::string FailureReason(int rc, int error, const FleetState &state)
{
    std::string reason;
    switch (rc) {
    case MOSQ_ERR_ERRNO:
        reason = std::strerror(error);
        break;
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE:
        reason = "the TLS handshake failed";
        break;
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_NO_CONN:
        // A broker that requires a client certificate ends the handshake
        // after it (TLS 1.3), so the loss is the handshake's.
        reason = state.connack >= 0          ? "the connection was lost"
                 : !state.lastLog.empty()    ? "the TLS handshake failed"
                                             : "the broker closed the connection before it answered (mqtt:// to "
                                               "a TLS port?)";
        break;
    default:
        reason = mosquitto_strerror(rc);
        break;
    }
    if (!state.lastLog.empty())
        reason += " (" + TerminalText(DecodeText(state.lastLog)) + ")";
    return reason;
}

struct Broker {
    std::string host;
    int port;
    std::string Name() const { return host + ":" + std::to_string(port); }
};

// Why a TCP connection to the broker fails, found by one attempt of its
// own bounded by waitMs; empty when this one succeeds.
std::string TcpFailure(const Broker &broker, int waitMs)
{
    const int error = TcpProbe_Connect(broker.host, broker.port, waitMs);
    if (error == TcpProbeNoName)
        return "the broker's host name is not known";
    return error == 0 ? std::string() : error == ETIMEDOUT ? "no answer" : std::strerror(error);
}

// Until the TCP connection is up, the turn waits for it here. A connection
// that failed is seen by its socket: writable but without a peer.
// libmosquitto takes the socket's error in a TLS handshake's first write
// and then waits for a handshake on a dead socket without saying so; the
// cause is then found by an attempt of this view's own.
bool LinkTurn(mosquitto *client, FleetState *state, const Broker &broker, std::string *reason)
{
    pollfd link = {mosquitto_socket(client), POLLOUT, 0};
    if (link.fd < 0 || poll(&link, 1, static_cast<int>(ProgressInterval.count())) <= 0)
        return true;
    int error = 0;
    socklen_t length = sizeof error;
    sockaddr_storage peer;
    socklen_t peerLength = sizeof peer;
    if (getsockopt(link.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) {
        *reason = std::strerror(error);
        return false;
    }
    if (getpeername(link.fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0) {
        *reason = TcpFailure(broker, 1000);
        if (reason->empty())
            *reason = "the connection failed";
        return false;
    }
    state->linkUp = true;
    return true;
}

// One turn of the client: false with *reason when the connection failed.
bool Turn(mosquitto *client, FleetState *state, const Broker &broker, std::string *reason)
{
    if (!state->linkUp)
        return LinkTurn(client, state, broker, reason);
    const int rc = mosquitto_loop(client, static_cast<int>(ProgressInterval.count()), 1);
    const int error = errno;
    if (rc == MOSQ_ERR_SUCCESS)
        return true;
    *reason = FailureReason(rc, error, *state);
    state->connected = false;
    return false;
}

std::string RefusedText(const FleetState &state, const Broker &broker)
{
    return "the broker " + broker.Name() + " refused the subscription to " +
           TerminalText(DecodeText(state.refused)) + ": this login may not read the fleet";
}

// The first read: connected, subscribed and the retained records read by
// the quiet rule within --timeout. The exit status (ExitOk when the list
// is to be written); *complete when the quiet rule ended it, after
// *elapsedMs.
int ReadFleet(mosquitto *client, FleetState *state, const Broker &broker, const discover::Options &options,
              bool *complete, int64_t *elapsedMs)
{
    const discover::SearchRule rule = discover::SearchRule_From(options);
    const Clock::time_point started = Clock::now();
    *complete = false;
    std::string reason;
    while (!interrupted) {
        if (!Turn(client, state, broker, &reason) && state->connack <= 0) {
            PrintError((state->connack < 0 ? "cannot connect to the broker " : "lost the connection to the broker ") +
                       broker.Name() + ": " + reason);
            return discover::ExitNetwork;
        }
        if (state->connack > 0) {
            PrintError("the broker " + broker.Name() + " refused the connection: " +
                       mosquitto_connack_string(state->connack));
            return discover::ExitNetwork;
        }
        if (!state->refused.empty()) {
            PrintError(RefusedText(*state, broker));
            return discover::ExitNetwork;
        }
        const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        *elapsedMs = nowMs;
        const bool subscribed = state->connected && !state->pending.empty() &&
                                state->acknowledged == static_cast<int>(state->pending.size());
        if (!state->connected && nowMs >= rule.timeoutMs) {
            PrintError("no connection to the broker " + broker.Name() + " within the timeout (" +
                       std::to_string(rule.timeoutMs / 1000) + " s)" +
                       (state->lastLog.empty() ? "" : ": " + TerminalText(DecodeText(state->lastLog))));
            return discover::ExitNetwork;
        }
        const int64_t lastMs =
            subscribed ? std::chrono::duration_cast<std::chrono::milliseconds>(state->lastAt - started).count() : -1;
        // Before the subscription only the timeout can end the read.
        const discover::SearchState searchState =
            subscribed                ? discover::Search_State(rule, nowMs, lastMs)
            : nowMs >= rule.timeoutMs ? discover::SearchState::TimedOut
                                      : discover::SearchState::Searching;
        if (searchState == discover::SearchState::Quiet && subscribed) {
            *complete = true;
            break;
        }
        if (searchState == discover::SearchState::TimedOut)
            break;
    }
    return discover::ExitOk;
}

// The watch after the list: its lines as they come, until interrupted.
// A lost connection is a line, then attempts from 1 s apart, doubling up
// to 30 s, each given up when it has no answer within --timeout (at most
// 30 s); the connection's return is a line too. The exit status.
int WatchFleet(mosquitto *client, FleetState *state, const Broker &broker, const discover::Options &options)
{
    enum class Phase { Connected, Waiting, Attempting } phase = Phase::Connected;
    const int64_t attemptMs = std::min<int64_t>(discover::SearchRule_From(options).timeoutMs, ReconnectMostMs);
    int64_t waitMs = ReconnectFirstMs;
    Clock::time_point at = Clock::now();
    auto since = [&at] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - at).count(); };
    std::string reason;
    while (!interrupted) {
        if (phase == Phase::Waiting) {
            std::this_thread::sleep_for(ProgressInterval);
            if (since() >= waitMs) {
                state->connack = -1;
                state->linkUp = false;
                state->lastLog.clear();
                at = Clock::now();
                waitMs = std::min(waitMs * 2, ReconnectMostMs);
                phase = mosquitto_reconnect_async(client) == MOSQ_ERR_SUCCESS ? Phase::Attempting : Phase::Waiting;
            }
        } else if (!Turn(client, state, broker, &reason) || state->connack > 0 ||
                   (phase == Phase::Attempting && state->connack < 0 && since() > attemptMs)) {
            if (phase == Phase::Connected)
                state->lines += discover::FleetBrokerLine("lost", reason, NowMs(), state->json);
            phase = Phase::Waiting;
            at = Clock::now();
        } else if (phase == Phase::Attempting && state->connack == 0) {
            state->lines += discover::FleetBrokerLine("connected", std::string(), NowMs(), state->json);
            phase = Phase::Connected;
            waitMs = ReconnectFirstMs;
        }
        if (!state->refused.empty()) {
            PrintError(RefusedText(*state, broker));
            return discover::ExitNetwork;
        }
        SayChangedSites(state);
        if (!state->lines.empty()) {
            if (!WriteOutput(state->lines))
                return discover::ExitOutput;
            state->lines.clear();
        }
    }
    return discover::ExitOk;
}

}  // namespace

int RunFleet(const discover::Options &options)
{
    // The option's parse took the address already; it cannot fail here.
    discover::BrokerAddress address;
    std::string base, reason;
    discover::ParseBroker(options.fleet, &address, &base, &reason);
    const Broker broker = {address.host, address.port};
    FleetState state;
    state.base = base.empty() ? "varnholt" : base;
    state.json = options.json;
    state.watch = options.watchSeconds > 0;

    std::string password, error;
    if (!discover::ReadBrokerPassword(options.passwordFile, std::getenv("VARNHOLT_MQTT_PASSWORD"), &password, &error)) {
        PrintError(error);
        return discover::ExitUsage;
    }

    mosquitto_lib_init();
    mosquitto *client = mosquitto_new(nullptr, true, &state);
    if (client == nullptr) {
        PrintError("cannot create the MQTT client");
        mosquitto_lib_cleanup();
        return discover::ExitNetwork;
    }
    mosquitto_connect_callback_set(client, OnConnect);
    mosquitto_subscribe_callback_set(client, OnSubscribe);
    mosquitto_message_callback_set(client, OnMessage);
    mosquitto_disconnect_callback_set(client, OnDisconnect);
    mosquitto_log_callback_set(client, OnLog);
    if (!options.username.empty())
        mosquitto_username_pw_set(client, options.username.c_str(), password.empty() ? nullptr : password.c_str());
    int status = discover::ExitOk;
    if (address.tls &&
        mosquitto_tls_set(client, options.cafile.empty() ? nullptr : options.cafile.c_str(),
                          options.cafile.empty() ? "/etc/ssl/certs" : nullptr,
                          options.cert.empty() ? nullptr : options.cert.c_str(),
                          options.key.empty() ? nullptr : options.key.c_str(), nullptr) != MOSQ_ERR_SUCCESS) {
        PrintError("cannot read the TLS files (--cafile, --cert, --key)");
        status = discover::ExitUsage;
    }
    if (status == discover::ExitOk) {
        const int rc = mosquitto_connect_async(client, broker.host.c_str(), broker.port, 30);
        const int errorNumber = errno;
        if (rc != MOSQ_ERR_SUCCESS) {
            PrintError("cannot reach the broker " + broker.Name() + ": " + FailureReason(rc, errorNumber, state));
            status = discover::ExitNetwork;
        }
    }
    if (status == discover::ExitOk) {
        std::signal(SIGINT, OnInterrupt);
        std::signal(SIGTERM, OnInterrupt);
        bool complete = false;
        int64_t elapsed = 0;
        status = ReadFleet(client, &state, broker, options, &complete, &elapsed);
        if (status == discover::ExitOk && !interrupted) {
            const int64_t now = NowMs();
            const std::string output = options.json  ? discover::FormatFleetJson(state.fleet, complete, elapsed, now)
                                       : options.csv ? discover::FormatFleetCsv(state.fleet, now)
                                                     : discover::FormatFleetTable(state.fleet, now);
            if (!complete)
                PrintError("the broker's records did not come to an end within the timeout: the list may be "
                           "incomplete");
            if (state.taken == 0)
                PrintError("no record came from the broker under " + TerminalText(DecodeText(state.base)) +
                           "/: the fleet is empty, or this login may not read it (a broker's ACL can withhold the "
                           "records without refusing the subscription)");
            for (const auto &site : state.fleet.statuses)
                state.shown[site.first] = discover::Fleet_SiteState(state.fleet, site.first, now);
            state.reading = false;
            if (!WriteOutput(output + state.lines))
                status = discover::ExitOutput;
            state.lines.clear();
        }
        if (status == discover::ExitOk && state.watch && !interrupted)
            status = WatchFleet(client, &state, broker, options);
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
    }
    mosquitto_disconnect(client);
    mosquitto_destroy(client);
    mosquitto_lib_cleanup();
    return status;
}
