// What the tool's unit tests share: reports made to order.
#ifndef VARNHOLT_TESTS_TOOLS_DISCOVER_REPORTS_H
#define VARNHOLT_TESTS_TOOLS_DISCOVER_REPORTS_H

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discover.h"

namespace discover_test {

using discover::Device;
using discover::DeviceList;
using discover::Options;
using discover::WatchEvent;
using discover::WatchEventKind;


inline DeviceReport Report(const char *name, std::vector<uint8_t> mac, const char *ip, uint16_t value6 = 1)
{
    DeviceReport report;
    std::memset(&report, 0, sizeof report);
    std::strncpy(report.name, name, sizeof report.name - 1);
    std::memcpy(report.mac, mac.data(), 6);
    std::strncpy(report.ipText, ip, sizeof report.ipText - 1);
    report.groupValue6 = value6;
    return report;
}

inline std::vector<std::string> Names(const std::vector<Device> &devices)
{
    std::vector<std::string> names;
    for (const Device &device : devices)
        names.push_back(device.report.name);
    return names;
}

// The rule of a search with these --quiet and --timeout seconds.
inline discover::SearchRule RuleOf(double quietSeconds, double timeoutSeconds)
{
    Options options;
    options.quietSeconds = quietSeconds;
    options.timeoutSeconds = timeoutSeconds;
    return discover::SearchRule_From(options);
}

// A file of the cases that every front end shares (tests/cases).
inline nlohmann::json ReadCases(const std::string &name)
{
    std::ifstream file(std::string(VARNHOLT_CASES_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(file.good()) << "cannot read " << VARNHOLT_CASES_DIR << "/" << name;
    return file.good() ? nlohmann::json::parse(file) : nlohmann::json::array();
}

// The arguments as one line, for a failure's trace.
inline std::string Joined(const std::vector<std::string> &args)
{
    std::string joined;
    for (const std::string &a : args)
        joined += a + " ";
    return joined;
}

}  // namespace discover_test

#endif  // VARNHOLT_TESTS_TOOLS_DISCOVER_REPORTS_H
