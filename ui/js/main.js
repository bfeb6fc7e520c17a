// The tray window's page: the pairing form and screens, the paired workspaces with their status, and
// each workspace's Overview, Apps and Jobs tabs. Everything it shows comes from the program's commands.
import { call, failureText, listen } from "./bridge.js";
import { h, patch } from "./dom.js";
import {
  appNameFromPath,
  hostOf,
  plural,
  sessionLine,
  sessionTitle,
  workspaceStatus,
} from "./format.js";
import { timings } from "./timings.js";

const root = document.getElementById("app");

const ui = {
  view: null,
  selected: null,
  tab: "overview",
  addingWorkspace: false,
  approval: "",
  lastStep: null,
  filledFrom: "",
  sessions: [],
  tools: null,
  toolsRunning: false,
  toolsEnded: -Infinity,
  panelShown: false,
  linking: null,
  linkProgress: null,
  agentsAsked: new Map(),
  confirmUnpair: null,
  proposal: null,
  proposals: 0,
  icons: new Map(),
  busy: new Set(),
  errors: {},
  copied: "",
};

// ---- talking to the program ----

async function loadState() {
  try {
    ui.view = await call("app_state");
  } catch (failure) {
    ui.errors.page = failureText(failure);
    render();
    return;
  }
  ui.errors.page = "";
  followState();
  render();
  fillForm();
  askIcons();
}

async function pollState() {
  await loadState();
  setTimeout(pollState, timings.state);
}

async function pollSessions() {
  if (ui.view?.paired) {
    try {
      const rows = await call("agent_sessions");
      if (Array.isArray(rows)) ui.sessions = rows;
      render();
    } catch {
      // The next poll asks again.
    }
  }
  setTimeout(pollSessions, timings.sessions);
}

// Runs one action of the page: one at a time per scope, its failure shown in that scope.
async function act(scope, work, { reload = true } = {}) {
  if (ui.busy.has(scope)) return undefined;
  ui.busy.add(scope);
  ui.errors[scope] = "";
  render();
  let answer;
  try {
    answer = await work();
    if (reload) await loadState();
  } catch (failure) {
    ui.errors[scope] = failureText(failure);
  } finally {
    ui.busy.delete(scope);
    render();
  }
  return answer;
}

function followState() {
  const view = ui.view;
  const pairing = view.pairing;
  if (pairing?.state === "approved") {
    const mark = `${pairing.code}|${pairing.id}`;
    if (ui.approval !== mark) {
      ui.approval = mark;
      ui.selected = pairing.id;
      ui.tab = "overview";
      ui.addingWorkspace = false;
      if (pairing.mode === "shared" && !view.service) ui.lastStep = { id: pairing.id };
    }
  }
  if (!view.workspaces.some((w) => w.id === ui.selected)) ui.selected = view.workspaces[0]?.id ?? null;
  for (const [id, asked] of ui.agentsAsked) {
    const row = view.workspaces.find((w) => w.id === id);
    if (!row || agentsOn(row) === asked) ui.agentsAsked.delete(id);
  }
}

// The address field follows a deep link or a failed pairing once each, unless the person is typing.
function fillForm() {
  const field = document.getElementById("pair-address");
  if (!field || document.activeElement === field) return;
  const pairing = ui.view.pairing;
  const source = pairing?.state === "failed" ? `failed|${pairing.workspace}|${pairing.message}` : ui.view.link ? `link|${ui.view.link}` : "";
  if (!source || source === ui.filledFrom) return;
  ui.filledFrom = source;
  field.value = pairing?.state === "failed" ? pairing.workspace : ui.view.link;
}

function appEntries(status) {
  if (Array.isArray(status?.app_list) && status.app_list.length) return status.app_list;
  return (status?.apps ?? []).map((text) => ({ id: text, name: text, path: "", source: "found" }));
}

async function askIcons() {
  const wanted = new Set();
  for (const row of ui.view?.workspaces ?? [])
    for (const entry of appEntries(row.status))
      if (typeof entry.icon === "string" && entry.icon && !ui.icons.has(entry.icon)) wanted.add(entry.icon);
  if (!wanted.size) return;
  for (const hash of wanted) ui.icons.set(hash, undefined);
  try {
    const answer = await call("app_icons", { hashes: [...wanted] });
    for (const [hash, url] of Object.entries(answer ?? {}))
      ui.icons.set(hash, typeof url === "string" && url.startsWith("data:image/png;base64,") ? url : null);
    render();
  } catch {
    // A failed call is not asked again.
  }
}

async function loadTools({ after = false } = {}) {
  if (ui.linking || ui.toolsRunning) return;
  if (!after && performance.now() - ui.toolsEnded < timings.toolsGap) return;
  ui.toolsRunning = true;
  try {
    const rows = await call("agents_tools");
    if (Array.isArray(rows)) ui.tools = rows;
  } catch {
    // The rows it had stay.
  } finally {
    ui.toolsRunning = false;
    ui.toolsEnded = performance.now();
    render();
  }
}

async function copyText(text, mark) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    document.body.append(area);
    area.select();
    document.execCommand("copy");
    area.remove();
  }
  ui.copied = mark;
  render();
  setTimeout(() => {
    if (ui.copied === mark) {
      ui.copied = "";
      render();
    }
  }, timings.copied);
}

// ---- pieces ----

function errorLine(scope) {
  const text = ui.errors[scope];
  return text ? h("p", { className: "error", role: "alert" }, text) : null;
}

function button(label, onClick, { kind = "", disabled = false, aria, key } = {}) {
  return h("button", { type: "button", className: kind ? `button ${kind}` : "button", onClick, disabled, aria: { label: aria }, key }, label);
}

function toggle(label, checked, onChange, { disabled = false, note = null, id } = {}) {
  return h(
    "label",
    { className: "toggle" },
    h("span", { className: "toggle-text" }, h("span", { className: "toggle-label" }, label), note ? h("span", { className: "muted" }, note) : null),
    h("input", { type: "checkbox", role: "switch", id, checked, disabled, onChange }),
    h("span", { className: "slider", aria: { hidden: "true" } }),
  );
}

function header() {
  const update = ui.view?.update;
  return h(
    "header",
    { className: "top" },
    h("img", { className: "logo", src: "/logo.svg", alt: "" }),
    h("span", { className: "title" }, "Palvenor Helper"),
    update?.ready
      ? h("span", { className: "update" }, "A newer version is ready.",
          button("Restart now", () => act("update", () => call("update_restart")), { kind: "small", disabled: ui.busy.has("update") }))
      : null,
  );
}

// ---- the pairing form and screens ----

function formScreen() {
  const view = ui.view;
  const pairing = view.pairing;
  const canCancel = view.paired || !!view.link || pairing?.state === "failed";
  const pair = () =>
    act("form", async () => {
      const address = document.getElementById("pair-address").value.trim();
      if (!address) {
        document.getElementById("pair-address").focus();
        return;
      }
      const name = document.getElementById("pair-name").value.trim();
      const mode = document.getElementById("mode-shared").checked ? "shared" : "personal";
      await call("pair_start", { workspace: address, name, mode });
    });
  const cancel = () =>
    act("form", async () => {
      await call("pair_cancel");
      ui.addingWorkspace = false;
      ui.filledFrom = "";
    });
  const onKey = (event) => {
    if (event.key === "Enter") pair();
  };
  return h(
    "main",
    { className: "screen form", key: "form" },
    h("h1", null, "Pair this computer"),
    h("p", { className: "muted" }, "Link this computer to your Palvenor workspace so it can take jobs there."),
    pairing?.state === "failed" && pairing.message ? h("p", { className: "error", role: "alert", id: "pair-message" }, pairing.message) : null,
    errorLine("form"),
    h(
      "label",
      { className: "field" },
      h("span", null, "Workspace address"),
      h("input", {
        id: "pair-address",
        type: "text",
        autocomplete: "off",
        spellcheck: false,
        placeholder: "https://your-team.palvenor.app",
        value: view.link ?? view.desktop_workspace ?? "",
        onKeydown: onKey,
      }),
    ),
    h(
      "label",
      { className: "field" },
      h("span", null, "Name for this computer"),
      h("input", { id: "pair-name", type: "text", maxLength: 120, autocomplete: "off", placeholder: view.hostname, value: "", onKeydown: onKey }),
    ),
    h(
      "fieldset",
      { className: "modes" },
      h("legend", null, "Who uses it"),
      h("label", { className: "mode" },
        h("input", { type: "radio", name: "mode", id: "mode-personal", checked_once: true }),
        h("span", null, h("strong", null, "Personal"), h("span", { className: "muted" }, "It takes jobs while you are signed in here."))),
      h("label", { className: "mode" },
        h("input", { type: "radio", name: "mode", id: "mode-shared", checked_once: false }),
        h("span", null, h("strong", null, "Shared"), h("span", { className: "muted" }, "A computer for the whole team; it can run with nobody signed in."))),
    ),
    h(
      "div",
      { className: "actions" },
      button("Pair", pair, { kind: "primary", disabled: ui.busy.has("form") }),
      canCancel ? button("Cancel", cancel, { disabled: ui.busy.has("form") }) : null,
    ),
  );
}

function pairingScreen(pairing) {
  const expired = pairing.state === "expired";
  const host = pairing.workspace ? hostOf(pairing.workspace) : "";
  let text = "Asking your workspace for a code.";
  if (pairing.state === "waiting")
    text = `The page is open in your browser${host ? ` at ${host}` : ""}. Sign in if it asks you to, check that this is the computer, and click Pair.`;
  if (expired) text = "Nobody confirmed it within ten minutes. Start again for a new one.";
  let under = "Waiting for you to confirm it";
  if (pairing.state === "waiting" && pairing.message) under = `Still waiting: ${pairing.message}`;
  const cancel = () => act("pairing", () => call("pair_cancel"));
  return h(
    "main",
    { className: "screen pairing", key: "pairing" },
    h("h1", null, expired ? "The code ran out" : "Confirm the code in Palvenor"),
    h("p", { className: "muted", id: "pairing-text" }, text),
    h(
      "div",
      { className: "code-box" },
      h("span", { className: expired ? "code struck" : "code", id: "pairing-code" }, pairing.code || "····-····"),
      button(ui.copied === "code" ? "Code copied" : "Copy the code", () => copyText(pairing.code, "code"), { kind: "small", disabled: !pairing.code }),
    ),
    expired ? null : h("p", { className: "muted waiting", id: "pairing-under" }, under),
    errorLine("pairing"),
    h(
      "div",
      { className: "actions" },
      expired
        ? button("Start again", cancel, { kind: "primary", disabled: ui.busy.has("pairing") })
        : [
            button("Open the page again", () => act("pairing", () => call("open_page", { page: "approve" }), { reload: false }), {
              kind: "primary",
              disabled: !pairing.approve_url,
            }),
            button("Cancel", cancel, { disabled: ui.busy.has("pairing") }),
          ],
    ),
  );
}

function lastStepScreen() {
  const row = ui.view.workspaces.find((w) => w.id === ui.lastStep.id);
  const name = row?.name || "This computer";
  const movable = ui.view.movable;
  const install = async () => {
    await act("laststep", () => call("install_service"));
    if (!ui.errors.laststep) ui.lastStep = null;
    render();
  };
  return h(
    "main",
    { className: "screen laststep", key: "laststep" },
    h("h1", null, "One last step"),
    h("p", null, `${name} is paired for the workspace. To take jobs with nobody signed in, and after a restart, it runs as a background service.`),
    h("ul", { className: "notes" },
      h("li", null, "Your computer asks for its admin password once, to set the service up."),
      h("li", null, "It runs as your account and only does what the workspace's admins allow for each action.")),
    movable ? h("p", { className: "error" }, movable) : errorLine("laststep"),
    h(
      "div",
      { className: "actions" },
      button("Set up the background service", install, { kind: "primary", disabled: ui.busy.has("laststep") || !!movable }),
      button("Not now", () => {
        ui.lastStep = null;
        render();
      }),
    ),
  );
}

// ---- the paired workspaces ----

function agentsOn(row) {
  const agents = row.status?.live ? row.status.agents : null;
  return !!agents && agents.state !== "off";
}

function agentsLine(row) {
  const asked = ui.agentsAsked.get(row.id);
  const agents = row.status?.agents;
  if (ui.view.paused) return h("p", { className: "muted" }, "Paused: resume Taking jobs to run your agents.");
  if (asked === true) return h("p", { className: "muted" }, "Starting your agents");
  if (asked === false || !agents || agents.state === "off") return null;
  if (agents.state === "running") {
    const n = agents.tasks ?? 0;
    return h("p", { className: "muted" }, n > 0 ? `Working on ${n} task${n === 1 ? "" : "s"} now` : "Ready for their next task");
  }
  if (agents.reason === "error") return h("p", { className: "error" }, agents.message);
  return agents.message ? h("p", { className: "muted" }, agents.message) : null;
}

function linkProgressText(progress) {
  const detail = progress?.detail;
  switch (progress?.stage) {
    case "checking_auth":
      return "Checking that it is signed in";
    case "installing_runtime": {
      const mb = Math.floor((detail?.bytes ?? 0) / 1048576);
      return `Downloading Node.js: ${mb} of ${detail?.size_mb ?? 0} MB`;
    }
    case "installing_adapter":
      return `Installing what it needs (${detail?.size_mb ?? 0} MB)`;
    case "starting_adapter":
      return "Starting it once to try it";
    default:
      return "Linking";
  }
}

function toolRow(tool) {
  let line;
  let command = "";
  if (ui.linking === tool.brand) line = linkProgressText(ui.linkProgress);
  else if (tool.linked) line = "Linked: your agents run with it here";
  else if (tool.installed) {
    if (tool.signed_in === false) {
      if (tool.brand === "antigravity") line = "Add your Gemini API key in Palvenor, on this computer";
      else if (tool.signin) {
        line = "Not signed in: run this in your terminal";
        command = tool.signin;
      } else line = `Not signed in: sign in to ${tool.name} on this computer`;
    } else line = "Not linked";
  } else line = "Not on this computer";
  const link = async () => {
    ui.linking = tool.brand;
    ui.linkProgress = null;
    await act("tools", () => call("tool_link", { tool: tool.brand }), { reload: false });
    ui.linking = null;
    ui.linkProgress = null;
    await loadTools({ after: true });
  };
  const unlink = async () => {
    await act("tools", () => call("tool_unlink", { tool: tool.brand }), { reload: false });
    await loadTools({ after: true });
  };
  return h(
    "li",
    { className: "tool", key: `tool-${tool.brand}`, dataset: { brand: tool.brand } },
    h("span", { className: `tool-icon brand-${toolBrandClass(tool.brand)}`, aria: { hidden: "true" } }, (tool.name || "?").slice(0, 1)),
    h("span", { className: "tool-text" },
      h("span", { className: "tool-name" }, tool.name),
      h("span", { className: "muted tool-line" }, line),
      command
        ? h("span", { className: "command" }, h("code", null, command),
            button(ui.copied === `cmd-${tool.brand}` ? "Command copied" : "Copy the command", () => copyText(command, `cmd-${tool.brand}`), { kind: "small" }))
        : null),
    tool.linked
      ? button("Unlink", unlink, { kind: "small", disabled: !!ui.linking || ui.busy.has("tools"), aria: `Unlink ${tool.name}` })
      : tool.installed
        ? button("Link", link, { kind: "small", disabled: !!ui.linking || ui.busy.has("tools"), aria: `Link ${tool.name}` })
        : null,
  );
}

function toolBrandClass(brand) {
  return ["claude", "codex", "cursor", "grok", "antigravity"].includes(brand) ? brand : "other";
}

function agentsPanel(row) {
  if (!ui.panelShown) {
    ui.panelShown = true;
    queueMicrotask(() => loadTools());
  }
  const shown = ui.agentsAsked.has(row.id) ? ui.agentsAsked.get(row.id) : agentsOn(row);
  const turn = async (event) => {
    const on = event.target.checked;
    ui.agentsAsked.set(row.id, on);
    await act(`agents-${row.id}`, () => call(on ? "agents_on" : "agents_off", { workspace: row.id }));
    if (ui.errors[`agents-${row.id}`]) ui.agentsAsked.delete(row.id);
    render();
  };
  return h(
    "section",
    { className: "panel agents", key: "agents" },
    toggle("Run my agents here", shown, turn, { note: "Your agents take their tasks and chats here.", id: "agents-switch" }),
    agentsLine(row),
    errorLine(`agents-${row.id}`),
    ui.tools === null
      ? h("p", { className: "muted" }, "Looking for coding tools")
      : h("ul", { className: "tools" }, ui.tools.map(toolRow)),
    errorLine("tools"),
  );
}

function serviceLine() {
  const view = ui.view;
  const busy = ui.busy.has("overview");
  return h(
    "section",
    { className: "panel service", key: "service" },
    h("div", { className: "line" },
      h("span", { className: "toggle-text" }, h("span", { className: "toggle-label" }, "Background service"),
        h("span", { className: "muted" }, view.service ? "Runs with nobody signed in." : "To take jobs with nobody signed in.")),
      view.service
        ? button("Remove", () => act("overview", () => call("remove_service")), { kind: "small", disabled: busy })
        : button("Set up", () => act("overview", () => call("install_service")), { kind: "small", disabled: busy || !!view.movable })),
    view.movable ? h("p", { className: "muted" }, view.movable) : null,
  );
}

function nameField(row) {
  if (row.mode === "shared")
    return h("div", { className: "line", key: "name" },
      h("span", { className: "toggle-text" }, h("span", { className: "toggle-label" }, "Computer name"), h("span", { className: "muted", id: "computer-name" }, row.name)),
      button("Change in Palvenor", () => act("overview", () => call("open_page", { page: "helper", workspace: row.id }), { reload: false }), { kind: "small" }));
  const onKey = async (event) => {
    const field = event.target;
    if (event.key === "Escape") {
      field.value = row.name;
      field.blur();
      return;
    }
    if (event.key !== "Enter") return;
    const name = field.value.trim();
    if (!name || name === row.name) return;
    await act("overview", () => call("helper_rename", { workspace: row.id, name }));
    if (!ui.errors.overview) field.blur();
  };
  return h("label", { className: "field", key: `name-${row.id}` },
    h("span", null, "Computer name"),
    h("input", { id: "computer-name", type: "text", maxLength: 120, autocomplete: "off", spellcheck: false, value: row.name, liveValue: row.name, onKeydown: onKey }));
}

function overviewTab(row) {
  const view = ui.view;
  const host = hostOf(row.workspace);
  const confirming = ui.confirmUnpair === row.id;
  return h(
    "div",
    { className: "tab-body", key: `overview-${row.id}` },
    h("section", { className: "panel", key: "switches" },
      toggle("Taking jobs", !view.paused, (event) => {
        const taking = event.target.checked;
        act("overview", () => call("set_paused", { paused: !taking }));
      }, { id: "taking-jobs" }),
      toggle("Start at login", view.autostart, (event) => {
        const on = event.target.checked;
        act("overview", () => call("set_autostart", { on }));
      }, { id: "start-at-login" })),
    h("section", { className: "panel", key: "name-panel" }, nameField(row)),
    row.mode === "shared" ? serviceLine() : agentsPanel(row),
    errorLine("overview"),
    h("div", { className: "actions wrap", key: "links" },
      button("Open in Palvenor", () => act("overview", () => call("open_page", { page: "workspace", workspace: row.id }), { reload: false }), { kind: "small" }),
      button("Actions folder", () => act("overview", () => call("reveal", { what: "actions", workspace: row.id }), { reload: false }), { kind: "small" }),
      button("Open the log", () => act("overview", () => call("reveal", { what: "log" }), { reload: false }), { kind: "small" }),
      button("Unpair", () => {
        ui.confirmUnpair = row.id;
        render();
      }, { kind: "small danger" })),
    confirming
      ? h("div", { className: "confirm", role: "dialog", key: "confirm" },
          h("p", null, `Take this computer off ${host}?`),
          h("div", { className: "actions" },
            button("Keep", () => {
              ui.confirmUnpair = null;
              render();
            }),
            button("Unpair", async () => {
              ui.confirmUnpair = null;
              await act("overview", () => call("unpair", { workspace: row.id }));
            }, { kind: "danger", aria: "Unpair this computer" })))
      : null,
  );
}

function appIcon(entry) {
  const url = entry.icon ? ui.icons.get(entry.icon) : null;
  if (url) return h("img", { className: "app-icon", src: url, alt: "" });
  return h("span", { className: "app-icon plain", aria: { hidden: "true" } });
}

function appsTab(row) {
  const view = ui.view;
  const entries = appEntries(row.status);
  const hidden = view.hidden_apps ?? [];
  const removed = entries.filter((e) => e.path && hidden.includes(e.path));
  const listed = entries.filter((e) => !(e.path && hidden.includes(e.path)) && (e.source !== "added" || view.added_apps.includes(e.id)));
  const busy = ui.busy.has("apps");
  const labels = { workspace: "From Palvenor", added: "Added here" };
  const pick = async () => {
    const path = await act("apps", () => call("app_pick"), { reload: false });
    if (typeof path === "string" && path) {
      ui.proposals += 1;
      ui.proposal = { path, key: `proposal-${ui.proposals}` };
      render();
      document.getElementById("proposal-name")?.focus();
    }
  };
  const add = async () => {
    const name = document.getElementById("proposal-name").value.trim();
    if (!name || !ui.proposal) return;
    const { path } = ui.proposal;
    await act("apps", () => call("app_add", { name, path }));
    if (!ui.errors.apps) ui.proposal = null;
    render();
  };
  const drop = () => {
    ui.proposal = null;
    render();
  };
  return h(
    "div",
    { className: "tab-body", key: `apps-${row.id}` },
    h("section", { className: "panel", key: "apps" },
      h("h2", null, "Apps"),
      listed.length
        ? h("ul", { className: "apps" }, listed.map((e) =>
            h("li", { className: "app", key: `app-${e.source}-${e.id}-${e.path}` },
              appIcon(e),
              h("span", { className: "app-text" },
                h("span", { className: "app-name" }, e.name),
                labels[e.source] ? h("span", { className: "label" }, labels[e.source]) : null,
                e.path ? h("span", { className: "muted path" }, e.path) : null),
              button("Remove", () => act("apps", () => (e.source === "added" ? call("app_remove", { id: e.id }) : call("app_hide", { path: e.path }))), {
                kind: "small", disabled: busy, aria: `Remove ${e.name}` }))))
        : h("p", { className: "muted empty" }, removed.length
            ? "None left on the list. Put one back, or add the program a task should open."
            : "No apps found yet. Add the program a task should open."),
      ui.proposal
        ? h("div", { className: "proposal", key: ui.proposal.key },
            h("span", { className: "muted path" }, ui.proposal.path),
            h("input", { id: "proposal-name", type: "text", maxLength: 120, placeholder: "What to call it", value: appNameFromPath(ui.proposal.path),
              onKeydown: (event) => { if (event.key === "Enter") add(); else if (event.key === "Escape") drop(); } }),
            h("div", { className: "actions" }, button("Add", add, { kind: "primary small", disabled: busy }), button("Cancel", drop, { kind: "small" })))
        : null,
      errorLine("apps"),
      h("div", { className: "actions" }, button("Add an app", pick, { kind: "small", disabled: busy || !!ui.proposal }))),
    removed.length
      ? h("details", { className: "fold", key: "removed" },
          h("summary", null, "Removed apps ", h("span", { className: "count" }, String(removed.length))),
          h("p", { className: "muted" }, "Still on this computer. Tasks in Palvenor can't open them here."),
          h("ul", { className: "apps" }, removed.map((e) =>
            h("li", { className: "app", key: `removed-${e.id}-${e.path}` },
              appIcon(e),
              h("span", { className: "app-text" }, h("span", { className: "app-name" }, e.name), h("span", { className: "muted path" }, e.path)),
              button("Put back", () => act("apps", () => call("app_restore", { path: e.path })), { kind: "small", disabled: busy, aria: `Put ${e.name} back` })))))
      : null,
  );
}

function sessionRow(row) {
  return h(
    "li",
    { className: row.busy ? "session busy" : "session", key: `session-${row.workspace}-${row.id}` },
    h("span", { className: `tool-icon brand-${toolBrandClass(row.brand)}`, aria: { hidden: "true" } }, (row.tool || row.brand || "?").slice(0, 1)),
    h("span", { className: "session-text" },
      h("span", { className: "session-title" },
        row.card_key ? h("span", { className: "card-key" }, row.card_key) : null,
        h("span", { className: "title-text" }, sessionTitle(row)),
        row.busy ? h("span", { className: "working" }, "Working") : null),
      h("span", { className: "muted session-line" }, sessionLine(row))),
  );
}

function jobsTab(row) {
  const rows = ui.sessions.filter((r) => r.workspace_id === row.id);
  const busy = rows.filter((r) => r.busy);
  const idle = rows.filter((r) => !r.busy);
  return h(
    "div",
    { className: "tab-body", key: `jobs-${row.id}` },
    h("section", { className: "panel", key: "busy" },
      h("h2", null, busy.length ? "Agents at work " : "Agents", busy.length ? h("span", { className: "count" }, String(busy.length)) : null),
      busy.length ? h("ul", { className: "sessions" }, busy.map(sessionRow)) : h("p", { className: "muted empty" }, "No agent is working here now.")),
    idle.length
      ? h("details", { className: "fold", key: "idle" },
          h("summary", null, "Waiting for work ", h("span", { className: "count" }, String(idle.length))),
          h("p", { className: "muted" }, "Open and doing nothing. They close by themselves."),
          h("ul", { className: "sessions" }, idle.map(sessionRow)))
      : null,
  );
}

function workspaceScreen() {
  const view = ui.view;
  const row = view.workspaces.find((w) => w.id === ui.selected) ?? view.workspaces[0];
  const status = workspaceStatus(row, view.paused, view.service);
  const working = ui.sessions.some((r) => r.workspace_id === row.id && r.busy);
  const tabs = [
    ["overview", "Overview"],
    ["apps", "Apps"],
    ["jobs", "Jobs"],
  ];
  const body = ui.tab === "apps" ? appsTab(row) : ui.tab === "jobs" ? jobsTab(row) : overviewTab(row);
  if (ui.tab !== "overview") ui.panelShown = false;
  return h(
    "main",
    { className: "screen workspaces", key: "workspaces" },
    h("nav", { className: "workspace-list", aria: { label: "Workspaces" } },
      view.workspaces.map((w) => {
        const s = workspaceStatus(w, view.paused, view.service);
        return h("button", { type: "button", className: w.id === row.id ? "workspace selected" : "workspace", key: `ws-${w.id}`, dataset: { id: w.id },
          onClick: () => { ui.selected = w.id; ui.confirmUnpair = null; ui.panelShown = false; render(); } },
          h("span", { className: `dot ${s.dot}` }), h("span", { className: "workspace-host" }, hostOf(w.workspace)));
      }),
      h("button", { type: "button", className: "workspace add", key: "add", onClick: () => { ui.addingWorkspace = true; ui.filledFrom = ""; render(); } }, "+ Add a workspace")),
    h("section", { className: "status", key: `status-${row.id}` },
      h("h1", { className: "workspace-title" }, hostOf(row.workspace)),
      h("p", { className: "status-word" }, h("span", { className: `dot ${status.dot}` }), h("span", { id: "status-word" }, status.word)),
      status.note ? h("p", { className: "muted note", id: "status-note" }, status.note) : null),
    h("div", { className: "tabs", role: "tablist" },
      tabs.map(([id, label]) =>
        h("button", { type: "button", role: "tab", className: ui.tab === id ? "tab selected" : "tab", key: `tab-${id}`, id: `tab-${id}`, aria: { selected: String(ui.tab === id) },
          onClick: () => { ui.tab = id; render(); } },
          label, id === "jobs" && working ? h("span", { className: "marker" }, "Agents are working") : null))),
    body,
  );
}

// ---- the page ----

function render() {
  const view = ui.view;
  let screen;
  if (!view) screen = h("main", { className: "screen", key: "loading" }, ui.errors.page ? h("p", { className: "error" }, ui.errors.page) : null);
  else {
    const pairing = view.pairing;
    if (pairing && ["starting", "waiting", "expired"].includes(pairing.state)) screen = pairingScreen(pairing);
    else if (ui.lastStep) screen = lastStepScreen();
    else if (!view.paired || ui.addingWorkspace || view.link || pairing?.state === "failed") screen = formScreen();
    else screen = workspaceScreen();
  }
  patch(root, [header(), screen]);
}

listen("helper://workspace", (id) => {
  if (typeof id !== "string") return;
  ui.selected = id;
  ui.addingWorkspace = false;
  ui.confirmUnpair = null;
  if (ui.view) followState();
  render();
});

listen("agents://link", (progress) => {
  if (!progress || progress.tool !== ui.linking) return;
  ui.linkProgress = progress;
  render();
});

window.addEventListener("focus", () => {
  if (ui.panelShown) loadTools();
});

render();
pollState();
pollSessions();
