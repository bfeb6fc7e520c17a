// The paired workspaces: the list to choose one, its status, and its Overview, Apps and Jobs tabs.
import { h } from "../dom.js";
import { hostOf, workspaceStatus } from "../format.js";
import { selectedRow, update } from "../state.js";
import { appsTab } from "./apps.js";
import { jobsTab } from "./jobs.js";
import { overviewTab } from "./overview.js";

const tabs = [
  ["overview", "Overview"],
  ["apps", "Apps"],
  ["jobs", "Jobs"],
];

export function workspaceScreen(s) {
  const view = s.view;
  const row = selectedRow(s);
  const status = workspaceStatus(row, view.paused, view.service);
  const working = s.sessions.some((r) => r.workspace_id === row.id && r.busy);
  const body = s.tab === "apps" ? appsTab(s, row) : s.tab === "jobs" ? jobsTab(s, row) : overviewTab(s, row);
  const choose = (id) => () =>
    update((next) => {
      next.selected = id;
      next.confirmUnpair = null;
      next.panelShown = false;
    });
  const addWorkspace = () =>
    update((next) => {
      next.addingWorkspace = true;
      next.filledFrom = "";
    });
  const showTab = (id) => () =>
    update((next) => {
      next.tab = id;
    });
  return h(
    "main",
    { className: "screen workspaces", key: "workspaces" },
    h("nav", { className: "workspace-list", aria: { label: "Workspaces" } },
      view.workspaces.map((w) => {
        const own = workspaceStatus(w, view.paused, view.service);
        return h("button", { type: "button", className: w.id === row.id ? "workspace selected" : "workspace", key: `ws-${w.id}`, dataset: { id: w.id }, onClick: choose(w.id) },
          h("span", { className: `dot ${own.dot}` }), h("span", { className: "workspace-host" }, hostOf(w.workspace)));
      }),
      h("button", { type: "button", className: "workspace add", key: "add", onClick: addWorkspace }, "+ Add a workspace")),
    h("section", { className: "status", key: `status-${row.id}` },
      h("h1", { className: "workspace-title" }, hostOf(row.workspace)),
      h("p", { className: "status-word" }, h("span", { className: `dot ${status.dot}` }), h("span", { id: "status-word" }, status.word)),
      status.note ? h("p", { className: "muted note", id: "status-note" }, status.note) : null),
    h("div", { className: "tabs", role: "tablist" },
      tabs.map(([id, label]) =>
        h("button", { type: "button", role: "tab", className: s.tab === id ? "tab selected" : "tab", key: `tab-${id}`, id: `tab-${id}`, aria: { selected: String(s.tab === id) },
          onClick: showTab(id) },
          label, id === "jobs" && working ? h("span", { className: "marker" }, "Agents are working") : null))),
    body,
  );
}
