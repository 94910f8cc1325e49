// The scenarios of webtransport_page.html: the client module over
// WebTransport as a game would use it, with the bridge's self-signed
// certificate checked by its hashes. Each throws an Error naming the first
// thing that went wrong.
import { Inbox, begin, bytesOf, checkEcho, number, runScenario, step, text } from "./page_kit.js";

const ECHOES_PER_PORT = 200;
const IN_FLIGHT = 8;

// The bridge's current and next certificates, as a game's page takes them:
// from the bridge's metrics listener, cross-origin.
async function certificateHashes() {
  const response = await fetch(text("hashes"));
  if (!response.ok) throw new Error(`${text("hashes")}: HTTP ${response.status}`);
  const served = await response.json();
  const bytes = (hex) => Uint8Array.from(hex.match(/../g), (byte) => parseInt(byte, 16));
  log(`certificate hashes: current ${served.current.sha256}, next ${served.next.sha256}`);
  return [served.current, served.next].map(({sha256}) => ({algorithm: "sha-256", value: bytes(sha256)}));
}

let hashes;
async function options(extra) {
  hashes ??= await certificateHashes();
  return {host: "127.0.0.1", loginPort: number("login"), worldPort: number("world"), webTransportUrl: text("wt"),
          serverCertificateHashes: hashes, ...extra};
}

function expectTransport(connection, transport) {
  if (connection.transport !== transport) throw new Error(`took ${connection.transport}, expected ${transport}`);
}

// Echoes of `sends` ({port, payload}), IN_FLIGHT at a time; each port's
// echoes are checked in the order sent to it. A lost datagram leaves the
// scenario waiting, and its timeout says where.
async function echoAll(connection, inbox, sends) {
  const queues = new Map([[connection.loginPort, []], [connection.worldPort, []]]);
  let next = 0;
  let checked = 0;
  const pump = () => {
    while (next < sends.length && next - checked < IN_FLIGHT) {
      const s = sends[next++];
      queues.get(s.port).push(s);
      connection.send(s.port, s.payload);
    }
  };
  pump();
  while (checked < sends.length) {
    const got = await inbox.next();
    const expected = queues.get(got.port)?.shift();
    if (!expected) throw new Error(`unexpected datagram of ${got.payload.length} bytes from port ${got.port}`);
    checkEcho(`echo ${checked}`, got, expected);
    ++checked;
    begin(`echoes (${checked} of ${sends.length} checked)`);
    pump();
  }
}

const scenarios = {
  // "auto" takes WebTransport here; datagrams both ways on both ports, the
  // largest payloads by the stream path both ways, then a clean close.
  async relay(client) {
    const inbox = new Inbox();
    begin("connect");
    const connection = await client.connect(text("bridge"), await options({transport: "auto", onDatagram: inbox.push}));
    expectTransport(connection, "webtransport");
    let closing = false;
    connection.closed.then((info) => {
      if (!closing) inbox.fail(new Error(`session closed during ${step} (code ${info.code}, reason "${info.reason}")`));
    });
    const route = {ip: connection.ip, loginPort: connection.loginPort, worldPort: connection.worldPort};
    const expected = {ip: "127.0.0.1", loginPort: number("login"), worldPort: number("world")};
    if (JSON.stringify(route) !== JSON.stringify(expected))
      throw new Error(`handshake reply ${JSON.stringify(route)}, expected ${JSON.stringify(expected)}`);
    log("handshake ok over webtransport: " + JSON.stringify(route));

    begin("datagrams");
    const sends = [];
    for (let i = 0; i < 2 * ECHOES_PER_PORT; ++i)
      sends.push({port: i % 2 ? route.worldPort : route.loginPort, payload: bytesOf([0, 1, 200, 1000][i % 4] + (i % 7), i + 1)});
    await echoAll(connection, inbox, sends);
    log(`${sends.length} datagrams echoed, ${ECHOES_PER_PORT} by each port`);

    begin("frames by the stream path");
    await echoAll(connection, inbox, [{port: route.loginPort, payload: bytesOf(4096, 7)},
                                      {port: route.worldPort, payload: bytesOf(4096, 8)},
                                      {port: route.loginPort, payload: bytesOf(1500, 9)}]);
    log("4096-byte payloads echoed to both ports");

    begin("close");
    closing = true;
    connection.close();
    const info = await connection.closed;
    log(`close: code=${info.code} reason="${info.reason}" wasClean=${info.wasClean}`);
    if (!info.wasClean || info.code !== 1000) throw new Error(`close gave code ${info.code}, wasClean ${info.wasClean}`);
    if (inbox.length !== 0) throw new Error(`${inbox.length} datagram(s) after the last echo`);
    return `${sends.length + 3} echoes over webtransport, clean close`;
  },

  // The bridge's refusals over WebTransport carry its text.
  async refusals(client) {
    const login = number("login");
    const cases = [
      {name: "derived world port out of range", options: {loginPort: 65535, worldPort: undefined},
       message: "derived world_port 65536 from login_port 65535 + offset 1 is out of range"},
      {name: "equal ports", options: {worldPort: login},
       message: `handshake login_port and world_port must differ (got ${login} for both)`},
    ];
    for (const c of cases) {
      begin(c.name);
      let connection;
      try {
        connection = await client.connect(text("bridge"), await options({transport: "webtransport", ...c.options}));
      } catch (error) {
        if (!(error instanceof client.HandshakeError) || error.message !== c.message)
          throw new Error(`rejected with ${error.name}: ${error.message}`);
        log(`${c.name}: ${error.name}: ${error.message}`);
        continue;
      }
      connection.close();
      throw new Error(`connected to ${connection.ip}`);
    }
    return `${cases.length} refusals over webtransport`;
  },

  // Nothing serves WebTransport at the URL: "auto" takes the WebSocket
  // within its wait, and relays over it.
  async fallback(client) {
    const inbox = new Inbox();
    begin("connect");
    const started = performance.now();
    const connection = await client.connect(text("bridge"), await options({transport: "auto", webTransportWaitMs: 3000,
                                                                     onDatagram: inbox.push}));
    const tookMs = Math.round(performance.now() - started);
    expectTransport(connection, "websocket");
    log(`fell back to websocket after ${tookMs} ms`);
    begin("echo over the websocket");
    const payload = bytesOf(64, 1);
    connection.send("login", payload);
    checkEcho(step, await inbox.next(), {port: connection.loginPort, payload});
    connection.close();
    await connection.closed;
    return `websocket after ${tookMs} ms`;
  },

  // One frame to the login port (the test stops the bridge once it is
  // there), then the bridge's close: 1001 "going away".
  async goingAway(client) {
    begin("connect");
    const connection = await client.connect(text("bridge"), await options({transport: "webtransport"}));
    begin("waiting for the bridge to stop");
    connection.send("login", new TextEncoder().encode("stop"));
    const info = await connection.closed;
    log(`close: code=${info.code} reason="${info.reason}" wasClean=${info.wasClean}`);
    if (info.code !== 1001 || info.reason !== "going away" || !info.wasClean)
      throw new Error(`closed with code ${info.code}, reason "${info.reason}", wasClean ${info.wasClean}`);
    return `code=1001 reason="going away"`;
  },
};

runScenario(scenarios, finish).catch((error) => finish(`FAIL: ${step}: ${error && error.message || error}`));
