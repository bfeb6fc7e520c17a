// The official ACP SDK's side of bench/acp_read.
//   node bench/acp_read_sdk.mjs generate <count>   writes <count> session/update lines to standard output
//   node bench/acp_read_sdk.mjs generate <count> rich   the same turn with tool outputs, plans, usage
//                                                  and subagents mixed in (bench/stream_fold)
//   node bench/acp_read_sdk.mjs read <count>       reads them from standard input with the SDK's client
//                                                  and prints "<updates> <seconds>"
// The reader is the SDK's client connection (client().onNotification(...).connect(...), the successor of
// ClientSideConnection); the time runs from its connect to the last update handled.
import { Readable, Writable } from "node:stream";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const [mode, countText, flavour] = process.argv.slice(2);
const count = Number(countText ?? 100000);

// A turn as an agent streams it: message and thought chunks of varied length, some tool call updates.
function line(i) {
  const words = "the quick brown fox jumps over the lazy dog — ünïcödé 漢字 ".repeat(1 + (i % 4));
  const kind = i % 10;
  let update;
  if (kind < 6) update = { sessionUpdate: "agent_message_chunk", content: { type: "text", text: `${i}: ${words}` } };
  else if (kind < 9) update = { sessionUpdate: "agent_thought_chunk", content: { type: "text", text: words } };
  else update = { sessionUpdate: "tool_call_update", toolCallId: `call-${i}`, status: "in_progress" };
  return JSON.stringify({ jsonrpc: "2.0", method: "session/update", params: { sessionId: "sess-1", update } });
}

// The rich turn: every 20 lines a tool call with its output, a plan, a usage report, and every 200
// lines a subagent with a tool call and a message of its own; the rest is line(i)'s turn.
function rich(i) {
  const k = i % 20;
  const n = Math.floor(i / 20);
  let params;
  if (k === 5) params = { sessionId: "sess-1", update: { sessionUpdate: "tool_call", toolCallId: `t-${n}`, kind: n % 2 ? "execute" : "read", title: n % 2 ? `grep -rn pattern src/${n}` : `Read src/${n}.ts`, locations: [{ path: `/w/src/${n}.ts` }] } };
  else if (k === 6) params = { sessionId: "sess-1", update: { sessionUpdate: "tool_call_update", toolCallId: `t-${n}`, status: "completed", content: [{ type: "content", content: { type: "text", text: `src/${n}.ts:1: match\n`.repeat(1 + (n % 30)) } }] } };
  else if (k === 9) params = { sessionId: "sess-1", update: { sessionUpdate: "plan", entries: [{ content: "Read the code", status: "completed" }, { content: `Step ${n}`, status: "in_progress" }, { content: "Write tests", status: "pending" }] } };
  else if (k === 12) params = { sessionId: "sess-1", update: { sessionUpdate: "usage_update", used: 1000 + n, size: 200000, cost: { amount: n / 1000, currency: "USD" } } };
  else if (k === 15 && n % 10 === 0) params = { sessionId: "sess-1", update: { sessionUpdate: "subagent_update", sessionId: `child-${n}`, title: `Helper ${n}`, description: "explore", state: "running" } };
  else if (k === 16 && n % 10 === 0) params = { sessionId: "sess-1", childSessionId: `child-${n}`, update: { sessionUpdate: "tool_call", toolCallId: `c-${n}`, kind: "read", title: "Read a.txt" } };
  else if (k === 17 && n % 10 === 0) params = { sessionId: "sess-1", update: { sessionUpdate: "session_message", messageId: `m-${n}`, senderSessionId: `child-${n}`, content: [{ type: "text", text: "found it" }] } };
  else if (k === 18 && n % 10 === 0) params = { sessionId: "sess-1", update: { sessionUpdate: "subagent_update", sessionId: `child-${n}`, state: "idle", stopReason: "end_turn" } };
  else return line(i);
  return JSON.stringify({ jsonrpc: "2.0", method: "session/update", params });
}

if (mode === "generate") {
  const out = [];
  for (let i = 0; i < count; i++) {
    out.push(flavour === "rich" ? rich(i) : line(i));
    if (out.length === 1000) {
      process.stdout.write(out.join("\n") + "\n");
      out.length = 0;
    }
  }
  if (out.length) process.stdout.write(out.join("\n") + "\n");
} else if (mode === "read") {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const require = createRequire(path.join(here, "..", "tests", "package.json"));
  const acp = await import(require.resolve("@agentclientprotocol/sdk"));
  let updates = 0;
  let finish;
  const done = new Promise((resolve) => (finish = resolve));
  const app = acp.client({ name: "palvenor-bench" }).onNotification("session/update", () => {
    if (++updates === count) finish();
  });
  const sink = new Writable({ write: (_chunk, _encoding, callback) => callback() });
  const start = process.hrtime.bigint();
  const connection = app.connect(acp.ndJsonStream(Writable.toWeb(sink), Readable.toWeb(process.stdin)));
  // The connection closes at the end of input; notifications already read are still handled after it.
  await Promise.race([done, connection.closed.then(() => new Promise((r) => setTimeout(r, 1000)))]);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  process.stdout.write(`${updates} ${seconds.toFixed(6)}\n`);
  process.exit(updates === count ? 0 : 1);
} else {
  process.stderr.write("usage: acp_read_sdk.mjs generate|read <count>\n");
  process.exit(2);
}
