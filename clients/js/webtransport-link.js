// The bridge over a WebTransport session: the hello on a bidirectional
// stream that this side ends, the reply read back from it, then one frame per
// datagram, or, for a frame over the session's datagram limit, a record on a
// unidirectional stream (frame-records.js). Either side may send either way.
import { ConnectionClosedError, SessionUnavailableError } from "./errors.js";
import { RecordReader, recordOf } from "./frame-records.js";
import { replyOf } from "./messages.js";

// Where the browser does not say its datagram limit: below what browsers
// report (about 1,024 to 1,200 bytes).
const DEFAULT_DATAGRAM_LIMIT = 1024;
// The end of a session that closed without a code, as WebSocket has it.
const NO_STATUS = 1005;
// A session lost without a close, as WebSocket has it.
const CUT = 1006;

// Resolves with {link, reply} once the reply has come. Rejects with a
// SessionUnavailableError when no session comes about: the constructor
// refuses, the browser refuses or loses the session before it is ready, or
// `sessionWaitMs` (when given) passes first.
export function openWebTransport({ WebTransport: WebTransportImpl, url, serverCertificateHashes, hello, timeoutMs,
                                   sessionWaitMs, maxFrameBytes }) {
  return new Promise((resolve, reject) => {
    let wt;
    try {
      wt = new WebTransportImpl(url, serverCertificateHashes ? { serverCertificateHashes } : {});
    } catch (error) {
      return reject(new SessionUnavailableError(`no WebTransport session with ${url}: ${error.message}`));
    }
    let ready = false;
    let settled = false;
    const timers = [];
    const fail = (error) => {
      if (settled) return;
      settled = true;
      timers.forEach(clearTimeout);
      wt.close();
      reject(error);
    };

    if (timeoutMs > 0)
      timers.push(setTimeout(() => fail(new ConnectionClosedError(`no handshake reply from ${url} within ${timeoutMs} ms`)),
                             timeoutMs));
    if (sessionWaitMs !== undefined)
      timers.push(setTimeout(() => {
        if (!ready) fail(new SessionUnavailableError(`no WebTransport session with ${url} within ${sessionWaitMs} ms`));
      }, sessionWaitMs));
    // Both promises settle on every session's end: each has a handler, or a
    // page's unhandledrejection would hear of it.
    wt.ready.then(
      () => {
        ready = true;
        return exchangeHello(wt, hello);
      },
      (error) => {
        throw new SessionUnavailableError(`WebTransport session with ${url} refused: ${describeError(error)}`);
      },
    ).then(
      (text) => {
        if (settled) return;
        const reply = replyOf(text);
        if (reply instanceof Error) return fail(reply);
        settled = true;
        timers.forEach(clearTimeout);
        resolve({ link: new WebTransportLink(wt, maxFrameBytes), reply });
      },
      (error) => fail(error instanceof ConnectionClosedError ? error
                      : new ConnectionClosedError(`hello stream with ${url} failed: ${describeError(error)}`)),
    );
    // Before it is ready, `ready` rejects too, and tells why.
    wt.closed.then(
      (info) => ready && fail(new ConnectionClosedError(
        `session with ${url} closed before the handshake reply (${describeClose(closeInfoOf(info))})`)),
      (error) => ready && fail(new ConnectionClosedError(
        `session with ${url} lost before the handshake reply: ${describeError(error)}`)),
    );
  });
}

// Writes the hello and ends the stream; resolves with the reply's text. The
// reply is taken once it is whole JSON, before the stream's end: a refusal's
// session close may otherwise discard it unread.
async function exchangeHello(wt, hello) {
  const stream = await wt.createBidirectionalStream();
  const writer = stream.writable.getWriter();
  writer.write(new TextEncoder().encode(JSON.stringify(hello))).catch(() => {});
  writer.close().catch(() => {});
  const reader = stream.readable.getReader();
  const decoder = new TextDecoder();
  let text = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return text + decoder.decode();
    text += decoder.decode(value, { stream: true });
    // The stream's end follows; a cancel would only ask the bridge to stop.
    if (isWholeJson(text)) {
      reader.releaseLock();
      return text;
    }
  }
}

function isWholeJson(text) {
  try {
    JSON.parse(text);
    return true;
  } catch {
    return false;
  }
}

class WebTransportLink {
  transport = "webtransport";
  #wt;
  #maxFrameBytes;
  #datagrams;
  // The stream this side's large frames go on, opened with the first of them.
  #records = null;
  #buffered = 0;
  #open = true;

  constructor(wt, maxFrameBytes) {
    this.#wt = wt;
    this.#maxFrameBytes = maxFrameBytes;
    this.#datagrams = wt.datagrams.writable.getWriter();
  }

  get open() {
    return this.#open;
  }

  // Bytes handed to the browser whose writes have not yet completed.
  get bufferedAmount() {
    return this.#buffered;
  }

  // handlers: frame(bytes), fault(text), end({code, reason, wasClean}).
  listen(handlers) {
    this.#wt.closed.then(
      (info) => this.#ended(handlers, { ...closeInfoOf(info), wasClean: true }),
      () => this.#ended(handlers, { code: CUT, reason: "", wasClean: false }),
    );
    this.#readDatagrams(handlers);
    this.#readStreams(handlers);
  }

  send(frame) {
    const size = this.#wt.datagrams.maxDatagramSize;
    const limit = Number.isInteger(size) && size > 0 ? size : DEFAULT_DATAGRAM_LIMIT;
    if (frame.length <= limit) return this.#track(frame.length, this.#datagrams.write(frame));
    // One stream for all of them, in order: each write waits for the open.
    const records = (this.#records ??= this.#wt.createUnidirectionalStream().then((stream) => stream.getWriter()));
    const record = recordOf(frame);
    this.#track(record.length, records.then((writer) => writer.write(record)).catch((error) => {
      // Lost, as a datagram would be; the next large frame opens a new stream.
      if (this.#records === records) this.#records = null;
      throw error;
    }));
  }

  close(code, reason) {
    this.#open = false;
    this.#wt.close({ closeCode: code, reason });
  }

  #track(bytes, written) {
    this.#buffered += bytes;
    const done = () => {
      this.#buffered -= bytes;
    };
    written.then(done, done);
  }

  #ended(handlers, info) {
    this.#open = false;
    handlers.end(info);
  }

  async #readDatagrams(handlers) {
    const reader = this.#wt.datagrams.readable.getReader();
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        handlers.frame(value);
      }
    } catch {
      // The session's end; `closed` tells how.
    }
  }

  async #readStreams(handlers) {
    const reader = this.#wt.incomingUnidirectionalStreams.getReader();
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        this.#readRecords(value, handlers);
      }
    } catch {
      // The session's end.
    }
  }

  async #readRecords(stream, handlers) {
    const reader = stream.getReader();
    const records = new RecordReader(this.#maxFrameBytes);
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        const fault = records.push(value, handlers.frame);
        if (fault) {
          reader.cancel().catch(() => {});
          return handlers.fault(fault);
        }
      }
    } catch {
      return;  // reset, or the session's end
    }
    if (records.pendingBytes > 0 && this.#open) handlers.fault(`bridge ended a stream ${records.pendingBytes} bytes into a record`);
  }
}

// WebTransportCloseInfo as the WebSocket close it stands for.
function closeInfoOf(info) {
  return { code: info?.closeCode ?? NO_STATUS, reason: info?.reason ?? "" };
}

function describeClose({ code, reason }) {
  return `code ${code}` + (reason ? `, reason "${reason}"` : "");
}

function describeError(error) {
  return error?.message || String(error);
}
