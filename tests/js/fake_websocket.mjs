// A WebSocket the tests drive by hand: they open it, reply, cut it or close it
// as the bridge and the network would.
export class FakeWebSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSING = 2;
  static CLOSED = 3;
  static made = [];

  CONNECTING = 0;
  OPEN = 1;
  CLOSING = 2;
  CLOSED = 3;
  readyState = 0;
  bufferedAmount = 0;
  sent = [];
  closedWith;

  constructor(url) {
    this.url = url;
    this.madeAt = Date.now();
    FakeWebSocket.made.push(this);
  }
  send(data) {
    this.sent.push(data);
  }
  close(code, reason) {
    this.closedWith = { code, reason };
    this.readyState = this.CLOSED;
    queueMicrotask(() => this.onclose?.({ code: code ?? 1005, reason: reason ?? "", wasClean: true }));
  }

  // What the bridge and the network do.
  open() {
    this.readyState = this.OPEN;
    this.onopen?.();
  }
  reply(object) {
    this.onmessage?.({ data: JSON.stringify(object) });
  }
  datagram(port, bytes) {
    const frame = new Uint8Array(2 + bytes.length);
    frame[0] = port >> 8;
    frame[1] = port & 0xff;
    frame.set(bytes, 2);
    this.onmessage?.({ data: frame.buffer });
  }
  cut() {
    this.readyState = this.CLOSED;
    this.onclose?.({ code: 1006, reason: "", wasClean: false });
  }
  closeFromBridge(code) {
    this.readyState = this.CLOSED;
    this.onclose?.({ code, reason: "", wasClean: true });
  }
  hello() {
    return JSON.parse(this.sent[0]);
  }
}
