// The fleet view over libmosquitto: a clean session as a reader, the
// retained records until the search's quiet rule ends the read, and with
// --watch the events as they come.
#include <mosquitto.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "broker.h"
#include "console.h"
#include "fleet.h"
#include "search.h"
#include "session.h"

namespace {

struct FleetState {
    std::mutex lock;
    std::string base;
    discover::Fleet fleet;
    std::deque<std::string> events;
    bool json = false;
    bool watch = false;
    int refused = -1;  // the broker's answer to the connection, -1 before it
    bool subscribed = false;
    Clock::time_point lastAt = Clock::now();
};

void OnConnect(mosquitto *client, void *data, int rc)
{
    FleetState *state = static_cast<FleetState *>(data);
    std::lock_guard<std::mutex> hold(state->lock);
    state->refused = rc;
    if (rc != 0)
        return;
    const std::string status = state->base + "/+/status", devices = state->base + "/+/devices/+",
                      events = state->base + "/+/events";
    // The retained records at QoS 0: a broker sends a QoS 1 subscriber no
    // more than its in-flight window and its queue (max_queued_messages)
    // and drops the rest of them unseen, so a fleet larger than that would
    // be read short; the read is one clean session on a live connection,
    // which QoS 1 would not make surer.
    mosquitto_subscribe(client, nullptr, status.c_str(), 0);
    mosquitto_subscribe(client, nullptr, devices.c_str(), 0);
    if (state->watch)
        mosquitto_subscribe(client, nullptr, events.c_str(), 1);
}

void OnSubscribe(mosquitto *, void *data, int, int, const int *)
{
    FleetState *state = static_cast<FleetState *>(data);
    std::lock_guard<std::mutex> hold(state->lock);
    state->subscribed = true;
    state->lastAt = Clock::now();
}

void OnMessage(mosquitto *, void *data, const mosquitto_message *message)
{
    FleetState *state = static_cast<FleetState *>(data);
    const std::string topic = message->topic;
    const std::string payload(static_cast<const char *>(message->payload), static_cast<size_t>(message->payloadlen));
    std::lock_guard<std::mutex> hold(state->lock);
    if (message->retain) {
        discover::Fleet_Take(&state->fleet, state->base, topic, payload);
        state->lastAt = Clock::now();
        return;
    }
    const std::string line = discover::FleetEventLine(state->base, topic, payload);
    if (!line.empty())
        state->events.push_back(line);
}

}  // namespace

int RunFleet(const discover::Options &options)
{
    // The option's parse took the address already; it cannot fail here.
    discover::BrokerAddress broker;
    std::string base, reason;
    discover::ParseBroker(options.fleet, &broker, &base, &reason);
    FleetState state;
    state.base = base.empty() ? "varnholt" : base;
    const bool tls = broker.tls;
    const std::string host = broker.host;
    const int port = broker.port;
    state.json = options.json;
    state.watch = options.watchSeconds > 0;

    std::string password, error;
    if (!discover::ReadBrokerPassword(options.passwordFile, std::getenv("VARNHOLT_MQTT_PASSWORD"), &password, &error)) {
        PrintError(error);
        return discover::ExitUsage;
    }

    mosquitto_lib_init();
    mosquitto *client = mosquitto_new(nullptr, true, &state);
    int status = discover::ExitOk;
    if (client == nullptr) {
        PrintError("cannot create the MQTT client");
        mosquitto_lib_cleanup();
        return discover::ExitNetwork;
    }
    mosquitto_connect_callback_set(client, OnConnect);
    mosquitto_subscribe_callback_set(client, OnSubscribe);
    mosquitto_message_callback_set(client, OnMessage);
    if (!options.username.empty())
        mosquitto_username_pw_set(client, options.username.c_str(), password.empty() ? nullptr : password.c_str());
    int rc = MOSQ_ERR_SUCCESS;
    if (tls)
        rc = mosquitto_tls_set(client, options.cafile.empty() ? nullptr : options.cafile.c_str(),
                               options.cafile.empty() ? "/etc/ssl/certs" : nullptr,
                               options.cert.empty() ? nullptr : options.cert.c_str(),
                               options.key.empty() ? nullptr : options.key.c_str(), nullptr);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_connect(client, host.c_str(), port, 30);
    if (rc != MOSQ_ERR_SUCCESS) {
        PrintError("cannot reach the broker " + host + ":" + std::to_string(port) + ": " + mosquitto_strerror(rc));
        mosquitto_destroy(client);
        mosquitto_lib_cleanup();
        return discover::ExitNetwork;
    }
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    mosquitto_loop_start(client);

    // The retained records come right after the subscription: the read
    // ends by the search's quiet rule, counted from the subscription and
    // then from the latest record, and --timeout bounds it.
    const discover::SearchRule rule = discover::SearchRule_From(options);
    const Clock::time_point started = Clock::now();
    bool complete = false;
    while (!interrupted) {
        std::this_thread::sleep_for(ProgressInterval);
        std::lock_guard<std::mutex> hold(state.lock);
        const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        if (state.refused > 0) {
            PrintError(std::string("the broker refused the connection: ") + mosquitto_connack_string(state.refused));
            status = discover::ExitNetwork;
            break;
        }
        const int64_t lastMs =
            state.subscribed ? std::chrono::duration_cast<std::chrono::milliseconds>(state.lastAt - started).count() : -1;
        // Before the subscription only the timeout can end the read.
        const discover::SearchState searchState =
            state.subscribed              ? discover::Search_State(rule, nowMs, lastMs)
            : nowMs >= rule.timeoutMs     ? discover::SearchState::TimedOut
                                          : discover::SearchState::Searching;
        if (searchState == discover::SearchState::Quiet && state.subscribed) {
            complete = true;
            break;
        }
        if (searchState == discover::SearchState::TimedOut)
            break;
    }
    if (status == discover::ExitOk && !interrupted) {
        std::string output;
        {
            std::lock_guard<std::mutex> hold(state.lock);
            const int64_t elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
            output = options.json  ? discover::FormatFleetJson(state.fleet, complete, elapsed)
                     : options.csv ? discover::FormatFleetCsv(state.fleet)
                                   : discover::FormatFleetTable(state.fleet);
        }
        if (!complete)
            PrintError("the broker's records did not come to an end within the timeout: the list may be incomplete");
        if (!WriteOutput(output))
            status = discover::ExitOutput;
    }
    // --watch: the sites' events as they come, until interrupted.
    while (status == discover::ExitOk && state.watch && !interrupted) {
        std::this_thread::sleep_for(ProgressInterval);
        std::string lines;
        {
            std::lock_guard<std::mutex> hold(state.lock);
            for (const std::string &line : state.events)
                lines += line;
            state.events.clear();
        }
        if (!lines.empty() && !WriteOutput(lines))
            status = discover::ExitOutput;
    }
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, true);
    mosquitto_destroy(client);
    mosquitto_lib_cleanup();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    return status;
}
