// The tray window's page: the pairing form and screens, the paired workspaces with their status, and
// each workspace's Overview, Apps and Jobs tabs. Everything it shows comes from the program's commands.
// The state (state.js) changes only through update(), which draws the page with render() below.
import { loadTools, start } from "./calls.js";
import { h, patch } from "./dom.js";
import { header } from "./pieces.js";
import { formScreen, lastStepScreen, pairingScreen } from "./screens/pairing.js";
import { workspaceScreen } from "./screens/workspaces.js";
import { connect, update } from "./state.js";

const root = document.getElementById("app");

const screens = {
  loading: (s) => h("main", { className: "screen", key: "loading" }, s.errors.page ? h("p", { className: "error" }, s.errors.page) : null),
  pairing: pairingScreen,
  laststep: lastStepScreen,
  form: formScreen,
  workspaces: workspaceScreen,
};

function render(s) {
  patch(root, [header(s), screens[s.screen](s)]);
}

connect({ render, panelShown: () => queueMicrotask(() => loadTools()) });
update();
start();
