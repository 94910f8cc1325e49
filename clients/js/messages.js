// The handshake's texts, the same over either transport: the hello this
// module sends and the bridge's reply.
import { HandshakeError } from "./errors.js";

/** Handshake protocol version this module speaks. */
export const PROTOCOL_VERSION = 1;

export function helloOf(options) {
  if (options === null || typeof options !== "object") throw new TypeError("connect needs options {host, loginPort}");
  const { host, loginPort, worldPort } = options;
  if (typeof host !== "string" || host.length === 0) throw new TypeError("options.host must be a non-empty string");
  checkPort("options.loginPort", loginPort, 1);
  const hello = { v: PROTOCOL_VERSION, host, login_port: loginPort };
  if (worldPort !== undefined && worldPort !== null) {
    checkPort("options.worldPort", worldPort, 0);
    hello.world_port = worldPort;
  }
  return hello;
}

function checkPort(name, value, lowest) {
  if (!Number.isInteger(value) || value < lowest || value > 0xffff)
    throw new RangeError(`${name} must be an integer from ${lowest} to 65535, got ${value}`);
}

// The reply as {ip, loginPort, worldPort, resume?}, a HandshakeError for the
// bridge's refusal, or an Error for anything else.
export function replyOf(data) {
  if (typeof data !== "string") return new Error("bridge answered the handshake with a binary message");
  let reply;
  try {
    reply = JSON.parse(data);
  } catch {
    return new Error(`bridge sent an unreadable handshake reply: ${data}`);
  }
  if (reply?.ok === false && typeof reply.error === "string") return new HandshakeError(reply.error);
  if (reply?.ok === true && typeof reply.ip === "string" && Number.isInteger(reply.login_port) &&
      Number.isInteger(reply.world_port) && (reply.resume === undefined || typeof reply.resume === "string")) {
    const route = { ip: reply.ip, loginPort: reply.login_port, worldPort: reply.world_port };
    if (reply.resume !== undefined) route.resume = reply.resume;
    return route;
  }
  return new Error(`bridge sent an unexpected handshake reply: ${data}`);
}
