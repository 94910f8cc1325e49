// Browser client for quellmarsh-wsbridge: the handshake, the datagram framing
// and the size and port checks, over WebTransport where the browser has it
// and the page gives a URL for it, else over WebSocket. No dependencies.
import { ConnectionClosedError, HandshakeError, SessionUnavailableError } from "./errors.js";
import { PROTOCOL_VERSION, helloOf } from "./messages.js";
import { openWebSocket } from "./websocket-link.js";
import { openWebTransport } from "./webtransport-link.js";

export { ConnectionClosedError, HandshakeError, PROTOCOL_VERSION };

/** Largest datagram payload the bridge relays, in bytes, in either direction. */
export const MAX_PAYLOAD_BYTES = 4096;

const DEFAULT_TIMEOUT_MS = 15000;
// How long "auto" waits for a WebTransport session before taking the WebSocket.
const DEFAULT_WEBTRANSPORT_WAIT_MS = 3000;
// Waits between resume attempts: a quarter second, doubling.
const FIRST_RESUME_WAIT_MS = 250;
const DEFAULT_RESUME_WINDOW_MS = 60000;
const PORT_PREFIX_BYTES = 2;
const MAX_FRAME_BYTES = PORT_PREFIX_BYTES + MAX_PAYLOAD_BYTES;
// Closes that this module starts itself after a fault on the bridge's side.
// Browsers let a page send only 1000 or 3000-4999.
const CLOSE_PROTOCOL_FAULT = 4002;
const TRANSPORTS = ["auto", "websocket", "webtransport"];

/**
 * Opens a session with the bridge and asks it to route to `options.host`:
 * over WebTransport at options.webTransportUrl where the browser has it, else
 * over a WebSocket to `url` (options.transport picks or forces one).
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
    const timeoutMs = milliseconds(options, "timeoutMs", DEFAULT_TIMEOUT_MS);
    for (const name of ["onDatagram", "onReconnecting", "onResumed"])
      if (options[name] !== undefined && typeof options[name] !== "function")
        throw new TypeError(`options.${name} must be a function`);
    if (options.resume !== undefined && typeof options.resume !== "boolean")
      throw new TypeError("options.resume must be true or false");
    const resumeWindowMs = milliseconds(options, "resumeWindowMs", DEFAULT_RESUME_WINDOW_MS);
    const opener = openerOf(url, options, timeoutMs);

    opener.first(hello).then(({ link, reply }) => {
      const resume = options.resume && reply.resume !== undefined
        ? { open: opener.again(link.transport), hello, windowMs: resumeWindowMs, onReconnecting: options.onReconnecting,
            onResumed: options.onResumed }
        : undefined;
      resolve(new BridgeConnection(link, reply, options.onDatagram, resume));
    }, reject);
  });
}

// How to open a session: `first(hello)` as options.transport says, and
// `again(transport)(hello)` on the transport that was taken, to resume.
function openerOf(url, options, timeoutMs) {
  const transport = options.transport ?? "auto";
  if (!TRANSPORTS.includes(transport))
    throw new TypeError(`options.transport must be "auto", "websocket" or "webtransport", got ${JSON.stringify(transport)}`);
  const WebSocketImpl = options.WebSocket ?? globalThis.WebSocket;
  const WebTransportImpl = options.WebTransport ?? globalThis.WebTransport;
  const { webTransportUrl, serverCertificateHashes } = options;
  if (serverCertificateHashes !== undefined && !Array.isArray(serverCertificateHashes))
    throw new TypeError("options.serverCertificateHashes must be an array of {algorithm, value}");
  const waitMs = milliseconds(options, "webTransportWaitMs", DEFAULT_WEBTRANSPORT_WAIT_MS);

  const overWebTransport = transport === "webtransport" ||
    (transport === "auto" && typeof WebTransportImpl === "function" && webTransportUrl !== undefined);
  if (overWebTransport) {
    if (typeof WebTransportImpl !== "function")
      throw new TypeError("no WebTransport here: pass one as options.WebTransport, or use another transport");
    if (!(typeof webTransportUrl === "string" || webTransportUrl instanceof URL))
      throw new TypeError("options.webTransportUrl must be the bridge's https:// URL for WebTransport");
  }
  if (!overWebTransport || transport === "auto")
    if (typeof WebSocketImpl !== "function")
      throw new TypeError("no WebSocket implementation here: pass one as options.WebSocket");

  const webSocket = (hello) => openWebSocket({ WebSocket: WebSocketImpl, url, hello, timeoutMs });
  const webTransport = (hello, sessionWaitMs) =>
    openWebTransport({ WebTransport: WebTransportImpl, url: webTransportUrl, serverCertificateHashes, hello, timeoutMs,
                       sessionWaitMs, maxFrameBytes: MAX_FRAME_BYTES });
  const first = (hello) => {
    if (!overWebTransport) return webSocket(hello);
    if (transport === "webtransport") return webTransport(hello);
    return webTransport(hello, waitMs).catch((error) => {
      if (error instanceof SessionUnavailableError) return webSocket(hello);
      throw error;
    });
  };
  const again = (taken) => (taken === "webtransport" ? webTransport : webSocket);
  return { first, again };
}

function milliseconds(options, name, fallback) {
  const value = options[name] ?? fallback;
  if (!(Number.isFinite(value) && value >= 0))
    throw new RangeError(`options.${name} must be a number of milliseconds >= 0, got ${value}`);
  return value;
}

/** One routed connection through the bridge. Obtain it from connect(). */
export class BridgeConnection {
  /** The server address the bridge resolved and relays to. */
  ip;
  loginPort;
  worldPort;
  /** Settles with {code, reason, wasClean} once the session has ended. */
  closed;

  // The current WebSocket or WebTransport session (websocket-link.js,
  // webtransport-link.js).
  #link;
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

  constructor(link, reply, onDatagram, resume) {
    this.ip = reply.ip;
    this.loginPort = reply.loginPort;
    this.worldPort = reply.worldPort;
    this.#resume = resume;
    this.#token = reply.resume;
    if (onDatagram) this.onDatagram(onDatagram);
    this.closed = new Promise((resolve) => {
      this.#end = resolve;
    });
    this.#attach(link);
  }

  /** "webtransport" or "websocket": what connect() took. */
  get transport() {
    return this.#link.transport;
  }

  /** True until close() is called or the connection ends; false while reconnecting. */
  get isOpen() {
    return !this.#closeRequested && !this.#reconnecting && this.#link.open;
  }

  /** True while the connection was cut and the module is resuming the session. */
  get isReconnecting() {
    return this.#reconnecting;
  }

  /** Bytes queued by send() that the browser has not yet sent. */
  get bufferedAmount() {
    return this.#link.bufferedAmount;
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
    this.#link.send(frame);
    return true;
  }

  /**
   * Closes the connection; `closed` settles once the bridge has answered.
   * While reconnecting, the attempts stop and `closed` settles at once.
   */
  close(code = 1000, reason = "") {
    this.#closeRequested = true;
    if (this.#reconnecting) return this.#giveUp(this.#cut);
    this.#link.close(code, reason);
  }

  #attach(link) {
    this.#link = link;
    link.listen({
      frame: (bytes) => this.#receive(bytes),
      fault: (text) => this.#protocolFault(text),
      end: (info) => this.#closedBy(info),
    });
  }

  // The end of the current link: the session's end, or, when cut while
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
      ({ link, reply }) => {
        if (this.#closeRequested) return link.close(1000, "");
        this.#token = reply.resume;
        this.#reconnecting = false;
        this.#attach(link);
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

  #receive(frame) {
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

function bytesOf(payload) {
  if (payload instanceof ArrayBuffer) return new Uint8Array(payload);
  if (ArrayBuffer.isView(payload)) return new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength);
  const kind = payload === null ? "null" : typeof payload;
  throw new TypeError(`payload must be an ArrayBuffer, a typed array or a DataView, got ${kind}`);
}
