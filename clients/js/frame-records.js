// Frames too big for one datagram travel on a unidirectional stream as
// records: [length: u16 big-endian][frame], the frame being
// [port: u16 big-endian][payload].

const LENGTH_BYTES = 2;
const PORT_PREFIX_BYTES = 2;

export function recordOf(frame) {
  const record = new Uint8Array(LENGTH_BYTES + frame.length);
  record[0] = frame.length >> 8;
  record[1] = frame.length & 0xff;
  record.set(frame, LENGTH_BYTES);
  return record;
}

// Cuts one stream's bytes, read in chunks of any size, into its frames.
export class RecordReader {
  #maxFrameBytes;
  #pending = new Uint8Array(0);

  constructor(maxFrameBytes) {
    this.#maxFrameBytes = maxFrameBytes;
  }

  /** Bytes of a record begun but not yet whole. */
  get pendingBytes() {
    return this.#pending.length;
  }

  // Calls onFrame(frame) for each whole record; each frame has a buffer of
  // its own. Returns the fault's text when a record is one the bridge never
  // sends; the stream is then past use.
  push(chunk, onFrame) {
    let bytes = chunk;
    if (this.#pending.length > 0) {
      bytes = new Uint8Array(this.#pending.length + chunk.length);
      bytes.set(this.#pending);
      bytes.set(chunk, this.#pending.length);
    }
    let at = 0;
    while (bytes.length - at >= LENGTH_BYTES) {
      const length = (bytes[at] << 8) | bytes[at + 1];
      if (length < PORT_PREFIX_BYTES) return `bridge sent a frame of ${length} bytes`;
      if (length > this.#maxFrameBytes) return `bridge sent a record of ${length} bytes`;
      if (bytes.length - at - LENGTH_BYTES < length) break;
      onFrame(bytes.slice(at + LENGTH_BYTES, at + LENGTH_BYTES + length));
      at += LENGTH_BYTES + length;
    }
    this.#pending = bytes.slice(at);
    return undefined;
  }
}
