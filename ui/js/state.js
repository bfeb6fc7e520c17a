// The page's state and update(), the one way it changes: an update runs its change, lets the state
// follow it (the screen shown, a new pairing form, the agents panel), then draws the page. Drawing
// only reads the state.

export const state = {
  view: null, // the program's answer to app_state
  screen: "loading", // loading, pairing, laststep, form or workspaces
  selected: null,
  tab: "overview",
  addingWorkspace: false,
  approval: "",
  lastStep: null,
  form: { address: "", name: "", mode: "personal" }, // what the person typed in the pairing form
  filledFrom: "",
  sessions: [],
  tools: null,
  panelShown: false,
  linking: null,
  linkProgress: null,
  agentsAsked: new Map(),
  confirmUnpair: null,
  proposal: null, // the app being added: {path, key, name}
  proposals: 0,
  icons: new Map(),
  busy: new Set(),
  errors: {},
  copied: "",
};

const hooks = { render: () => {}, panelShown: () => {} };

// render(state) draws the page; panelShown() runs each time the agents panel comes into view.
export function connect({ render, panelShown }) {
  hooks.render = render;
  hooks.panelShown = panelShown;
}

export function update(change) {
  change?.(state);
  follow(state);
  hooks.render(state);
}

export function screenOf(s) {
  const view = s.view;
  if (!view) return "loading";
  const pairing = view.pairing;
  if (pairing && ["starting", "waiting", "expired"].includes(pairing.state)) return "pairing";
  if (s.lastStep) return "laststep";
  if (!view.paired || s.addingWorkspace || view.link || pairing?.state === "failed") return "form";
  return "workspaces";
}

export function selectedRow(s) {
  return s.view.workspaces.find((w) => w.id === s.selected) ?? s.view.workspaces[0];
}

export function agentsOn(row) {
  const agents = row.status?.live ? row.status.agents : null;
  return !!agents && agents.state !== "off";
}

export function appEntries(status) {
  if (Array.isArray(status?.app_list) && status.app_list.length) return status.app_list;
  return (status?.apps ?? []).map((text) => ({ id: text, name: text, path: "", source: "found" }));
}

// A newly shown form starts from the workspace address the program suggests; the agents panel asks
// for the coding tools each time it comes into view, and is out of view on the other tabs.
function follow(s) {
  const screen = screenOf(s);
  if (screen === "form" && s.screen !== "form")
    s.form = { address: s.view.link ?? s.view.desktop_workspace ?? "", name: "", mode: "personal" };
  s.screen = screen;
  if (screen !== "workspaces") return;
  if (s.tab !== "overview") s.panelShown = false;
  else if (!s.panelShown && selectedRow(s)?.mode !== "shared") {
    s.panelShown = true;
    hooks.panelShown();
  }
}

// Follows the program's state: an approved pairing selects its workspace once, a selection of a
// workspace that is gone moves to the first, and an asked agents switch ends when the status shows it.
export function followView(s) {
  const view = s.view;
  const pairing = view.pairing;
  if (pairing?.state === "approved") {
    const mark = `${pairing.code}|${pairing.id}`;
    if (s.approval !== mark) {
      s.approval = mark;
      s.selected = pairing.id;
      s.tab = "overview";
      s.addingWorkspace = false;
      if (pairing.mode === "shared" && !view.service) s.lastStep = { id: pairing.id };
    }
  }
  if (!view.workspaces.some((w) => w.id === s.selected)) s.selected = view.workspaces[0]?.id ?? null;
  for (const [id, asked] of s.agentsAsked) {
    const row = view.workspaces.find((w) => w.id === id);
    if (!row || agentsOn(row) === asked) s.agentsAsked.delete(id);
  }
}

// The address field follows a deep link or a failed pairing once each, unless the person is typing.
export function fillForm(s) {
  if (s.screen !== "form" || document.activeElement?.id === "pair-address") return;
  const pairing = s.view.pairing;
  const source = pairing?.state === "failed" ? `failed|${pairing.workspace}|${pairing.message}` : s.view.link ? `link|${s.view.link}` : "";
  if (!source || source === s.filledFrom) return;
  s.filledFrom = source;
  s.form.address = pairing?.state === "failed" ? pairing.workspace : s.view.link;
}
