// The page of ui/ in headless Chromium (Debian's own browser, never a downloaded one), served by
// request interception with the page's policy header, and a stub bridge that records every call and
// answers from a table the test fills.
import { mkdirSync, readFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, normalize, extname } from "node:path";
import { fileURLToPath } from "node:url";
import puppeteer from "puppeteer-core";

const here = dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.PALVENOR_SOURCE_DIR ?? join(here, "..", "..");
const binaryDir = process.env.PALVENOR_BINARY_DIR ?? join(sourceDir, "build", "ci");
export const shotDir = join(binaryDir, "test-output", "page");
const uiDir = join(sourceDir, "ui");
const interDir = join(uiDir, "node_modules", "@fontsource-variable", "inter");

export const ORIGIN = "https://palvenor.page";
export const POLICY =
  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; " +
  "connect-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png", ".woff2": "font/woff2", ".txt": "text/plain" };

function pageFile(path) {
  if (path === "/" || path === "") path = "/index.html";
  if (path.startsWith("/fonts/inter/")) {
    const name = path.slice("/fonts/inter/".length);
    return name === "LICENSE.txt" ? join(interDir, "LICENSE") : join(interDir, "files", name);
  }
  const file = normalize(join(uiDir, path));
  if (!file.startsWith(uiDir + "/")) return null;
  return file;
}

// Shortened polls for the tests.
export const TIMINGS = { state: 80, sessions: 80, toolsGap: 250, copied: 250 };

export function appState(overrides = {}) {
  return {
    paired: false,
    workspaces: [],
    hidden_apps: [],
    added_apps: [],
    hostname: "build-box",
    version: "0.2.27 (d169d76)",
    update: null,
    paused: false,
    service: false,
    pairing: null,
    autostart: false,
    movable: null,
    link: null,
    desktop_workspace: "",
    ...overrides,
  };
}

export function status(overrides = {}) {
  return {
    state: "online", name: "build-box", mode: "personal", workspace: "https://team.example.com", version: "0.2.27",
    apps: [], app_list: [], actions: [], roots: [], jobs: [], message: "", pid: 42, updated: Math.floor(Date.now() / 1000),
    live: true, ...overrides,
  };
}

export function workspace(overrides = {}) {
  const row = { id: "team.example.com", workspace: "https://team.example.com", name: "build-box", mode: "personal", status: status(), hosting: true, actions_folder: "/tmp/actions", ...overrides };
  return row;
}

export function paired(rows, overrides = {}) {
  return appState({ paired: rows.length > 0, workspaces: rows, ...overrides });
}

let browser = null;

export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), "palvenor-page-chromium-"));
  browser = await puppeteer.launch({
    executablePath: process.env.PALVENOR_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    userDataDir: profile,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-dev-shm-usage"],
    protocolTimeout: 120000,
  });
  browser.__profile = profile;
  mkdirSync(shotDir, { recursive: true });
  return browser;
}

export async function close() {
  if (!browser) return;
  const profile = browser.__profile;
  await browser.close();
  browser = null;
  rmSync(profile, { recursive: true, force: true });
}

// Opens the page with a stub bridge. `answers` maps a command to its answer: a value, or a function
// of the arguments that answers one (a thrown {err} becomes the call's failure).
export async function openPage(answers = {}, { width = 420, height = 660 } = {}) {
  const page = await browser.newPage();
  await page.setViewport({ width, height });
  const stub = { calls: [], answers: { app_state: appState(), agent_sessions: [], agents_tools: [], app_icons: {}, ...answers }, page };
  stub.callsOf = (cmd) => stub.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  stub.deliver = (name, payload) => page.evaluate((n, p) => window.__palvenorDeliver(n, p), name, JSON.stringify(payload));
  stub.setState = (state) => { stub.answers.app_state = state; };

  await page.exposeFunction("__palvenorStub", async (message) => {
    const { cmd, args } = message;
    stub.calls.push({ cmd, args });
    if (!(cmd in stub.answers)) return JSON.stringify({ err: `Command ${cmd} not allowed by ACL` });
    const answer = stub.answers[cmd];
    try {
      const value = typeof answer === "function" ? await answer(args ?? {}) : answer;
      return JSON.stringify({ ok: value === undefined ? null : value });
    } catch (failure) {
      return JSON.stringify({ err: failure?.err ?? String(failure) });
    }
  });
  await page.evaluateOnNewDocument((timings) => {
    window.__palvenorTimings = timings;
    window.webkit = { messageHandlers: { palvenor: { postMessage: (message) => window.__palvenorStub(JSON.parse(JSON.stringify(message))) } } };
  }, TIMINGS);

  await page.setRequestInterception(true);
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (url.origin !== ORIGIN) return request.abort("blockedbyclient");
    const file = pageFile(decodeURIComponent(url.pathname));
    let body;
    try {
      body = file && readFileSync(file);
    } catch {
      body = null;
    }
    if (!body) return request.respond({ status: 404, contentType: "text/plain", body: "missing" });
    request.respond({
      status: 200,
      contentType: TYPES[extname(file)] ?? "application/octet-stream",
      headers: { "Content-Security-Policy": POLICY, "X-Content-Type-Options": "nosniff" },
      body,
    });
  });
  stub.errors = [];
  page.on("pageerror", (error) => stub.errors.push(String(error)));
  await page.goto(`${ORIGIN}/index.html`, { waitUntil: "load" });
  await page.waitForFunction(() => document.querySelector("#app main") !== null, { timeout: 30000 });
  return stub;
}

// Waits until the page shows `text` somewhere in the element matched by `selector`.
export async function waitForText(page, text, selector = "#app") {
  try {
    await page.waitForFunction((t, s) => document.querySelector(s)?.innerText.includes(t), { timeout: 30000 }, text, selector);
  } catch (error) {
    const shown = await page.$eval(selector, (el) => el.innerText).catch(() => "(nothing)");
    throw new Error(`"${text}" not shown in ${selector}, which shows: ${shown}`, { cause: error });
  }
}

export async function waitForCall(stub, cmd, count = 1) {
  await stub.page.waitForFunction(() => true);
  const deadline = Date.now() + 30000;
  while (stub.callsOf(cmd).length < count) {
    if (Date.now() > deadline) throw new Error(`no ${cmd} call`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return stub.callsOf(cmd);
}

// Waits for `count` more answers of app_state after now: polls that have reached the page.
export async function waitPolls(stub, count) {
  const seen = stub.callsOf("app_state").length;
  return waitForCall(stub, "app_state", seen + count + 1);
}

export async function text(page, selector) {
  return page.$eval(selector, (el) => el.innerText);
}

export async function clickText(page, label, selector = "button") {
  const handle = await page.waitForFunction(
    (l, s) => [...document.querySelectorAll(s)].find((el) => el.innerText.trim() === l && !el.disabled),
    { timeout: 30000 }, label, selector);
  await handle.asElement().click();
}

export async function shot(page, name) {
  await page.screenshot({ path: join(shotDir, `${name}.png`) });
}
