// The table of a single search and the watch's lines: the forms for a
// person at a terminal.
#include <algorithm>

#include "fields.h"
#include "output.h"
#include "text.h"

namespace discover {

// Renders every cell to text first, because a column's width is known only once all its rows are.
// Without devices the result is the header line alone.
std::string FormatTable(const std::vector<Device> &devices)
{
    std::vector<const Field *> columns;
    for (const Field &field : DeviceFields()) {
        if ((field.uses & InTable) != 0)
            columns.push_back(&field);
    }
    // Row 0 is the header, so it takes part in the widths like any other row.
    std::vector<std::vector<std::string>> rows(1);
    for (const Field *field : columns)
        rows[0].push_back(field->header);
    for (const Device &device : devices) {
        rows.emplace_back();
        for (const Field *field : columns)
            rows.back().push_back(TableCell(*field, field->value(device)));
    }

    std::vector<size_t> widths(columns.size(), 0);
    for (const std::vector<std::string> &row : rows) {
        for (size_t c = 0; c < columns.size(); ++c)
            widths[c] = std::max(widths[c], CharCount(row[c]));
    }
    std::string out;
    for (const std::vector<std::string> &row : rows) {
        std::string line;
        for (size_t c = 0; c < columns.size(); ++c) {
            // The width is the largest CharCount of the column, so this unsigned subtraction
            // cannot wrap; both places must measure alike. A cell of 3 in a column of 5 gets 2
            // spaces, put in front for a number and behind for the rest.
            const std::string padding(widths[c] - CharCount(row[c]), ' ');
            if (c > 0)
                line += "  ";
            // Numbers line up on their last digit.
            line += columns[c]->kind == FieldKind::Number ? padding + row[c] : row[c] + padding;
        }
        // Removes the last column's padding, and also the separators before it when the row ends
        // in empty cells.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + "\n";
    }
    return out;
}

std::string FormatWatchLine(const WatchEvent &event, const WallTime &local)
{
    // A field reads its value from a Device, so the bare reports are wrapped in one, with zeros
    // for the members that a report does not supply.
    const Device now = {event.report, 0, 0};
    const Device old = {event.previous, 0, 0};
    const char *mark = event.kind == WatchEventKind::Appeared ? "+" : event.kind == WatchEventKind::Changed ? "~" : "-";
    std::string out = LocalTimeText(local) + " " + mark;
    for (const char *key : {"mac", "ip", "name"}) {
        const Field &field = FieldOf(key);
        out += " " + LineValue(field, field.value(now));
    }
    if (event.kind == WatchEventKind::Left)
        return out + " no answer to " + std::to_string(WatchMissesToLeave) + " searches in a row\n";
    // A space before the first change and a comma before later ones, as in "a 1 -> 2, b 3 -> 4".
    const char *separator = " ";
    for (const Field &field : DeviceFields()) {
        // ChangedFields tests the same fields in the same way, so a Changed event from
        // WatchList_Update names at least one here.
        if ((field.uses & Compared) == 0)
            continue;
        const FieldValue value = field.value(now);
        // Fields marked WatchHead are left out only for a device that appeared. A change to one is
        // still listed, because the head of the line shows just the new value.
        if (event.kind == WatchEventKind::Appeared && (field.uses & WatchHead) == 0) {
            out += std::string(" ") + field.key + "=" + LineValue(field, value);
        } else if (event.kind == WatchEventKind::Changed && !SameValue(field.value(old), value)) {
            out += std::string(separator) + field.key + " " + LineValue(field, field.value(old)) + " -> " +
                   LineValue(field, value);
            separator = ", ";
        }
    }
    return out + "\n";
}

}  // namespace discover
