// ctest-label: page
// The pairing form and the pairing screens, against the stub bridge.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import * as t from "./harness.mjs";

before(t.launch);
after(t.close);

const view = (state, fields = {}) => ({ state, code: "", approve_url: "", workspace: "", id: "", mode: "personal", message: "", ...fields });

test("the form fills its address from a link, else the desktop app's, and sends the trimmed fields", async () => {
  const cases = [
    [{ link: "https://linked.example.com", desktop_workspace: "https://desk.example.com" }, "https://linked.example.com"],
    [{ desktop_workspace: "https://desk.example.com" }, "https://desk.example.com"],
    [{}, ""],
  ];
  for (const [fields, address] of cases) {
    const stub = await t.openPage({ app_state: t.appState(fields), pair_start: null, pair_cancel: null });
    await t.waitForText(stub.page, "Pair this computer");
    assert.equal(await stub.page.$eval("#pair-address", (el) => el.value), address);
    await stub.page.close();
  }

  const stub = await t.openPage({ app_state: t.appState(), pair_start: null });
  const page = stub.page;
  await t.waitForText(page, "Pair this computer");
  await page.type("#pair-address", "   ");
  await t.clickText(page, "Pair");
  await t.waitPolls(stub, 2);
  assert.deepEqual(stub.callsOf("pair_start"), [], "nothing is sent while the address is blank");

  await page.$eval("#pair-address", (el) => { el.value = ""; });
  await page.type("#pair-address", "  https://team.example.com  ");
  await page.type("#pair-name", "  Lab box ");
  await t.shot(page, "form");
  await t.clickText(page, "Pair");
  await t.waitForCall(stub, "pair_start");
  await page.click("#mode-shared");
  await page.focus("#pair-address");
  await page.keyboard.press("Enter");
  const sent = await t.waitForCall(stub, "pair_start", 2);
  assert.deepEqual(sent, [
    { workspace: "https://team.example.com", name: "Lab box", mode: "personal" },
    { workspace: "https://team.example.com", name: "Lab box", mode: "shared" },
  ]);
  await page.close();
});

test("each pairing state shows its screen", async () => {
  const stub = await t.openPage({ app_state: t.appState({ pairing: view("starting") }), pair_cancel: null, open_page: null });
  const page = stub.page;
  await t.waitForText(page, "Asking your workspace for a code.");
  assert.equal(await t.text(page, "#pairing-code"), "····-····");
  assert.equal(await t.text(page, "#pairing-under"), "Waiting for you to confirm it");
  assert.equal(await page.evaluate(() => [...document.querySelectorAll("button")].find((b) => b.innerText === "Open the page again").disabled), true);

  const waiting = view("waiting", { code: "ABCD-1234", approve_url: "https://team.example.com/approve", workspace: "https://team.example.com", id: "team" });
  stub.setState(t.appState({ pairing: waiting }));
  await t.waitForText(page, "The page is open in your browser at team.example.com.");
  assert.equal(await t.text(page, "#pairing-code"), "ABCD-1234");
  await t.shot(page, "waiting-code");
  await t.clickText(page, "Open the page again");
  assert.deepEqual(await t.waitForCall(stub, "open_page"), [{ page: "approve" }]);

  stub.setState(t.appState({ pairing: { ...waiting, message: "could not reach the workspace: timed out" } }));
  await t.waitForText(page, "Still waiting: could not reach the workspace: timed out");

  stub.setState(t.appState({ pairing: { ...waiting, state: "expired" } }));
  await t.waitForText(page, "The code ran out");
  await t.waitForText(page, "Nobody confirmed it within ten minutes. Start again for a new one.");
  assert.equal(await page.$eval("#pairing-code", (el) => el.className), "code struck");
  await t.clickText(page, "Start again");
  await t.waitForCall(stub, "pair_cancel");
  await page.close();
});

test("a Pair that fails keeps what was typed, so trying again sends it", async () => {
  const stub = await t.openPage({ app_state: t.appState(), pair_start: () => { throw { err: "Could not start pairing" }; } });
  const page = stub.page;
  await t.waitForText(page, "Pair this computer");
  await page.$eval("#pair-address", (el) => { el.value = ""; });
  await page.type("#pair-address", "https://team.example.com");
  await page.type("#pair-name", "Lab box");
  await page.click("#mode-shared");
  await t.clickText(page, "Pair");
  await t.waitForText(page, "Could not start pairing");
  await t.clickText(page, "Pair");
  const sent = await t.waitForCall(stub, "pair_start", 2);
  const typed = { workspace: "https://team.example.com", name: "Lab box", mode: "shared" };
  assert.deepEqual(sent, [typed, typed]);
  assert.equal(await page.$eval("#pair-address", (el) => el.value), typed.workspace);
  assert.equal(await page.$eval("#pair-name", (el) => el.value), typed.name);
  await page.close();
});

test("a failed pairing goes back to the form with its message and address", async () => {
  const failed = view("failed", { workspace: "team.example.org", message: "No Palvenor workspace answers at team.example.org" });
  const stub = await t.openPage({ app_state: t.appState({ pairing: failed, desktop_workspace: "https://desk.example.com" }) });
  const page = stub.page;
  await t.waitForText(page, "No Palvenor workspace answers at team.example.org");
  await page.waitForFunction(() => document.querySelector("#pair-address")?.value === "team.example.org", { timeout: 30000 });
  await page.close();
});

test("an approved pairing selects its workspace; a shared one asks for the service first", async () => {
  const rows = [t.workspace({ id: "a.example.com", workspace: "https://a.example.com" }), t.workspace({ id: "b.example.com", workspace: "https://b.example.com", name: "Lab box", mode: "shared" })];
  const personal = view("approved", { code: "X", id: "a.example.com", workspace: "https://a.example.com" });
  let stub = await t.openPage({ app_state: t.paired(rows, { pairing: personal }) });
  await stub.page.waitForFunction(() => document.querySelector(".workspace.selected")?.dataset.id === "a.example.com", { timeout: 30000 });
  await stub.page.close();

  const shared = view("approved", { code: "Y", id: "b.example.com", workspace: "https://b.example.com", mode: "shared" });
  stub = await t.openPage({ app_state: t.paired(rows, { pairing: shared }), install_service: null });
  const page = stub.page;
  await t.waitForText(page, "One last step");
  await t.waitForText(page, "Lab box is paired for the workspace. To take jobs with nobody signed in, and after a restart, it runs as a background service.");
  await t.waitForText(page, "Your computer asks for its admin password once, to set the service up.");
  await t.clickText(page, "Set up the background service");
  await t.waitForCall(stub, "install_service");
  await page.waitForFunction(() => document.querySelector(".workspace.selected")?.dataset.id === "b.example.com", { timeout: 30000 });
  await page.close();
});
