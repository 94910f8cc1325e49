const ws = new WebSocket("wss://127.0.0.1:47111/");
ws.binaryType = "arraybuffer";
const t0 = Date.now();
let got = 0, first = true;
ws.onopen = () => ws.send(JSON.stringify({v:1, host:"127.0.0.1", login_port:47300, world_port:47301}));
ws.onmessage = (e) => {
  if (first) { first = false; ws.send(new Uint8Array([0xb8, 0xc4, 1])); return; }
  if (++got == 7) { console.log("alive after", Date.now()-t0, "ms of server-to-client traffic only"); ws.close(); }
};
ws.onclose = (e) => console.log("close", e.code, e.wasClean, Date.now()-t0, "ms, datagrams", got);
