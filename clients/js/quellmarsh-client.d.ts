// Types for quellmarsh-client.js.

/** Largest datagram payload the bridge relays, in bytes, in either direction. */
export declare const MAX_PAYLOAD_BYTES: 4096;
/** Handshake protocol version this module speaks. */
export declare const PROTOCOL_VERSION: 1;

/** Where the bridge should relay to. */
export interface ConnectOptions {
  /** Game server: a host name or a literal IPv4/IPv6 address, as the bridge resolves it. */
  host: string;
  /** The server's login port, 1 to 65535. */
  loginPort: number;
  /** The server's world port; when left out, the bridge derives it from the login port. */
  worldPort?: number | null;
  /** Gives up when the bridge has not answered within this many milliseconds; 0 waits forever. Default 15000. */
  timeoutMs?: number;
  /** Subscribed before the first datagram can arrive; same as BridgeConnection.onDatagram. */
  onDatagram?: DatagramListener;
  /**
   * Resume the session when the connection is cut (closed without a close handshake, code 1006)
   * and the bridge keeps sessions (its --resume-window): reconnect by itself, waiting a quarter
   * second and then twice as long each time, present the bridge's token and carry on. Default false.
   */
  resume?: boolean;
  /** How long after a cut to go on trying; set it to the bridge's --resume-window. Default 60000. */
  resumeWindowMs?: number;
  /** The connection was cut and the module is resuming; `send` returns false meanwhile. */
  onReconnecting?: (cut: CloseInfo) => void;
  /** The session has been resumed: datagrams flow again, to the same listeners. */
  onResumed?: () => void;
  /** A WebSocket constructor, for hosts without a global one. Default globalThis.WebSocket. */
  WebSocket?: new (url: string | URL) => WebSocket;
  /**
   * Which transport to take. "auto" (the default): WebTransport where the browser has it and
   * `webTransportUrl` is given, else the WebSocket; if no WebTransport session comes about (refused,
   * or not within `webTransportWaitMs`), the WebSocket after all. "websocket" and "webtransport"
   * force one; a forced WebTransport that fails rejects with a ConnectionClosedError.
   */
  transport?: "auto" | "websocket" | "webtransport";
  /** The bridge's WebTransport URL: https://host:port/ of its --webtransport-listen. */
  webTransportUrl?: string | URL;
  /**
   * Passed to the WebTransport constructor: the SHA-256 of a self-signed certificate
   * (the bridge's --webtransport-self-signed serves them at /webtransport/certificate-hashes).
   */
  serverCertificateHashes?: WebTransportHash[];
  /** How long "auto" waits for the WebTransport session before taking the WebSocket. Default 3000. */
  webTransportWaitMs?: number;
  /** A WebTransport constructor, for hosts without a global one. Default globalThis.WebTransport. */
  WebTransport?: new (url: string | URL, options?: WebTransportOptions) => WebTransport;
}

/**
 * `port` is the server port the datagram came from. `payload` views this datagram's own
 * message, behind the port prefix (mind `byteOffset` when using `payload.buffer`); no later
 * datagram reuses it.
 */
export type DatagramListener = (port: number, payload: Uint8Array) => void;

/** The login or world port, by role or by number. */
export type Port = "login" | "world" | number;

export interface CloseInfo {
  /**
   * WebSocket close code, or over WebTransport the session's close code (1001 with reason
   * "going away" on the bridge's graceful stop); 1005 when the session closed without one, 1006
   * when the connection was cut without a close handshake.
   */
  code: number;
  reason: string;
  /** True when the connection or session was closed, not lost. */
  wasClean: boolean;
  /**
   * Present when this module closed the connection because the bridge sent something it should
   * not, or when resuming ended with the bridge's refusal (a HandshakeError, for example
   * `resume refused: no such session`).
   */
  error?: Error;
}

/** The bridge refused the handshake; `message` is the bridge's own text. */
export declare class HandshakeError extends Error {
  name: "HandshakeError";
}

/** The connection is not open, or ended before the bridge answered. */
export declare class ConnectionClosedError extends Error {
  name: "ConnectionClosedError";
}

/** One routed connection through the bridge. */
export declare class BridgeConnection {
  private constructor();
  /** The server address the bridge resolved and relays to. */
  readonly ip: string;
  readonly loginPort: number;
  readonly worldPort: number;
  /** What connect() took; the same for the session's life, resumes included. */
  readonly transport: "websocket" | "webtransport";
  /**
   * Settles once the session has ended; never rejects. With `resume`, a cut that is resumed
   * does not settle it; one that cannot be settles it with the cut's CloseInfo.
   */
  readonly closed: Promise<CloseInfo>;
  /** True until close() is called or the connection ends; false while resuming. */
  readonly isOpen: boolean;
  /** True while the connection was cut and the module is resuming the session. */
  readonly isReconnecting: boolean;
  /** Bytes queued by send() that the browser has not yet sent. */
  readonly bufferedAmount: number;
  /** Subscribes to datagrams from the server; returns the unsubscribe function. */
  onDatagram(listener: DatagramListener): () => void;
  /**
   * Sends one datagram: over WebTransport as one datagram, or, when larger than the session's
   * datagram limit, as a record on a stream of its own. Returns true once it is handed to the
   * browser, false while resuming (it is
   * lost, as over UDP). Throws ConnectionClosedError when the connection is not open,
   * RangeError for a port other than the login or world port or a payload over
   * MAX_PAYLOAD_BYTES, TypeError for a payload that is not bytes.
   */
  send(port: Port, payload: ArrayBuffer | ArrayBufferView): boolean;
  /** Closes the connection; `closed` settles once the bridge has answered, at once while resuming. */
  close(code?: number, reason?: string): void;
}

/**
 * Opens a session with the bridge, over WebTransport at options.webTransportUrl
 * or a WebSocket at `url` (ws:// or wss://) as options.transport says, and asks
 * it to route to the given server. Resolves with the connection, which carries the
 * bridge's reply (ip, loginPort, worldPort); rejects with a HandshakeError
 * holding the bridge's failure text, a ConnectionClosedError when the
 * connection ends before a reply, or a TypeError/RangeError for bad options.
 */
export declare function connect(url: string | URL, options: ConnectOptions): Promise<BridgeConnection>;
