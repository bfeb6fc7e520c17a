// The official ACP SDK's side of bench/acp_read.
//   node bench/acp_read_sdk.mjs generate <count>   writes <count> session/update lines to standard output
//   node bench/acp_read_sdk.mjs read <count>       reads them from standard input with the SDK's client
//                                                  and prints "<updates> <seconds>"
// The reader is the SDK's client connection (client().onNotification(...).connect(...), the successor of
// ClientSideConnection); the time runs from its connect to the last update handled.
import { Readable, Writable } from "node:stream";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const [mode, countText] = process.argv.slice(2);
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

if (mode === "generate") {
  const out = [];
  for (let i = 0; i < count; i++) {
    out.push(line(i));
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
