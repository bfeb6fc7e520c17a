// The pieces the screens share: the header, buttons, switches, error lines, tool icons, and copying
// a text with its short note.
import { call } from "./bridge.js";
import { act } from "./calls.js";
import { h } from "./dom.js";
import { state, update } from "./state.js";
import { timings } from "./timings.js";

export function errorLine(s, scope) {
  const text = s.errors[scope];
  return text ? h("p", { className: "error", role: "alert" }, text) : null;
}

export function button(label, onClick, { kind = "", disabled = false, aria, key } = {}) {
  return h("button", { type: "button", className: kind ? `button ${kind}` : "button", onClick, disabled, aria: { label: aria }, key }, label);
}

export function toggle(label, checked, onChange, { disabled = false, note = null, id } = {}) {
  return h(
    "label",
    { className: "toggle" },
    h("span", { className: "toggle-text" }, h("span", { className: "toggle-label" }, label), note ? h("span", { className: "muted" }, note) : null),
    h("input", { type: "checkbox", role: "switch", id, checked, disabled, onChange }),
    h("span", { className: "slider", aria: { hidden: "true" } }),
  );
}

export function toolBrandClass(brand) {
  return ["claude", "codex", "cursor", "grok", "antigravity"].includes(brand) ? brand : "other";
}

export function header(s) {
  const newer = s.view?.update;
  return h(
    "header",
    { className: "top" },
    h("img", { className: "logo", src: "/logo.svg", alt: "" }),
    h("span", { className: "title" }, "Palvenor Helper"),
    newer?.ready
      ? h("span", { className: "update" }, "A newer version is ready.",
          button("Restart now", () => act("update", () => call("update_restart")), { kind: "small", disabled: s.busy.has("update") }))
      : null,
  );
}

export async function copyText(text, mark) {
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
  update((s) => {
    s.copied = mark;
  });
  setTimeout(() => {
    if (state.copied === mark)
      update((s) => {
        s.copied = "";
      });
  }, timings.copied);
}
