// The readers' rules as the page applies them: what is taken, what is
// skipped with a warning, and when a site is stale.
"use strict";
const test = require("node:test");
const assert = require("node:assert");
const Records = require("../records.js");

const bytes = (text) => new TextEncoder().encode(text);
const read = (topic, payload) =>
  Records.readMessage("varnholt", topic, typeof payload === "string" ? bytes(payload) : payload);
const device = (fields) => JSON.stringify(Object.assign({ name: "Pump", mac: "02:56:48:00:60:01", present: true,
  first_seen: "2026-12-25T20:45:40.258Z", last_seen: "2026-12-25T20:45:42.258Z" }, fields));

test("records skipped, each with a warning naming its topic", () => {
  const skipped = [
    // [topic, payload, what the warning says]
    ["varnholt/alpha/devices/025648006001", "{not json", "not JSON"],
    ["varnholt/alpha/devices/025648006001", "[1,2]", "not a JSON object"],
    ["varnholt/alpha/devices/025648006001", "null", "not a JSON object"],
    ["varnholt/alpha/devices/025648006001", device({ name: 5 }), "\"name\" is not a string"],
    ["varnholt/alpha/devices/025648006001", device({ present: "yes" }), "\"present\" is not true or false"],
    ["varnholt/alpha/devices/025648006001", device({ last_seen: "yesterday" }), "\"last_seen\" is not an RFC 3339"],
    ["varnholt/alpha/devices/025648006001", JSON.stringify({ name: "Pump" }), "no \"present\""],
    ["varnholt/alpha/devices/025648006001", device({ name: "x".repeat(1 << 20) }), "more than 4096"],
    ["varnholt/alpha/devices/02564800600", device({}), "12 upper-case"],
    ["varnholt/alpha/devices/025648006g01", device({}), "12 upper-case"],
    ["varnholt/alpha/devices/025648006a01", device({}), "12 upper-case"],
    ["varnholt//status", "{\"state\":\"online\"}", "an empty site"],
    ["varnholt/alpha/status", "{\"state\":\"maybe\"}", "\"state\" is not"],
    ["varnholt/alpha/status", "{\"state\":\"online\",\"interval\":0}", "\"interval\" is not a positive number"],
    ["varnholt/alpha/status", "{\"state\":\"online\",\"heartbeat\":12}", "\"heartbeat\" is not an RFC 3339"],
    ["varnholt/alpha/status", "{\"state\":\"online\",\"adapters\":[{\"name\":1}]}", "a list of adapters"],
    ["varnholt/alpha/status", JSON.stringify({ state: "online", version: "x".repeat(17000) }), "more than 16384"],
    ["varnholt/alpha/events", "{\"event\":\"exploded\"}", "\"event\" is not"],
    ["varnholt/alpha/events", "{\"event\":\"changed\",\"changed\":{\"ip\":{\"old\":{}}}}", "a set of changes"],
    ["varnholt/alpha/events", "", "empty"],
    ["varnholt/al\u001bpha/devices/XYZ", device({}), "varnholt/al\\x1Bpha/devices/XYZ"],
  ];
  for (const [topic, payload, says] of skipped) {
    const got = read(topic, payload);
    assert.ok(got.skipped, topic + " " + payload.slice(0, 80) + ": taken");
    assert.ok(got.skipped.includes(says), got.skipped.slice(0, 200) + " does not say " + says);
    assert.ok(got.skipped.includes("varnholt/"), got.skipped.slice(0, 200) + " does not name the topic");
  }
});

test("the site and the MAC address are the topic's", () => {
  const got = read("varnholt/beta/devices/025648006101", device({ site: "alpha", mac: "02:56:48:00:60:01" }));
  assert.strictEqual(got.site, "beta");
  assert.strictEqual(got.record.mac, "02:56:48:00:61:01");
  assert.ok(!("site" in got.record));
  assert.strictEqual(got.warnings.length, 2, got.warnings.join("; "));
  const same = read("varnholt/beta/devices/025648006101", device({ site: "beta", mac: "02-56-48-00-61-01" }));
  assert.deepStrictEqual(same.warnings, []);
  const deleted = read("varnholt/beta/devices/025648006101", new Uint8Array(0));
  assert.deepStrictEqual([deleted.deleted, deleted.site, deleted.mac], [true, "beta", "025648006101"]);
});

test("a device record's texts arrive as the rule decodes them", () => {
  // An ISO 8859-1 byte in the payload: the whole payload is read byte by byte.
  const payload = Uint8Array.from([...bytes("{\"present\":true,\"name\":\"Caf"), 0xe9, ...bytes("\"}")]);
  assert.strictEqual(read("varnholt/a/devices/025648006101", payload).record.name, "Café");
  const hostile = "\u001b[31m<script>alert(1)</script><img src=x onerror=alert(2)>\u202e";
  assert.strictEqual(read("varnholt/a/devices/025648006101", device({ name: hostile })).record.name, hostile);
});

test("online, offline and stale", () => {
  const now = Date.parse("2026-12-25T20:00:00Z");
  const rows = [
    // [status, state at now]
    [null, "offline"],
    [{ state: "offline", heartbeat: "2026-12-25T20:00:00Z", interval: 30 }, "offline"],
    [{ state: "online" }, "online"],
    [{ state: "online", heartbeat: "2026-12-25T19:58:31Z", interval: 30 }, "online"],
    [{ state: "online", heartbeat: "2026-12-25T19:58:30Z", interval: 30 }, "online"],
    [{ state: "online", heartbeat: "2026-12-25T19:58:29.9Z", interval: 30 }, "stale"],
    [{ state: "online", heartbeat: "2026-12-25T19:00:00Z" }, "online"],
  ];
  for (const [status, state] of rows)
    assert.strictEqual(Records.siteState(status, now), state, JSON.stringify(status));
});
