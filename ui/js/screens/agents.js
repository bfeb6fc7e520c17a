// The agents panel of a personal computer's Overview: the switch that runs the person's agents here,
// the line of what they do, and the coding tools they run with.
import { call } from "../bridge.js";
import { act } from "../calls.js";
import { h } from "../dom.js";
import { errorLine, toggle } from "../pieces.js";
import { agentsOn, update } from "../state.js";
import { toolRow } from "./tools.js";

function agentsLine(s, row) {
  const asked = s.agentsAsked.get(row.id);
  const agents = row.status?.agents;
  if (s.view.paused) return h("p", { className: "muted" }, "Paused: resume Taking jobs to run your agents.");
  if (asked === true) return h("p", { className: "muted" }, "Starting your agents");
  if (asked === false || !agents || agents.state === "off") return null;
  if (agents.state === "running") {
    const n = agents.tasks ?? 0;
    return h("p", { className: "muted" }, n > 0 ? `Working on ${n} task${n === 1 ? "" : "s"} now` : "Ready for their next task");
  }
  if (agents.reason === "error") return h("p", { className: "error" }, agents.message);
  return agents.message ? h("p", { className: "muted" }, agents.message) : null;
}

export function agentsPanel(s, row) {
  const scope = `agents-${row.id}`;
  const shown = s.agentsAsked.has(row.id) ? s.agentsAsked.get(row.id) : agentsOn(row);
  const turn = async (event) => {
    const on = event.target.checked;
    update((next) => {
      next.agentsAsked.set(row.id, on);
    });
    await act(scope, () => call(on ? "agents_on" : "agents_off", { workspace: row.id }));
    update((next) => {
      if (next.errors[scope]) next.agentsAsked.delete(row.id);
    });
  };
  return h(
    "section",
    { className: "panel agents", key: "agents" },
    toggle("Run my agents here", shown, turn, { note: "Your agents take their tasks and chats here.", id: "agents-switch" }),
    agentsLine(s, row),
    errorLine(s, scope),
    s.tools === null
      ? h("p", { className: "muted" }, "Looking for coding tools")
      : h("ul", { className: "tools" }, s.tools.map((tool) => toolRow(s, tool))),
    errorLine(s, "tools"),
  );
}
