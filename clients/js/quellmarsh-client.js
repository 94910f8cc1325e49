// Browser client for quellmarsh-wsbridge: the handshake, the datagram framing
// and the size and port checks, over the platform's WebSocket. No dependencies.

/** Largest datagram payload the bridge relays, in bytes, in either direction. */
export const MAX_PAYLOAD_BYTES = 4096;

/** Handshake protocol version this module speaks. */
export const PROTOCOL_VERSION = 1;

const DEFAULT_TIMEOUT_MS = 15000;
// Waits between resume attempts: a quarter second, doubling.
const FIRST_RESUME_WAIT_MS = 250;
const DEFAULT_RESUME_WINDOW_MS = 60000;
const PORT_PREFIX_BYTES = 2;
// Closes that this module starts itself after a fault on the bridge's side.
// Browsers let a page send only 1000 or 3000-4999.
const CLOSE_PROTOCOL_FAULT = 4002;

/** The bridge refused the handshake; `message` is the bridge's own text. */
export class HandshakeError extends Error {
  constructor(message) {
    super(message);
    this.name = "HandshakeError";
  }
}

/** The connection is not open (never was, is closing, or has closed). */
export class ConnectionClosedError extends Error {
  constructor(message) {
    super(message);
    this.name = "ConnectionClosedError";
  }
}

/**
 * Opens a WebSocket to the bridge at `url` and asks it to route to `host`.
 * Resolves with the open connection, which carries the bridge's reply as
 * `ip`, `loginPort` and `worldPort`. Rejects with a HandshakeError holding
 * the bridge's failure text, a ConnectionClosedError when the connection
 * ends before a reply (or none comes within options.timeoutMs), or a
 * TypeError/RangeError for bad options. The options and their types are in
 * quellmarsh-client.d.ts.
 */
export function connect(url, options) {
  return new Promise((resolve, reject) => {
    const hello = helloOf(options);
    const timeoutMs = options.timeoutMs ?? DEFAULT_TIMEOUT_MS;
    if (!(Number.isFinite(timeoutMs) && timeoutMs >= 0))
      throw new RangeError(`options.timeoutMs must be a number of milliseconds >= 0, got ${timeoutMs}`);
    for (const name of ["onDatagram", "onReconnecting", "onResumed"])
      if (options[name] !== undefined && typeof options[name] !== "function")
        throw new TypeError(`options.${name} must be a function`);
    if (options.resume !== undefined && typeof options.resume !== "boolean")
      throw new TypeError("options.resume must be true or false");
    const resumeWindowMs = options.resumeWindowMs ?? DEFAULT_RESUME_WINDOW_MS;
    if (!(Number.isFinite(resumeWindowMs) && resumeWindowMs >= 0))
      throw new RangeError(`options.resumeWindowMs must be a number of milliseconds >= 0, got ${resumeWindowMs}`);
    const WebSocketImpl = options.WebSocket ?? globalThis.WebSocket;
    if (typeof WebSocketImpl !== "function")
      throw new TypeError("no WebSocket implementation here: pass one as options.WebSocket");

    const open = (helloToSend) => handshake(WebSocketImpl, url, helloToSend, timeoutMs);
    open(hello).then(({ ws, reply }) => {
      const resume = options.resume && reply.resume !== undefined
        ? { open, hello, windowMs: resumeWindowMs, onReconnecting: options.onReconnecting, onResumed: options.onResumed }
        : undefined;
      resolve(new BridgeConnection(ws, reply, options.onDatagram, resume));
    }, reject);
  });
}

// One WebSocket, its hello and the bridge's reply: resolves with {ws, reply}
// once the reply has come, the socket then belonging to the caller.
function handshake(WebSocketImpl, url, hello, timeoutMs) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocketImpl(url);
    ws.binaryType = "arraybuffer";
    let timer;
    let settled = false;
    const settle = () => {
      settled = true;
      clearTimeout(timer);
      ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null;
    };
    const fail = (error) => {
      if (settled) return;
      settle();
      if (ws.readyState === ws.CONNECTING || ws.readyState === ws.OPEN) ws.close();
      reject(error);
    };

    if (timeoutMs > 0)
      timer = setTimeout(() => fail(new ConnectionClosedError(`no handshake reply from ${url} within ${timeoutMs} ms`)), timeoutMs);
    ws.onopen = () => ws.send(JSON.stringify(hello));
    // The error event carries no detail; the close event that follows does.
    ws.onerror = () => {};
    ws.onclose = (event) =>
      fail(new ConnectionClosedError(`connection to ${url} closed before the handshake reply (${describeClose(event)})`));
    ws.onmessage = (event) => {
      const reply = replyOf(event.data);
      if (reply instanceof Error) return fail(reply);
      settle();
      resolve({ ws, reply });
    };
  });
}

/** One routed connection through the bridge. Obtain it from connect(). */
export class BridgeConnection {
  /** The server address the bridge resolved and relays to. */
  ip;
  loginPort;
  worldPort;
  /** Settles with {code, reason, wasClean} once the session has ended. */
  closed;

  #ws;
  #listeners = new Set();
  #fault;
  #closeRequested = false;
  #end;
  // With resume: how to reconnect, and the token of the next attempt.
  #resume;
  #token;
  // While reconnecting: how the cut connection ended, when, and the timer
  // of the next attempt.
  #reconnecting = false;
  #cut;
  #cutAt = 0;
  #timer;

  constructor(ws, reply, onDatagram, resume) {
    this.ip = reply.ip;
    this.loginPort = reply.loginPort;
    this.worldPort = reply.worldPort;
    this.#resume = resume;
    this.#token = reply.resume;
    if (onDatagram) this.onDatagram(onDatagram);
    this.closed = new Promise((resolve) => {
      this.#end = resolve;
    });
    this.#attach(ws);
  }

  /** True until close() is called or the connection ends; false while reconnecting. */
  get isOpen() {
    return !this.#closeRequested && !this.#reconnecting && this.#ws.readyState === this.#ws.OPEN;
  }

  /** True while the connection was cut and the module is resuming the session. */
  get isReconnecting() {
    return this.#reconnecting;
  }

  /** Bytes queued by send() that the browser has not yet put on the wire. */
  get bufferedAmount() {
    return this.#ws.bufferedAmount;
  }

  /**
   * Calls `listener(port, payload)` for every datagram from the server, with
   * the port it came from (the login or the world port); `payload` is a
   * Uint8Array over this datagram's own message, behind its 2-byte port
   * prefix (mind `byteOffset` when using `payload.buffer`); no later datagram
   * reuses it. Returns a function that unsubscribes.
   */
  onDatagram(listener) {
    if (typeof listener !== "function") throw new TypeError("onDatagram needs a function");
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  /**
   * Sends one datagram to the login or world port of the routed server.
   * `port` is "login", "world" or one of the two port numbers; `payload` an
   * ArrayBuffer or a view of one, at most MAX_PAYLOAD_BYTES long. Throws
   * instead of sending anything the bridge would refuse: any other port
   * would make it end the connection. Returns true, or false while the
   * session is being resumed: the datagram is lost, as over UDP.
   */
  send(port, payload) {
    if (!this.isOpen && !this.#reconnecting)
      throw new ConnectionClosedError("cannot send: the connection to the bridge is closed");
    const to = this.#portNumber(port);
    const bytes = bytesOf(payload);
    if (bytes.length > MAX_PAYLOAD_BYTES)
      throw new RangeError(`payload of ${bytes.length} bytes exceeds the bridge's limit of ${MAX_PAYLOAD_BYTES} bytes`);
    if (this.#reconnecting) return false;
    const frame = new Uint8Array(PORT_PREFIX_BYTES + bytes.length);
    frame[0] = to >> 8;
    frame[1] = to & 0xff;
    frame.set(bytes, PORT_PREFIX_BYTES);
    this.#ws.send(frame);
    return true;
  }

  /**
   * Closes the connection; `closed` settles once the bridge has answered.
   * While reconnecting, the attempts stop and `closed` settles at once.
   */
  close(code = 1000, reason = "") {
    this.#closeRequested = true;
    if (this.#reconnecting) return this.#giveUp(this.#cut);
    this.#ws.close(code, reason);
  }

  #attach(ws) {
    this.#ws = ws;
    ws.onclose = (event) => this.#closedBy({ code: event.code, reason: event.reason, wasClean: event.wasClean });
    ws.onmessage = (event) => this.#receive(event.data);
    ws.onerror = () => {};
  }

  // The end of the current WebSocket: the session's end, or, when cut while
  // the bridge keeps the session, the start of resuming it.
  #closedBy(info) {
    if (this.#fault) info.error = this.#fault;
    if (!this.#resume || !this.#token || this.#closeRequested || this.#fault || info.wasClean) return this.#end(info);
    this.#cut = info;
    this.#reconnecting = true;
    this.#cutAt = Date.now();
    this.#resume.onReconnecting?.(info);
    this.#scheduleAttempt(FIRST_RESUME_WAIT_MS);
  }

  #scheduleAttempt(waitMs) {
    if (Date.now() - this.#cutAt + waitMs > this.#resume.windowMs) return this.#giveUp(this.#cut);
    this.#timer = setTimeout(() => this.#attempt(waitMs), waitMs);
  }

  #attempt(waitMs) {
    if (this.#closeRequested) return;
    const token = this.#token;
    this.#resume.open({ ...this.#resume.hello, resume: token }).then(
      ({ ws, reply }) => {
        if (this.#closeRequested) return ws.close();
        this.#token = reply.resume;
        this.#reconnecting = false;
        this.#attach(ws);
        this.#resume.onResumed?.();
      },
      (error) => {
        if (this.#closeRequested) return;
        // Not reached: try again. Refused (the window has passed, or the
        // route differs), or an answer that makes no sense: the session is over.
        if (error instanceof ConnectionClosedError) return this.#scheduleAttempt(waitMs * 2);
        this.#giveUp({ ...this.#cut, error });
      },
    );
  }

  #giveUp(info) {
    clearTimeout(this.#timer);
    this.#reconnecting = false;
    this.#end(info);
  }

  #portNumber(port) {
    if (port === "login") return this.loginPort;
    if (port === "world") return this.worldPort;
    if (port === this.loginPort || port === this.worldPort) return port;
    throw new RangeError(
      `port ${JSON.stringify(port)} is neither "login" (${this.loginPort}) nor "world" (${this.worldPort})`,
    );
  }

  #receive(data) {
    if (typeof data === "string") return this.#protocolFault("bridge sent a text message after the handshake");
    const frame = new Uint8Array(data);
    if (frame.length < PORT_PREFIX_BYTES) return this.#protocolFault(`bridge sent a frame of ${frame.length} bytes`);
    const port = (frame[0] << 8) | frame[1];
    const payload = frame.subarray(PORT_PREFIX_BYTES);
    for (const listener of this.#listeners) {
      try {
        listener(port, payload);
      } catch (error) {
        // One failing listener neither stops the others nor the connection.
        queueMicrotask(() => {
          throw error;
        });
      }
    }
  }

  #protocolFault(text) {
    if (this.#fault) return;
    this.#fault = new Error(text);
    this.close(CLOSE_PROTOCOL_FAULT, "unexpected message from bridge");
  }
}

function helloOf(options) {
  if (options === null || typeof options !== "object") throw new TypeError("connect needs options {host, loginPort}");
  const { host, loginPort, worldPort } = options;
  if (typeof host !== "string" || host.length === 0) throw new TypeError("options.host must be a non-empty string");
  checkPort("options.loginPort", loginPort, 1);
  const hello = { v: PROTOCOL_VERSION, host, login_port: loginPort };
  if (worldPort !== undefined && worldPort !== null) {
    checkPort("options.worldPort", worldPort, 0);
    hello.world_port = worldPort;
  }
  return hello;
}

function checkPort(name, value, lowest) {
  if (!Number.isInteger(value) || value < lowest || value > 0xffff)
    throw new RangeError(`${name} must be an integer from ${lowest} to 65535, got ${value}`);
}

// The first message: the reply as {ip, loginPort, worldPort, resume?}, or an Error.
function replyOf(data) {
  if (typeof data !== "string") return new Error("bridge answered the handshake with a binary message");
  let reply;
  try {
    reply = JSON.parse(data);
  } catch {
    return new Error(`bridge sent an unreadable handshake reply: ${data}`);
  }
  if (reply?.ok === false && typeof reply.error === "string") return new HandshakeError(reply.error);
  if (reply?.ok === true && typeof reply.ip === "string" && Number.isInteger(reply.login_port) &&
      Number.isInteger(reply.world_port) && (reply.resume === undefined || typeof reply.resume === "string")) {
    const route = { ip: reply.ip, loginPort: reply.login_port, worldPort: reply.world_port };
    if (reply.resume !== undefined) route.resume = reply.resume;
    return route;
  }
  return new Error(`bridge sent an unexpected handshake reply: ${data}`);
}

function bytesOf(payload) {
  if (payload instanceof ArrayBuffer) return new Uint8Array(payload);
  if (ArrayBuffer.isView(payload)) return new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength);
  const kind = payload === null ? "null" : typeof payload;
  throw new TypeError(`payload must be an ArrayBuffer, a typed array or a DataView, got ${kind}`);
}

function describeClose(event) {
  return `code ${event.code}` + (event.reason ? `, reason "${event.reason}"` : "");
}
