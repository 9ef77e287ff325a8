// Device descriptions: one device per line of a device file, or per
// --device argument, as whitespace-separated key=value pairs.
#ifndef VARNHOLT_DEVSIM_CONFIG_H
#define VARNHOLT_DEVSIM_CONFIG_H

#include <string>
#include <vector>

#include "device.h"

namespace devsim {

// Values a device takes for the keys it does not give.
struct DeviceDefaults {
    AnswerMode answer = AnswerMode::Each;
    int delayMs = 0;
};

// Parses one description. false with a message naming the offending key.
bool ParseDevice(const std::string &description, const DeviceDefaults &defaults, Device &device, std::string &error);

// Parses a device file: blank lines and lines starting with '#' are skipped,
// every other line describes one device. Messages carry the line number.
bool ParseDeviceFile(const std::string &path, const DeviceDefaults &defaults, std::vector<Device> &devices,
                     std::string &error);

// The forms of tools/common/mac.h: "AABBCCDDEEFF", "AA:BB:CC:DD:EE:FF" or
// "aa-bb-cc-dd-ee-ff", one separator throughout.
bool ParseMac(const std::string &text, uint8_t mac[6]);
std::string MacText(const uint8_t mac[6]);  // 12 upper-case digits

// Dotted IPv4 text to an address in network byte order, by tools/common/ipv4.h.
bool ParseIpv4(const std::string &text, uint32_t &address);
std::string Ipv4Text(uint32_t address);

bool ParseUnsigned(const std::string &text, unsigned long long max, unsigned long long &value);

}  // namespace devsim

#endif
