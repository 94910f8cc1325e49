// What the test pages' scenarios share: their parameters, the step they are
// at, deterministic payloads, echo checks, an inbox of datagrams, and the
// client module loaded as its package declares it. log() and verdict() come
// from page_verdict.js.

export const params = new URLSearchParams(location.hash.slice(1));

export let step = "start";
export function begin(name) {
  step = name;
}

export function number(name) {
  const value = Number(params.get(name));
  if (!(Number.isInteger(value) && value > 0)) throw new Error(`bad parameter ${name}=${params.get(name)}`);
  return value;
}

export function text(name) {
  const value = params.get(name);
  if (!value) throw new Error(`missing parameter ${name}`);
  return value;
}

// Deterministic bytes, so a mismatch is reproducible.
export function bytesOf(length, seed) {
  const out = new Uint8Array(length);
  let x = (seed * 2654435761) >>> 0 || 1;
  for (let i = 0; i < length; ++i) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

export function firstDifference(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; ++i) if (a[i] !== b[i]) return i;
  return a.length === b.length ? -1 : n;
}

export function checkEcho(what, got, expected) {
  if (got.port !== expected.port) throw new Error(`${what}: echo came back from port ${got.port}, sent to ${expected.port}`);
  const diff = firstDifference(got.payload, expected.payload);
  if (diff !== -1)
    throw new Error(`${what}: echo of ${got.payload.length} bytes differs from the ${expected.payload.length} sent at byte ${diff}`);
}

export function expectThrows(what, action, type, pattern) {
  try {
    action();
  } catch (error) {
    if (!(error instanceof type) || !pattern.test(error.message))
      throw new Error(`${what}: threw ${error.name}: ${error.message}`);
    log(`${what}: ${error.name}: ${error.message}`);
    return;
  }
  throw new Error(`${what}: did not throw`);
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Datagrams in arrival order; next() waits for the following one.
export class Inbox {
  #queue = [];
  #waiting = null;
  failure = null;
  push = (port, payload) => {
    if (this.failure) return;
    this.#queue.push({port, payload});
    this.#wake();
  };
  fail(error) {
    this.failure = error;
    this.#wake();
  }
  get length() {
    return this.#queue.length;
  }
  next() {
    return new Promise((resolve, reject) => {
      this.#waiting = () => {
        if (this.failure) return reject(this.failure);
        if (this.#queue.length === 0) return false;
        resolve(this.#queue.shift());
      };
      if (this.#waiting() !== false) this.#waiting = null;
    });
  }
  #wake() {
    if (this.#waiting && this.#waiting() !== false) this.#waiting = null;
  }
}

// Fails the inbox when the connection ends while the scenario still expects traffic.
export function watchUnexpectedClose(connection, inbox, expected) {
  connection.closed.then((info) => {
    if (!expected()) inbox.fail(new Error(`connection closed during ${step} (code ${info.code}, wasClean ${info.wasClean})`));
  });
}

// `unread()` counts the datagrams that came after the last one expected.
export async function closeCleanly(connection, unread, client) {
  begin("close");
  connection.close();
  const info = await connection.closed;
  log(`close: code=${info.code} wasClean=${info.wasClean}`);
  if (!info.wasClean) throw new Error(`close was not clean (code ${info.code})`);
  if (unread() !== 0) throw new Error(`${unread()} datagram(s) arrived after the last echo`);
  expectThrows("send after close", () => connection.send("login", new Uint8Array(1)), client.ConnectionClosedError,
               /closed/);
}

// The module as its package declares it: package.json's exports, then the
// types file it names.
export async function loadClient() {
  begin("load the client module");
  const packageUrl = new URL("/client/package.json", location.href);
  const response = await fetch(packageUrl);
  if (!response.ok) throw new Error(`${packageUrl}: HTTP ${response.status}`);
  const pkg = await response.json();
  if (pkg.type !== "module") throw new Error(`package.json type is ${pkg.type}, not module`);
  const client = await import(new URL(pkg.exports["."].default, packageUrl));
  const types = await fetch(new URL(pkg.exports["."].types, packageUrl));
  if (!types.ok) throw new Error(`types file ${pkg.exports["."].types}: HTTP ${types.status}`);
  log(`loaded ${pkg.name} ${pkg.version} from ${location.origin}`);
  return client;
}

// Runs the scenario the fragment names; `finish(text)` takes the verdict.
export async function runScenario(scenarios, finish) {
  const name = text("scenario");
  const scenario = scenarios[name];
  if (!scenario) throw new Error(`no scenario ${name}`);
  // Real time: the page is not run under virtual time.
  const timeoutMs = Number(params.get("timeout") || 20000);
  setTimeout(() => finish(`FAIL: timed out after ${timeoutMs} ms during ${step}`), timeoutMs);
  const client = await loadClient();
  finish("PASS " + await scenario(client));
}
