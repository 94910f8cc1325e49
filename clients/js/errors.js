// What connect() and a connection reject or throw with, besides TypeError
// and RangeError for bad options.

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

// No WebTransport session came about (refused, or not within the wait):
// with transport "auto", the cue to take the WebSocket instead.
export class SessionUnavailableError extends ConnectionClosedError {}
