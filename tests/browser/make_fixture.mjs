// Writes a 1920x1080 RGBA PNG for the browser test: soft gradients with flat cel
// colours, white patches (something for Keying to key) and a transparent corner.
//   node make_fixture.mjs OUT.png
import fs from 'node:fs';
import zlib from 'node:zlib';

const W = 1920;
const H = 1080;
const crcTable = Array.from({length: 256}, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

const raw = Buffer.alloc((W * 4 + 1) * H);
for (let y = 0; y < H; y++) {
  const row = y * (W * 4 + 1);
  raw[row] = 0;
  for (let x = 0; x < W; x++) {
    const i = row + 1 + x * 4;
    let r = (x * 255) / W;
    let g = (y * 255) / H;
    let b = 128 + 100 * Math.sin(x / 90) * Math.cos(y / 70);
    let a = 255;
    if ((Math.floor(x / 240) + Math.floor(y / 270)) % 3 === 0) [r, g, b] = [242, 217, 179];
    if (x % 480 < 60 && y % 360 < 60) [r, g, b] = [255, 255, 255];
    if (x > W - 200 && y > H - 200) a = Math.max(0, 255 - (x - (W - 200)) - (y - (H - 200)));
    raw[i] = r;
    raw[i + 1] = g;
    raw[i + 2] = b;
    raw[i + 3] = a;
  }
}
const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(W, 0);
ihdr.writeUInt32BE(H, 4);
ihdr.set([8, 6, 0, 0, 0], 8);  // 8 bits, RGBA
fs.writeFileSync(process.argv[2], Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', ihdr),
  chunk('IDAT', zlib.deflateSync(raw, {level: 1})),
  chunk('IEND', Buffer.alloc(0)),
]));
