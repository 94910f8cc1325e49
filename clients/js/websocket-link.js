// The bridge over a WebSocket: the hello as the first text message, the
// reply as the first message back, then one binary message per frame.
import { ConnectionClosedError } from "./errors.js";
import { replyOf } from "./messages.js";

// Resolves with {link, reply} once the reply has come.
export function openWebSocket({ WebSocket: WebSocketImpl, url, hello, timeoutMs }) {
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
      resolve({ link: new WebSocketLink(ws), reply });
    };
  });
}

class WebSocketLink {
  transport = "websocket";
  #ws;

  constructor(ws) {
    this.#ws = ws;
  }

  get open() {
    return this.#ws.readyState === this.#ws.OPEN;
  }

  get bufferedAmount() {
    return this.#ws.bufferedAmount;
  }

  // handlers: frame(bytes), fault(text), end({code, reason, wasClean}).
  listen(handlers) {
    const ws = this.#ws;
    ws.onclose = (event) => handlers.end({ code: event.code, reason: event.reason, wasClean: event.wasClean });
    ws.onmessage = (event) => {
      if (typeof event.data === "string") return handlers.fault("bridge sent a text message after the handshake");
      handlers.frame(new Uint8Array(event.data));
    };
    ws.onerror = () => {};
  }

  send(frame) {
    this.#ws.send(frame);
  }

  close(code, reason) {
    this.#ws.close(code, reason);
  }
}

function describeClose(event) {
  return `code ${event.code}` + (event.reason ? `, reason "${event.reason}"` : "");
}
