// The browser module over WebTransport, and its choice between WebTransport
// and WebSocket, against fakes of both that the test drives by hand.
import { test, mock, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";

import { connect, ConnectionClosedError, HandshakeError } from "../../clients/js/quellmarsh-client.js";
import { FakeWebSocket } from "./fake_websocket.mjs";

const encoder = new TextEncoder();
const decoder = new TextDecoder();
const settle = () => new Promise((resolve) => setImmediate(resolve));

function frameOf(port, bytes) {
  return Uint8Array.from([port >> 8, port & 0xff, ...bytes]);
}

function recordOf(frame) {
  return Uint8Array.from([frame.length >> 8, frame.length & 0xff, ...frame]);
}

// A readable whose chunks the test pushes.
function pushedReadable() {
  let controller;
  const readable = new ReadableStream({ start: (c) => (controller = c) });
  return { readable, controller };
}

class FakeWebTransport {
  static made = [];
  static refuseConstruction = false;

  datagramsSent = [];
  // Each unidirectional stream this side opened: the bytes written to it.
  streamsSent = [];
  hello = null;  // {bytes, ended, reply(text, cuts)}
  closedWith;

  constructor(url, options) {
    if (FakeWebTransport.refuseConstruction) throw new SyntaxError("no WebTransport to that URL");
    this.url = url;
    this.options = options;
    FakeWebTransport.made.push(this);
    this.ready = new Promise((resolve, reject) => (this.readiness = { resolve, reject }));
    this.closed = new Promise((resolve, reject) => (this.ending = { resolve, reject }));
    const incoming = pushedReadable();
    this.datagramsIn = incoming.controller;
    this.datagrams = {
      maxDatagramSize: 1200,
      readable: incoming.readable,
      writable: new WritableStream({ write: (chunk) => this.datagramsSent.push([...chunk]) }),
    };
    const streams = pushedReadable();
    this.streamsIn = streams.controller;
    this.incomingUnidirectionalStreams = streams.readable;
  }

  async createBidirectionalStream() {
    const bytes = [];
    const back = pushedReadable();
    this.hello = {
      bytes,
      ended: false,
      // The reply's text, cut into chunks at the given byte offsets.
      reply: (text, cuts = []) => {
        const all = encoder.encode(text);
        let from = 0;
        for (const at of [...cuts, all.length]) {
          back.controller.enqueue(all.slice(from, at));
          from = at;
        }
        back.controller.close();
      },
    };
    const writable = new WritableStream({ write: (chunk) => bytes.push(...chunk), close: () => (this.hello.ended = true) });
    return { readable: back.readable, writable };
  }

  async createUnidirectionalStream() {
    const bytes = [];
    this.streamsSent.push(bytes);
    return new WritableStream({ write: (chunk) => bytes.push(...chunk) });
  }

  close(info) {
    if (this.closedWith) return;
    this.closedWith = info ?? {};
    this.readiness.reject(new Error("closed before ready"));
    this.ending.resolve({ closeCode: info?.closeCode ?? 0, reason: info?.reason ?? "" });
    this.ready.catch(() => {});
  }

  // What the bridge and the network do.
  accept() {
    this.readiness.resolve();
  }
  refuse() {
    const error = new Error("Opening handshake failed.");
    this.readiness.reject(error);
    this.ending.reject(error);
  }
  helloSent() {
    return JSON.parse(decoder.decode(Uint8Array.from(this.hello.bytes)));
  }
  datagram(bytes) {
    this.datagramsIn.enqueue(Uint8Array.from(bytes));
  }
  // A unidirectional stream from the bridge, in these chunks, then ended.
  stream(chunks) {
    const { readable, controller } = pushedReadable();
    for (const chunk of chunks) controller.enqueue(Uint8Array.from(chunk));
    controller.close();
    this.streamsIn.enqueue(readable);
  }
  closeFromBridge(closeCode, reason) {
    this.ending.resolve(closeCode === undefined ? undefined : { closeCode, reason });
  }
  lose() {
    this.ending.reject(new Error("Connection lost."));
  }
}

const OK = { v: 1, ok: true, ip: "192.0.2.10", login_port: 9000, world_port: 9001 };
const WT_URL = "https://bridge.test:4433/";
const HASHES = [{ algorithm: "sha-256", value: new Uint8Array(32) }];

beforeEach(() => {
  FakeWebTransport.made = [];
  FakeWebTransport.refuseConstruction = false;
  FakeWebSocket.made = [];
  mock.timers.enable({ apis: ["setTimeout"] });
});
afterEach(() => mock.timers.reset());

function start(options) {
  return connect("ws://bridge.test/", {
    host: "game.test", loginPort: 9000, WebSocket: FakeWebSocket, WebTransport: FakeWebTransport,
    webTransportUrl: WT_URL, serverCertificateHashes: HASHES, ...options,
  });
}

// Connected over WebTransport: the session accepted and the hello answered.
async function overWebTransport(options = {}, reply = OK) {
  const pending = start({ transport: "webtransport", ...options });
  const wt = FakeWebTransport.made.at(-1);
  wt.accept();
  await settle();
  wt.hello.reply(JSON.stringify(reply));
  const bridge = await pending;
  const received = [];
  bridge.onDatagram((port, payload) => received.push([port, [...payload]]));
  let ended;
  bridge.closed.then((info) => (ended = info));
  return { bridge, wt, received, ended: () => ended };
}

test("the transport is chosen as options.transport and the browser say, falling back within the wait", async () => {
  const cases = [
    { name: "auto, with WebTransport", options: {}, bridge: "accept", transport: "webtransport" },
    { name: "auto, without WebTransport", options: { WebTransport: undefined }, transport: "websocket", sessions: 0 },
    { name: "auto, without a URL for it", options: { webTransportUrl: undefined }, transport: "websocket", sessions: 0 },
    { name: "auto, refused", options: {}, bridge: "refuse", transport: "websocket" },
    { name: "auto, the constructor refuses", options: {}, refuseConstruction: true, transport: "websocket", sessions: 0 },
    { name: "auto, no session within the wait", options: { webTransportWaitMs: 2000 }, bridge: "silent",
      transport: "websocket", fallbackAfter: 2000 },
    { name: "auto, no session within the default wait", options: {}, bridge: "silent", transport: "websocket",
      fallbackAfter: 3000 },
    { name: "websocket forced", options: { transport: "websocket" }, transport: "websocket", sessions: 0 },
    { name: "webtransport forced", options: { transport: "webtransport" }, bridge: "accept", transport: "webtransport" },
  ];
  for (const c of cases) {
    FakeWebTransport.made = [];
    FakeWebSocket.made = [];
    FakeWebTransport.refuseConstruction = c.refuseConstruction ?? false;
    const pending = start(c.options);
    const wt = FakeWebTransport.made.at(-1);
    if (c.bridge === "accept") wt.accept();
    if (c.bridge === "refuse") wt.refuse();
    await settle();
    if (c.fallbackAfter) {
      mock.timers.tick(c.fallbackAfter - 1);
      await settle();
      assert.equal(FakeWebSocket.made.length, 0, `${c.name}: fell back before the wait was over`);
      mock.timers.tick(1);
      await settle();
      assert.ok(wt.closedWith, `${c.name}: the attempt was left open`);
    }
    if (c.transport === "webtransport") {
      assert.equal(FakeWebSocket.made.length, 0, c.name);
      assert.deepEqual(wt.helloSent(), { v: 1, host: "game.test", login_port: 9000 }, c.name);
      assert.equal(wt.hello.ended, true, `${c.name}: the hello stream was not ended`);
      wt.hello.reply(JSON.stringify(OK));
    } else {
      assert.equal(FakeWebSocket.made.length, 1, `${c.name}: no WebSocket`);
      const ws = FakeWebSocket.made[0];
      ws.open();
      assert.deepEqual(JSON.parse(ws.sent[0]), { v: 1, host: "game.test", login_port: 9000 }, c.name);
      ws.reply(OK);
    }
    const bridge = await pending;
    assert.equal(bridge.transport, c.transport, c.name);
    assert.equal(FakeWebTransport.made.length, c.sessions ?? 1, `${c.name}: sessions tried`);
    if (wt && c.transport === "webtransport") {
      assert.equal(wt.url, WT_URL);
      assert.equal(wt.options.serverCertificateHashes, HASHES, `${c.name}: the hashes did not reach the browser`);
    }
  }
});

test("a forced WebTransport does not fall back, nor does the bridge's refusal", async () => {
  const refused = start({ transport: "webtransport" });
  FakeWebTransport.made[0].refuse();
  await assert.rejects(refused, (error) => error instanceof ConnectionClosedError && /refused: Opening handshake failed/.test(error.message));

  const declined = start({});
  const wt = FakeWebTransport.made[1];
  wt.accept();
  await settle();
  wt.hello.reply(JSON.stringify({ v: 1, ok: false, error: "handshake host not allowed" }));
  await assert.rejects(declined, (error) => error instanceof HandshakeError && error.message === "handshake host not allowed");
  assert.ok(wt.closedWith, "the refused session was left open");
  assert.equal(FakeWebSocket.made.length, 0, "fell back to WebSocket");

  // Bad options reject before anything is opened.
  const before = FakeWebTransport.made.length;
  await assert.rejects(start({ transport: "webtransport", WebTransport: undefined }), /no WebTransport here/);
  await assert.rejects(start({ transport: "webtransport", webTransportUrl: undefined }), TypeError);
  await assert.rejects(start({ transport: "quic" }), TypeError);
  await assert.rejects(start({ webTransportWaitMs: -1 }), RangeError);
  assert.equal(FakeWebTransport.made.length + FakeWebSocket.made.length, before);
});

test("the reply is read across chunks, and one that never comes times out", async () => {
  // The reply cut inside its JSON and inside a character of two bytes.
  const pending = start({ transport: "webtransport" });
  const wt = FakeWebTransport.made[0];
  wt.accept();
  await settle();
  const text = JSON.stringify({ ...OK, ip: "192.0.2.10", note: "é" });
  wt.hello.reply(text, [3, text.indexOf("é") + 1]);
  const bridge = await pending;
  assert.equal(bridge.ip, "192.0.2.10");

  const late = start({ transport: "webtransport", timeoutMs: 5000 });
  const silent = FakeWebTransport.made[1];
  silent.accept();
  await settle();
  mock.timers.tick(5000);
  await assert.rejects(late, (error) => error instanceof ConnectionClosedError && /within 5000 ms/.test(error.message));
  assert.ok(silent.closedWith);
});

test("frames up to the datagram limit go as datagrams, larger ones as records on one stream", async () => {
  const { bridge, wt } = await overWebTransport();
  const small = new Uint8Array(1198).fill(1);  // a frame of 1200 bytes: the limit
  const large = new Uint8Array(1199).fill(2);
  const largest = new Uint8Array(4096).fill(3);
  bridge.send("login", small);
  bridge.send("world", large);
  bridge.send("login", largest);
  bridge.send("world", Uint8Array.of(4));
  await settle();
  assert.deepEqual(wt.datagramsSent, [[...frameOf(9000, small)], [...frameOf(9001, [4])]]);
  assert.equal(wt.streamsSent.length, 1, "one stream for all large frames");
  assert.deepEqual(wt.streamsSent[0], [...recordOf(frameOf(9001, large)), ...recordOf(frameOf(9000, largest))]);
  assert.equal(bridge.bufferedAmount, 0);

  // A smaller limit later in the session moves the next frames to the stream.
  wt.datagrams.maxDatagramSize = 100;
  bridge.send("login", new Uint8Array(99));
  await settle();
  assert.equal(wt.datagramsSent.length, 2);
  assert.equal(wt.streamsSent[0].length, 2 * 2 + 1201 + 4098 + 2 + 101);
});

test("datagrams and the bridge's stream records come out as frames, however the records are cut", async () => {
  const { wt, received } = await overWebTransport();
  const big = Array.from({ length: 4096 }, (_, i) => i & 0xff);
  const records = [...recordOf(frameOf(9001, big)), ...recordOf(frameOf(9000, [7, 8])), ...recordOf(frameOf(9001, []))];
  wt.datagram(frameOf(9000, [1, 2, 3]));
  // Cut inside the first length prefix, inside a frame, and between records.
  wt.stream([records.slice(0, 1), records.slice(1, 3000), records.slice(3000, 4100), records.slice(4100)]);
  await settle();
  // And all in one read, on a second stream.
  wt.stream([recordOf(frameOf(9000, [9]))]);
  await settle();
  assert.deepEqual(received, [[9000, [1, 2, 3]], [9001, big], [9000, [7, 8]], [9001, []], [9000, [9]]]);
});

test("what the bridge never sends ends the session as a fault", async () => {
  const cases = [
    { name: "a datagram without a port", bridge: (wt) => wt.datagram([1]), error: "bridge sent a frame of 1 bytes" },
    { name: "a record without a port", bridge: (wt) => wt.stream([[0, 1, 5]]), error: "bridge sent a frame of 1 bytes" },
    { name: "a record over the largest frame", bridge: (wt) => wt.stream([[0x10, 0x03, 0, 0]]),
      error: "bridge sent a record of 4099 bytes" },
    { name: "a stream ended inside a record", bridge: (wt) => wt.stream([[0, 5, 0x23, 0x28]]),
      error: "bridge ended a stream 4 bytes into a record" },
  ];
  for (const c of cases) {
    const { wt, received, ended } = await overWebTransport();
    c.bridge(wt);
    await settle();
    assert.deepEqual(wt.closedWith, { closeCode: 4002, reason: "unexpected message from bridge" }, c.name);
    assert.equal(ended()?.error?.message, c.error, c.name);
    assert.deepEqual(received, [], c.name);
  }
});

test("the session's end reaches the page as a WebSocket close would", async () => {
  const cases = [
    { name: "the graceful stop", end: (wt) => wt.closeFromBridge(1001, "going away"),
      info: { code: 1001, reason: "going away", wasClean: true } },
    { name: "a close without a code", end: (wt) => wt.closeFromBridge(undefined),
      info: { code: 1005, reason: "", wasClean: true } },
    { name: "a lost session", end: (wt) => wt.lose(), info: { code: 1006, reason: "", wasClean: false } },
    { name: "the page's close", end: (_, bridge) => bridge.close(), info: { code: 1000, reason: "", wasClean: true },
      closedWith: { closeCode: 1000, reason: "" } },
  ];
  for (const c of cases) {
    const { bridge, wt, ended } = await overWebTransport();
    assert.equal(bridge.isOpen, true);
    c.end(wt, bridge);
    await settle();
    assert.deepEqual(ended(), c.info, c.name);
    assert.equal(bridge.isOpen, false, c.name);
    if (c.closedWith) assert.deepEqual(wt.closedWith, c.closedWith, c.name);
    assert.throws(() => bridge.send("login", new Uint8Array(1)), ConnectionClosedError, c.name);
  }
});

test("a lost WebTransport session is resumed over WebTransport", async () => {
  const { bridge, wt, received, ended } = await overWebTransport({ resume: true, webTransportWaitMs: 100 },
                                                                 { ...OK, resume: "T1" });
  wt.lose();
  await settle();
  assert.equal(bridge.isReconnecting, true);
  mock.timers.tick(250);
  assert.equal(FakeWebTransport.made.length, 2);
  const again = FakeWebTransport.made[1];
  // No wait for the session but the handshake's own: a resume never falls back.
  mock.timers.tick(1000);
  again.accept();
  await settle();
  assert.equal(again.helloSent().resume, "T1");
  again.hello.reply(JSON.stringify({ ...OK, resume: "T2" }));
  await settle();
  assert.equal(bridge.isOpen, true);
  assert.equal(bridge.transport, "webtransport");
  assert.equal(FakeWebSocket.made.length, 0);
  again.datagram(frameOf(9001, [5]));
  await settle();
  assert.deepEqual(received, [[9001, [5]]]);
  assert.equal(ended(), undefined);
});
