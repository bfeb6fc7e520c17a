// A coding agent for the tests, built on the official Agent Client Protocol SDK. It speaks over its
// standard streams and acts on cues in the prompt text:
//   "stream N"      N agent_message_chunk updates "chunk 1".."chunk N", then end_turn
//   "gated FILE"    a chunk "part one. ", once FILE exists "part two. " and a tool call that runs and ends,
//                   once FILE.end exists "part three.", then end_turn
//   "permission"    asks session/request_permission, reports the outcome in an update
//   "form"          asks elicitation/create (a form), reports the answer in an update
//   "url-form"      asks elicitation/create in url mode, reports the answer
//   "fs" / "terminal"  calls a client method the client does not serve, reports the error
//   "exit"          exits at once without answering
// A request "_test/hang" is never answered; "_test/echo" answers with its params.
// ACP_TEST_PROTOCOL overrides the protocol version answered to initialize; ACP_TEST_PROTOCOL_TEXT writes
// it as that literal JSON text instead (e.g. 1.0, which JSON.stringify would write as 1).
// Adapter cues (environment, see adapterCues below): ACP_TEST_RECORD, ACP_TEST_INIT_RESULT,
// ACP_TEST_INIT_MODE, ACP_TEST_STDERR, ACP_TEST_STDERR_HEX, ACP_TEST_NEW, ACP_TEST_LOAD, ACP_TEST_FAIL,
// ACP_TEST_TOO_OLD, ACP_TEST_GROK_MCP; prompt cue "block FILE". Session cues (see sessionCues below):
// ACP_TEST_CAPS, ACP_TEST_DELAY, ACP_TEST_HANG, ACP_TEST_LOAD_REPLAY, ACP_TEST_GROK_MCP_LATE,
// ACP_TEST_OPTIONS; prompt cues "subagent CHILD STATE" and "ask-both".
// Request cues (see requestCues below): "ask-permission JSON", "ask-form JSON", "ask-codex SERVER TOOL",
// "ask-subagent". Steering and mode cues (see steeringCues below): ACP_TEST_STEER_OUTCOME,
// ACP_TEST_SET_MODE_FAIL; prompt cue "three-questions".
import { PassThrough, Readable, Writable } from "node:stream";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";
import fs from "node:fs";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "..", "package.json"));
const sdkPath = require.resolve("@agentclientprotocol/sdk");
const acp = await import(sdkPath);

const protocolVersion = Number(process.env.ACP_TEST_PROTOCOL ?? acp.PROTOCOL_VERSION);
const protocolTextMark = "<protocol version text>";
let sessions = 0;

// Adapter cues:
//   ACP_TEST_RECORD=FILE       appends one JSON line at start ({"as","argv","env"}) and one per request
//                              ({"method","params"})
//   ACP_TEST_INIT_RESULT=JSON  members laid over the initialize answer (protocolVersion, capabilities...)
//   ACP_TEST_INIT_MODE=silent  never answers initialize; "chatter:MS" never answers but writes a
//                              standard-error line every MS; "hold:MS" answers after MS; "gate:FILE"
//                              answers once FILE exists
//   ACP_TEST_STDERR=JSON       an array of lines written to standard error at start
//   ACP_TEST_STDERR_HEX=HEX    raw bytes written to standard error at start
//   ACP_TEST_NEW / _LOAD=JSON  members laid over the session/new / session/load answer
//   ACP_TEST_FAIL=a,b          methods answered with an error (session/load, session/close, ...)
//   ACP_TEST_FAIL_CODE=N       the JSON-RPC code of those errors (-32603 unless set)
//   ACP_TEST_TOO_OLD=1         every prompt says the Claude Code inside is too old for the model
//   ACP_TEST_GROK_MCP=1        reports each opened session's MCP servers ready (Grok Build's notice)
const adapterCues = (() => {
  const env = process.env;
  const json = (name, fallback) => (env[name] ? JSON.parse(env[name]) : fallback);
  const record = (entry) => {
    if (env.ACP_TEST_RECORD) fs.appendFileSync(env.ACP_TEST_RECORD, JSON.stringify(entry) + "\n");
  };
  const watched = ["PATH", "PALVENOR_AGENT_HOST", "ANTHROPIC_MODEL", "CLAUDE_CODE_EFFORT_LEVEL", "CODEX_CONFIG",
    "INITIAL_AGENT_MODE", "NO_OPEN_BROWSER", "NO_BROWSER", "GEMINI_API_KEY", "ACP_TEST_VERSION"];
  const seenEnv = {};
  for (const name of watched) if (name in env) seenEnv[name] = env[name];
  record({ as: env.ACP_TEST_AS ?? "", argv: process.argv.slice(2), env: seenEnv, pid: process.pid });
  for (const line of json("ACP_TEST_STDERR", [])) process.stderr.write(line + "\n");
  if (env.ACP_TEST_STDERR_HEX) process.stderr.write(Buffer.from(env.ACP_TEST_STDERR_HEX, "hex"));
  const fails = new Set((env.ACP_TEST_FAIL ?? "").split(",").filter(Boolean));
  const check = (method, params) => {
    record({ method, params: params ?? null });
    if (fails.has(method))
      throw new acp.RequestError(Number(env.ACP_TEST_FAIL_CODE ?? -32603), `${method} failed on cue`, env.ACP_TEST_FAIL_ECHO ? JSON.stringify(params) : undefined);
  };
  const initMode = env.ACP_TEST_INIT_MODE ?? "";
  const initAnswer = async (answer) => {
    if (initMode === "silent") return new Promise(() => {});
    if (initMode.startsWith("chatter:")) {
      setInterval(() => process.stderr.write("still starting\n"), Number(initMode.slice(8)));
      return new Promise(() => {});
    }
    if (initMode.startsWith("hold:")) await new Promise((r) => setTimeout(r, Number(initMode.slice(5))));
    if (initMode.startsWith("gate:"))
      while (!fs.existsSync(initMode.slice(5))) await new Promise((r) => setTimeout(r, 20));
    const result = { ...answer, ...json("ACP_TEST_INIT_RESULT", {}) };
    for (const [k, v] of Object.entries(result)) if (v === null) delete result[k];  // null: leave it out
    return result;
  };
  const opened = async (client, sessionId, over) => {
    if (env.ACP_TEST_GROK_MCP) await client.notify("_x.ai/mcp_initialized", { sessionId });
    return over;
  };
  return {
    record, check, initAnswer,
    newAnswer: (client, sessionId) => opened(client, sessionId, { sessionId, ...json("ACP_TEST_NEW", {}) }),
    loadAnswer: (client, sessionId) => opened(client, sessionId, json("ACP_TEST_LOAD", {})),
    tooOld: () => env.ACP_TEST_TOO_OLD === "1",
  };
})();

// Session cues:
//   ACP_TEST_CAPS=JSON            members laid over agentCapabilities (default {"loadSession": true,
//                                 "mcpCapabilities": {"http": true}}; null removes a member)
//   ACP_TEST_DELAY=m:MS,...       answers the method m after MS milliseconds
//   ACP_TEST_HANG=a,b             never answers these methods
//   ACP_TEST_GATE=m:FILE,...      answers the method m (initialize too) only once FILE exists
//   ACP_TEST_LOAD_REPLAY=N        session/load first replays N agent_message_chunk "history i"
//   ACP_TEST_GROK_MCP_LATE=MS     reports the session's MCP servers ready MS after opening it
//   ACP_TEST_OPTIONS=JSON         the options of a "permission" cue's request
//   ACP_TEST_IDS_FILE=FILE        session ids count on in FILE, so a restarted agent gives new ones
//   ACP_TEST_FAIL_ECHO=1          an ACP_TEST_FAIL error carries the request's params (as text) as its data
//   ACP_TEST_PAST_CONTEXT=1       a prompt's cue is read after its leading "<palvenor-context>" block (the
//                                 replay of a chat opened anew), which otherwise hides the cue
// Every notification the agent gets is recorded as {"notification", "params"}; "_session/steering"
// is recorded and answered {"steered": true}.
const sessionCues = (() => {
  const env = process.env;
  const json = (name, fallback) => (env[name] ? JSON.parse(env[name]) : fallback);
  const delays = new Map((env.ACP_TEST_DELAY ?? "").split(",").filter(Boolean).map((d) => {
    const at = d.lastIndexOf(":");
    return [d.slice(0, at), Number(d.slice(at + 1))];
  }));
  const hangs = new Set((env.ACP_TEST_HANG ?? "").split(",").filter(Boolean));
  const gates = new Map((env.ACP_TEST_GATE ?? "").split(",").filter(Boolean).map((g) => {
    const at = g.indexOf(":");
    return [g.slice(0, at), g.slice(at + 1)];
  }));
  const caps = () => {
    const out = { loadSession: true, mcpCapabilities: { http: true }, ...json("ACP_TEST_CAPS", {}) };
    for (const [k, v] of Object.entries(out)) if (v === null) delete out[k];
    return out;
  };
  // Holds a method's answer as its cues say.
  const pace = async (method) => {
    if (hangs.has(method)) await new Promise(() => {});
    if (delays.has(method)) await new Promise((r) => setTimeout(r, delays.get(method)));
    if (gates.has(method)) while (!fs.existsSync(gates.get(method))) await new Promise((r) => setTimeout(r, 20));
  };
  const replay = async (client, sessionId) => {
    const n = Number(env.ACP_TEST_LOAD_REPLAY ?? 0);
    for (let i = 1; i <= n; i++) await client.notify("session/update", textUpdate(sessionId, `history ${i}`));
  };
  const lateMcp = (client, sessionId) => {
    if (!env.ACP_TEST_GROK_MCP_LATE) return;
    setTimeout(() => client.notify("_x.ai/mcp_initialized", { sessionId }), Number(env.ACP_TEST_GROK_MCP_LATE));
  };
  const options = () => json("ACP_TEST_OPTIONS", null);
  const nextId = (fallback) => {
    if (!env.ACP_TEST_IDS_FILE) return fallback;
    const file = env.ACP_TEST_IDS_FILE;
    const n = (fs.existsSync(file) ? Number(fs.readFileSync(file, "utf8")) : 0) + 1;
    fs.writeFileSync(file, String(n));
    return `sess-${n}`;
  };
  const cueOf = (text) => {
    if (env.ACP_TEST_PAST_CONTEXT !== "1" || !text.startsWith("<palvenor-context>\n")) return text;
    const end = text.indexOf("\n</palvenor-context>\n\n");
    return end < 0 ? text : text.slice(end + "\n</palvenor-context>\n\n".length);
  };
  return { caps, pace, replay, lateMcp, options, nextId, cueOf };
})();

// Turn cues (environment and prompt words; see turnCues below):
//   ACP_TEST_TURN_LIMIT=N      the first N prompts of the process answer "max_turn_requests"
//   ACP_TEST_PROMPT_ERROR=JSON every prompt is answered with this JSON-RPC error ({"code","message"})
//   ACP_TEST_EXIT_ONCE=FILE    the first prompt that finds no FILE makes it and exits without answering
//   prompt "turn-demo"         two chunks, a tool call running then done, a plan, a usage report, then
//                              end_turn with token usage; "turn-demo permission" asks for a permission
//                              between the two chunks (its options: ACP_TEST_OPTIONS when set) and
//                              reports the outcome in a third chunk
//   ACP_TEST_PROMPT_DELAY=MS   "turn-demo" waits MS before it answers
//   ACP_TEST_PROMPT_GATE=FILE  "turn-demo" answers only once FILE exists (after its usage report)
//   ACP_TEST_DEMO=1            every prompt is "turn-demo permission", told in words a person reads as
//                              an answer (the quick start's Codex) instead of the cue words "first ",
//                              "permission OUTCOME" and "second"
//   prompt "silent"            never answers and ignores session/cancel
//   prompt "tools-down"        reports the workspace tools server's failed start, then stays silent
const turnCues = (() => {
  const env = process.env;
  let limited = Number(env.ACP_TEST_TURN_LIMIT ?? 0);
  const update = (sessionId, u) => ({ sessionId, update: u });
  return {
    // Runs before the other prompt cues; gives the answer when this block decides the prompt.
    async before(client, sid, cue) {
      if (env.ACP_TEST_EXIT_ONCE && !fs.existsSync(env.ACP_TEST_EXIT_ONCE)) {
        fs.writeFileSync(env.ACP_TEST_EXIT_ONCE, "exited\n");
        process.exit(0);
      }
      if (env.ACP_TEST_PROMPT_ERROR) {
        const e = JSON.parse(env.ACP_TEST_PROMPT_ERROR);
        throw new acp.RequestError(e.code, e.message);
      }
      if (limited > 0) {
        limited--;
        await client.notify("session/update", textUpdate(sid, `round ${cue}`));
        return { stopReason: "max_turn_requests" };
      }
      const demo = env.ACP_TEST_DEMO === "1";
      const [word, arg] = demo ? ["turn-demo", "permission"] : cue.split(" ");
      if (word === "silent") return new Promise(() => {});
      if (word === "tools-down") {
        await client.notify("session/update", update(sid, {
          sessionUpdate: "tool_call", toolCallId: "mcp_startup.palvenor%2Dsession.1", title: "palvenor-session",
          kind: "other", status: "failed",
        }));
        return new Promise(() => {});
      }
      if (word !== "turn-demo") return null;
      const say = (text) => client.notify("session/update", textUpdate(sid, text));
      const options = sessionCues.options() ?? [
        { optionId: "opt-once", name: "Allow", kind: "allow_once" },
        { optionId: "opt-no", name: "Deny", kind: "reject_once" },
      ];
      const allowed = (outcome) =>
        outcome?.outcome === "selected" && options.some((o) => o.optionId === outcome.optionId && o.kind.startsWith("allow"));
      const words = demo
        ? {
          opening: ["Let me look ", "at main.c first."],
          outcome: (outcome) => (allowed(outcome) ? 'Thanks. main.c now prints "Hello, world!".' : "All right, I left main.c as it was."),
          closing: "I listed the other files as well: nothing else needed changing.",
        }
        : { opening: ["first "], outcome: (outcome) => `permission ${JSON.stringify(outcome)}`, closing: "second" };
      for (const part of words.opening) await say(part);
      if (arg === "permission") {
        const answer = await client.request("session/request_permission", {
          sessionId: sid,
          toolCall: { toolCallId: "call-9", title: "Edit main.c", kind: "edit", status: "pending" },
          options,
        });
        await say(words.outcome(answer.outcome));
      }
      await client.notify("session/update", update(sid, {
        sessionUpdate: "tool_call", toolCallId: "tool-1", title: "List files", kind: "execute", status: "in_progress",
      }));
      await client.notify("session/update", update(sid, {
        sessionUpdate: "tool_call_update", toolCallId: "tool-1", status: "completed",
      }));
      await client.notify("session/update", update(sid, {
        sessionUpdate: "plan", entries: [
          { content: "Look", priority: "high", status: "completed" },
          { content: "Fix", priority: "high", status: "pending" },
        ],
      }));
      await client.notify("session/update", update(sid, { sessionUpdate: "usage_update", used: 1200, size: 200000 }));
      await say(words.closing);
      if (env.ACP_TEST_PROMPT_DELAY) await new Promise((r) => setTimeout(r, Number(env.ACP_TEST_PROMPT_DELAY)));
      if (env.ACP_TEST_PROMPT_GATE) while (!fs.existsSync(env.ACP_TEST_PROMPT_GATE)) await new Promise((r) => setTimeout(r, 20));
      return { stopReason: "end_turn", usage: { inputTokens: 11, outputTokens: 22, totalTokens: 33 } };
    },
  };
})();

// Request cues:
//   "ask-permission JSON"   session/request_permission with JSON's "toolCall" and "options"; reports
//                           "permission OUTCOME" as a chunk
//   "ask-form JSON"         elicitation/create (a form) whose requestedSchema is JSON; reports "form ANSWER"
//   "ask-codex SERVER TOOL" a Codex approval of an MCP tool call as elicitation/create; reports "form ANSWER"
//   "ask-subagent"          a child session: subagent_update starting "child-1", a tool call inside it, then a
//                           permission request made from the child session; reports "permission OUTCOME"
// Several cues may follow one another, separated by " ;; ".
const requestCues = {
  async run(cue, sid, client, say) {
    const parts = cue.split(" ;; ");
    if (!parts.every((p) => p.startsWith("ask-"))) return false;
    for (const part of parts) await this.one(part, sid, client, say);
    return true;
  },
  async one(part, sid, client, say) {
    const space = part.indexOf(" ");
    const word = space < 0 ? part : part.slice(0, space);
    const rest = space < 0 ? "" : part.slice(space + 1);
    if (word === "ask-permission") {
      const given = JSON.parse(rest);
      const answer = await client.request("session/request_permission", { sessionId: sid, ...given });
      await say(`permission ${JSON.stringify(answer.outcome)}`);
    } else if (word === "ask-form") {
      const answer = await client.request("elicitation/create", {
        sessionId: sid, toolCallId: "call-form", message: "Tell me", requestedSchema: JSON.parse(rest),
      });
      await say(`form ${JSON.stringify(answer)}`);
    } else if (word === "ask-codex") {
      const [server, tool] = rest.split(" ");
      const answer = await client.request("elicitation/create", {
        sessionId: sid, toolCallId: "call-codex",
        message: `Allow the ${server} MCP server to run tool "${tool}"?`,
        requestedSchema: { type: "object", properties: { persist: { type: "string", enum: ["once", "always"] } } },
        _meta: { codex_approval_kind: "mcp_tool_call", tool_params: { q: 1 } },
      });
      await say(`form ${JSON.stringify(answer)}`);
    } else if (word === "ask-subagent") {
      await client.notify("session/update", { sessionId: sid, update: {
        sessionUpdate: "subagent_update", sessionId: "child-1", state: "running", title: "Helper" } });
      await client.notify("session/update", { sessionId: "child-1", update: {
        sessionUpdate: "tool_call", toolCallId: "child-call", title: "Look", kind: "read", status: "in_progress" } });
      const answer = await client.request("session/request_permission", {
        sessionId: "child-1",
        toolCall: { toolCallId: "child-edit", title: "Edit in child", kind: "edit", status: "pending" },
        options: [{ optionId: "ok", name: "Allow", kind: "allow_once" }, { optionId: "no", name: "Deny", kind: "reject_once" }],
      });
      await say(`permission ${JSON.stringify(answer.outcome)}`);
    }
  },
};

function textUpdate(sessionId, text) {
  return { sessionId, update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } } };
}

// Steering and mode cues:
//   ACP_TEST_STEER_OUTCOME=TEXT   "_session/steering" is answered {"steered": true, "outcome": TEXT}
//   ACP_TEST_SET_MODE_FAIL=a,b    "session/set_mode" to one of these mode ids fails (others succeed)
//   prompt "three-questions"            asks three questions at once (elicitation/create, "Which branch?"),
//                                 then says "answers " and the three answers as JSON, in asking order
const steeringCues = (() => {
  const env = process.env;
  const failingModes = new Set((env.ACP_TEST_SET_MODE_FAIL ?? "").split(",").filter(Boolean));
  return {
    steerAnswer() {
      if (env.ACP_TEST_STEER_OUTCOME === undefined) return null;
      return { steered: true, outcome: env.ACP_TEST_STEER_OUTCOME };
    },
    checkSetMode(params) {
      if (failingModes.has(params?.modeId)) throw new acp.RequestError(-32603, `mode ${params.modeId} refused on cue`);
    },
    async run(cue, sid, client, say) {
      if (cue !== "three-questions") return false;
      const ask = (n) => client.request("elicitation/create", {
        sessionId: sid, toolCallId: `call-q${n}`, message: "Which branch?",
        requestedSchema: { type: "object", properties: { branch: { type: "string" } } },
      }).catch((e) => ({ error: e.message }));
      const answers = await Promise.all([ask(1), ask(2), ask(3)]);
      await say(`answers ${JSON.stringify(answers)}`);
      return true;
    },
  };
})();

// Mode cues:
//   ACP_TEST_FAIL_MODE=ID      "session/set_mode" to the mode ID is answered with an error; other modes
//                              are accepted as usual
const modeCues = {
  async setMode({ params }) {
    adapterCues.check("session/set_mode", params);
    await sessionCues.pace("session/set_mode");
    const failing = process.env.ACP_TEST_FAIL_MODE ?? "";
    if (failing && params.modeId === failing) throw new acp.RequestError(-32603, `set_mode to ${failing} failed on cue`);
    return {};
  },
};

const app = acp
  .agent({ name: "palvenor-test-agent" })
  .onRequest("initialize", async ({ params }) => {
    adapterCues.check("initialize", params);
    await sessionCues.pace("initialize");
    const version = process.env.ACP_TEST_PROTOCOL_TEXT ? protocolTextMark : protocolVersion;
    return adapterCues.initAnswer({ protocolVersion: version, agentCapabilities: sessionCues.caps(), authMethods: [] });
  })
  .onRequest("session/new", async ({ params, client }) => {
    adapterCues.check("session/new", params);
    const sessionId = sessionCues.nextId(`sess-${++sessions}`);
    await sessionCues.pace("session/new");
    sessionCues.lateMcp(client, sessionId);
    return adapterCues.newAnswer(client, sessionId);
  })
  .onRequest("session/load", async ({ params, client }) => {
    adapterCues.check("session/load", params);
    await sessionCues.replay(client, params.sessionId);
    await sessionCues.pace("session/load");
    sessionCues.lateMcp(client, params.sessionId);
    return adapterCues.loadAnswer(client, params.sessionId);
  })
  .onRequest("session/prompt", async ({ params, client }) => {
    adapterCues.check("session/prompt", params);
    const sid = params.sessionId;
    const cue = sessionCues.cueOf(params.prompt.map((b) => (b.type === "text" ? b.text : "")).join(""));
    const say = (text) => client.notify("session/update", textUpdate(sid, text));
    const decided = await turnCues.before(client, sid, cue);
    if (decided) return decided;
    if (await requestCues.run(cue, sid, client, say)) return { stopReason: "end_turn" };
    if (await steeringCues.run(cue, sid, client, say)) return { stopReason: "end_turn" };
    const [word, arg] = cue.split(/\s+/);  // a prompt of several messages: the cue is the first one's
    if (word === "block") while (!fs.existsSync(arg)) await new Promise((r) => setTimeout(r, 20));
    if (adapterCues.tooOld()) {
      const text = "Claude Code 2.0.1 does not support this model: version 2.1.0 or newer is required";
      await say(text);
      throw new acp.RequestError(-32603, text);
    }
    if (word === "gated") {
      await say("part one. ");
      while (!fs.existsSync(arg)) await new Promise((r) => setTimeout(r, 20));
      await say("part two. ");
      const tool = (u) => client.notify("session/update", { sessionId: sid, update: u });
      await tool({ sessionUpdate: "tool_call", toolCallId: "gated-1", title: "Look", kind: "read", status: "in_progress" });
      await tool({ sessionUpdate: "tool_call_update", toolCallId: "gated-1", status: "completed" });
      while (!fs.existsSync(`${arg}.end`)) await new Promise((r) => setTimeout(r, 20));
      await say("part three.");
    } else if (word === "block") {
      await say(`unblocked by ${arg}`);
    } else if (word === "stream") {
      for (let i = 1; i <= Number(arg); i++) await say(`chunk ${i}`);
    } else if (word === "permission") {
      const answer = await client.request("session/request_permission", {
        sessionId: sid,
        toolCall: { toolCallId: "call-1", title: "Write a file", kind: "edit", status: "pending" },
        options: sessionCues.options() ?? [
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
    } else if (word === "subagent") {
      const [, child, state] = cue.split(" ");
      await client.notify("session/update", { sessionId: sid, update: { sessionUpdate: "subagent_update", sessionId: child, state } });
      await client.notify("session/update", { sessionId: child, update: textUpdate(child, "child work").update });
    } else if (word === "ask-both") {
      // A permission request and a question open at once; both answers are reported.
      const [perm, form] = await Promise.all([
        client.request("session/request_permission", {
          sessionId: sid,
          toolCall: { toolCallId: "call-1", title: "Write a file", kind: "edit", status: "pending" },
          options: sessionCues.options() ?? [{ optionId: "allow", name: "Allow", kind: "allow_once" }],
        }),
        client.request("elicitation/create", {
          sessionId: sid, toolCallId: "call-2", message: "Which branch?",
          requestedSchema: { type: "object", properties: { branch: { type: "string" } } },
        }),
      ]);
      await say(`permission ${JSON.stringify(perm.outcome)} form ${JSON.stringify(form)}`);
    }
    return { stopReason: "end_turn" };
  })
  .onRequest("session/set_mode", (request) => modeCues.setMode(request))
  .onRequest("*", async ({ method, params }) => {
    if (method.startsWith("session/") || method === "authenticate") {
      adapterCues.check(method, params);
      if (method === "session/set_mode") steeringCues.checkSetMode(params);
      await sessionCues.pace(method);
      return {};
    }
    if (method === "_session/steering") {
      adapterCues.check(method, params);
      await sessionCues.pace(method);
      return steeringCues.steerAnswer() ?? { steered: true };
    }
    if (method === "_test/hang") return new Promise(() => {});
    if (method === "_test/echo") return params ?? {};
    throw acp.RequestError.methodNotFound(method);
  })
  .onNotification("*", ({ method, params }) => {
    adapterCues.record({ notification: method, params: params ?? null });
  });

// Every line the agent reads, exactly as sent, goes to ACP_TEST_RECORD + ".raw" before the SDK reads it
// (the SDK's parsed params may order an object's members otherwise).
const input = (() => {
  if (!process.env.ACP_TEST_RECORD) return process.stdin;
  const raw = process.env.ACP_TEST_RECORD + ".raw";
  const tee = new PassThrough();
  let pending = "";
  process.stdin.on("data", (chunk) => {
    pending += chunk.toString("utf8");
    const end = pending.lastIndexOf("\n");
    if (end >= 0) {
      fs.appendFileSync(raw, pending.slice(0, end + 1));
      pending = pending.slice(end + 1);
    }
    tee.write(chunk);
  });
  process.stdin.on("end", () => tee.end());
  return tee;
})();

// With ACP_TEST_PROTOCOL_TEXT the mark in the initialize answer becomes that text on the way out.
const output = (() => {
  const text = process.env.ACP_TEST_PROTOCOL_TEXT;
  if (!text) return process.stdout;
  const mark = JSON.stringify(protocolTextMark);
  return new Writable({
    write(chunk, _encoding, done) {
      process.stdout.write(chunk.toString("utf8").split(mark).join(text), done);
    },
  });
})();

const stream = acp.ndJsonStream(Writable.toWeb(output), Readable.toWeb(input));
const connection = app.connect(stream);
await connection.closed;
process.exit(0);
