// Draws public/logo.png: a 512x512 pixel-art mark (32x32 cells, 16 px each).
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const SIZE = 512;
const CELLS = 32;
const SCALE = SIZE / CELLS;

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// Cell colour: a rounded tile with a vertical grey ramp, a white "V" chevron
// with a soft shadow, and an emerald status pixel run under it.
function cell(x, y) {
  const inset = Math.min(x, y, CELLS - 1 - x, CELLS - 1 - y);
  const corner = Math.hypot(Math.max(0, 3 - Math.min(x, CELLS - 1 - x)), Math.max(0, 3 - Math.min(y, CELLS - 1 - y)));
  if (inset < 0 || corner > 3.2) return [0, 0, 0, 0];
  const base = 26 + Math.round((1 - y / CELLS) * 18);
  let rgb = [base, base + 2, base + 6];
  if (inset === 0 || corner > 2.3) rgb = [58, 62, 70];
  const left = (yy) => 6 + Math.floor((yy - 6) / 2);
  const inV = (xx, yy) => {
    if (yy < 6 || yy > 23) return false;
    const l = left(yy);
    const r = CELLS - 1 - l;
    return (xx >= l && xx < l + 4) || (xx <= r && xx > r - 4);
  };
  if (inV(x - 1, y - 1) && !inV(x, y)) rgb = [12, 13, 16];
  if (inV(x, y)) rgb = y < 15 ? [246, 247, 248] : [214, 218, 224];
  if (y === 26 && x >= 13 && x <= 18) rgb = [110, 231, 183];
  return [...rgb, 255];
}

const raw = Buffer.alloc(SIZE * (SIZE * 4 + 1));
for (let py = 0; py < SIZE; py++) {
  const row = py * (SIZE * 4 + 1);
  raw[row] = 0;
  for (let px = 0; px < SIZE; px++) {
    const [r, g, b, a] = cell(Math.floor(px / SCALE), Math.floor(py / SCALE));
    raw.set([r, g, b, a], row + 1 + px * 4);
  }
}

const header = Buffer.alloc(13);
header.writeUInt32BE(SIZE, 0);
header.writeUInt32BE(SIZE, 4);
header.set([8, 6, 0, 0, 0], 8);

const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', header),
  chunk('IDAT', deflateSync(raw, { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
]);
writeFileSync(new URL('../public/logo.png', import.meta.url), png);
console.log(`public/logo.png: ${png.length} bytes`);
