// The scenarios of relay_page.html. Each one uses the client module as a game
// would and throws an Error naming the first thing that went wrong; log()
// and verdict() come from page_verdict.js.
import {
  Inbox, begin, bytesOf, checkEcho, closeCleanly, expectThrows, number, params, runScenario, sleep, step, text,
  watchUnexpectedClose,
} from "./page_kit.js";

const scenarios = {
  // Every payload size class to both ports, one at a time, each echo checked;
  // what the module must refuse is refused before anything leaves.
  async echoes(client) {
    const [login, world] = [number("login"), number("world")];
    const inbox = new Inbox();
    begin("connect");
    const connection = await client.connect(text("bridge"), {host: "127.0.0.1", loginPort: login, worldPort: world,
                                                             onDatagram: inbox.push});
    let closing = false;
    watchUnexpectedClose(connection, inbox, () => closing);
    const reply = {ip: connection.ip, loginPort: connection.loginPort, worldPort: connection.worldPort};
    const expected = {ip: "127.0.0.1", loginPort: login, worldPort: world};
    if (JSON.stringify(reply) !== JSON.stringify(expected))
      throw new Error(`handshake reply ${JSON.stringify(reply)}, expected ${JSON.stringify(expected)}`);
    log("handshake ok: " + JSON.stringify(reply));

    // The bridge ends a connection that names any other port, so each of
    // these must throw without sending: the echoes below prove it.
    begin("sends the module must refuse");
    const otherPort = login === 1 || world === 1 ? 2 : 1;
    expectThrows("other port", () => connection.send(otherPort, new Uint8Array(1)), RangeError, /neither "login"/);
    expectThrows("oversized payload", () => connection.send("login", new Uint8Array(4097)), RangeError,
                 /4097 bytes exceeds .* 4096 bytes/);
    expectThrows("text payload", () => connection.send("world", "hello"), TypeError, /must be an ArrayBuffer/);

    const utf8 = (s) => new TextEncoder().encode(s);
    // By role and by number; each is sent only once the previous echo is
    // back, so the order of echoes is known although they come from two ports.
    const sends = [
      {to: "login", port: login, payload: utf8("hello login")},
      {to: world, port: world, payload: utf8("hello world")},
      {to: login, port: login, payload: new Uint8Array(0)},
      {to: "world", port: world, payload: new Uint8Array(0)},
      {to: "world", port: world, payload: bytesOf(4096, 1)},
      {to: "login", port: login, payload: bytesOf(4096, 2).buffer},
      {to: login, port: login, payload: new DataView(bytesOf(3, 3).buffer, 1, 1)},
      {to: world, port: world, payload: bytesOf(1000, 4)},
    ];
    for (const [i, s] of sends.entries()) {
      const payload = s.payload instanceof ArrayBuffer ? new Uint8Array(s.payload)
                    : new Uint8Array(s.payload.buffer, s.payload.byteOffset, s.payload.byteLength);
      begin(`echo ${i} (${payload.length} bytes to ${s.to})`);
      connection.send(s.to, s.payload);
      checkEcho(step, await inbox.next(), {port: s.port, payload});
      log(`echo ok: ${payload.length} bytes via ${s.port}`);
    }
    closing = true;
    await closeCleanly(connection, () => inbox.length, client);
    return `${sends.length} echoes, clean close`;
  },

  // Each refusal rejects connect() with the right error; the bridge's own
  // refusals carry its text unchanged.
  async refusals(client) {
    const login = number("login");
    const bridge = text("bridge");
    const cases = [
      {name: "derived world port out of range", url: bridge, options: {host: "127.0.0.1", loginPort: 65535},
       type: client.HandshakeError, message: "derived world_port 65536 from login_port 65535 + offset 1 is out of range"},
      {name: "equal ports", url: bridge, options: {host: "127.0.0.1", loginPort: login, worldPort: login},
       type: client.HandshakeError, message: `handshake login_port and world_port must differ (got ${login} for both)`},
      {name: "nothing listening", url: text("dead"), options: {host: "127.0.0.1", loginPort: login},
       type: client.ConnectionClosedError, pattern: /closed before the handshake reply \(code 1006\)/},
      {name: "login port out of range", url: bridge, options: {host: "127.0.0.1", loginPort: 70000},
       type: RangeError, pattern: /loginPort must be an integer from 1 to 65535, got 70000/},
    ];
    for (const c of cases) {
      begin(c.name);
      let connection;
      try {
        connection = await client.connect(c.url, c.options);
      } catch (error) {
        const matches = c.message !== undefined ? error.message === c.message : c.pattern.test(error.message);
        if (!(error instanceof c.type) || !matches)
          throw new Error(`rejected with ${error.name}: ${error.message}`);
        log(`${c.name}: ${error.name}: ${error.message}`);
        continue;
      }
      connection.close();
      throw new Error(`connected to ${connection.ip}`);
    }
    return `${cases.length} refusals`;
  },

  // Many frames with a few in flight at once: echoes from one port come back
  // in the order sent to it, so each is checked against that port's queue.
  async bulk(client) {
    const [login, world, count] = [number("login"), number("world"), number("count")];
    const inFlightLimit = 8;
    const queues = new Map([[login, []], [world, []]]);
    let sent = 0;
    let checked = 0;
    let largest = 0;
    const perPort = new Map([[login, 0], [world, 0]]);
    let late = 0;
    let closing = false;
    let connection;
    let finish;
    const done = new Promise((resolve, reject) => finish = {resolve, reject});
    let seed = 12345;
    const random = () => (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) >>> 8;
    // The edges first, then sizes spread over the whole range.
    const sizeOf = (i) => [0, 4096, 1, 4095][i] ?? random() % 4097;

    const pump = () => {
      while (sent < count && sent - checked < inFlightLimit) {
        const port = random() & 1 ? login : world;
        const payload = bytesOf(sizeOf(sent), sent + 1);
        largest = Math.max(largest, payload.length);
        perPort.set(port, perPort.get(port) + 1);
        queues.get(port).push({port, payload, index: sent});
        connection.send(port, payload);
        ++sent;
      }
    };
    const receive = (port, payload) => {
      if (closing) return ++late;
      try {
        const expected = queues.get(port)?.shift();
        if (!expected) throw new Error(`unexpected datagram of ${payload.length} bytes from port ${port}`);
        checkEcho(`frame ${expected.index}`, {port, payload}, expected);
        if (++checked === count) return finish.resolve();
        begin(`echoes (${checked} of ${count} checked)`);
        pump();
      } catch (error) {
        finish.reject(error);
      }
    };

    begin("connect");
    connection = await client.connect(text("bridge"), {host: "127.0.0.1", loginPort: login, worldPort: world,
                                                       onDatagram: receive});
    log(`handshake ok: ${connection.ip} ${connection.loginPort}/${connection.worldPort} via ${text("bridge")}`);
    connection.closed.then((info) => {
      if (!closing) finish.reject(new Error(`connection closed during ${step} (code ${info.code})`));
    });
    begin("echoes");
    pump();
    await done;
    log(`${count} echoes checked (${perPort.get(login)} via login, ${perPort.get(world)} via world), largest ${largest} bytes`);
    closing = true;
    await closeCleanly(connection, () => late, client);
    return `${count} echoes, clean close`;
  },

  // A connection stays quiet for a time (the page sends nothing; the browser
  // still answers pings) and must relay afterwards. With a control, a second
  // connection through a path that differs only in what keeps it alive, quiet
  // for the same time: the control must have been cut, and not before its
  // timeout, or the quiet spell proved nothing.
  async idle(client) {
    const [login, world, idleMs] = [number("login"), number("world"), number("idle")];
    const open = async (name) => {
      const inbox = new Inbox();
      begin(`connect ${name}`);
      const connection = await client.connect(text(name), {host: "127.0.0.1", loginPort: login, worldPort: world,
                                                           onDatagram: inbox.push});
      for (const to of [login, world]) {
        begin(`${name}: echo before the quiet spell`);
        const payload = bytesOf(64, to);
        connection.send(to, payload);
        checkEcho(step, await inbox.next(), {port: to, payload});
      }
      const lastTraffic = performance.now();
      const closed = connection.closed.then((info) => ({info, afterMs: performance.now() - lastTraffic}));
      log(`${name}: relaying, now quiet`);
      return {connection, inbox, lastTraffic, closed};
    };
    const control = params.has("control") ? await open("control") : null;
    const survivor = await open("survivor");

    begin(`quiet for ${idleMs} ms`);
    await sleep(idleMs - (performance.now() - survivor.lastTraffic));
    const quietMs = Math.round(performance.now() - survivor.lastTraffic);

    let controlled = "";
    if (control) {
      const cutMs = number("cut");
      const cut = await Promise.race([control.closed, sleep(0).then(() => null)]);
      if (!cut) throw new Error(`control: still open after ${quietMs} ms quiet; its proxy never cut it`);
      log(`control: cut after ${Math.round(cut.afterMs)} ms quiet (code ${cut.info.code}, wasClean ${cut.info.wasClean})`);
      if (cut.info.wasClean || cut.info.code !== 1006) throw new Error("control: ended by a close handshake, not cut");
      // nginx's timers may fire up to about 300 ms early.
      if (cut.afterMs < cutMs - 500) throw new Error(`control: cut after ${Math.round(cut.afterMs)} ms, before its ${cutMs} ms timeout`);
      controlled = `; control cut after ${Math.round(cut.afterMs)} ms`;
    }

    const survivorState = await Promise.race([survivor.closed, sleep(0).then(() => null)]);
    if (survivorState) throw new Error(`survivor: cut after ${Math.round(survivorState.afterMs)} ms quiet (code ${survivorState.info.code})`);
    log(`survivor: open after ${quietMs} ms quiet`);
    for (const to of ["login", "world"]) {
      begin(`survivor: echo to ${to} after the quiet spell`);
      const payload = bytesOf(4096, to.length);
      survivor.connection.send(to, payload);
      checkEcho(step, await survivor.inbox.next(), {port: to === "login" ? login : world, payload});
    }
    await closeCleanly(survivor.connection, () => survivor.inbox.length, client);
    return `survivor relayed after ${quietMs} ms quiet${controlled}`;
  },

  // A session across a cut: the test's relay in front of the bridge drops
  // the first connection mid-stream; the module reconnects by itself,
  // presents its token, and the stream of echoes goes on. Sends during the
  // gap return false and are lost, as over UDP.
  async resume(client) {
    const login = number("login");
    const goal = number("echoes");
    let reconnecting = 0, resumed = 0, echoes = 0, echoesAfterResume = 0, refusedSends = 0;
    let ended = null;
    begin("connect");
    const connection = await client.connect(text("bridge"), {
      host: "127.0.0.1", loginPort: login, resume: true,
      onDatagram: () => { ++echoes; if (resumed) ++echoesAfterResume; },
      onReconnecting: () => { ++reconnecting; },
      onResumed: () => { ++resumed; },
    });
    connection.closed.then((info) => { ended = info; });
    begin("echoes across the cut");
    for (let sent = 0; (resumed === 0 || echoesAfterResume < goal) && sent < 1000; ++sent) {
      if (ended) throw new Error(`session ended during ${step} (code ${ended.code}, wasClean ${ended.wasClean})`);
      if (!connection.send("login", bytesOf(32, sent))) ++refusedSends;
      await sleep(20);
    }
    if (resumed !== 1 || reconnecting !== 1)
      throw new Error(`${reconnecting} reconnect(s) and ${resumed} resume(s), expected one each`);
    if (echoesAfterResume < goal) throw new Error(`${echoesAfterResume} echoes after the resume, expected ${goal}`);
    log(`echoes ${echoes}, after the resume ${echoesAfterResume}, sends refused during the gap ${refusedSends}`);
    begin("close");
    connection.close();
    const info = await connection.closed;
    if (!info.wasClean) throw new Error(`close was not clean (code ${info.code})`);
    return `1 resume, ${echoesAfterResume} echoes after it`;
  },
};

runScenario(scenarios, verdict).catch((error) => verdict(`FAIL: ${step}: ${error && error.message || error}`));
