// A coding agent for the tests, built on the official Agent Client Protocol SDK. It speaks over its
// standard streams and acts on cues in the prompt text:
//   "stream N"      N agent_message_chunk updates "chunk 1".."chunk N", then end_turn
//   "permission"    asks session/request_permission, reports the outcome in an update
//   "form"          asks elicitation/create (a form), reports the answer in an update
//   "url-form"      asks elicitation/create in url mode, reports the answer
//   "fs" / "terminal"  calls a client method the client does not serve, reports the error
//   "exit"          exits at once without answering
// A request "_test/hang" is never answered; "_test/echo" answers with its params.
// ACP_TEST_PROTOCOL overrides the protocol version answered to initialize.
import { Readable, Writable } from "node:stream";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "..", "package.json"));
const sdkPath = require.resolve("@agentclientprotocol/sdk");
const acp = await import(sdkPath);

const protocolVersion = Number(process.env.ACP_TEST_PROTOCOL ?? acp.PROTOCOL_VERSION);
let sessions = 0;

function textUpdate(sessionId, text) {
  return { sessionId, update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } } };
}

const app = acp
  .agent({ name: "palvenor-test-agent" })
  .onRequest("initialize", () => ({
    protocolVersion,
    agentCapabilities: { loadSession: true },
    authMethods: [],
  }))
  .onRequest("session/new", () => ({ sessionId: `sess-${++sessions}` }))
  .onRequest("session/prompt", async ({ params, client }) => {
    const sid = params.sessionId;
    const cue = params.prompt.map((b) => (b.type === "text" ? b.text : "")).join("");
    const say = (text) => client.notify("session/update", textUpdate(sid, text));
    const [word, arg] = cue.split(" ");
    if (word === "stream") {
      for (let i = 1; i <= Number(arg); i++) await say(`chunk ${i}`);
    } else if (word === "permission") {
      const answer = await client.request("session/request_permission", {
        sessionId: sid,
        toolCall: { toolCallId: "call-1", title: "Write a file", kind: "edit", status: "pending" },
        options: [
          { optionId: "allow", name: "Allow", kind: "allow_once" },
          { optionId: "deny", name: "Deny", kind: "reject_once" },
        ],
      });
      await say(`permission ${JSON.stringify(answer.outcome)}`);
    } else if (word === "form" || word === "url-form") {
      const ask = {
        sessionId: sid,
        toolCallId: "call-2",
        message: "Which branch?",
        requestedSchema: { type: "object", properties: { branch: { type: "string" } } },
      };
      if (word === "url-form") ask.mode = "url";
      const answer = await client.request("elicitation/create", ask);
      await say(`form ${JSON.stringify(answer)}`);
    } else if (word === "fs" || word === "terminal") {
      try {
        if (word === "fs") await client.request("fs/read_text_file", { sessionId: sid, path: "/etc/hostname" });
        else await client.request("terminal/create", { sessionId: sid, command: "true" });
        await say(`${word} answered`);
      } catch (e) {
        await say(`${word} refused ${e.code} ${e.message}`);
      }
    } else if (word === "exit") {
      process.exit(0);
    }
    return { stopReason: "end_turn" };
  })
  .onRequest("*", ({ method, params }) => {
    if (method === "_test/hang") return new Promise(() => {});
    if (method === "_test/echo") return params ?? {};
    throw acp.RequestError.methodNotFound(method);
  })
  .onNotification("*", () => {});

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = app.connect(stream);
await connection.closed;
process.exit(0);
