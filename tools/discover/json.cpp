// JSON and CSV: the forms for programs. The values are built and escaped
// by nlohmann/json; the layout is the tool's own (one device a line, ", "
// and ": " between items), which callers' scripts and the shared cases
// hold fixed.
#include <nlohmann/json.hpp>

#include "fields.h"
#include "json_layout.h"
#include "output.h"
#include "text.h"

namespace discover {

namespace {

using Json = nlohmann::ordered_json;

// Text goes through DecodeText before it becomes a JSON string, because JSON strings must be valid
// UTF-8 and a device's bytes need not be. Numbers stay JSON numbers, so scripts need not convert
// them.
Json JsonValue(const Field &field, const FieldValue &value)
{
    return field.kind == FieldKind::Number ? Json(value.number) : Json(DecodeText(value.bytes));
}

// The fields of a device that have all of `uses`, as an object.
Json DeviceObject(const Device &device, unsigned uses)
{
    Json object = Json::object();
    for (const Field &field : DeviceFields()) {
        // Every bit of uses must be set in the field. With uses 0 the test is 0 == 0 and all
        // fields pass, which is how FormatJson gets the full object; InReport narrows it.
        if ((field.uses & uses) == uses)
            object[field.key] = JsonValue(field, field.value(device));
    }
    return object;
}

}  // namespace

// Recurses through objects and arrays to place the separators itself; only scalars reach dump at
// the end. The ordered type keeps keys in the order they were added, so the order of the
// assignments in the callers is the order printed.
std::string JsonInline(const Json &value)
{
    std::string out;
    if (value.is_object()) {
        for (auto item = value.begin(); item != value.end(); ++item)
            out += (out.empty() ? "" : ", ") + Json(item.key()).dump() + ": " + JsonInline(item.value());
        return "{" + out + "}";
    }
    if (value.is_array()) {
        // An empty out marks the first item. That holds because no item renders as nothing: even
        // an empty string gives two quotes.
        for (const Json &item : value)
            out += (out.empty() ? "" : ", ") + JsonInline(item);
        return "[" + out + "]";
    }
    // The texts are decoded, so valid UTF-8; the handler only keeps an
    // exception from ever leaving here.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string CsvField(const std::string &text)
{
    // For example, a"b,c becomes "a""b,c", while plain text is returned as it is.
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = "\"";
    for (char c : text)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string JsonText(const std::string &text) { return JsonInline(Json(text)); }

std::string FormatJson(const std::vector<Device> &devices, const SearchSummary &summary,
                       const std::vector<AdapterAddress> *adapters)
{
    // A braced list whose items are all pairs starting with a string becomes an object, not an
    // array.
    Json head = {{"complete", summary.complete}, {"elapsed_ms", summary.elapsedMs}};
    // Only a search that ended with datagrams still queued has these.
    if (summary.queuedDatagrams > 0) {
        head["queued_datagrams"] = summary.queuedDatagrams;
        head["queued_after_quiet"] = summary.queuedAfterQuiet;
    }
    if (adapters != nullptr) {
        // Set before the loop, so that an empty list prints as [] and the key is still there.
        head["adapters"] = Json::array();
        for (const AdapterAddress &entry : *adapters)
            head["adapters"].push_back({{"name", DecodeText(entry.adapter)}, {"address", DecodeText(entry.address)}});
    }
    std::string out = JsonInline(head);
    // Drops the closing brace so that the devices can be appended with their own line breaks; the
    // last return closes the object again. head has at least two keys, so the comma that follows
    // is right.
    out.pop_back();
    out += ", \"devices\": [";
    for (size_t i = 0; i < devices.size(); ++i)
        out += (i == 0 ? "\n  " : ",\n  ") + JsonInline(DeviceObject(devices[i], 0));
    return out + (devices.empty() ? "" : "\n") + "]}\n";
}

std::string FormatCsv(const std::vector<Device> &devices)
{
    std::string out;
    for (const Field &field : DeviceFields())
        out += (out.empty() ? "" : ",") + std::string(field.key);
    out += "\r\n";
    for (const Device &device : devices) {
        std::string row;
        for (const Field &field : DeviceFields()) {
            const FieldValue value = field.value(device);
            // The first field is known by its address, not by an empty row: an empty first text
            // leaves the row empty, and the second field still needs its comma. This relies on
            // DeviceFields() giving the same list at each call.
            row += (&field == &DeviceFields().front() ? "" : ",") +
                   (field.kind == FieldKind::Number ? std::to_string(value.number) : CsvField(DecodeText(value.bytes)));
        }
        out += row + "\r\n";
    }
    return out;
}

std::string FormatDeviceJson(const DeviceReport &report)
{
    // The zeros only fill the places that belong to a search; InReport keeps those fields out of
    // the object.
    return JsonInline(DeviceObject(Device{report, 0, 0}, InReport));
}

std::string FormatWatchJson(const WatchEvent &event, const WallTime &utc)
{
    // Indexed by the value of WatchEventKind, so the order here must follow that enum.
    static const char *const names[] = {"appeared", "changed", "left"};
    const Device now = {event.report, 0, 0};
    const Device old = {event.previous, 0, 0};
    Json line = {{"time", UtcTimeText(utc)}, {"event", names[static_cast<int>(event.kind)]}};
    // Adds the device's keys after "time" and "event"; a field with one of those keys would
    // replace its value.
    line.update(DeviceObject(now, InReport));
    if (event.kind == WatchEventKind::Changed) {
        Json changed = Json::object();
        for (const Field &field : DeviceFields()) {
            // Only fields marked Compared can be listed, and only those whose values differ
            // between the previous and the latest report.
            if ((field.uses & Compared) != 0 && !SameValue(field.value(old), field.value(now)))
                changed[field.key] = {{"old", JsonValue(field, field.value(old))},
                                      {"new", JsonValue(field, field.value(now))}};
        }
        line["changed"] = changed;
    }
    return JsonInline(line) + "\n";
}

}  // namespace discover
