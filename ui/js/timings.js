// How often the page asks, and how long its short notes stay, in milliseconds. A test page may set
// window.__palvenorTimings before the page loads to shorten them.
export const timings = Object.assign(
  { state: 1000, sessions: 1000, toolsGap: 1500, copied: 1600 },
  globalThis.__palvenorTimings ?? {},
);
