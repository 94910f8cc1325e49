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
}

/**
 * `port` is the server port the datagram came from. `payload` views this datagram's own
 * message (from byte 2 of `payload.buffer`, behind the port prefix); no later datagram reuses it.
 */
export type DatagramListener = (port: number, payload: Uint8Array) => void;

/** The login or world port, by role or by number. */
export type Port = "login" | "world" | number;

export interface CloseInfo {
  /** WebSocket close code; 1006 when the connection was cut without a close handshake. */
  code: number;
  reason: string;
  /** True when both sides exchanged close frames. */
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
  /**
   * Settles once the session has ended; never rejects. With `resume`, a cut that is resumed
   * does not settle it; one that cannot be settles it with the cut's CloseInfo.
   */
  readonly closed: Promise<CloseInfo>;
  /** True until close() is called or the connection ends; false while resuming. */
  readonly isOpen: boolean;
  /** True while the connection was cut and the module is resuming the session. */
  readonly isReconnecting: boolean;
  /** Bytes queued by send() that are not yet on the wire. */
  readonly bufferedAmount: number;
  /** Subscribes to datagrams from the server; returns the unsubscribe function. */
  onDatagram(listener: DatagramListener): () => void;
  /**
   * Sends one datagram: true once it is handed to the WebSocket, false while resuming (it is
   * lost, as over UDP). Throws ConnectionClosedError when the connection is not open,
   * RangeError for a port other than the login or world port or a payload over
   * MAX_PAYLOAD_BYTES, TypeError for a payload that is not bytes.
   */
  send(port: Port, payload: ArrayBuffer | ArrayBufferView): boolean;
  /** Closes the connection; `closed` settles once the bridge has answered, at once while resuming. */
  close(code?: number, reason?: string): void;
}

/**
 * Opens a WebSocket to the bridge at `url` (ws:// or wss://) and asks it to
 * route to the given server. Resolves with the connection, which carries the
 * bridge's reply (ip, loginPort, worldPort); rejects with a HandshakeError
 * holding the bridge's failure text, a ConnectionClosedError when the
 * connection ends before a reply, or a TypeError/RangeError for bad options.
 */
export declare function connect(url: string | URL, options: ConnectOptions): Promise<BridgeConnection>;
