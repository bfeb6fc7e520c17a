// A workspace's Overview tab: taking jobs and starting at login, the computer's name, the agents
// (a personal computer) or the background service (a shared one), its links, and unpairing.
import { call } from "../bridge.js";
import { act } from "../calls.js";
import { h } from "../dom.js";
import { hostOf } from "../format.js";
import { button, errorLine, toggle } from "../pieces.js";
import { state, update } from "../state.js";
import { agentsPanel } from "./agents.js";

function serviceLine(s) {
  const view = s.view;
  const busy = s.busy.has("overview");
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

// The name field follows the program's name while the person is not editing it, so its text is the
// field's own: Escape puts the program's name back, Enter sends the text.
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
    if (!state.errors.overview) field.blur();
  };
  return h("label", { className: "field", key: `name-${row.id}` },
    h("span", null, "Computer name"),
    h("input", { id: "computer-name", type: "text", maxLength: 120, autocomplete: "off", spellcheck: false, value: row.name, liveValue: row.name, onKeydown: onKey }));
}

export function overviewTab(s, row) {
  const view = s.view;
  const host = hostOf(row.workspace);
  const confirming = s.confirmUnpair === row.id;
  const confirm = (id) => () =>
    update((next) => {
      next.confirmUnpair = id;
    });
  const unpair = async () => {
    update((next) => {
      next.confirmUnpair = null;
    });
    await act("overview", () => call("unpair", { workspace: row.id }));
  };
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
    row.mode === "shared" ? serviceLine(s) : agentsPanel(s, row),
    errorLine(s, "overview"),
    h("div", { className: "actions wrap", key: "links" },
      button("Open in Palvenor", () => act("overview", () => call("open_page", { page: "workspace", workspace: row.id }), { reload: false }), { kind: "small" }),
      button("Actions folder", () => act("overview", () => call("reveal", { what: "actions", workspace: row.id }), { reload: false }), { kind: "small" }),
      button("Open the log", () => act("overview", () => call("reveal", { what: "log" }), { reload: false }), { kind: "small" }),
      button("Unpair", confirm(row.id), { kind: "small danger" })),
    confirming
      ? h("div", { className: "confirm", role: "dialog", key: "confirm" },
          h("p", null, `Take this computer off ${host}?`),
          h("div", { className: "actions" },
            button("Keep", confirm(null)),
            button("Unpair", unpair, { kind: "danger", aria: "Unpair this computer" })))
      : null,
  );
}
