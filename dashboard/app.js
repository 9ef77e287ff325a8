// The fleet's live page: reads the agents' retained records and events
// from the broker over MQTT on WebSockets, read-only, and shows the sites,
// the devices, the events and a chart of the devices present per site.
//   index.html?broker=ws://HOST:PORT&topic=BASE
// broker: by default the WebSocket of the host that served the page;
// topic: the fleet's base topic, varnholt by default. Every text from the
// broker goes through the text rule (text.js) and into the page with
// textContent, never as markup.
(function () {
  "use strict";
  var Text = window.VarnholtText;
  var Records = window.VarnholtRecords;

  var EVENTS_KEPT = 200;
  var WARNINGS_KEPT = 50;
  var SITES_MAX = 2000;
  var DEVICES_MAX = 200000;
  var SAMPLE_MS = 2000;
  var SAMPLES_KEPT = 1800; // an hour at one sample every 2 s
  var ROW_PX = 26; // dashboard.css gives every device row this height

  var COLUMNS = [
    { key: "site", title: "Site" },
    { key: "name", title: "Name" },
    { key: "mac", title: "MAC" },
    { key: "ip", title: "IP" },
    { key: "value6", title: "Value 6", number: true },
    { key: "value7", title: "Value 7", number: true },
    { key: "text8", title: "Text 8" },
    { key: "text9", title: "Text 9" },
    { key: "value16", title: "Value 16", number: true },
    { key: "present", title: "Present" },
    { key: "first_seen", title: "First seen", time: true },
    { key: "last_seen", title: "Last seen", time: true }
  ];

  var NUMERIC = {};
  COLUMNS.forEach(function (col) { if (col.number) NUMERIC[col.key] = true; });

  var $ = function (id) { return document.getElementById(id); };

  // ---- the page's settings ----------------------------------------------

  function settings() {
    var query = new URLSearchParams(location.search);
    var broker = query.get("broker") || ((location.protocol === "https:" ? "wss://" : "ws://") + location.host);
    var topic = query.get("topic") || "varnholt";
    var url;
    try {
      url = new URL(broker);
    } catch (e) {
      return { error: "broker=" + Text.terminalText(broker) + " is not a URL (ws://HOST:PORT or wss://HOST:PORT)" };
    }
    if (url.protocol !== "ws:" && url.protocol !== "wss:")
      return { error: "broker=" + Text.terminalText(broker) + ": the page speaks to a broker over ws:// or wss:// only" };
    if (url.username || url.password)
      return { error: "broker=: give the login in the page's form, never in its address" };
    if (!topic || /[+#\u0000]/.test(topic) || topic.charAt(0) === "/" || topic.charAt(topic.length - 1) === "/")
      return { error: "topic=" + Text.terminalText(topic) + " is not a base topic (one or more levels, no + or #)" };
    return { broker: url.href, origin: url.protocol + "//" + url.host, base: topic };
  }

  // A second policy, which the browser enforces beside the page's own:
  // the page's connections go to this broker and nowhere else.
  function narrowPolicy(origin) {
    var meta = document.createElement("meta");
    meta.httpEquiv = "Content-Security-Policy";
    meta.content = "connect-src " + origin;
    document.head.appendChild(meta);
  }

  // ---- what the page knows --------------------------------------------------

  var fleet = {
    sites: new Map(), // site -> {status, state, since (ms, when the page saw the state begin)}
    devices: new Map(), // site + "/" + mac -> {site, mac, record}
    events: [],
    warnings: [],
    warningCount: 0,
    samples: { times: [], counts: new Map() }
  };
  var view = { sortKey: "site", sortUp: true, filter: "", rows: [], dirty: true };

  function warn(text) {
    fleet.warningCount += 1;
    fleet.warnings.unshift(text);
    if (fleet.warnings.length > WARNINGS_KEPT) fleet.warnings.length = WARNINGS_KEPT;
    if (window.console) console.warn(text);
    schedule();
  }

  function site(name) {
    var entry = fleet.sites.get(name);
    if (!entry) {
      if (fleet.sites.size >= SITES_MAX) return null;
      entry = { name: name, status: null, state: "offline", since: Date.now(), devices: 0 };
      fleet.sites.set(name, entry);
    }
    return entry;
  }

  function take(topic, payload) {
    var got = Records.readMessage(settingsNow.base, topic, payload);
    if (got.skipped) return warn(got.skipped);
    (got.warnings || []).forEach(warn);
    if (got.kind === "status" && got.deleted) {
      var gone = fleet.sites.get(got.site);
      if (gone) {
        gone.status = null;
        gone.state = "offline";
        view.dirty = true;
        forgetSite(got.site);
      }
    } else if (got.kind === "status") {
      var entry = site(got.site);
      if (!entry) return warn("record " + Text.terminalText(topic) + " skipped: more than " + SITES_MAX + " sites");
      entry.status = got.record;
      updateState(entry, Date.now());
    } else if (got.kind === "device") {
      var key = got.site + "/" + got.mac;
      var owner = fleet.sites.get(got.site);
      if (got.deleted) {
        if (fleet.devices.delete(key)) owner.devices -= 1;
        forgetSite(got.site);
      } else {
        var known = fleet.devices.has(key);
        if (!known && fleet.devices.size >= DEVICES_MAX)
          return warn("record " + Text.terminalText(topic) + " skipped: more than " + DEVICES_MAX + " devices");
        owner = site(got.site);
        if (!owner) return warn("record " + Text.terminalText(topic) + " skipped: more than " + SITES_MAX + " sites");
        fleet.devices.set(key, { site: got.site, mac: got.mac, record: got.record });
        if (!known) owner.devices += 1;
      }
      view.dirty = true;
    } else {
      addEvent(got.site, got.record);
    }
    schedule();
  }

  // A site without a status and without devices is no longer shown.
  function forgetSite(name) {
    var entry = fleet.sites.get(name);
    if (!entry || entry.status || entry.devices > 0) return;
    fleet.sites.delete(name);
    view.dirty = true;
  }

  // A site's state now; a change is an event of the fleet's own.
  function updateState(entry, now) {
    var state = Records.siteState(entry.status, now);
    if (state === entry.state && entry.status) return false;
    var was = entry.state;
    entry.state = state;
    entry.since = now;
    view.dirty = true;
    if (was !== state && entry.seen) {
      var cause = entry.status && entry.status.cause ? " (" + entry.status.cause + ")" : "";
      addEvent(entry.name, { event: "site " + state, time: new Date(now).toISOString(), note: cause });
    }
    entry.seen = true;
    return true;
  }

  function addEvent(siteName, record) {
    fleet.events.unshift({ site: siteName, record: record, fresh: true });
    if (fleet.events.length > EVENTS_KEPT) fleet.events.length = EVENTS_KEPT;
    schedule();
  }

  // ---- the broker -----------------------------------------------------------

  var settingsNow;
  var client = null;
  var login = null; // {username, password}: in memory only

  function connection(state, text) {
    var el = $("connection");
    el.dataset.state = state;
    el.textContent = text;
  }

  function connect() {
    if (client) client.end(true);
    var options = {
      protocolVersion: 4, clean: true, reconnectPeriod: 2000, connectTimeout: 10000, keepalive: 30,
      // Timers of the page's own: a worker made from a blob would need
      // the policy to allow such scripts.
      timerVariant: "native",
      clientId: "varnholt-dashboard-" + Math.random().toString(16).slice(2, 14)
    };
    if (login) {
      options.username = login.username;
      options.password = login.password;
    }
    var shown = Text.terminalText(settingsNow.broker);
    connection("connecting", "connecting to " + shown);
    client = window.mqtt.connect(settingsNow.broker, options);
    var own = client;
    client.on("connect", function () {
      if (own !== client) return;
      $("login").hidden = true;
      $("fleet").hidden = false;
      connection("connected", "connected to " + shown + (login ? " as " + Text.terminalText(login.username) : ""));
      // The retained records come again with the subscription: what the
      // page held may have changed or gone meanwhile.
      fleet.devices.clear();
      fleet.sites.forEach(function (entry) {
        entry.status = null;
        entry.devices = 0;
      });
      view.dirty = true;
      var base = settingsNow.base;
      own.subscribe([base + "/+/status", base + "/+/devices/+", base + "/+/events"], { qos: 0 }, function (err) {
        if (err) connection("error", "the broker refused the subscription: " + Text.terminalText(String(err.message || err)));
      });
      schedule();
    });
    client.on("message", function (topic, payload) {
      if (own === client) take(topic, payload);
    });
    client.on("error", function (err) {
      if (own !== client) return;
      // CONNACK 4 (bad user name or password) and 5 (not authorised).
      if (err && (err.code === 4 || err.code === 5)) {
        own.end(true);
        client = null;
        askLogin(login ? "The broker refused the login: wrong user name or password." :
          "The broker asks for a login.");
        return;
      }
      connection("error", "broker " + shown + ": " + Text.terminalText(String(err && err.message || err)));
    });
    client.on("reconnect", function () {
      if (own === client) connection("connecting", "reconnecting to " + shown);
    });
    client.on("offline", function () {
      if (own === client) connection("offline", "no connection to " + shown + "; trying again");
    });
  }

  function askLogin(message) {
    connection("login", "the broker " + Text.terminalText(settingsNow.broker) + " asks for a login");
    $("login-message").textContent = message;
    $("login").hidden = false;
    $("login-password").value = "";
    $("login-user").focus();
  }

  function onLogin(event) {
    event.preventDefault();
    var user = $("login-user").value;
    var password = $("login-password").value;
    $("login-password").value = "";
    login = { username: user, password: password };
    $("login-message").textContent = "Logging in…";
    connect();
  }

  // ---- rendering --------------------------------------------------------------

  var scheduled = false;

  function schedule() {
    if (scheduled) return;
    scheduled = true;
    // At most four times a second, however fast the records come.
    setTimeout(function () {
      requestAnimationFrame(function () {
        scheduled = false;
        render();
      });
    }, 250);
  }

  function render() {
    var now = Date.now();
    // A site whose status has not come again since a reconnection keeps
    // the state it had.
    fleet.sites.forEach(function (entry) { if (entry.status) updateState(entry, now); });
    renderSites();
    renderDevices();
    renderEvents();
    renderWarnings();
  }

  function ago(ms, now) {
    var s = Math.round((now - ms) / 1000);
    if (s < 0) return "in " + agoText(-s);
    if (s < 5) return "just now";
    return agoText(s) + " ago";
  }

  function agoText(s) {
    if (s < 90) return s + " s";
    if (s < 90 * 60) return Math.round(s / 60) + " min";
    if (s < 36 * 3600) return Math.round(s / 3600) + " h";
    return Math.round(s / 86400) + " days";
  }

  // An element showing TEXT by the rule, cut to a cell with the whole in
  // its tooltip.
  function cell(tag, text, className) {
    var el = document.createElement(tag);
    var c = Text.cellText(text);
    el.textContent = c.shown === "" ? "-" : c.shown;
    if (c.cut) el.title = c.whole;
    if (className) el.className = className;
    return el;
  }

  function timeCell(tag, iso, now) {
    var el = document.createElement(tag);
    if (typeof iso !== "string") {
      el.textContent = "-";
      return el;
    }
    var t = Date.parse(iso);
    el.textContent = ago(t, now);
    el.title = new Date(t).toISOString();
    return el;
  }

  function presentCounts() {
    var counts = new Map();
    fleet.sites.forEach(function (entry, name) { counts.set(name, 0); });
    fleet.devices.forEach(function (d) {
      var s = fleet.sites.get(d.site);
      if (d.record.present && s && s.state === "online") counts.set(d.site, (counts.get(d.site) || 0) + 1);
    });
    return counts;
  }

  var siteElements = new Map();

  function renderSites() {
    var now = Date.now();
    var names = Array.from(fleet.sites.keys()).sort();
    var counts = presentCounts();
    var box = $("sites");
    names.forEach(function (name, index) {
      var entry = fleet.sites.get(name);
      var el = siteElements.get(name);
      if (!el) {
        el = document.createElement("article");
        el.className = "site";
        el.setAttribute("data-site", name);
        siteElements.set(name, el);
      }
      if (box.children[index] !== el) box.insertBefore(el, box.children[index] || null);
      el.setAttribute("data-state", entry.state);
      var status = entry.status || {};
      el.replaceChildren();
      el.appendChild(cell("h3", name));
      var state = document.createElement("p");
      state.className = "state";
      var badge = document.createElement("span");
      badge.className = "badge";
      badge.textContent = entry.status ? entry.state : "no status";
      state.appendChild(badge);
      // A last will cannot know when the connection died ("since": null):
      // then the moment this page saw the state begin.
      var since = entry.state === "stale" ? status.heartbeat : status.since;
      if (entry.state === "stale") state.appendChild(document.createTextNode(" last heard "));
      else state.appendChild(document.createTextNode(" since "));
      state.appendChild(since ? timeCell("span", since, now) : timeCell("span", new Date(entry.since).toISOString(), now));
      if (status.cause) state.appendChild(cell("span", " (" + status.cause + ")"));
      el.appendChild(state);
      var facts = document.createElement("dl");
      fact(facts, "devices present", document.createTextNode(String(counts.get(name) || 0)));
      var last = document.createElement("span");
      if (typeof status.last_search === "string") {
        last.appendChild(timeCell("span", status.last_search, now));
        last.appendChild(document.createTextNode(status.last_search_complete === false ? ", incomplete" :
          status.last_search_complete === true ? ", complete" : ""));
      } else {
        last.textContent = "-";
      }
      fact(facts, "last search", last);
      fact(facts, "events dropped", document.createTextNode(typeof status.events_dropped === "number" ? String(status.events_dropped) : "-"));
      el.appendChild(facts);
    });
    siteElements.forEach(function (el, name) {
      if (!fleet.sites.has(name)) {
        el.remove();
        siteElements.delete(name);
      }
    });
    $("site-count").textContent = names.length + " (" + names.filter(function (n) {
      return fleet.sites.get(n).state === "online";
    }).length + " online)";
  }

  function fact(list, term, value) {
    var dt = document.createElement("dt");
    dt.textContent = term;
    var dd = document.createElement("dd");
    dd.appendChild(value);
    list.appendChild(dt);
    list.appendChild(dd);
  }

  // The sort key of a device's field: numbers as numbers, texts lower-case.
  function sortKey(d, key) {
    if (key === "site") return d.site.toLowerCase();
    if (key === "mac") return d.mac;
    if (key === "present") return shownPresent(d) ? 2 : d.record.present ? 1 : 0;
    var v = d.record[key];
    if (NUMERIC[key]) return typeof v === "number" ? v : -Infinity;
    if (key === "ip" && typeof v === "string") {
      var parts = v.split(".");
      if (parts.length === 4) return parts.map(function (p) { return ("00" + p).slice(-3); }).join(".");
    }
    return typeof v === "string" ? v.toLowerCase() : "";
  }

  function shownPresent(d) {
    var s = fleet.sites.get(d.site);
    return d.record.present === true && !!s && s.state === "online";
  }

  function matches(d, needle) {
    if (!needle) return true;
    var r = d.record;
    var digits = needle.replace(/[:-]/g, "");
    return d.site.toLowerCase().indexOf(needle) >= 0 ||
      (typeof r.name === "string" && r.name.toLowerCase().indexOf(needle) >= 0) ||
      r.mac.toLowerCase().indexOf(needle) >= 0 ||
      (digits !== "" && d.mac.toLowerCase().indexOf(digits) >= 0) ||
      (typeof r.ip === "string" && r.ip.indexOf(needle) >= 0);
  }

  function computeRows() {
    var needle = view.filter.trim().toLowerCase();
    var rows = [];
    fleet.devices.forEach(function (d) { if (matches(d, needle)) rows.push(d); });
    var key = view.sortKey, up = view.sortUp ? 1 : -1;
    var keyed = rows.map(function (d) { return { d: d, k: sortKey(d, key), t: d.site + "/" + d.mac }; });
    keyed.sort(function (a, b) {
      if (a.k < b.k) return -up;
      if (a.k > b.k) return up;
      return a.t < b.t ? -1 : a.t > b.t ? 1 : 0;
    });
    view.rows = keyed.map(function (x) { return x.d; });
    view.dirty = false;
  }

  function renderHead() {
    var head = $("device-head");
    head.replaceChildren();
    COLUMNS.forEach(function (col) {
      var th = document.createElement("th");
      th.scope = "col";
      var button = document.createElement("button");
      button.type = "button";
      button.dataset.key = col.key;
      button.textContent = col.title + (view.sortKey === col.key ? (view.sortUp ? " \u25b2" : " \u25bc") : "");
      th.setAttribute("aria-sort", view.sortKey === col.key ? (view.sortUp ? "ascending" : "descending") : "none");
      th.appendChild(button);
      head.appendChild(th);
    });
  }

  // Only the rows on screen are in the page (and a few around them), so
  // that a fleet of tens of thousands of devices scrolls as one of ten.
  function renderDevices() {
    if (view.dirty) computeRows();
    var now = Date.now();
    var scroller = $("devices-scroll");
    var body = $("device-rows");
    var total = view.rows.length;
    var first = Math.max(0, Math.floor(scroller.scrollTop / ROW_PX) - 10);
    var count = Math.ceil((scroller.clientHeight || 600) / ROW_PX) + 20;
    var last = Math.min(total, first + count);
    body.replaceChildren();
    body.appendChild(spacer(first * ROW_PX));
    for (var i = first; i < last; i++) body.appendChild(deviceRow(view.rows[i], now));
    body.appendChild(spacer((total - last) * ROW_PX));
    var present = 0;
    fleet.devices.forEach(function (d) { if (shownPresent(d)) present += 1; });
    $("device-count").textContent = (total === fleet.devices.size ? total : total + " of " + fleet.devices.size) +
      " (" + present + " present)";
  }

  function spacer(px) {
    var tr = document.createElement("tr");
    tr.className = "spacer";
    tr.setAttribute("aria-hidden", "true");
    tr.style.height = px + "px";
    return tr;
  }

  function deviceRow(d, now) {
    var r = d.record;
    var s = fleet.sites.get(d.site);
    var siteState = s ? s.state : "offline";
    var tr = document.createElement("tr");
    tr.setAttribute("data-site", d.site);
    tr.setAttribute("data-mac", d.mac);
    tr.setAttribute("data-present", shownPresent(d) ? "true" : "false");
    tr.className = "device" + (siteState !== "online" ? " site-" + siteState : r.present ? "" : " gone");
    COLUMNS.forEach(function (col) {
      var v = col.key === "site" ? d.site : r[col.key];
      if (col.key === "present") {
        var td = document.createElement("td");
        td.className = "present";
        td.textContent = siteState !== "online" ? "? site " + siteState : r.present ? "present" : "gone";
        if (siteState !== "online") td.title = "the site is " + siteState + ": whether the device is there is not known";
        tr.appendChild(td);
      } else if (col.time) {
        tr.appendChild(timeCell("td", v, now));
      } else if (typeof v === "number") {
        var n = document.createElement("td");
        n.className = "number";
        n.textContent = String(v);
        tr.appendChild(n);
      } else {
        tr.appendChild(cell("td", typeof v === "string" ? v : "", "f-" + col.key));
      }
    });
    return tr;
  }

  var eventsShown = [];

  function renderEvents() {
    var list = $("events");
    var now = Date.now();
    var fresh = fleet.events.filter(function (e) { return e.fresh; });
    for (var i = fresh.length - 1; i >= 0; i--) {
      fresh[i].fresh = false;
      var li = eventItem(fresh[i], now);
      list.insertBefore(li, list.firstChild);
      eventsShown.unshift(li);
    }
    while (eventsShown.length > EVENTS_KEPT) eventsShown.pop().remove();
  }

  function eventItem(e, now) {
    var r = e.record;
    var li = document.createElement("li");
    li.setAttribute("data-site", e.site);
    li.setAttribute("data-event", r.event);
    li.className = "event " + r.event.replace(/ /g, "-");
    li.appendChild(timeCell("time", r.time, now));
    li.appendChild(cell("span", e.site, "f-site"));
    var kind = document.createElement("span");
    kind.className = "kind";
    kind.textContent = r.event;
    li.appendChild(kind);
    if (r.note) li.appendChild(cell("span", r.note, "f-note"));
    if (typeof r.name === "string") li.appendChild(cell("span", r.name, "f-name"));
    if (typeof r.mac === "string") li.appendChild(cell("span", r.mac, "f-mac"));
    if (typeof r.ip === "string") li.appendChild(cell("span", r.ip, "f-ip"));
    if (r.changed) {
      Object.keys(r.changed).forEach(function (field) {
        var c = r.changed[field];
        var span = document.createElement("span");
        span.className = "f-change";
        var whole = Text.terminalText(field) + " " + changeValue(c.old, 0) + " \u2192 " + changeValue(c.new, 0);
        span.textContent = Text.cutText(Text.terminalText(field), Text.CELL) + " " + changeValue(c.old, Text.CELL) +
          " \u2192 " + changeValue(c.new, Text.CELL);
        if (span.textContent !== whole) span.title = whole;
        li.appendChild(span);
      });
    }
    return li;
  }

  // A changed value as the watch's lines show it: a text in quotes,
  // escaped by the rule (cut to MAX characters unless MAX is 0).
  function changeValue(v, max) {
    if (typeof v !== "string") return String(v);
    return "\"" + (max ? Text.cutText(Text.terminalText(v), max) : Text.terminalText(v)) + "\"";
  }

  function renderWarnings() {
    $("warning-count").textContent = String(fleet.warningCount);
    var list = $("warning-list");
    list.replaceChildren();
    fleet.warnings.forEach(function (w) {
      var li = document.createElement("li");
      li.textContent = Text.cutText(w, 300);
      list.appendChild(li);
    });
  }

  // ---- the chart ------------------------------------------------------------

  var chart = null;
  var chartSites = "";

  function sample() {
    var now = Date.now();
    var counts = presentCounts();
    var s = fleet.samples;
    s.times.push(now / 1000);
    counts.forEach(function (n, name) {
      if (!s.counts.has(name)) s.counts.set(name, s.times.slice(0, -1).map(function () { return null; }));
      s.counts.get(name).push(n);
    });
    s.counts.forEach(function (values, name) { if (!counts.has(name)) values.push(null); });
    if (s.times.length > SAMPLES_KEPT) {
      s.times.shift();
      s.counts.forEach(function (values) { values.shift(); });
    }
    drawChart();
    schedule();
  }

  function drawChart() {
    var box = $("chart");
    var names = Array.from(fleet.samples.counts.keys()).sort();
    var data = [fleet.samples.times].concat(names.map(function (n) { return fleet.samples.counts.get(n); }));
    var width = Math.max(300, box.clientWidth || 600);
    if (!window.uPlot) return;
    if (chart && chartSites === names.join("\n")) {
      chart.setData(data);
      return;
    }
    if (chart) chart.destroy();
    chartSites = names.join("\n");
    var series = [{}].concat(names.map(function (n, i) {
      return { label: Text.cutText(Text.terminalText(n), 24), stroke: "hsl(" + Math.round(i * 137.5 % 360) + ",65%,42%)", width: 2 };
    }));
    chart = new window.uPlot({
      width: width, height: 220, series: series,
      scales: { y: { range: function (u, min, max) { return [0, Math.max(1, max)]; } } },
      axes: [{}, { label: "present" }]
    }, data, box);
  }

  // ---- start ------------------------------------------------------------------

  function start() {
    settingsNow = settings();
    if (settingsNow.error) {
      connection("error", settingsNow.error);
      $("fleet").hidden = true;
      return;
    }
    narrowPolicy(settingsNow.origin);
    renderHead();
    $("device-head").addEventListener("click", function (event) {
      var button = event.target.closest("button");
      if (!button) return;
      var key = button.dataset.key;
      if (view.sortKey === key) view.sortUp = !view.sortUp;
      else { view.sortKey = key; view.sortUp = true; }
      view.dirty = true;
      renderHead();
      renderDevices();
    });
    $("search").addEventListener("input", function () {
      view.filter = $("search").value;
      view.dirty = true;
      $("devices-scroll").scrollTop = 0;
      renderDevices();
    });
    $("devices-scroll").addEventListener("scroll", function () { requestAnimationFrame(renderDevices); });
    $("login").addEventListener("submit", onLogin);
    window.addEventListener("resize", function () {
      if (chart) chart.setSize({ width: Math.max(300, $("chart").clientWidth || 600), height: 220 });
    });
    setInterval(sample, SAMPLE_MS);
    setInterval(schedule, 1000); // the relative times and the stale rule move on
    connect();
  }

  start();
})();
