// Draws the application's icons into public/: favicon.ico (16 to 128 pixels
// as 32-bit bitmaps, 256 pixels as PNG) and the 192 and 512 pixel PNG images.
// The artwork: a blue rounded square with a white "Z" stroke. Run it again
// after changing the artwork; the outputs are committed.
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";
import { fileURLToPath } from "node:url";

const out = (name) => fileURLToPath(new URL(`../public/${name}`, import.meta.url));

// RGBA pixels of the artwork at size n, with 4x4 supersampling for soft edges.
function draw(n) {
  const px = Buffer.alloc(n * n * 4);
  const radius = 0.22, stroke = 0.13, inset = 0.26;
  const inside = (x, y) => {
    const cx = Math.min(Math.max(x, radius), 1 - radius), cy = Math.min(Math.max(y, radius), 1 - radius);
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2;
  };
  const onZ = (x, y) => {
    if (x < inset || x > 1 - inset || y < inset || y > 1 - inset) return false;
    if (y < inset + stroke || y > 1 - inset - stroke) return true;
    // The diagonal from the top right to the bottom left corner of the Z.
    const t = (y - inset) / (1 - 2 * inset);
    const dx = 1 - inset - t * (1 - 2 * inset);
    return Math.abs(x - dx) < stroke * 0.75;
  };
  for (let j = 0; j < n; j++) {
    for (let i = 0; i < n; i++) {
      let bg = 0, fg = 0;
      for (let sj = 0; sj < 4; sj++) for (let si = 0; si < 4; si++) {
        const x = (i + (si + 0.5) / 4) / n, y = (j + (sj + 0.5) / 4) / n;
        if (inside(x, y)) { bg++; if (onZ(x, y)) fg++; }
      }
      const a = bg / 16, f = bg ? fg / bg : 0;
      const o = (j * n + i) * 4;
      px[o] = Math.round(37 + (255 - 37) * f);
      px[o + 1] = Math.round(99 + (255 - 99) * f);
      px[o + 2] = Math.round(235 + (255 - 235) * f);
      px[o + 3] = Math.round(255 * a);
    }
  }
  return px;
}

const crcTable = Array.from({ length: 256 }, (_, k) => {
  let c = k;
  for (let b = 0; b < 8; b++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
function chunk(type, data) {
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
function png(n) {
  const px = draw(n);
  const raw = Buffer.alloc(n * (n * 4 + 1));
  for (let j = 0; j < n; j++) px.copy(raw, j * (n * 4 + 1) + 1, j * n * 4, (j + 1) * n * 4);
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(n, 0); ihdr.writeUInt32BE(n, 4);
  ihdr[8] = 8; ihdr[9] = 6; // 8 bits, RGBA
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 9 })), chunk("IEND", Buffer.alloc(0))]);
}
// A 32-bit bitmap as an icon entry: header of double height, BGRA rows bottom
// up, then the 1-bit AND mask (all zero: the alpha channel decides).
function bmp(n) {
  const px = draw(n);
  const header = Buffer.alloc(40);
  header.writeUInt32LE(40, 0); header.writeInt32LE(n, 4); header.writeInt32LE(n * 2, 8);
  header.writeUInt16LE(1, 12); header.writeUInt16LE(32, 14);
  const rows = Buffer.alloc(n * n * 4);
  for (let j = 0; j < n; j++) for (let i = 0; i < n; i++) {
    const s = (j * n + i) * 4, d = ((n - 1 - j) * n + i) * 4;
    rows[d] = px[s + 2]; rows[d + 1] = px[s + 1]; rows[d + 2] = px[s]; rows[d + 3] = px[s + 3];
  }
  const maskRow = Math.ceil(n / 32) * 4;
  header.writeUInt32LE(rows.length + maskRow * n, 20);
  return Buffer.concat([header, rows, Buffer.alloc(maskRow * n)]);
}
function ico(images) {
  const dir = Buffer.alloc(6 + 16 * images.length);
  dir.writeUInt16LE(1, 2); dir.writeUInt16LE(images.length, 4);
  let offset = dir.length;
  images.forEach(({ size, data }, k) => {
    const e = 6 + 16 * k;
    dir[e] = size >= 256 ? 0 : size; dir[e + 1] = size >= 256 ? 0 : size;
    dir.writeUInt16LE(1, e + 4); dir.writeUInt16LE(32, e + 6);
    dir.writeUInt32LE(data.length, e + 8); dir.writeUInt32LE(offset, e + 12);
    offset += data.length;
  });
  return Buffer.concat([dir, ...images.map((i) => i.data)]);
}

const sizes = [16, 24, 32, 48, 64, 72, 96, 128];
writeFileSync(out("favicon.ico"), ico([...sizes.map((size) => ({ size, data: bmp(size) })), { size: 256, data: png(256) }]));
writeFileSync(out("logo192.png"), png(192));
writeFileSync(out("logo512.png"), png(512));
