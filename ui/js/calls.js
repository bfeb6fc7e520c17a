// What the page asks of the program through the bridge: the polls of its state and of the agent
// sessions, the page's actions, the app icons and the coding tools, and the program's events.
import { call, failureText, listen } from "./bridge.js";
import { appEntries, fillForm, followView, state, update } from "./state.js";
import { timings } from "./timings.js";

// The pace of the tools' calls: one at a time, and a gap after each unless an action asks again.
let toolsRunning = false;
let toolsEnded = -Infinity;

export async function loadState() {
  let view;
  try {
    view = await call("app_state");
  } catch (failure) {
    update((s) => {
      s.errors.page = failureText(failure);
    });
    return;
  }
  update((s) => {
    s.view = view;
    s.errors.page = "";
    followView(s);
  });
  update(fillForm);
  askIcons();
}

async function pollState() {
  await loadState();
  setTimeout(pollState, timings.state);
}

async function pollSessions() {
  if (state.view?.paired) {
    try {
      const rows = await call("agent_sessions");
      update((s) => {
        if (Array.isArray(rows)) s.sessions = rows;
      });
    } catch {
      // The next poll asks again.
    }
  }
  setTimeout(pollSessions, timings.sessions);
}

// Runs one action of the page: one at a time per scope, its failure shown in that scope.
export async function act(scope, work, { reload = true } = {}) {
  if (state.busy.has(scope)) return undefined;
  update((s) => {
    s.busy.add(scope);
    s.errors[scope] = "";
  });
  let answer;
  let failed = null;
  try {
    answer = await work();
    if (reload) await loadState();
  } catch (failure) {
    failed = failureText(failure);
  }
  update((s) => {
    if (failed !== null) s.errors[scope] = failed;
    s.busy.delete(scope);
  });
  return answer;
}

async function askIcons() {
  const wanted = new Set();
  for (const row of state.view?.workspaces ?? [])
    for (const entry of appEntries(row.status))
      if (typeof entry.icon === "string" && entry.icon && !state.icons.has(entry.icon)) wanted.add(entry.icon);
  if (!wanted.size) return;
  update((s) => {
    for (const hash of wanted) s.icons.set(hash, undefined);
  });
  try {
    const answer = await call("app_icons", { hashes: [...wanted] });
    update((s) => {
      for (const [hash, url] of Object.entries(answer ?? {}))
        s.icons.set(hash, typeof url === "string" && url.startsWith("data:image/png;base64,") ? url : null);
    });
  } catch {
    // A failed call is not asked again.
  }
}

export async function loadTools({ after = false } = {}) {
  if (state.linking || toolsRunning) return;
  if (!after && performance.now() - toolsEnded < timings.toolsGap) return;
  toolsRunning = true;
  let rows = null;
  try {
    rows = await call("agents_tools");
  } catch {
    // The rows it had stay.
  }
  toolsRunning = false;
  toolsEnded = performance.now();
  update((s) => {
    if (Array.isArray(rows)) s.tools = rows;
  });
}

// The program's events, the window's focus, and the polls.
export function start() {
  listen("helper://workspace", (id) => {
    if (typeof id !== "string") return;
    update((s) => {
      s.selected = id;
      s.addingWorkspace = false;
      s.confirmUnpair = null;
      if (s.view) followView(s);
    });
  });
  listen("agents://link", (progress) => {
    if (!progress || progress.tool !== state.linking) return;
    update((s) => {
      s.linkProgress = progress;
    });
  });
  window.addEventListener("focus", () => {
    if (state.panelShown) loadTools();
  });
  pollState();
  pollSessions();
}
