// Pairing: the form, the screens of a pairing under way, and the last step of a shared computer.
import { call } from "../bridge.js";
import { act } from "../calls.js";
import { h } from "../dom.js";
import { hostOf } from "../format.js";
import { button, copyText, errorLine } from "../pieces.js";
import { state, update } from "../state.js";

export function formScreen(s) {
  const view = s.view;
  const pairing = view.pairing;
  const canCancel = view.paired || !!view.link || pairing?.state === "failed";
  const pair = () =>
    act("form", async () => {
      const address = state.form.address.trim();
      if (!address) {
        document.getElementById("pair-address").focus();
        return;
      }
      const name = state.form.name.trim();
      await call("pair_start", { workspace: address, name, mode: state.form.mode });
    });
  const cancel = () =>
    act("form", async () => {
      await call("pair_cancel");
      update((next) => {
        next.addingWorkspace = false;
        next.filledFrom = "";
      });
    });
  const onKey = (event) => {
    if (event.key === "Enter") pair();
  };
  const typed = (field) => (event) => {
    const value = event.target.value;
    update((next) => {
      next.form[field] = value;
    });
  };
  const chosen = (mode) => () =>
    update((next) => {
      next.form.mode = mode;
    });
  return h(
    "main",
    { className: "screen form", key: "form" },
    h("h1", null, "Pair this computer"),
    h("p", { className: "muted" }, "Link this computer to your Palvenor workspace so it can take jobs there."),
    pairing?.state === "failed" && pairing.message ? h("p", { className: "error", role: "alert", id: "pair-message" }, pairing.message) : null,
    errorLine(s, "form"),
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
        value: s.form.address,
        liveValue: s.form.address,
        onInput: typed("address"),
        onKeydown: onKey,
      }),
    ),
    h(
      "label",
      { className: "field" },
      h("span", null, "Name for this computer"),
      h("input", { id: "pair-name", type: "text", maxLength: 120, autocomplete: "off", placeholder: view.hostname, value: s.form.name, onInput: typed("name"), onKeydown: onKey }),
    ),
    h(
      "fieldset",
      { className: "modes" },
      h("legend", null, "Who uses it"),
      h("label", { className: "mode" },
        h("input", { type: "radio", name: "mode", id: "mode-personal", checked_once: s.form.mode === "personal", onChange: chosen("personal") }),
        h("span", null, h("strong", null, "Personal"), h("span", { className: "muted" }, "It takes jobs while you are signed in here."))),
      h("label", { className: "mode" },
        h("input", { type: "radio", name: "mode", id: "mode-shared", checked_once: s.form.mode === "shared", onChange: chosen("shared") }),
        h("span", null, h("strong", null, "Shared"), h("span", { className: "muted" }, "A computer for the whole team; it can run with nobody signed in."))),
    ),
    h(
      "div",
      { className: "actions" },
      button("Pair", pair, { kind: "primary", disabled: s.busy.has("form") }),
      canCancel ? button("Cancel", cancel, { disabled: s.busy.has("form") }) : null,
    ),
  );
}

export function pairingScreen(s) {
  const pairing = s.view.pairing;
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
      button(s.copied === "code" ? "Code copied" : "Copy the code", () => copyText(pairing.code, "code"), { kind: "small", disabled: !pairing.code }),
    ),
    expired ? null : h("p", { className: "muted waiting", id: "pairing-under" }, under),
    errorLine(s, "pairing"),
    h(
      "div",
      { className: "actions" },
      expired
        ? button("Start again", cancel, { kind: "primary", disabled: s.busy.has("pairing") })
        : [
            button("Open the page again", () => act("pairing", () => call("open_page", { page: "approve" }), { reload: false }), {
              kind: "primary",
              disabled: !pairing.approve_url,
            }),
            button("Cancel", cancel, { disabled: s.busy.has("pairing") }),
          ],
    ),
  );
}

export function lastStepScreen(s) {
  const row = s.view.workspaces.find((w) => w.id === s.lastStep.id);
  const name = row?.name || "This computer";
  const movable = s.view.movable;
  const install = async () => {
    await act("laststep", () => call("install_service"));
    update((next) => {
      if (!next.errors.laststep) next.lastStep = null;
    });
  };
  const later = () =>
    update((next) => {
      next.lastStep = null;
    });
  return h(
    "main",
    { className: "screen laststep", key: "laststep" },
    h("h1", null, "One last step"),
    h("p", null, `${name} is paired for the workspace. To take jobs with nobody signed in, and after a restart, it runs as a background service.`),
    h("ul", { className: "notes" },
      h("li", null, "Your computer asks for its admin password once, to set the service up."),
      h("li", null, "It runs as your account and only does what the workspace's admins allow for each action.")),
    movable ? h("p", { className: "error" }, movable) : errorLine(s, "laststep"),
    h(
      "div",
      { className: "actions" },
      button("Set up the background service", install, { kind: "primary", disabled: s.busy.has("laststep") || !!movable }),
      button("Not now", later),
    ),
  );
}
