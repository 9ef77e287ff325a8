#!/usr/bin/env node
// A picture of the fleet's dashboard (scripts/demo.sh --fleet --screenshot):
// headless Chromium, driven by puppeteer-core (NODE_PATH: the build's
// dashboard/npm/node_modules), logs in with the given login when the
// broker asks for one, waits until SITES sites are online and their
// devices listed, and saves the page as a PNG.
//   dashboard_screenshot.js URL FILE SITES USER PASSWORD-FILE
// Runs where the page's broker is reached (the lab's namespaces).
"use strict";
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

async function main() {
  const [url, file, sites, user, passwordFile] = process.argv.slice(2);
  if (!passwordFile) {
    console.error("usage: dashboard_screenshot.js URL FILE SITES USER PASSWORD-FILE");
    return 2;
  }
  const puppeteer = require("puppeteer-core");
  const chromium = process.env.VARNHOLT_CHROMIUM ||
    (process.env.PATH || "").split(":").map((d) => path.join(d, "chromium")).find((p) => fs.existsSync(p));
  if (!chromium) {
    console.error("dashboard_screenshot: chromium is not installed (scripts/install-deps.sh --browser)");
    return 77;
  }
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "varnholt-screenshot-"));
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile];
  if (process.getuid?.() === 0) args.push("--no-sandbox"); // Chromium's sandbox does not start as root
  const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args: args, pipe: true,
    defaultViewport: { width: 1280, height: 900 } });
  try {
    const page = await browser.newPage();
    await page.goto(url, { waitUntil: "load" });
    await page.waitForFunction(() => !document.getElementById("login").hidden ||
      document.getElementById("connection").dataset.state === "connected", { timeout: 20000 });
    if (!(await page.$eval("#login", (f) => f.hidden))) {
      await page.type("#login-user", user);
      await page.type("#login-password", fs.readFileSync(passwordFile, "utf8").split("\n")[0]);
      await page.click("#login button[type=submit]");
    }
    await page.waitForFunction((n) => document.querySelectorAll('article.site[data-state="online"]').length >= n &&
      document.querySelectorAll('tr.device[data-present="true"]').length > 0, { timeout: 30000 }, Number(sites));
    await new Promise((r) => setTimeout(r, 5000)); // a few points on the chart
    await page.screenshot({ path: file, fullPage: true });
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  return 0;
}

main().then((code) => process.exit(code), (e) => {
  console.error("dashboard_screenshot: " + (e && e.message || e));
  process.exit(1);
});
