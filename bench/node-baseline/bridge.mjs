// The benchmark's baseline: the same protocol written plainly with `ws` and
// `dgram`, the way a user of those packages would, so that the bridge's
// figures have a yardstick measured in the same run.
//
//   node bridge.mjs --listen 127.0.0.1:8080
import dgram from 'node:dgram';
import dns from 'node:dns/promises';
import { WebSocketServer, WebSocket } from 'ws';

const MAX_PAYLOAD = 4096;

function parseListen(text) {
  const at = text.lastIndexOf(':');
  const port = Number(text.slice(at + 1));
  if (at < 0 || !Number.isInteger(port) || port < 0 || port > 65535) throw new Error(`bad --listen ${text}`);
  return { host: text.slice(0, at).replace(/^\[(.*)\]$/, '$1'), port };
}

const isPort = (p) => Number.isInteger(p) && p > 0 && p <= 65535;

async function readHello(text) {
  let hello;
  try {
    hello = JSON.parse(text);
  } catch (e) {
    throw new Error(`parse handshake JSON: ${e.message}`);
  }
  if (hello === null || typeof hello !== 'object') throw new Error('handshake must be a JSON object');
  if (hello.v !== 1) throw new Error(`unsupported handshake version ${hello.v} (server speaks v1)`);
  if (typeof hello.host !== 'string' || hello.host === '') throw new Error('handshake host is empty');
  if (!isPort(hello.login_port)) throw new Error('handshake login_port must be a non-zero port');
  const world = hello.world_port ?? hello.login_port + 1;
  if (!isPort(world)) throw new Error(`world_port ${world} is out of range`);
  if (world === hello.login_port) throw new Error('handshake login_port and world_port must differ');
  const { address, family } = await dns.lookup(hello.host);
  return { ip: address, family, login: hello.login_port, world };
}

function onConnection(ws) {
  let route = null;
  let udp = null;
  let awaitingHello = true;

  const refuse = (error) => {
    if (ws.readyState !== WebSocket.OPEN) return;
    ws.send(JSON.stringify({ v: 1, ok: false, error }));
    ws.close();
  };

  const startRelay = (r) => {
    route = r;
    udp = dgram.createSocket(r.family === 6 ? 'udp6' : 'udp4');
    udp.on('error', () => ws.terminate());
    udp.on('message', (datagram, from) => {
      if (from.address !== route.ip || (from.port !== route.login && from.port !== route.world)) return;
      if (datagram.length > MAX_PAYLOAD) return;
      const message = Buffer.allocUnsafe(2 + datagram.length);
      message.writeUInt16BE(from.port, 0);
      datagram.copy(message, 2);
      ws.send(message);
    });
    udp.bind(0, () => {
      if (ws.readyState !== WebSocket.OPEN) return;
      ws.send(JSON.stringify({ v: 1, ok: true, ip: r.ip, login_port: r.login, world_port: r.world }));
    });
  };

  ws.on('message', (data, isBinary) => {
    if (awaitingHello) {
      awaitingHello = false;
      if (isBinary) return refuse('first ws frame must be a text JSON handshake, got binary');
      readHello(data.toString()).then(startRelay, (e) => refuse(e.message));
      return;
    }
    // Before the reply has gone out the client has nothing to send.
    if (!route || !isBinary || data.length < 2) return ws.close(1008);
    const port = data.readUInt16BE(0);
    if (port !== route.login && port !== route.world) return ws.close(1008);
    udp.send(data.subarray(2), port, route.ip);
  });
  ws.on('close', () => udp?.close());
  ws.on('error', () => {});
}

const listen = parseListen(process.argv[process.argv.indexOf('--listen') + 1] ?? '0.0.0.0:8080');
const server = new WebSocketServer({ host: listen.host, port: listen.port, maxPayload: 2 + MAX_PAYLOAD });
server.on('connection', onConnection);
server.on('listening', () => console.error(`listening on ${listen.host}:${server.address().port}`));
server.on('error', (e) => {
  console.error(e.message);
  process.exit(1);
});
