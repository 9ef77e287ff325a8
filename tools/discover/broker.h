// A broker's address as the agent and the fleet view take it.
#ifndef VARNHOLT_TOOLS_DISCOVER_BROKER_H
#define VARNHOLT_TOOLS_DISCOVER_BROKER_H

#include <cstdint>
#include <string>

namespace discover {

struct BrokerAddress {
    std::string host;
    uint16_t port = 1883;
    bool tls = false;
};

// "mqtt://HOST[:PORT]" (1883) or "mqtts://HOST[:PORT]" (8883, TLS). With
// base non-null, a "/BASE" after the address is taken as the topic base
// (empty without one); with base null, a path is refused. False, with the
// reason in *error (no option name in it), for any other text.
bool ParseBroker(const std::string &text, BrokerAddress *broker, std::string *base, std::string *error);

// The broker login's password: the first line of FILE (a CR before its end
// dropped), else ENVIRONMENT (VARNHOLT_MQTT_PASSWORD's value; nullptr when
// unset), else none. False, with the reason in *error, when FILE cannot
// be read; the reason never holds the password.
bool ReadBrokerPassword(const std::string &file, const char *environment, std::string *password,
                        std::string *error);

}  // namespace discover

#endif  // VARNHOLT_TOOLS_DISCOVER_BROKER_H
