/*
 * Reads a broker's URL and its login password for the callers that connect. Both functions report
 * failure by returning false with a reason in *error.
 */
#include "broker.h"

#include <fstream>

namespace discover {

bool ParseBroker(const std::string &text, BrokerAddress *broker, std::string *base, std::string *error)
{
    // Parsed into a local copy, so *broker and *base change only when the whole text is accepted.
    BrokerAddress parsed;
    std::string rest;
    if (text.rfind("mqtt://", 0) == 0) {
        rest = text.substr(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        rest = text.substr(8);
        parsed.tls = true;
        parsed.port = 8883;
    } else {
        *error = "expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
        return false;
    }
    std::string path;
    const size_t slash = rest.find('/');
    // With base null the slash stays in the text, and the port or host check below then refuses
    // it.
    if (base != nullptr && slash != std::string::npos) {
        path = rest.substr(slash + 1);
        rest = rest.substr(0, slash);
    }
    const size_t colon = rest.rfind(':');
    parsed.host = rest.substr(0, colon);
    if (colon != std::string::npos) {
        const std::string port = rest.substr(colon + 1);
        // Five digits at most keep std::stoul in range; other text becomes 0 and fails the range
        // check with it.
        bool digits = !port.empty() && port.size() <= 5;
        for (char c : port)
            digits = digits && c >= '0' && c <= '9';
        const unsigned long value = digits ? std::stoul(port) : 0;
        if (value < 1 || value > 65535) {
            *error = "the port must be 1 to 65535";
            return false;
        }
        parsed.port = static_cast<uint16_t>(value);
    }
    if (parsed.host.empty() || parsed.host.find_first_of("/@?# ") != std::string::npos) {
        *error = "a host name or address is needed after ://";
        return false;
    }
    *broker = parsed;
    if (base != nullptr)
        *base = path;
    return true;
}

bool ReadBrokerPassword(const std::string &file, const char *environment, std::string *password,
                        std::string *error)
{
    password->clear();
    // A named file wins over the environment, even when it cannot be read.
    if (file.empty()) {
        if (environment != nullptr)
            *password = environment;
        return true;
    }
    std::ifstream in(file);
    // An empty file fails here too, while an empty first line gives an empty password.
    if (!in || !std::getline(in, *password)) {
        password->clear();
        *error = "cannot read the password from " + file;
        return false;
    }
    if (!password->empty() && password->back() == '\r')
        password->pop_back();
    return true;
}

}  // namespace discover
