// A coding tool's row in the agents panel: whether it is here, signed in and linked, the progress
// of linking it, and its Link or Unlink button.
import { call } from "../bridge.js";
import { act, loadTools } from "../calls.js";
import { h } from "../dom.js";
import { button, copyText, toolBrandClass } from "../pieces.js";
import { update } from "../state.js";

function linkProgressText(progress) {
  const detail = progress?.detail;
  switch (progress?.stage) {
    case "checking_auth":
      return "Checking that it is signed in";
    case "installing_runtime": {
      const mb = Math.floor((detail?.bytes ?? 0) / 1048576);
      return `Downloading Node.js: ${mb} of ${detail?.size_mb ?? 0} MB`;
    }
    case "installing_adapter":
      return `Installing what it needs (${detail?.size_mb ?? 0} MB)`;
    case "starting_adapter":
      return "Starting it once to try it";
    default:
      return "Linking";
  }
}

export function toolRow(s, tool) {
  let line;
  let command = "";
  if (s.linking === tool.brand) line = linkProgressText(s.linkProgress);
  else if (tool.linked) line = "Linked: your agents run with it here";
  else if (tool.installed) {
    if (tool.signed_in === false) {
      if (tool.brand === "antigravity") line = "Add your Gemini API key in Palvenor, on this computer";
      else if (tool.signin) {
        line = "Not signed in: run this in your terminal";
        command = tool.signin;
      } else line = `Not signed in: sign in to ${tool.name} on this computer`;
    } else line = "Not linked";
  } else line = "Not on this computer";
  const link = async () => {
    update((next) => {
      next.linking = tool.brand;
      next.linkProgress = null;
    });
    await act("tools", () => call("tool_link", { tool: tool.brand }), { reload: false });
    update((next) => {
      next.linking = null;
      next.linkProgress = null;
    });
    await loadTools({ after: true });
  };
  const unlink = async () => {
    await act("tools", () => call("tool_unlink", { tool: tool.brand }), { reload: false });
    await loadTools({ after: true });
  };
  const mark = `cmd-${tool.brand}`;
  return h(
    "li",
    { className: "tool", key: `tool-${tool.brand}`, dataset: { brand: tool.brand } },
    h("span", { className: `tool-icon brand-${toolBrandClass(tool.brand)}`, aria: { hidden: "true" } }, (tool.name || "?").slice(0, 1)),
    h("span", { className: "tool-text" },
      h("span", { className: "tool-name" }, tool.name),
      h("span", { className: "muted tool-line" }, line),
      command
        ? h("span", { className: "command" }, h("code", null, command),
            button(s.copied === mark ? "Command copied" : "Copy the command", () => copyText(command, mark), { kind: "small" }))
        : null),
    tool.linked
      ? button("Unlink", unlink, { kind: "small", disabled: !!s.linking || s.busy.has("tools"), aria: `Unlink ${tool.name}` })
      : tool.installed
        ? button("Link", link, { kind: "small", disabled: !!s.linking || s.busy.has("tools"), aria: `Link ${tool.name}` })
        : null,
  );
}
