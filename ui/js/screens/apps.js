// A workspace's Apps tab: the apps tasks can open here, removing and putting them back, and adding
// a program as a new one.
import { call } from "../bridge.js";
import { act } from "../calls.js";
import { h } from "../dom.js";
import { appNameFromPath } from "../format.js";
import { button, errorLine } from "../pieces.js";
import { appEntries, state, update } from "../state.js";

const labels = { workspace: "From Palvenor", added: "Added here" };

function appIcon(s, entry) {
  const url = entry.icon ? s.icons.get(entry.icon) : null;
  if (url) return h("img", { className: "app-icon", src: url, alt: "" });
  return h("span", { className: "app-icon plain", aria: { hidden: "true" } });
}

export function appsTab(s, row) {
  const view = s.view;
  const entries = appEntries(row.status);
  const hidden = view.hidden_apps ?? [];
  const removed = entries.filter((e) => e.path && hidden.includes(e.path));
  const listed = entries.filter((e) => !(e.path && hidden.includes(e.path)) && (e.source !== "added" || view.added_apps.includes(e.id)));
  const busy = s.busy.has("apps");
  const pick = async () => {
    const path = await act("apps", () => call("app_pick"), { reload: false });
    if (typeof path === "string" && path) {
      update((next) => {
        next.proposals += 1;
        next.proposal = { path, key: `proposal-${next.proposals}`, name: appNameFromPath(path) };
      });
      document.getElementById("proposal-name")?.focus();
    }
  };
  const add = async () => {
    if (!state.proposal) return;
    const name = state.proposal.name.trim();
    if (!name) return;
    const { path } = state.proposal;
    await act("apps", () => call("app_add", { name, path }));
    update((next) => {
      if (!next.errors.apps) next.proposal = null;
    });
  };
  const drop = () =>
    update((next) => {
      next.proposal = null;
    });
  const typed = (event) => {
    const value = event.target.value;
    update((next) => {
      if (next.proposal) next.proposal.name = value;
    });
  };
  return h(
    "div",
    { className: "tab-body", key: `apps-${row.id}` },
    h("section", { className: "panel", key: "apps" },
      h("h2", null, "Apps"),
      listed.length
        ? h("ul", { className: "apps" }, listed.map((e) =>
            h("li", { className: "app", key: `app-${e.source}-${e.id}-${e.path}` },
              appIcon(s, e),
              h("span", { className: "app-text" },
                h("span", { className: "app-name" }, e.name),
                labels[e.source] ? h("span", { className: "label" }, labels[e.source]) : null,
                e.path ? h("span", { className: "muted path" }, e.path) : null),
              button("Remove", () => act("apps", () => (e.source === "added" ? call("app_remove", { id: e.id }) : call("app_hide", { path: e.path }))), {
                kind: "small", disabled: busy, aria: `Remove ${e.name}` }))))
        : h("p", { className: "muted empty" }, removed.length
            ? "None left on the list. Put one back, or add the program a task should open."
            : "No apps found yet. Add the program a task should open."),
      s.proposal
        ? h("div", { className: "proposal", key: s.proposal.key },
            h("span", { className: "muted path" }, s.proposal.path),
            h("input", { id: "proposal-name", type: "text", maxLength: 120, placeholder: "What to call it", value: s.proposal.name, onInput: typed,
              onKeydown: (event) => { if (event.key === "Enter") add(); else if (event.key === "Escape") drop(); } }),
            h("div", { className: "actions" }, button("Add", add, { kind: "primary small", disabled: busy }), button("Cancel", drop, { kind: "small" })))
        : null,
      errorLine(s, "apps"),
      h("div", { className: "actions" }, button("Add an app", pick, { kind: "small", disabled: busy || !!s.proposal }))),
    removed.length
      ? h("details", { className: "fold", key: "removed" },
          h("summary", null, "Removed apps ", h("span", { className: "count" }, String(removed.length))),
          h("p", { className: "muted" }, "Still on this computer. Tasks in Palvenor can't open them here."),
          h("ul", { className: "apps" }, removed.map((e) =>
            h("li", { className: "app", key: `removed-${e.id}-${e.path}` },
              appIcon(s, e),
              h("span", { className: "app-text" }, h("span", { className: "app-name" }, e.name), h("span", { className: "muted path" }, e.path)),
              button("Put back", () => act("apps", () => call("app_restore", { path: e.path })), { kind: "small", disabled: busy, aria: `Put ${e.name} back` })))))
      : null,
  );
}
