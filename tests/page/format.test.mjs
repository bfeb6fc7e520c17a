// ctest-label: page
// The texts the page makes from the program's values.
import assert from "node:assert/strict";
import { test } from "node:test";
import { appNameFromPath, doingText, hostOf, sessionLine, sessionTitle, sinceText, tokensText } from "../../ui/js/format.js";

test("an app's name comes from its program's path", () => {
  const cases = [
    ["/opt/My_Tool-2.sh", "My Tool 2"],
    ["C:\\Program Files\\Paint\\mspaint.EXE", "mspaint"],
    ["/Applications/Big  App.app", "Big  App"],
    ["/usr/bin/run--it__now", "run it now"],
    ["/usr/bin/tool.tar", "tool.tar"],
    ["plain", "plain"],
  ];
  for (const [path, name] of cases) assert.equal(appNameFromPath(path), name, path);
});

test("token counts are cut to one decimal below a hundred units", () => {
  const cases = [
    [0, ""], [1, "1 tokens"], [999, "999 tokens"], [1000, "1K tokens"], [1550, "1.5K tokens"], [1999, "1.9K tokens"],
    [99999, "99.9K tokens"], [100000, "100K tokens"], [999999, "999K tokens"], [1000000, "1M tokens"],
    [1250000, "1.2M tokens"], [150000000, "150M tokens"],
  ];
  for (const [n, shown] of cases) assert.equal(tokensText(n), shown, String(n));
});

test("working time reads in minutes, hours and days", () => {
  const now = Date.parse("2026-05-01T12:00:00Z");
  const ago = (ms) => new Date(now - ms).toISOString();
  const cases = [
    [ago(59_000), "<1m"], [ago(60_000), "1m"], [ago(59 * 60_000), "59m"], [ago(65 * 60_000), "1h 05m"],
    [ago((23 * 60 + 59) * 60_000), "23h 59m"], [ago((26 * 60 + 10) * 60_000), "1d 2h"], [new Date(now + 5000).toISOString(), "<1m"],
    ["", ""], ["not a time", ""],
  ];
  for (const [since, shown] of cases) assert.equal(sinceText(since, now), shown, since);
});

test("what an agent does shows its first line and tool names plainly", () => {
  const cases = [
    ["mcp__palvenor_session__post_update", "Palvenor: post update"],
    ["mcp__PalvenorX__ask-it", "Palvenor: ask it"],
    ["mcp__git_hub__create__pr", "git hub: create pr"],
    ["Reading   files\tnow\nsecond line", "Reading files now"],
    ["", ""],
  ];
  for (const [doing, shown] of cases) assert.equal(doingText(doing), shown, doing);
});

test("a session row's title and line", () => {
  const since = new Date(Date.now() - 30_000).toISOString();
  const cases = [
    [{ title: "  Fix it ", kind: "workspace" }, "Fix it", "Codex"],
    [{ title: "", kind: "workspace" }, "Chat", "Codex"],
    [{ title: "", kind: "card" }, "A task", "Codex"],
    [{ title: "", kind: "", busy: true, since, tokens: 1550, doing: "mcp__palvenor_session__post_update" }, "Starting", "Codex · <1m · 1.5K tokens · Palvenor: post update"],
    [{ title: "", kind: "" }, "Ready for the next task", "Codex"],
    [{ title: "", kind: "", agent_name: "Ada", model: "gpt-5", effort: "high" }, "Ready for the next task", "Ada · gpt-5 high"],
  ];
  for (const [row, title, line] of cases) {
    const full = { tool: "Codex", model: "", effort: "", agent_name: "", since: "", doing: "", tokens: 0, busy: false, ...row };
    assert.equal(sessionTitle(full), title);
    assert.equal(sessionLine(full), line);
  }
});

test("a workspace's host, or the address when it does not parse", () => {
  assert.equal(hostOf("https://team.example.com/"), "team.example.com");
  assert.equal(hostOf("http://127.0.0.1:8090"), "127.0.0.1:8090");
  assert.equal(hostOf("not an address"), "not an address");
});
