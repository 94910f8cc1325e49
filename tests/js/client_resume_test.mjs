// The browser module's resume, against a WebSocket the test drives by hand
// and timers it moves on itself.
import { test, mock, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";

import { connect, ConnectionClosedError, HandshakeError } from "../../clients/js/quellmarsh-client.js";
import { FakeWebSocket } from "./fake_websocket.mjs";

const OK = { v: 1, ok: true, ip: "192.0.2.10", login_port: 9000, world_port: 9001 };
const settle = () => new Promise((resolve) => setImmediate(resolve));

beforeEach(() => {
  FakeWebSocket.made = [];
  mock.timers.enable({ apis: ["setTimeout", "Date"] });
});
afterEach(() => mock.timers.reset());

// Connects with `options` and answers the hello with `reply`.
async function connected(options, reply) {
  const pending = connect("ws://bridge.test/", { host: "game.test", loginPort: 9000, WebSocket: FakeWebSocket, ...options });
  const ws = FakeWebSocket.made.at(-1);
  ws.open();
  ws.reply(reply);
  const bridge = await pending;
  let ended;
  bridge.closed.then((info) => (ended = info));
  return { bridge, ws, ended: () => ended };
}

// The next attempt's WebSocket, after its wait.
function attemptAfter(ms) {
  const before = FakeWebSocket.made.length;
  mock.timers.tick(ms - 1);
  assert.equal(FakeWebSocket.made.length, before, `an attempt before ${ms} ms`);
  mock.timers.tick(1);
  assert.equal(FakeWebSocket.made.length, before + 1, `no attempt at ${ms} ms`);
  return FakeWebSocket.made.at(-1);
}

test("a cut connection is resumed with the token and carries on", async () => {
  const events = [];
  const received = [];
  const { bridge, ws, ended } = await connected(
    {
      worldPort: 9001,
      resume: true,
      onDatagram: (port, payload) => received.push([port, [...payload]]),
      onReconnecting: (info) => events.push(["reconnecting", info.code]),
      onResumed: () => events.push(["resumed"]),
    },
    { ...OK, resume: "T1" },
  );
  ws.datagram(9001, [1]);
  ws.cut();
  assert.deepEqual(events, [["reconnecting", 1006]]);
  assert.equal(bridge.isReconnecting, true);
  assert.equal(bridge.isOpen, false);
  assert.equal(bridge.send("login", new Uint8Array([7])), false);

  const second = attemptAfter(250);
  second.open();
  assert.deepEqual(second.hello(), { v: 1, host: "game.test", login_port: 9000, world_port: 9001, resume: "T1" });
  second.reply({ ...OK, resume: "T2" });
  await settle();
  assert.deepEqual(events, [["reconnecting", 1006], ["resumed"]]);
  assert.equal(bridge.isOpen, true);
  second.datagram(9000, [2, 3]);
  assert.deepEqual(received, [[9001, [1]], [9000, [2, 3]]]);
  assert.equal(bridge.send("world", new Uint8Array([4])), true);
  assert.deepEqual([...new Uint8Array(second.sent[1])], [0x23, 0x29, 4]);
  assert.equal(ws.sent.length, 1, "nothing went to the cut connection after its hello");

  // Each token once: the next cut presents the newer one.
  second.cut();
  const third = attemptAfter(250);
  third.open();
  assert.equal(third.hello().resume, "T2");
  await settle();
  assert.equal(ended(), undefined, "closed settled while the session lives");
});

test("the waits double from a quarter second, within the window", async () => {
  const { ws, ended } = await connected({ resume: true, resumeWindowMs: 2000 }, { ...OK, resume: "T" });
  ws.cut();
  const starts = [];
  for (const wait of [250, 500, 1000]) {
    const attempt = attemptAfter(wait);
    starts.push(attempt.madeAt);
    // Unreachable: the attempt fails before any reply.
    attempt.cut();
    await settle();
  }
  assert.deepEqual(starts, [250, 750, 1750]);
  // A further wait of 2 s would end past the window: the session is over.
  const info = ended();
  assert.ok(info, "closed did not settle");
  assert.equal(info.code, 1006);
  assert.equal(info.wasClean, false);
  mock.timers.tick(10000);
  assert.equal(FakeWebSocket.made.length, 4);
});

test("a refusal ends the session as a failure", async () => {
  for (const error of ["resume refused: no such session", "resume refused: route differs"]) {
    FakeWebSocket.made = [];
    const { ws, ended } = await connected({ resume: true }, { ...OK, resume: "T" });
    ws.cut();
    const attempt = attemptAfter(250);
    attempt.open();
    attempt.reply({ v: 1, ok: false, error });
    await settle();
    const info = ended();
    assert.ok(info, error);
    assert.equal(info.code, 1006);
    assert.ok(info.error instanceof HandshakeError);
    assert.equal(info.error.message, error);
    mock.timers.tick(60000);
    assert.equal(FakeWebSocket.made.length, 2, "tried again after a refusal");
  }
});

test("endings that are not a cut end the session at once", async () => {
  const cases = [
    { name: "without resume", options: {}, token: "T", end: (ws) => ws.cut(), code: 1006 },
    { name: "a bridge without a window", options: { resume: true }, token: undefined, end: (ws) => ws.cut(), code: 1006 },
    { name: "a close from the bridge", options: { resume: true }, token: "T", end: (ws) => ws.closeFromBridge(1001), code: 1001 },
    { name: "a close of ours", options: { resume: true }, token: "T", end: (_, bridge) => bridge.close(), code: 1000 },
  ];
  for (const c of cases) {
    FakeWebSocket.made = [];
    const reply = c.token === undefined ? OK : { ...OK, resume: c.token };
    const { bridge, ws, ended } = await connected(c.options, reply);
    c.end(ws, bridge);
    await settle();
    assert.equal(ended()?.code, c.code, c.name);
    mock.timers.tick(60000);
    assert.equal(FakeWebSocket.made.length, 1, `${c.name}: reconnected`);
  }
});

test("closing while reconnecting stops the attempts", async () => {
  const { bridge, ws, ended } = await connected({ resume: true }, { ...OK, resume: "T" });
  ws.cut();
  const attempt = attemptAfter(250);
  bridge.close();
  await settle();
  assert.equal(ended()?.code, 1006);
  assert.throws(() => bridge.send("login", new Uint8Array(1)), ConnectionClosedError);
  // The attempt under way is dropped when it answers, and none follows.
  attempt.open();
  attempt.reply({ ...OK, resume: "T2" });
  await settle();
  assert.ok(attempt.closedWith, "the late attempt was left open");
  mock.timers.tick(60000);
  assert.equal(FakeWebSocket.made.length, 2);
});

test("the resuming hello names the world port only if the first did", async () => {
  const { ws } = await connected({ resume: true }, { ...OK, resume: "T" });
  assert.deepEqual(ws.hello(), { v: 1, host: "game.test", login_port: 9000 });
  ws.cut();
  const attempt = attemptAfter(250);
  attempt.open();
  assert.deepEqual(attempt.hello(), { v: 1, host: "game.test", login_port: 9000, resume: "T" });
});
