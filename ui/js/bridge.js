// The page's only way to the program: a call is {cmd, args}, answered by one JSON text that holds
// {"ok": value} or {"err": value}; the program delivers its events through window.__palvenorDeliver,
// calling it with the event's name and its payload as JSON text.

const listeners = new Map();

// The text a person sees for a failed call: the failure text itself, or the message of a failure object.
export function failureText(failure) {
  if (typeof failure === "string") return failure;
  if (failure && typeof failure.message === "string") return failure.message;
  return "Something went wrong.";
}

export async function call(cmd, args = {}) {
  const handler = globalThis.webkit?.messageHandlers?.palvenor;
  if (!handler) throw "Palvenor Helper cannot be reached from this page.";
  const reply = await handler.postMessage({ cmd, args });
  let answer;
  try {
    answer = typeof reply === "string" ? JSON.parse(reply) : reply;
  } catch {
    throw "Palvenor Helper gave an answer this page cannot read.";
  }
  if (answer && Object.hasOwn(answer, "ok")) return answer.ok;
  if (answer && Object.hasOwn(answer, "err")) throw answer.err;
  throw "Palvenor Helper gave an answer this page cannot read.";
}

export function listen(name, handler) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(handler);
  return () => listeners.get(name)?.delete(handler);
}

function deliver(name, payloadJson) {
  const handlers = listeners.get(String(name));
  if (!handlers) return;
  let payload;
  try {
    payload = JSON.parse(String(payloadJson));
  } catch {
    return;
  }
  for (const handler of handlers) {
    try {
      handler(payload);
    } catch (error) {
      console.error(error);
    }
  }
}

Object.defineProperty(window, "__palvenorDeliver", { value: deliver, writable: false, configurable: false });
