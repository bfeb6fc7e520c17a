// A workspace's Jobs tab: the agent sessions at work here, and those waiting for work.
import { h } from "../dom.js";
import { sessionLine, sessionTitle } from "../format.js";
import { toolBrandClass } from "../pieces.js";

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

export function jobsTab(s, row) {
  const rows = s.sessions.filter((r) => r.workspace_id === row.id);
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
