// The fleet's records as the page reads them from the broker, by the
// readers' rules of the fleet: the site and the MAC address are the
// topic's, a record over its size bound or not a JSON object of the
// expected types is skipped with a warning naming its topic, and a site
// whose heartbeat is older than three of its intervals is stale. Every
// payload is hostile until it has passed here. A classic script, as
// text.js (which it needs).
(function (root) {
  "use strict";
  var Text = typeof module !== "undefined" && module.exports ? require("./text.js") : root.VarnholtText;

  var LIMITS = { status: 16384, device: 4096, events: 4096 };
  var MAC = /^[0-9A-F]{12}$/;
  var EVENTS = { appeared: true, changed: true, left: true };
  var RFC3339 = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$/;

  // The expected type of each field a record may carry; the page shows no
  // other field.
  var TYPES = {
    status: {
      state: "state", version: "string", adapters: "adapters", since: "time?", events_dropped: "count",
      heartbeat: "time", last_search: "time?", last_search_complete: "bool?", devices: "count",
      interval: "interval", instance: "string", host: "string", pid: "count", cause: "string",
      online_since: "time?", site: "string"
    },
    device: {
      name: "string", mac: "string", ip: "string", value6: "number", value7: "number", text8: "string",
      text9: "string", value16: "number", first_seen: "time", last_seen: "time", present: "bool",
      site: "string"
    },
    events: {
      time: "time", event: "event", name: "string", mac: "string", ip: "string", value6: "number",
      value7: "number", text8: "string", text9: "string", value16: "number", changed: "changes",
      site: "string"
    }
  };
  var REQUIRED = { status: ["state"], device: ["present"], events: ["event"] };

  function isTime(v) { return typeof v === "string" && RFC3339.test(v) && !isNaN(Date.parse(v)); }
  function isScalar(v) { return typeof v === "string" || typeof v === "boolean" || (typeof v === "number" && isFinite(v)); }

  function typeOk(kind, v) {
    switch (kind) {
      case "string": return typeof v === "string";
      case "number": return typeof v === "number" && isFinite(v);
      case "count": return Number.isInteger(v) && v >= 0;
      case "interval": return typeof v === "number" && isFinite(v) && v > 0;
      case "bool": return typeof v === "boolean";
      case "bool?": return v === null || typeof v === "boolean";
      case "time": return isTime(v);
      case "time?": return v === null || isTime(v);
      case "state": return v === "online" || v === "offline";
      case "event": return typeof v === "string" && EVENTS[v] === true;
      case "adapters":
        return Array.isArray(v) && v.length <= 256 && v.every(function (a) {
          return a !== null && typeof a === "object" && !Array.isArray(a) &&
            typeof a.name === "string" && typeof a.address === "string";
        });
      case "changes":
        return v !== null && typeof v === "object" && !Array.isArray(v) && Object.keys(v).length <= 32 &&
          Object.keys(v).every(function (k) {
            var c = v[k];
            return c !== null && typeof c === "object" && isScalar(c.old) && isScalar(c.new);
          });
    }
    return false;
  }

  // The topic's parts: {kind, site, mac}, or {error} for a topic of the
  // subscriptions whose site or MAC level is malformed.
  function parseTopic(base, topic) {
    if (topic.slice(0, base.length + 1) !== base + "/") return { error: "not under " + base };
    var rest = topic.slice(base.length + 1).split("/");
    var site = rest[0];
    if (!site) return { error: "an empty site" };
    if (rest.length === 2 && rest[1] === "status") return { kind: "status", site: site };
    if (rest.length === 2 && rest[1] === "events") return { kind: "events", site: site };
    if (rest.length === 3 && rest[1] === "devices") {
      if (!MAC.test(rest[2])) return { error: "a MAC address that is not 12 upper-case hexadecimal digits" };
      return { kind: "device", site: site, mac: rest[2] };
    }
    return { error: "not a record of the fleet" };
  }

  // The 12 upper-case digits of a MAC address as a record writes it
  // (00:1A:2B:3C:4D:5E, 001A2B3C4D5E); "" for anything else.
  function mac12(text) {
    var digits = String(text).replace(/[:-]/g, "").toUpperCase();
    return MAC.test(digits) ? digits : "";
  }

  function macText(mac) { return mac.match(/../g).join(":"); }

  // One message of the broker: {kind, site, mac, record, warnings} with
  // the record checked, {kind, site, mac, deleted: true} for an empty
  // retained device record, or {skipped: message}.
  function readMessage(base, topic, bytes) {
    var where = "record " + Text.terminalText(topic);
    var parts = parseTopic(base, topic);
    if (parts.error) return { skipped: where + " skipped: " + parts.error };
    if (bytes.length === 0) {
      // An empty retained message deletes a record.
      if (parts.kind !== "events") return { kind: parts.kind, site: parts.site, mac: parts.mac, deleted: true };
      return { skipped: where + " skipped: empty" };
    }
    if (bytes.length > LIMITS[parts.kind])
      return { skipped: where + " skipped: " + bytes.length + " bytes, more than " + LIMITS[parts.kind] };
    var record;
    try {
      record = JSON.parse(Text.decodeText(bytes));
    } catch (e) {
      return { skipped: where + " skipped: not JSON" };
    }
    if (record === null || typeof record !== "object" || Array.isArray(record))
      return { skipped: where + " skipped: not a JSON object" };
    var types = TYPES[parts.kind];
    var clean = {};
    var keys = Object.keys(record);
    for (var i = 0; i < keys.length; i++) {
      var key = keys[i], value = record[key];
      if (Object.prototype.hasOwnProperty.call(types, key)) {
        if (!typeOk(types[key], value))
          return { skipped: where + " skipped: \"" + key + "\" is not " + describe(types[key]) };
        clean[key] = value;
      }
    }
    var missing = REQUIRED[parts.kind].filter(function (k) { return !(k in clean); });
    if (missing.length) return { skipped: where + " skipped: no \"" + missing[0] + "\"" };
    var warnings = [];
    // The site and the MAC are the topic's, whatever the payload says.
    if ("site" in clean && clean.site !== parts.site)
      warnings.push(where + ": its \"site\" " + Text.terminalText(clean.site) + " is not the topic's; the topic's holds");
    delete clean.site;
    if (parts.kind === "device") {
      if ("mac" in clean && mac12(clean.mac) !== parts.mac)
        warnings.push(where + ": its \"mac\" " + Text.terminalText(clean.mac) + " is not the topic's; the topic's holds");
      clean.mac = macText(parts.mac);
    }
    return { kind: parts.kind, site: parts.site, mac: parts.mac, record: clean, warnings: warnings };
  }

  function describe(kind) {
    return {
      string: "a string", number: "a number", count: "a count", interval: "a positive number",
      bool: "true or false", "bool?": "true, false or null", time: "an RFC 3339 time",
      "time?": "an RFC 3339 time or null", state: "\"online\" or \"offline\"",
      event: "\"appeared\", \"changed\" or \"left\"", adapters: "a list of adapters",
      changes: "a set of changes"
    }[kind];
  }

  // A site's state from its status at NOW (ms): "online", "offline" or
  // "stale" (online, but its heartbeat older than three intervals). A
  // status without a heartbeat or an interval (an older agent) is read by
  // its state alone; a site without a status is not known to be online.
  function siteState(status, now) {
    if (!status || status.state !== "online") return "offline";
    if (typeof status.heartbeat !== "string" || typeof status.interval !== "number") return "online";
    return now - Date.parse(status.heartbeat) > 3 * status.interval * 1000 ? "stale" : "online";
  }

  var api = { readMessage: readMessage, siteState: siteState, parseTopic: parseTopic, mac12: mac12, LIMITS: LIMITS };
  if (typeof module !== "undefined" && module.exports) module.exports = api;
  else root.VarnholtRecords = api;
})(this);
