// The dashboard in headless Chromium, driven by puppeteer-core, against a
// lab that tests/e2e/fleet/dashboard_check.py builds: the broker's
// WebSocket listener serving the page, sites with agents and simulated
// devices, and a publisher login of the test's own. The lab is described
// by the JSON file $VARNHOLT_DASHBOARD_LAB; without it (or without
// Chromium or puppeteer-core) every case is skipped with a note.
"use strict";
const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const Text = require("../text.js");

const labFile = process.env.VARNHOLT_DASHBOARD_LAB;
let lab = null;
let skip = false;
if (!labFile || !fs.existsSync(labFile)) skip = "no lab: run through tests/e2e/fleet/dashboard_check.py";
else lab = JSON.parse(fs.readFileSync(labFile, "utf8"));
let puppeteer = null;
let mqtt = null;
if (!skip) {
  try {
    puppeteer = require("puppeteer-core");
    mqtt = require("mqtt");
  } catch (e) {
    skip = "puppeteer-core or mqtt is not installed (npm ci in the build's dashboard folder)";
  }
}
if (!skip && !(lab.chromium && fs.existsSync(lab.chromium))) skip = "chromium is not installed";
if (skip) console.log("# skipped: " + skip);

const secret = (file) => fs.readFileSync(file, "utf8").split("\n")[0];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let browser, page, loader, userData;
const pageErrors = [];
const violations = [];

// Polls CHECK in the page until it gives a true value or LIMIT seconds pass:
// [value, seconds it took] (seconds null when it never did).
async function waitFor(check, limit, arg) {
  const started = Date.now();
  for (;;) {
    const value = await page.evaluate(check, arg);
    if (value) return [value, (Date.now() - started) / 1000];
    if (Date.now() - started > limit * 1000) return [value, null];
    await sleep(200);
  }
}

function publish(topic, payload, retain = true) {
  return new Promise((resolve, reject) =>
    loader.publish(lab.base + "/" + topic, payload, { qos: 1, retain }, (err) => (err ? reject(err) : resolve())));
}

function labDevice(siteName, ...args) {
  const site = lab.sites.find((s) => s.name === siteName);
  execFileSync(site.lab[0], site.lab.slice(1).concat(["device"], args), { timeout: 60000, stdio: "pipe" });
}

const row = (site, mac) => `tr[data-site="${site}"][data-mac="${mac}"]`;
function rowState(sel) {
  const tr = document.querySelector(sel);
  if (!tr) return null;
  const cells = Array.from(tr.children).map((td) => td.textContent);
  return { present: tr.dataset.present, cells: cells, className: tr.className };
}

test.describe("the dashboard in a browser", { skip: skip || false }, () => {
  test.before(async () => {
    userData = fs.mkdtempSync(path.join(os.tmpdir(), "varnholt-dashboard-chromium-"));
    const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--user-data-dir=" + userData,
      "--ignore-certificate-errors-spki-list=" + lab.brokerSpki];
    // Chromium's sandbox does not start as root; users run it with theirs.
    if (process.getuid?.() === 0) args.push("--no-sandbox");
    browser = await puppeteer.launch({ executablePath: lab.chromium, headless: true, args: args, pipe: true,
      defaultViewport: { width: 1280, height: 1000 } });
    page = await browser.newPage();
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    page.on("console", (m) => { if (/Content Security Policy/i.test(m.text())) violations.push(m.text()); });
    loader = await mqtt.connectAsync(lab.broker, { username: lab.loader.username, password: secret(lab.loader.passwordFile),
      protocolVersion: 4, clean: true, reconnectPeriod: 0 });
  });

  test.after(async () => {
    if (loader) await loader.endAsync();
    if (browser) await browser.close();
    if (userData) fs.rmSync(userData, { recursive: true, force: true });
  });

  test("the login form: a wrong password is said, the read-only login shows the fleet", async () => {
    // No query: the broker is the WebSocket of the page's own host, the topic varnholt.
    await page.goto(lab.page.split("?")[0], { waitUntil: "load" });
    let [asked] = await waitFor(() => !document.getElementById("login").hidden &&
      document.getElementById("login-message").textContent, 15);
    assert.match(String(asked), /asks for a login/);
    assert.match(await page.$eval("#connection", (e) => e.textContent), new RegExp(lab.broker + "/ asks for a login"));
    await page.type("#login-user", lab.reader.username);
    await page.type("#login-password", "not-" + secret(lab.reader.passwordFile));
    await page.click("#login button[type=submit]");
    [asked] = await waitFor(() => /wrong user name or password/.test(document.getElementById("login-message").textContent) &&
      !document.getElementById("login").hidden, 15);
    assert.ok(asked, "the page says the login was refused");
    await page.type("#login-password", secret(lab.reader.passwordFile));
    await page.click("#login button[type=submit]");
    const [connected] = await waitFor(() => document.getElementById("connection").dataset.state === "connected" &&
      document.getElementById("login").hidden, 15);
    assert.ok(connected, "connected with the reader's login");
    // The password stays in the page's memory alone.
    const kept = await page.evaluate(() => [location.href, localStorage.length, sessionStorage.length, document.cookie,
      document.getElementById("login-password").value]);
    assert.deepStrictEqual(kept.slice(1), [0, 0, "", ""]);
    assert.ok(!kept[0].includes(secret(lab.reader.passwordFile)));
  });

  test("over TLS: the page speaks wss:// to the broker", async () => {
    const other = await browser.newPage();
    try {
      await other.goto(lab.page.replace(/broker=[^&]*/, "broker=" + lab.tlsBroker), { waitUntil: "load" });
      await other.waitForFunction(() => !document.getElementById("login").hidden, { timeout: 15000 });
      await other.type("#login-user", lab.reader.username);
      await other.type("#login-password", secret(lab.reader.passwordFile));
      await other.click("#login button[type=submit]");
      await other.waitForFunction(() => document.getElementById("connection").dataset.state === "connected" &&
        document.querySelector('article[data-site="beta"]'), { timeout: 20000 });
      assert.match(await other.$eval("#connection", (e) => e.textContent), /^connected to wss:/);
    } finally {
      await other.close();
    }
  });

  test("every site and device with its state", async () => {
    const [all, took] = await waitFor(() => {
      const sites = ["alpha", "beta"].every((s) => document.querySelector(`[data-site="${s}"][data-state="online"]:not(tr)`));
      const macs = [["alpha", "025648006001"], ["alpha", "025648006002"], ["beta", "025648006101"]];
      const rows = macs.map(([s, m]) => document.querySelector(`tr[data-site="${s}"][data-mac="${m}"][data-present="true"]`));
      return sites && rows.every(Boolean) && rows.map((r) => r.children[1].textContent);
    }, 30);
    assert.ok(took !== null, "both sites online and their three devices present");
    assert.deepStrictEqual(all, ["Pump", "Valve", "Gate"]);
    const pump = await page.evaluate(rowState, row("alpha", "025648006001"));
    assert.strictEqual(pump.cells[2], "02:56:48:00:60:01");
    assert.strictEqual(pump.cells[3], "198.18.60.11");
    assert.strictEqual(pump.cells[7], "Hall A");
    const seen = await page.evaluate((sel) => document.querySelector(sel).children[11].title, row("alpha", "025648006001"));
    assert.match(seen, /^\d{4}-\d\d-\d\dT/, "the exact time of the last sighting on hover");
  });

  test("a device changed, stopped and started is shown changed, gone and back", async (t) => {
    // One search takes up to about 2 s in the lab (the quiet rule); a
    // device leaves after two missed searches (the watch's rule).
    const oneSearch = 2;
    const pump = row("alpha", "025648006001"), valve = row("alpha", "025648006002");
    labDevice("alpha", "set", "Pump", 'text9="Hall B"');
    let [, took] = await waitFor((sel) => document.querySelector(sel)?.children[7].textContent === "Hall B", 20, pump);
    t.diagnostic("changed: shown " + took + " s after the lab's command");
    assert.ok(took !== null && took <= lab.interval + oneSearch + 2, "the change shown within interval + a search + 2 s: " + took);
    const [event] = await waitFor(() => Array.from(document.querySelectorAll('#events li[data-event="changed"]'))
      .map((li) => li.textContent).find((x) => x.includes("Hall B")), 5);
    assert.match(String(event), /text9 "Hall A" → "Hall B"/);

    labDevice("alpha", "stop", "Valve");
    [, took] = await waitFor((sel) => document.querySelector(sel)?.dataset.present === "false", 25, valve);
    t.diagnostic("gone: shown " + took + " s after the lab's command");
    assert.ok(took !== null && took <= 2 * lab.interval + oneSearch + 2, "gone within two intervals + a search + 2 s: " + took);
    const gone = await page.evaluate(rowState, valve);
    assert.strictEqual(gone.cells[9], "gone");

    labDevice("alpha", "start", "Valve");
    [, took] = await waitFor((sel) => document.querySelector(sel)?.dataset.present === "true", 20, valve);
    t.diagnostic("back: shown " + took + " s after the lab's command");
    assert.ok(took !== null && took <= lab.interval + oneSearch + 2, "back within interval + a search + 2 s: " + took);
    const kinds = await page.evaluate(() => Array.from(document.querySelectorAll("#events li"))
      .filter((li) => li.textContent.includes("Valve")).map((li) => li.dataset.event));
    assert.deepStrictEqual(kinds.slice(0, 2), ["appeared", "left"], "the events newest first");
  });

  test("a site whose heartbeat is older than three intervals is stale", async () => {
    const now = Date.now();
    const status = (heartbeat, interval) => JSON.stringify({ state: "online", version: "0.1.0", adapters: [],
      since: new Date(now - 3600e3).toISOString(), events_dropped: 0, heartbeat: new Date(heartbeat).toISOString(),
      last_search: new Date(heartbeat).toISOString(), last_search_complete: true, devices: 1, interval: interval,
      instance: "0123456789abcdef", host: "gamma-host", pid: 4242 });
    await publish("gamma/status", status(now - 600e3, 2));
    await publish("gamma/devices/0256480070A0", JSON.stringify({ name: "Meter", mac: "02:56:48:00:70:A0", ip: "198.18.62.10",
      first_seen: new Date(now - 3600e3).toISOString(), last_seen: new Date(now - 600e3).toISOString(), present: true }));
    // Fresh now; stale 3 s later without another record.
    await publish("delta/status", status(now, 1));
    let [state] = await waitFor(() => {
      const g = document.querySelector('article[data-site="gamma"]'), d = document.querySelector('article[data-site="delta"]');
      return g && d && [g.dataset.state, d.dataset.state];
    }, 10);
    assert.deepStrictEqual(state, ["stale", "online"]);
    const meter = await page.evaluate(rowState, row("gamma", "0256480070A0"));
    assert.strictEqual(meter.present, "false", "a stale site's device is not shown present");
    assert.match(meter.className, /site-stale/);
    const [, took] = await waitFor(() => document.querySelector('article[data-site="delta"]').dataset.state === "stale", 8);
    assert.ok(took !== null, "a heartbeat that stops turns its site stale");
    await publish("delta/status", "");
    [state] = await waitFor(() => !document.querySelector('article[data-site="delta"]'), 5);
    assert.ok(state, "a deleted status and no device: the site is gone");
  });

  test("a hostile name is shown as escaped text and adds no element", async () => {
    const hostile = "\u001b[31mRed\u001b[0m<script>window.__owned=1</script><img src=x onerror=\"window.__owned=2\">\u202eevil\u2066";
    const before = await page.evaluate(() => document.querySelectorAll("script,img,iframe,object,embed,b").length);
    await publish("gamma/devices/0256480070A1", JSON.stringify({ name: hostile, mac: "02:56:48:00:70:A1", ip: "198.18.62.11",
      text8: "\u202e\u2067x", text9: "<b>bold</b>", first_seen: new Date().toISOString(), last_seen: new Date().toISOString(),
      present: true }));
    const [cells] = await waitFor((sel) => {
      const tr = document.querySelector(sel);
      return tr && [tr.children[1].textContent, tr.children[1].title, tr.children[6].textContent, tr.children[7].textContent];
    }, 10, row("gamma", "0256480070A1"));
    const expected = Text.cellText(hostile);
    assert.ok(expected.cut);
    assert.deepStrictEqual(cells, [expected.shown, expected.whole, "\\u{202E}\\u{2067}x", "<b>bold</b>"]);
    const after = await page.evaluate(() => [document.querySelectorAll("script,img,iframe,object,embed,b").length,
      typeof window.__owned, /[\u001b\u202e\u2066\u2067]/.test(document.body.innerText)]);
    assert.deepStrictEqual(after, [before, "undefined", false]);
  });

  test("hostile records are skipped or shown safely", async (t) => {
    const seen = new Date().toISOString();
    const device = (fields) => JSON.stringify(Object.assign({ name: "Probe", first_seen: seen, last_seen: seen, present: true }, fields));
    await publish("gamma/devices/0256480070B1", "{\"name\": \"not json");
    await publish("gamma/devices/0256480070B2", device({ present: "yes", name: 5 }));
    await publish("gamma/devices/NOTAMAC", device({}));
    // Another site's name and MAC in the payload: the topic's hold.
    await publish("gamma/devices/0256480070B4", device({ site: "alpha", mac: "02:56:48:00:60:01", name: "Forged" }));
    await publish("epsilon/status", "\u0000\u00ff not a status");
    await publish("gamma/events", "[\"not\", \"an event\"]", false);
    const [forged] = await waitFor((sel) => {
      const tr = document.querySelector(sel);
      return tr && [tr.children[0].textContent, tr.children[1].textContent, tr.children[2].textContent];
    }, 10, row("gamma", "0256480070B4"));
    assert.deepStrictEqual(forged, ["gamma", "Forged", "02:56:48:00:70:B4"]);
    // A megabyte last: the broker's WebSocket listener hands it over slowly.
    const bigAt = Date.now();
    await publish("gamma/devices/0256480070B3", device({ name: "x".repeat(1 << 20) }));
    const [big] = await waitFor(() => document.getElementById("warning-list").textContent.includes("0256480070B3 skipped"), 90);
    t.diagnostic("a record of 1 MB skipped " + (Date.now() - bigAt) / 1000 + " s after it was published");
    assert.ok(big, "the record of 1 MB is skipped");
    const [warnings] = await waitFor(() => {
      const text = document.getElementById("warning-list").textContent;
      return ["0256480070B1 skipped: not JSON", "0256480070B2 skipped", "0256480070B3 skipped: 10", "NOTAMAC skipped",
        "0256480070B4: its \"site\" alpha is not the topic's", "epsilon/status skipped", "gamma/events skipped"]
        .every((w) => text.includes(w)) && text;
    }, 10);
    assert.ok(warnings, "a warning names each hostile record's topic");
    const state = await page.evaluate(() => [
      ["0256480070B1", "0256480070B2", "0256480070B3"].map((m) => !!document.querySelector(`tr[data-mac="${m}"]`)),
      document.querySelectorAll('tr[data-site="alpha"]').length, !!document.querySelector('[data-site="epsilon"]'),
      document.querySelector('tr[data-site="alpha"][data-mac="025648006001"]').children[1].textContent,
      document.getElementById("connection").dataset.state]);
    assert.deepStrictEqual(state, [[false, false, false], 2, false, "Pump", "connected"]);
    for (const mac of ["0256480070A1", "0256480070B1", "0256480070B2", "0256480070B3", "0256480070B4"])
      await publish("gamma/devices/" + mac, "");
    await publish("gamma/devices/NOTAMAC", "");
    await publish("epsilon/status", "");
    const [cleared] = await waitFor(() => document.querySelectorAll('tr[data-site="gamma"]').length === 1, 10);
    assert.ok(cleared, "deleted records leave the table");
  });

  test("the page allows no connection but to its broker", async () => {
    const policy = await page.evaluate(() => Array.from(document.querySelectorAll('meta[http-equiv="Content-Security-Policy"]'))
      .map((m) => m.content));
    assert.match(policy[0], /script-src 'self'/);
    const blocked = await page.evaluate((other) => new Promise((resolve) => {
      document.addEventListener("securitypolicyviolation", (e) => resolve(e.effectiveDirective + " " + e.blockedURI), { once: true });
      try {
        new WebSocket(other);
      } catch (e) {
        resolve("threw " + e.name);
      }
      setTimeout(() => resolve("allowed"), 3000);
    }), lab.broker.replace(/:\d+$/, ":8883"));
    assert.match(blocked, /connect-src|threw/);
    assert.deepStrictEqual(pageErrors, []);
    assert.deepStrictEqual(violations.filter((v) => !/8883/.test(v)), []);
  });

  test("a picture of the page", async () => {
    // A few samples on the chart first.
    await sleep(4000);
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: lab.screenshot, fullPage: true });
    assert.ok(fs.statSync(lab.screenshot).size > 10000);
  });

  test("a killed agent's site turns offline", async (t) => {
    const site = lab.sites.find((s) => s.name === "alpha");
    // The agent is the child of timeout(1), which the lab started it under.
    const pids = execFileSync("pgrep", ["-P", String(site.agent)], { encoding: "utf8" }).split(/\s+/).filter(Boolean);
    assert.ok(pids.length === 1, "the agent's process: " + pids);
    process.kill(Number(pids[0]), "SIGKILL");
    t.diagnostic("killed " + pids[0] + " at " + new Date().toISOString());
    const [, took] = await waitFor(() => document.querySelector('article[data-site="alpha"]').dataset.state === "offline" &&
      document.querySelector('tr[data-site="alpha"][data-mac="025648006001"]').dataset.present === "false", 1.5 * lab.keepalive + 5);
    t.diagnostic("offline shown " + took + " s after SIGKILL");
    assert.ok(took !== null, "site alpha offline and its devices not shown present");
    const event = await page.evaluate(() => document.querySelector('#events li[data-site="alpha"]').dataset.event);
    assert.strictEqual(event, "site offline");
    const beta = await page.evaluate(() => document.querySelector('article[data-site="beta"]').dataset.state);
    assert.strictEqual(beta, "online");
  });

  test("responsive with 20 sites of 50 devices and with 20,000 records", async (t) => {
    const seen = new Date().toISOString();
    const status = JSON.stringify({ state: "online", since: seen, heartbeat: seen, interval: 600, devices: 50,
      events_dropped: 0, last_search: seen, last_search_complete: true });
    const jobs = [];
    const total = () => Number(document.getElementById("device-count").textContent.split(" ")[0]);
    const before = await page.evaluate(total);
    const record = (i, name) => JSON.stringify({ name: name, ip: "198.19." + (i >> 8 & 255) + "." + (i & 255),
      value6: i % 7, value7: 1, text8: "T-" + i, text9: "Hall " + (i % 13), value16: i, first_seen: seen, last_seen: seen,
      present: true });
    const mac = (prefix, i) => prefix + ("000000" + i.toString(16).toUpperCase()).slice(-6);
    for (let s = 0; s < 20; s++) {
      const name = "s" + String(s).padStart(2, "0");
      jobs.push(publish(name + "/status", status));
      for (let d = 0; d < 50; d++) jobs.push(publish(name + "/devices/" + mac("02AA" + String(s).padStart(2, "0"), d), record(d, name + "-dev" + d)));
    }
    await Promise.all(jobs);
    let [, took] = await waitFor((n) => document.querySelectorAll('article.site[data-state="online"]').length >= 21 &&
      Number(document.getElementById("device-count").textContent.split(" ")[0]) === n, 60, before + 1000);
    t.diagnostic("20 sites of 50 devices shown " + took + " s after they were published");
    assert.ok(took !== null, "every site and device of the 20 sites listed");

    const bulk = [];
    bulk.push(publish("bulk/status", status));
    for (let i = 0; i < 20000; i++) bulk.push(publish("bulk/devices/" + mac("02BB00", i), record(i, "bulk-" + i)));
    const started = Date.now();
    await Promise.all(bulk);
    [, took] = await waitFor((n) => Number(document.getElementById("device-count").textContent.split(" ")[0]) === n, 90,
      before + 21000);
    t.diagnostic("20,000 records published in " + (Date.now() - started) / 1000 + " s, all shown " + took + " s after the first");
    assert.ok(took !== null, "20,000 records more counted");
    const rows = await page.evaluate(() => document.querySelectorAll("tr.device").length);
    assert.ok(rows > 10 && rows < 200, "only the rows on screen are drawn: " + rows);

    // The page still answers: a search over them all, a sort, a scroll.
    let t0 = Date.now();
    await page.type("#search", "bulk-1999");
    [, took] = await waitFor((n) => document.getElementById("device-count").textContent.startsWith("11 of " + n + " "), 10,
      before + 21000);
    const searchMs = Date.now() - t0;
    t.diagnostic("the search typed and shown in " + searchMs + " ms");
    assert.ok(took !== null, "the search finds bulk-1999 and bulk-19990..19999");
    await page.evaluate(() => { document.getElementById("search").value = ""; document.getElementById("search").dispatchEvent(new Event("input")); });
    t0 = Date.now();
    await page.click('#device-head button[data-key="value16"]');
    await page.click('#device-head button[data-key="value16"]');
    const top = await page.evaluate(() => document.querySelector("tr.device").children[8].textContent);
    t.diagnostic("two sorts of them all in " + (Date.now() - t0) + " ms");
    assert.strictEqual(top, "19999", "sorted by value16, descending");
    const scrolled = await page.evaluate(async () => {
      const box = document.getElementById("devices-scroll");
      box.scrollTop = box.scrollHeight / 2;
      await new Promise((r) => setTimeout(r, 300));
      return Number(document.querySelector("tr.device").children[8].textContent);
    });
    assert.ok(scrolled > 5000 && scrolled < 15000, "the middle of the table drawn after a scroll: " + scrolled);
    assert.ok(searchMs < 5000, "the search answered within 5 s: " + searchMs + " ms");

    // The events: newest first, the latest 200 kept.
    const events = [];
    for (let i = 0; i < 250; i++)
      events.push(publish("bulk/events", JSON.stringify({ time: new Date().toISOString(), event: "appeared",
        name: "event-" + i, mac: "02:BB:00:00:00:01", ip: "198.19.0.1" }), false));
    await Promise.all(events);
    const [kept] = await waitFor(() => {
      const items = Array.from(document.querySelectorAll('#events li[data-site="bulk"]'));
      return items.length === 200 && items[0].textContent.includes("event-249") &&
        items[199].textContent.includes("event-50") && document.querySelectorAll("#events li").length;
    }, 15);
    assert.strictEqual(kept, 200, "200 events kept, newest first");
  });
});
