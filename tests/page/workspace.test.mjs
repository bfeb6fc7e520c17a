// ctest-label: page
// A paired computer's page against the stub bridge: status words, Overview, Apps and Jobs, and
// workspace texts that must stay text.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import * as t from "./harness.mjs";

before(t.launch);
after(t.close);

const old = Math.floor(Date.now() / 1000) - 600;

test("each workspace shows its word and note", async () => {
  const cases = [
    [{}, {}, "Online", null],
    [{ paused: true }, {}, "Paused", null],
    [{ paused: true, service: true }, { mode: "shared" }, "Online", null],
    [{}, { status: t.status({ state: "removed", live: false, message: "An admin removed it." }) }, "Removed", "An admin removed it."],
    [{}, { status: t.status({ state: "removed", live: false }) }, "Removed", "The workspace removed this computer."],
    [{}, { status: t.status({ state: "offline" }) }, "Offline", "Cannot reach team.example.com. It keeps trying."],
    [{}, { status: t.status({ state: "starting" }) }, "Starting", null],
    [{}, { status: t.status({ live: false, updated: old }) }, "Not running", "The helper is not running. Quit and open Palvenor Helper again."],
    [{}, { status: null }, "Not running", "The helper is not running. Quit and open Palvenor Helper again."],
    [{ service: true }, { mode: "shared", status: null }, "Not running", "The background service is not answering. Restart the computer, or remove and set up the service again."],
  ];
  const stub = await t.openPage({});
  for (const [app, row, word, note] of cases) {
    stub.setState(t.paired([t.workspace(row)], app));
    await t.waitPolls(stub, 2);
    assert.equal(await t.text(stub.page, "#status-word"), word, JSON.stringify([app, row]));
    const shown = await stub.page.$eval("#app", () => document.querySelector("#status-note")?.innerText ?? null);
    assert.equal(shown, note, word);
  }
  await stub.page.close();
});

test("the Overview's switches, name, agents and unpairing", async () => {
  const agents = { state: "running", reason: "", message: "", tasks: 2, device: "d" };
  const tools = [
    { brand: "claude", name: "Claude Code", installed: true, signed_in: false, linked: false, signin: "claude auth login" },
    { brand: "codex", name: "Codex", installed: true, signed_in: true, linked: false, signin: "codex login" },
    { brand: "cursor", name: "Cursor", installed: false, signed_in: null, linked: false, signin: "agent login" },
    { brand: "grok", name: "Grok Build", installed: true, signed_in: true, linked: true, signin: "grok login" },
    { brand: "antigravity", name: "Antigravity", installed: true, signed_in: false, linked: false, signin: "" },
  ];
  let release;
  const linkDone = new Promise((resolve) => { release = resolve; });
  const rows = [t.workspace({ status: t.status({ agents }) }), t.workspace({ id: "other", workspace: "https://other.example.com" })];
  const stub = await t.openPage({
    app_state: t.paired(rows), set_paused: null, set_autostart: null, helper_rename: (a) => a.name, unpair: null,
    agents_tools: tools, agents_off: null, tool_link: () => linkDone, tool_unlink: null,
  });
  const page = stub.page;
  await t.waitForText(page, "Working on 2 tasks now");
  await t.waitForText(page, "Not signed in: run this in your terminal");
  const lines = await page.$$eval(".tool-line", (els) => els.map((el) => el.innerText));
  assert.deepEqual(lines, ["Not signed in: run this in your terminal", "Not linked", "Not on this computer", "Linked: your agents run with it here", "Add your Gemini API key in Palvenor, on this computer"]);
  await t.shot(page, "overview");

  await page.click("#taking-jobs");
  assert.deepEqual(await t.waitForCall(stub, "set_paused"), [{ paused: true }]);
  await page.click("#start-at-login");
  assert.deepEqual(await t.waitForCall(stub, "set_autostart"), [{ on: true }]);

  await page.click("#agents-switch");
  assert.deepEqual(await t.waitForCall(stub, "agents_off"), [{ workspace: "team.example.com" }]);

  // Linking: its own tool's progress shows, another tool's is ignored.
  await page.click("[aria-label='Link Codex']");
  await t.waitForCall(stub, "tool_link");
  await stub.deliver("agents://link", { tool: "codex", stage: "installing_runtime", detail: { bytes: 3 * 1048576, size_mb: 30 } });
  await t.waitForText(page, "Downloading Node.js: 3 of 30 MB");
  await stub.deliver("agents://link", { tool: "grok", stage: "starting_adapter", detail: null });
  await stub.deliver("agents://link", { tool: "codex", stage: "starting_adapter", detail: null });
  await t.waitForText(page, "Starting it once to try it");
  const toolsBefore = stub.callsOf("agents_tools").length;
  release(null);
  await t.waitForCall(stub, "agents_tools", toolsBefore + 1);

  // The name: Escape puts it back, Enter sends it trimmed, at most 120 characters.
  assert.equal(await page.$eval("#computer-name", (el) => el.maxLength), 120);
  await page.click("#computer-name", { clickCount: 3 });
  await page.type("#computer-name", "Thrown away");
  await page.keyboard.press("Escape");
  assert.equal(await page.$eval("#computer-name", (el) => el.value), "build-box");
  await page.click("#computer-name", { clickCount: 3 });
  await page.type("#computer-name", "  Lab box  ");
  await page.keyboard.press("Enter");
  assert.deepEqual(await t.waitForCall(stub, "helper_rename"), [{ workspace: "team.example.com", name: "Lab box" }]);

  await t.clickText(page, "Unpair");
  await t.waitForText(page, "Take this computer off team.example.com?");
  await t.clickText(page, "Keep");
  await t.clickText(page, "Unpair");
  await page.click("[aria-label='Unpair this computer']");
  assert.deepEqual(await t.waitForCall(stub, "unpair"), [{ workspace: "team.example.com" }]);

  // The program's event selects a workspace.
  await stub.deliver("helper://workspace", "other");
  await page.waitForFunction(() => document.querySelector(".workspace.selected")?.dataset.id === "other", { timeout: 30000 });
  await page.close();
});

test("the agents line follows the switch and the status", async () => {
  const agents = (fields) => ({ state: "waiting", reason: "", message: "", tasks: 0, device: "", ...fields });
  const cases = [
    [{ paused: true }, agents({ state: "running" }), "Paused: resume Taking jobs to run your agents."],
    [{}, agents({ state: "running" }), "Ready for their next task"],
    [{}, agents({ state: "running", tasks: 1 }), "Working on 1 task now"],
    [{}, agents({ reason: "error", message: "The tool would not start." }), "The tool would not start."],
    [{}, agents({ state: "no_tools", message: "Link a coding tool first." }), "Link a coding tool first."],
  ];
  const stub = await t.openPage({ agents_tools: [] });
  for (const [app, part, line] of cases) {
    stub.setState(t.paired([t.workspace({ status: t.status({ agents: part }) })], app));
    await t.waitForText(stub.page, line, ".agents");
  }
  stub.setState(t.paired([t.workspace({ status: t.status({ agents: agents({ state: "off" }) }) })]));
  stub.answers.agents_on = null;
  await t.waitPolls(stub, 2);
  await stub.page.click("#agents-switch");
  await t.waitForText(stub.page, "Starting your agents", ".agents");
  assert.deepEqual(stub.callsOf("agents_on"), [{ workspace: "team.example.com" }]);
  await stub.page.close();
});

test("the Apps tab lists, removes, puts back and adds apps", async () => {
  const hash = (c) => c.repeat(32);
  const appList = [
    { id: "paint", name: "Paint", path: "/usr/bin/paint", source: "found", icon: hash("a") },
    { id: "crm", name: "CRM", path: "/opt/crm", source: "workspace", icon: hash("b") },
    { id: "mine", name: "Mine", path: "/opt/mine", source: "added" },
    { id: "gone", name: "Gone", path: "/opt/gone", source: "added" },
    { id: "hid", name: "Hidden one", path: "/opt/hid", source: "found", icon: hash("c") },
  ];
  const row = t.workspace({ status: t.status({ app_list: appList }) });
  const png = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  const stub = await t.openPage({
    app_state: t.paired([row], { added_apps: ["mine"], hidden_apps: ["/opt/hid"] }),
    app_icons: (a) => Object.fromEntries(a.hashes.map((h) => [h, h === hash("a") ? png : null])),
    app_remove: null, app_hide: null, app_restore: null, app_pick: "/opt/My_Tool-2.sh", app_add: "my-tool-2",
  });
  const page = stub.page;
  await page.click("#tab-apps");
  await t.waitForText(page, "From Palvenor");
  assert.deepEqual(await page.$$eval(".panel .apps .app-name", (els) => els.map((el) => el.innerText)), ["Paint", "CRM", "Mine"]);
  assert.deepEqual(await page.$$eval(".panel .apps .label", (els) => els.map((el) => el.innerText)), ["From Palvenor", "Added here"]);
  await t.waitForText(page, "Removed apps 1");
  await page.waitForFunction(() => document.querySelector(".app-icon")?.src?.startsWith("data:image/png;base64,"), { timeout: 30000 });
  await t.waitPolls(stub, 3);
  assert.deepEqual(stub.callsOf("app_icons"), [{ hashes: [hash("a"), hash("b"), hash("c")] }], "asked once for each new hash");

  await page.click("[aria-label='Remove Mine']");
  assert.deepEqual(await t.waitForCall(stub, "app_remove"), [{ id: "mine" }]);
  await page.click("[aria-label='Remove Paint']");
  assert.deepEqual(await t.waitForCall(stub, "app_hide"), [{ path: "/usr/bin/paint" }]);
  await page.click(".fold summary");
  await t.waitForText(page, "Still on this computer. Tasks in Palvenor can't open them here.");
  await page.click("[aria-label='Put Hidden one back']");
  assert.deepEqual(await t.waitForCall(stub, "app_restore"), [{ path: "/opt/hid" }]);

  await t.clickText(page, "Add an app");
  await page.waitForSelector("#proposal-name");
  assert.equal(await page.$eval("#proposal-name", (el) => el.value), "My Tool 2");
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.querySelector("#proposal-name"), { timeout: 30000 });
  await t.clickText(page, "Add an app");
  await page.waitForSelector("#proposal-name");
  await page.type("#proposal-name", " ");
  await page.keyboard.press("Enter");
  assert.deepEqual(await t.waitForCall(stub, "app_add"), [{ name: "My Tool 2", path: "/opt/My_Tool-2.sh" }]);

  const emptyTexts = [
    [{ hidden_apps: ["/opt/x"] }, [{ id: "x", name: "X", path: "/opt/x", source: "found" }], "None left on the list. Put one back, or add the program a task should open."],
    [{}, [], "No apps found yet. Add the program a task should open."],
  ];
  for (const [app, list, shown] of emptyTexts) {
    stub.setState(t.paired([t.workspace({ status: t.status({ app_list: list }) })], app));
    await t.waitForText(page, shown);
  }
  stub.setState(t.paired([t.workspace({ status: t.status({ apps: ["Notes"] }) })]));
  await page.waitForFunction(() => [...document.querySelectorAll(".apps .app-name")].map((e) => e.innerText).join() === "Notes", { timeout: 30000 });
  await page.close();
});

test("the Jobs tab shows agents at work and those waiting", async () => {
  const since = (minutes) => new Date(Date.now() - minutes * 60000 - 5000).toISOString();
  const base = { workspace: "https://team.example.com", workspace_id: "team.example.com", thread_id: "", card_id: "", board_id: "", card_key: "", agent_id: "", agent_name: "", brand: "codex", tool: "Codex", model: "", effort: "", since: "", doing: "", tokens: 0, busy: false, lane: false };
  const sessions = [
    { ...base, id: "1", kind: "card", card_key: "PAL-7", title: "Fix the login", busy: true, since: since(0), tokens: 1550, doing: "mcp__palvenor_session__post_update", agent_name: "Ada", model: "gpt-5", effort: "high" },
    { ...base, id: "2", kind: "workspace", title: "", busy: true, since: since(125), tokens: 99999 },
    { ...base, id: "3", kind: "workspace", title: "Idle chat" },
    { ...base, id: "4", kind: "", title: "" },
    { ...base, id: "5", workspace_id: "elsewhere", title: "Not here", busy: true },
  ];
  const stub = await t.openPage({ app_state: t.paired([t.workspace()]), agent_sessions: sessions });
  const page = stub.page;
  await t.waitForText(page, "Agents are working", ".tabs");
  await page.click("#tab-jobs");
  await t.waitForText(page, "Agents at work", "h2");
  assert.equal(await page.$eval("h2 .count", (el) => el.innerText), "2");
  assert.equal(await page.$eval(".fold summary", (el) => el.innerText.replace(/\s+/g, " ").trim()), "Waiting for work 2");
  const lines = await page.$$eval(".sessions .session-line", (els) => els.map((el) => el.innerText));
  assert.deepEqual(lines.slice(0, 2), ["Ada · gpt-5 high · <1m · 1.5K tokens · Palvenor: post update", "Codex · 2h 05m · 99.9K tokens"]);
  await page.click(".fold summary");
  await t.waitForText(page, "Open and doing nothing. They close by themselves.");
  const titles = await page.$$eval(".sessions .session-title", (els) => els.map((el) => el.innerText.replace(/\s+/g, " ")));
  assert.deepEqual(titles, ["PAL-7 Fix the login Working", "Chat Working", "Idle chat", "Ready for the next task"]);
  await t.shot(page, "jobs");

  stub.answers.agent_sessions = [sessions[2]];
  await page.waitForFunction(() => document.querySelector("h2")?.innerText === "Agents", { timeout: 30000 });
  await page.waitForFunction(() => !document.querySelector(".tabs").innerText.includes("Agents are working"), { timeout: 30000 });
  await page.close();
});

test("workspace texts show as text, and polls keep what a person types", async () => {
  const bad = `<img src=x onerror="window.hit=1">`;
  const session = { workspace: bad, workspace_id: "team.example.com", id: bad, kind: "card", thread_id: "", card_id: "", board_id: "", card_key: bad, title: bad, agent_id: "", agent_name: bad, brand: bad, tool: bad, model: bad, effort: "", since: "", doing: bad, tokens: 0, busy: true, lane: false };
  const row = t.workspace({
    name: bad,
    status: t.status({ state: "removed", live: false, message: bad, name: bad, app_list: [{ id: bad, name: bad, path: bad, source: "workspace" }],
      agents: { state: "waiting", reason: "", message: bad, tasks: 0, device: "" } }),
  });
  const tools = [{ brand: bad, name: bad, installed: true, signed_in: false, linked: false, signin: bad }];
  const stub = await t.openPage({ app_state: t.paired([row, t.workspace({ id: "x", workspace: bad })]), agent_sessions: [session], agents_tools: tools });
  const page = stub.page;
  await t.waitForText(page, `Removed`);
  await t.waitForText(page, bad, "#status-note");
  await page.waitForFunction((b) => document.querySelector(".agents")?.innerText.includes(b), { timeout: 30000 }, bad);
  assert.equal(await page.$eval("#computer-name", (el) => el.value), bad);
  await t.shot(page, "hostile");
  await page.click("#tab-apps");
  await t.waitForText(page, bad, ".apps");
  await page.click("#tab-jobs");
  await t.waitForText(page, bad, ".sessions");
  await t.waitPolls(stub, 2);
  assert.equal(await page.$$eval("img", (els) => els.filter((el) => !el.classList.contains("logo")).length), 0);
  assert.equal(await page.evaluate(() => window.hit), undefined);
  assert.deepEqual(stub.errors, []);

  // Typing into the name field across five polls keeps its text and the focus.
  await page.click("#tab-overview");
  await page.click("#computer-name", { clickCount: 3 });
  await page.keyboard.type("Half typ");
  await t.waitPolls(stub, 5);
  await page.keyboard.type("ed");
  assert.equal(await page.$eval("#computer-name", (el) => el.value), "Half typed");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "computer-name");
  await page.close();
});

test("typing in the pairing form survives the polls", async () => {
  const stub = await t.openPage({ app_state: t.appState({ desktop_workspace: "" }) });
  const page = stub.page;
  await page.waitForSelector("#pair-address");
  await page.focus("#pair-address");
  await page.keyboard.type("https://te");
  await t.waitPolls(stub, 5);
  await page.keyboard.type("am.example.com");
  assert.equal(await page.$eval("#pair-address", (el) => el.value), "https://team.example.com");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "pair-address");
  await page.close();
});
