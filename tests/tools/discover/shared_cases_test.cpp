// The cases that every front end shares (tests/cases), byte for byte.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "messages.h"
#include "reports.h"
#include "text.h"

namespace {

using namespace discover_test;

// ---- the cases that every front end shares (tests/cases) -----------------

std::string FromHex(const std::string &hex)
{
    // Two digits make one byte, so "4a6f" gives the bytes 0x4a and 0x6f. A single digit left at
    // the end is dropped, and std::stoi throws on a pair that does not begin with a hex digit.
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Writes no terminator, so the field must be zeroed beforehand. Unlike strncpy, it also copies
// what follows a zero byte within the text.
void CopyText(char *field, size_t width, const std::string &bytes)
{
    // Keeps the last byte of the field free for the terminating zero. A failure returns from this
    // helper only: the field stays as it was and the calling test goes on.
    ASSERT_LE(bytes.size(), width - 1);
    std::memcpy(field, bytes.data(), bytes.size());
}

TEST(SharedCases, TextsAreDecodedAndShownByTheOneRule)
{
    for (const nlohmann::json &c : ReadCases("texts.json")) {
        SCOPED_TRACE(c.at("case").get<std::string>());
        const std::string text = DecodeText(FromHex(c.at("bytes")));
        EXPECT_EQ(text, c.at("text").get<std::string>());
        EXPECT_EQ(TerminalText(text), c.at("terminal").get<std::string>());
        // JSON carries the characters: a reader gets the text back, and the
        // escapes are those of any strict writer.
        const std::string json = discover::JsonText(text);
        EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), text);
        // dump() throws on text that is not valid UTF-8, so this also requires DecodeText to yield
        // valid UTF-8 whatever the bytes were.
        EXPECT_EQ(json, nlohmann::json(text).dump());
    }
}

// Each input goes in twice, straight to ParseMac and as the value of --mac, and both ways must
// agree on the normalized address or on the exact error text.
TEST(SharedCases, MacAddressesAreAcceptedOrRefusedWithTheMessage)
{
    for (const nlohmann::json &c : ReadCases("macs.json")) {
        const std::string input = c.at("input");
        SCOPED_TRACE(input);
        std::string mac;
        std::string error;
        const bool accepted = discover::ParseMac(input, &mac, &error);
        Options options;
        std::string argumentError;
        const bool parsed = discover::ParseArguments({"--mac", input}, &options, &argumentError);
        // The file marks an accepted input by having "mac"; the other entries carry "error"
        // instead.
        if (c.contains("mac")) {
            EXPECT_TRUE(accepted) << error;
            EXPECT_EQ(mac, c.at("mac").get<std::string>());
            EXPECT_TRUE(parsed);
            EXPECT_EQ(options.macText, c.at("mac").get<std::string>());
        } else {
            EXPECT_FALSE(accepted);
            EXPECT_EQ(error, c.at("error").get<std::string>());
            EXPECT_FALSE(parsed);
            EXPECT_EQ(argumentError, c.at("error").get<std::string>());
        }
    }
}

TEST(SharedCases, RefusedCommandLinesGiveTheMessage)
{
    for (const nlohmann::json &c : ReadCases("cli.json").at("refused")) {
        const std::vector<std::string> args = c.at("args");
        SCOPED_TRACE(Joined(args));
        Options options;
        std::string error;
        EXPECT_FALSE(discover::ParseArguments(args, &options, &error));
        EXPECT_EQ(error, c.at("message").get<std::string>());
        // ParseArguments returns only true or false, so the status in the file is held against the
        // constant itself.
        EXPECT_EQ(c.at("status").get<int>(), discover::ExitUsage);
    }
}

// The seven numbers are taken by position, so their order in the file must be that of WallTime's
// fields.
discover::WallTime WallTimeOf(const nlohmann::json &parts)
{
    return discover::WallTime{parts.at(0), parts.at(1), parts.at(2), parts.at(3),
                              parts.at(4), parts.at(5), parts.at(6)};
}

// Builds the devices once from the file, then passes the same list through the table, JSON, CSV
// and watch formatters, comparing each whole output exactly.
TEST(SharedCases, OutputsOfAFixedSetOfReports)
{
    const nlohmann::json cases = ReadCases("outputs.json");
    std::vector<Device> devices;
    for (const nlohmann::json &d : cases.at("devices")) {
        SCOPED_TRACE(d.at("case").get<std::string>());
        DeviceReport report;
        // CopyText relies on these zeros to end the texts.
        std::memset(&report, 0, sizeof report);
        CopyText(report.name, sizeof report.name, FromHex(d.at("name")));
        const std::string mac = d.at("mac");
        // Each byte takes two digits and a separator, so byte i starts at 3 * i: in
        // "0a:1b:2c:3d:4e:5f", byte 1 is read at position 3 as "1b", which is 27.
        for (int i = 0; i < 6; ++i)
            report.mac[i] = static_cast<uint8_t>(std::stoi(mac.substr(3 * i, 2), nullptr, 16));
        // The address stands in the file as plain text; the name and the two group texts are hex,
        // which lets them hold bytes that JSON text could not.
        CopyText(report.ipText, sizeof report.ipText, d.at("ip"));
        CopyText(report.groupText8, sizeof report.groupText8, FromHex(d.at("text8")));
        CopyText(report.groupText9, sizeof report.groupText9, FromHex(d.at("text9")));
        report.groupValue6 = d.at("value6");
        report.groupValue7 = d.at("value7");
        report.groupValue16 = d.at("value16");
        devices.push_back(Device{report, d.at("replies"), d.at("first_report_ms")});
    }
    const discover::SearchSummary summary = {cases.at("complete"), cases.at("elapsed_ms")};
    std::vector<discover::AdapterAddress> adapters;
    for (const nlohmann::json &a : cases.at("adapters"))
        adapters.push_back(discover::AdapterAddress{a.at("name"), a.at("address")});

    EXPECT_EQ(discover::FormatTable(devices), cases.at("table").get<std::string>());
    EXPECT_EQ(discover::FormatJson(devices, summary), cases.at("json").get<std::string>());
    // The adapters are passed only for the verbose form; the call above leaves the argument out.
    EXPECT_EQ(discover::FormatJson(devices, summary, &adapters), cases.at("json_verbose").get<std::string>());
    EXPECT_EQ(discover::FormatCsv(devices), cases.at("csv").get<std::string>());

    const nlohmann::json &watch = cases.at("watch");
    std::string lines;
    std::string jsonLines;
    for (const nlohmann::json &e : watch.at("events")) {
        const std::string kind = e.at("event");
        // Events name devices by their index in the list built above, so the order in the file
        // matters.
        const DeviceReport &now = devices.at(e.at("device")).report;
        // Without a "previous" entry, both sides of the event are the same report.
        const DeviceReport &before = e.contains("previous") ? devices.at(e.at("previous")).report : now;
        // Any kind other than "appeared" and "changed" is taken as Left, a misspelled one
        // included.
        const WatchEvent event = {kind == "appeared"  ? WatchEventKind::Appeared
                                  : kind == "changed" ? WatchEventKind::Changed
                                                      : WatchEventKind::Left,
                                  now, before};
        // The text lines carry the local time and the JSON lines the UTC time, so the file gives
        // both.
        lines += discover::FormatWatchLine(event, WallTimeOf(watch.at("local")));
        jsonLines += discover::FormatWatchJson(event, WallTimeOf(watch.at("utc")));
    }
    EXPECT_EQ(lines, watch.at("lines").get<std::string>());
    EXPECT_EQ(jsonLines, watch.at("json_lines").get<std::string>());
}

TEST(SharedCases, AFailedCreationNamesTheCauseThatTheSystemTold)
{
    const nlohmann::json all = ReadCases("create_failures.json");
    // ReadCases returns an empty array when the file cannot be read; stopping here avoids the
    // exception that at() would throw on it.
    ASSERT_TRUE(all.contains("cases"));
    for (const nlohmann::json &c : all.at("cases")) {
        SCOPED_TRACE(c.at("case").get<std::string>());
        discover::AdapterCount count = {};
        // A null "count" becomes a null pointer in the call below, which is different from a count
        // of three zeros.
        const bool counted = !c.at("count").is_null();
        if (counted)
            count = {c["count"][0], c["count"][1], c["count"][2]};
        // Parts that are null in the file keep their defaults, and filesKnown and portKnown are
        // set only together with the values they vouch for.
        discover::CreateDiagnosis diagnosis;
        if (!c.at("files").is_null()) {
            diagnosis.filesKnown = true;
            diagnosis.openFiles = c["files"][0];
            diagnosis.fileLimit = c["files"][1];
            diagnosis.socketsNeeded = c["files"][2];
        }
        diagnosis.systemFilesFull = c.at("system_files_full");
        if (!c.at("port").is_null()) {
            diagnosis.portKnown = true;
            diagnosis.portTaken = c["port"].at("taken");
            diagnosis.holderPid = c["port"].at("pid");
            diagnosis.holderName = FromHex(c["port"].at("name"));
        }
        // The whole message is compared, so any change in its wording must be made in the shared
        // file too.
        EXPECT_EQ(discover::CreateFailureText(10777, counted ? &count : nullptr, diagnosis),
                  "cannot open the network on local UDP port 10777: " + c.at("cause").get<std::string>());
    }
}

}  // namespace
