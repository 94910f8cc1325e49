// Browser client for quellmarsh-wsbridge: the handshake, the datagram framing
// and the size and port checks, over the platform's WebSocket. No dependencies.

/** Largest datagram payload the bridge relays, in bytes, in either direction. */
export const MAX_PAYLOAD_BYTES = 4096;

/** Handshake protocol version this module speaks. */
export const PROTOCOL_VERSION = 1;

const DEFAULT_TIMEOUT_MS = 15000;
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
    if (options.onDatagram !== undefined && typeof options.onDatagram !== "function")
      throw new TypeError("options.onDatagram must be a function");
    const WebSocketImpl = options.WebSocket ?? globalThis.WebSocket;
    if (typeof WebSocketImpl !== "function")
      throw new TypeError("no WebSocket implementation here: pass one as options.WebSocket");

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
      resolve(new BridgeConnection(ws, reply, options.onDatagram));
    };
  });
}

/** One routed connection through the bridge. Obtain it from connect(). */
export class BridgeConnection {
  /** The server address the bridge resolved and relays to. */
  ip;
  loginPort;
  worldPort;
  /** Settles with {code, reason, wasClean} once the connection has ended. */
  closed;

  #ws;
  #listeners = new Set();
  #fault;
  #closeRequested = false;

  constructor(ws, reply, onDatagram) {
    this.#ws = ws;
    this.ip = reply.ip;
    this.loginPort = reply.loginPort;
    this.worldPort = reply.worldPort;
    if (onDatagram) this.onDatagram(onDatagram);
    this.closed = new Promise((resolve) => {
      ws.onclose = (event) => {
        const info = { code: event.code, reason: event.reason, wasClean: event.wasClean };
        if (this.#fault) info.error = this.#fault;
        resolve(info);
      };
    });
    ws.onmessage = (event) => this.#receive(event.data);
    ws.onerror = () => {};
  }

  /** True until close() is called or the connection ends. */
  get isOpen() {
    return !this.#closeRequested && this.#ws.readyState === this.#ws.OPEN;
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
   * would make it end the connection.
   */
  send(port, payload) {
    if (!this.isOpen) throw new ConnectionClosedError("cannot send: the connection to the bridge is closed");
    const to = this.#portNumber(port);
    const bytes = bytesOf(payload);
    if (bytes.length > MAX_PAYLOAD_BYTES)
      throw new RangeError(`payload of ${bytes.length} bytes exceeds the bridge's limit of ${MAX_PAYLOAD_BYTES} bytes`);
    const frame = new Uint8Array(PORT_PREFIX_BYTES + bytes.length);
    frame[0] = to >> 8;
    frame[1] = to & 0xff;
    frame.set(bytes, PORT_PREFIX_BYTES);
    this.#ws.send(frame);
  }

  /** Closes the connection; `closed` settles once the bridge has answered. */
  close(code = 1000, reason = "") {
    this.#closeRequested = true;
    this.#ws.close(code, reason);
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

// The first message: the reply as {ip, loginPort, worldPort}, or an Error.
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
      Number.isInteger(reply.world_port))
    return { ip: reply.ip, loginPort: reply.login_port, worldPort: reply.world_port };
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
