// The texts the page makes from the program's values.

// The host of a workspace address, or the address itself when it does not parse as one.
export function hostOf(address) {
  try {
    const host = new URL(address).host;
    return host || address;
  } catch {
    return address;
  }
}

// The name a new app gets from its program's path.
export function appNameFromPath(path) {
  const file = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  return file.replace(/\.(app|exe|lnk|sh|bat|cmd)$/i, "").replace(/[_-]+/g, " ").trim();
}

// How long a busy agent has worked: "<1m", "{m}m", "{h}h {mm}m" or "{d}d {h}h".
export function sinceText(since, now = Date.now()) {
  const start = Date.parse(since);
  if (!since || Number.isNaN(start)) return "";
  const minutes = Math.floor(Math.max(0, now - start) / 60000);
  if (minutes < 1) return "<1m";
  if (minutes < 60) return `${minutes}m`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ${String(minutes % 60).padStart(2, "0")}m`;
  return `${Math.floor(hours / 24)}d ${hours % 24}h`;
}

// Whole units with one decimal below 100 of them, cut rather than rounded, without a trailing ".0".
function shortCount(n, unit, suffix) {
  if (n < 100 * unit) {
    const tenths = Math.floor(n / (unit / 10));
    const whole = Math.floor(tenths / 10);
    const part = tenths % 10;
    return part ? `${whole}.${part}${suffix}` : `${whole}${suffix}`;
  }
  return `${Math.floor(n / unit)}${suffix}`;
}

export function tokensText(tokens) {
  const n = Number(tokens);
  if (!Number.isFinite(n) || n <= 0) return "";
  if (n < 1000) return `${n} tokens`;
  if (n < 1000000) return `${shortCount(n, 1000, "K")} tokens`;
  return `${shortCount(n, 1000000, "M")} tokens`;
}

// What an agent does now: its first line, white space made single blanks, a tool's inner name
// "mcp__{server}__{tool}" shown as "{server}: {tool}".
export function doingText(doing) {
  const line = String(doing ?? "").split(/\r?\n/)[0].replace(/\s+/g, " ").trim();
  const tool = /^mcp__(.+?)__(.+)$/.exec(line);
  if (!tool) return line;
  const blank = (text) => text.replace(/[_-]+/g, " ").trim();
  const server = /^palvenor/i.test(tool[1]) ? "Palvenor" : blank(tool[1]);
  return `${server}: ${blank(tool[2])}`;
}

export function sessionTitle(row) {
  const title = String(row.title ?? "").trim();
  if (title) return title;
  if (row.kind === "workspace") return "Chat";
  if (row.kind === "card") return "A task";
  return row.busy ? "Starting" : "Ready for the next task";
}

export function sessionLine(row, now = Date.now()) {
  const parts = [row.agent_name, [row.model, row.effort].filter(Boolean).join(" ") || row.tool];
  if (row.busy) parts.push(sinceText(row.since, now), tokensText(row.tokens), doingText(row.doing));
  return parts.filter(Boolean).join(" · ");
}

// A workspace row's word, dot and note, from the row and the state answer's `paused` and `service`.
export function workspaceStatus(row, paused, service) {
  const status = row.status;
  const host = hostOf(row.workspace);
  const servedByService = row.mode === "shared" && service;
  if (paused && !servedByService) return { word: "Paused", dot: "paused", note: "" };
  if (status?.state === "removed")
    return { word: "Removed", dot: "removed", note: status.message || "The workspace removed this computer." };
  if (status?.live) {
    if (status.state === "offline") return { word: "Offline", dot: "offline", note: `Cannot reach ${host}. It keeps trying.` };
    if (status.state === "starting") return { word: "Starting", dot: "starting", note: "" };
    return { word: "Online", dot: "online", note: "" };
  }
  const note = servedByService
    ? "The background service is not answering. Restart the computer, or remove and set up the service again."
    : "The helper is not running. Quit and open Palvenor Helper again.";
  return { word: "Not running", dot: "stopped", note };
}

export function plural(n, word) {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}
