#!/usr/bin/env node
// Draws the page's own pictures and media: capes, pets, the sunset
// background, the two logos and the hidden extras. Everything is computed
// from code so the output is reproducible; the results are committed and
// this script only needs to run again when a drawing changes.
//
// Needs: node, ffmpeg (libwebp, libx264, libmp3lame), sox, espeak-ng.
//   node scripts/make-assets.mjs            (writes into ui/public and ui/src/assets)
import { deflateSync } from "node:zlib";
import { mkdirSync, writeFileSync, rmSync, mkdtempSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { tmpdir } from "node:os";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "ui");
const pub = join(root, "public");
const srcAssets = join(root, "src", "assets");

// ---------- tiny PNG writer ----------
const crcTable = new Uint32Array(256).map((_, n) => {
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
  const td = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
function encodePng(img) {
  const { w, h, px } = img;
  const raw = Buffer.alloc((w * 4 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 4 + 1)] = 0;
    px.copy(raw, y * (w * 4 + 1) + 1, y * w * 4, (y + 1) * w * 4);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// ---------- drawing helpers ----------
function image(w, h) {
  return { w, h, px: Buffer.alloc(w * h * 4) };
}
function set(img, x, y, c, a = 255) {
  x = Math.round(x);
  y = Math.round(y);
  if (x < 0 || y < 0 || x >= img.w || y >= img.h) return;
  const i = (y * img.w + x) * 4;
  const sa = (a / 255) * ((c[3] ?? 255) / 255);
  const da = img.px[i + 3] / 255;
  const oa = sa + da * (1 - sa);
  for (let k = 0; k < 3; k++) {
    const v = oa === 0 ? 0 : (c[k] * sa + img.px[i + k] * da * (1 - sa)) / oa;
    img.px[i + k] = Math.max(0, Math.min(255, Math.round(v)));
  }
  img.px[i + 3] = Math.round(oa * 255);
}
const hex = (s) => [parseInt(s.slice(1, 3), 16), parseInt(s.slice(3, 5), 16), parseInt(s.slice(5, 7), 16)];
const mix = (a, b, t) => a.map((v, i) => Math.round(v * (1 - t) + b[i] * t));
const shade = (c, f) => c.map((v) => Math.max(0, Math.min(255, Math.round(v * f))));
function hsl(h, s, l) {
  h = ((h % 360) + 360) % 360;
  const c = (1 - Math.abs(2 * l - 1)) * s;
  const x = c * (1 - Math.abs(((h / 60) % 2) - 1));
  const m = l - c / 2;
  const [r, g, b] =
    h < 60 ? [c, x, 0] : h < 120 ? [x, c, 0] : h < 180 ? [0, c, x] : h < 240 ? [0, x, c] : h < 300 ? [x, 0, c] : [c, 0, x];
  return [r, g, b].map((v) => Math.round((v + m) * 255));
}
// Deterministic per-pixel noise so reruns give identical files.
function hash(x, y, s = 0) {
  let n = (x * 374761393 + y * 668265263 + s * 2147483647) | 0;
  n = Math.imul(n ^ (n >>> 13), 1274126177);
  return ((n ^ (n >>> 16)) >>> 0) / 4294967296;
}

function write(path, buf) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, buf);
}

// ---------- capes ----------
// 64x32 cape texture: front 10x16 at (1,1), back at (12,1), edges around.
const EMBLEMS = {
  heart: ["01010", "11111", "11111", "01110", "00100"],
  diamond: ["00100", "01110", "11111", "01110", "00100"],
  crown: ["10101", "11111", "11111", "01110", "00000"],
  flame: ["00100", "01100", "01110", "11111", "01110"],
  leaf: ["00011", "00111", "01110", "11100", "10000"],
  snow: ["10101", "01110", "11011", "01110", "10101"],
  star: ["00100", "00100", "11111", "01110", "01010"],
  drop: ["00100", "01110", "11111", "11111", "01110"],
  z: ["11111", "00010", "00100", "01000", "11111"],
  skull: ["01110", "11111", "10101", "11111", "01010"],
  moon: ["01110", "11000", "11000", "11000", "01110"],
  bolt: ["00110", "01100", "11110", "00110", "01100"],
};
const CAPES = {
  aurora: { a: "#0b3d3a", b: "#5eead4", c: "#a78bfa", kind: "bands" },
  blossom: { a: "#fce7f3", b: "#f9a8d4", c: "#be185d", kind: "dots", emblem: "leaf" },
  candy: { a: "#fdf2f8", b: "#f472b6", c: "#f472b6", kind: "diagonal" },
  crimson: { a: "#450a0a", b: "#dc2626", c: "#fca5a5", kind: "grad", emblem: "diamond" },
  crown: { a: "#3b0764", b: "#7e22ce", c: "#facc15", kind: "border", emblem: "crown" },
  desert: { a: "#fde68a", b: "#d97706", c: "#92400e", kind: "bands" },
  ember: { a: "#1c1917", b: "#ea580c", c: "#fbbf24", kind: "dots", emblem: "flame" },
  emerald: { a: "#022c22", b: "#059669", c: "#6ee7b7", kind: "grad", emblem: "diamond" },
  ender: { a: "#0b0714", b: "#4c1d95", c: "#d8b4fe", kind: "ender", animated: true },
  forest: { a: "#14532d", b: "#166534", c: "#86efac", kind: "dots", emblem: "leaf" },
  frost: { a: "#e0f2fe", b: "#7dd3fc", c: "#0369a1", kind: "grad", emblem: "snow" },
  galaxy: { a: "#0f0a2e", b: "#4338ca", c: "#f0abfc", kind: "stars" },
  glacier: { a: "#ecfeff", b: "#67e8f9", c: "#155e75", kind: "diagonal" },
  gold: { a: "#713f12", b: "#eab308", c: "#fef08a", kind: "border", emblem: "star" },
  heartbeat: { a: "#1f0a12", b: "#e11d48", c: "#fda4af", kind: "heartbeat", animated: true },
  inferno: { a: "#1c0701", b: "#dc2626", c: "#fde047", kind: "inferno", animated: true },
  lava: { a: "#431407", b: "#f97316", c: "#fde047", kind: "cracks" },
  magma: { a: "#27100a", b: "#b91c1c", c: "#f59e0b", kind: "cracks" },
  matrix: { a: "#020a04", b: "#15803d", c: "#86efac", kind: "matrix", animated: true },
  midnight: { a: "#020617", b: "#1e3a8a", c: "#e2e8f0", kind: "stars", emblem: "moon" },
  neon: { a: "#0a0a0a", b: "#22d3ee", c: "#f0abfc", kind: "border", emblem: "bolt" },
  ocean: { a: "#082f49", b: "#0284c7", c: "#7dd3fc", kind: "waves" },
  prism: { a: "#111827", b: "#f472b6", c: "#22d3ee", kind: "prism" },
  pulse: { a: "#06060a", b: "#f0661f", c: "#ffd3b5", kind: "pulse", animated: true },
  rainbow: { a: "#000000", b: "#ffffff", c: "#ffffff", kind: "rainbow", animated: true },
  rose: { a: "#4c0519", b: "#e11d48", c: "#fecdd3", kind: "dots", emblem: "heart" },
  royal: { a: "#172554", b: "#1d4ed8", c: "#fbbf24", kind: "border", emblem: "crown" },
  ruby: { a: "#4c0519", b: "#be123c", c: "#fda4af", kind: "grad", emblem: "diamond" },
  sapphire: { a: "#172554", b: "#2563eb", c: "#bfdbfe", kind: "grad", emblem: "diamond" },
  shadow: { a: "#030303", b: "#27272a", c: "#52525b", kind: "diagonal" },
  starfall: { a: "#0b1026", b: "#312e81", c: "#fef3c7", kind: "starfall", animated: true },
  storm: { a: "#1e293b", b: "#475569", c: "#fde047", kind: "grad", emblem: "bolt" },
  sunset: { a: "#4c1d95", b: "#f97316", c: "#fde68a", kind: "bands" },
  sweetheart: { a: "#fff1f2", b: "#fb7185", c: "#e11d48", kind: "dots", emblem: "heart" },
  tide: { a: "#042f2e", b: "#0d9488", c: "#99f6e4", kind: "tide", animated: true },
  torvane: { a: "#0e0e10", b: "#f0661f", c: "#ffffff", kind: "border", emblem: "z" },
  toxic: { a: "#1a2e05", b: "#65a30d", c: "#d9f99d", kind: "drips" },
  void: { a: "#000000", b: "#18181b", c: "#a855f7", kind: "stars" },
};

function capeColor(def, x, y, t) {
  const A = hex(def.a), B = hex(def.b), C = hex(def.c);
  const v = y / 15;
  switch (def.kind) {
    case "grad":
      return mix(A, B, v);
    case "bands":
      return y < 5 ? mix(A, B, y / 5) : y < 11 ? mix(B, C, (y - 5) / 6) : mix(C, A, (y - 11) / 5);
    case "diagonal":
      return (x + y) % 4 < 2 ? B : A;
    case "dots":
      return hash(x, y, 3) > 0.82 ? C : mix(A, B, v * 0.8);
    case "stars":
      return hash(x, y, 7) > 0.88 ? C : mix(A, B, Math.abs(Math.sin((x + y) / 5)) * 0.7);
    case "border":
      return x === 0 || x === 9 || y === 0 || y === 15 ? C : mix(A, B, v * 0.6);
    case "cracks":
      return Math.abs(Math.sin(x * 1.7 + y * 0.9) + Math.cos(y * 1.3 - x)) < 0.35 ? C : mix(A, B, hash(x, y, 1) * 0.4);
    case "waves":
      return y > 6 + 2 * Math.sin(x / 1.6) ? mix(B, A, (y - 6) / 10) : mix(C, B, y / 8);
    case "prism":
      return hsl(300 - x * 14 - y * 9, 0.8, 0.62);
    case "drips": {
      const len = 3 + Math.floor(hash(x, 0, 5) * 9);
      return y < len ? C : mix(A, B, v * 0.7);
    }
    case "rainbow":
      return hsl(y * 22 + t * 22.5, 0.85, 0.55);
    case "matrix": {
      const head = (Math.floor(hash(x, 0, 9) * 16) + t) % 16;
      const d = (head - y + 16) % 16;
      if (d === 0) return C;
      if (d < 6) return mix(B, A, d / 6);
      return hash(x, y, 2) > 0.9 ? shade(B, 0.5) : A;
    }
    case "starfall": {
      const sky = mix(A, B, v);
      for (let s = 0; s < 4; s++) {
        const sx = Math.floor(hash(s, 0, 11) * 10);
        const sy = (Math.floor(hash(s, 1, 11) * 16) + t) % 16;
        if (x === sx && y === sy) return C;
        if (x === sx && y === (sy + 15) % 16) return mix(sky, C, 0.45);
      }
      return hash(x, y, 4) > 0.95 ? mix(sky, C, 0.35) : sky;
    }
    case "tide": {
      const level = 7 + 2.5 * Math.sin((x + t) * (Math.PI / 4));
      if (Math.abs(y - level) < 0.6) return C;
      return y > level ? mix(B, A, (y - level) / 9) : mix(A, B, 0.25);
    }
    case "pulse": {
      const r = Math.hypot(x - 4.5, y - 7.5);
      const wave = (t / 16) * 10;
      const d = Math.abs(r - wave);
      return d < 1 ? mix(B, C, 1 - d) : mix(A, B, Math.max(0, 0.35 - r / 25));
    }
    case "heartbeat": {
      const beat = [1, 1.25, 1.1, 1.3, 1][t % 5] ?? 1;
      const dx = (x - 4.5) / beat, dy = (y - 7) / beat;
      // heart implicit curve, scaled by the beat
      const hx = dx / 3.2, hy = -dy / 3.2;
      const f = Math.pow(hx * hx + hy * hy - 1, 3) - hx * hx * hy * hy * hy;
      return f < 0 ? mix(B, C, t % 5 === 3 ? 0.4 : 0.1) : mix(A, B, 0.15);
    }
    case "inferno": {
      const n = hash(x, y + t, 13) * 0.5 + hash(x, Math.floor((y + t) / 2), 14) * 0.5;
      const heat = (y / 15) * 0.9 + n * 0.4;
      return heat > 0.9 ? C : heat > 0.55 ? mix(B, C, (heat - 0.55) * 2) : mix(A, B, heat * 1.6);
    }
    case "ender": {
      const ang = Math.atan2(y - 7.5, x - 4.5) + t * (Math.PI / 8);
      const r = Math.hypot(x - 4.5, y - 7.5);
      const swirl = Math.sin(ang * 3 + r * 0.9);
      return swirl > 0.75 ? C : mix(A, B, (swirl + 1) / 3);
    }
  }
  return A;
}

function drawCape(def, t) {
  const img = image(64, 32);
  const A = hex(def.a), C = hex(def.c);
  const front = (x, y) => capeColor(def, x, y, t);
  for (let y = 0; y < 16; y++)
    for (let x = 0; x < 10; x++) {
      let c = front(x, y);
      if (def.emblem && x >= 2 && x < 7 && y >= 5 && y < 10 && EMBLEMS[def.emblem][y - 5][x - 2] === "1") c = C;
      set(img, 1 + x, 1 + y, c);
      set(img, 12 + x, 1 + y, shade(c, 0.8)); // back face
    }
  for (let y = 0; y < 16; y++) {
    set(img, 0, 1 + y, shade(A, 1.2));
    set(img, 11, 1 + y, shade(A, 1.2));
  }
  for (let x = 0; x < 10; x++) {
    set(img, 1 + x, 0, shade(A, 1.3));
    set(img, 11 + x, 0, shade(A, 1.1));
  }
  // elytra wings reuse the pattern
  for (let y = 0; y < 20; y++)
    for (let x = 0; x < 12; x++) {
      if (x + (y > 14 ? (y - 14) * 2 : 0) >= 12) continue;
      set(img, 34 + x, 2 + y, front(Math.min(9, Math.floor((x * 10) / 12)), Math.min(15, Math.floor((y * 16) / 20))));
    }
  return img;
}

function makeCapes() {
  const dir = join(pub, "capes");
  rmSync(dir, { recursive: true, force: true });
  for (const [name, def] of Object.entries(CAPES)) {
    write(join(dir, `${name}.png`), encodePng(drawCape(def, 0)));
    if (def.animated) for (let t = 0; t < 16; t++) write(join(dir, `${name}_${t}.png`), encodePng(drawCape(def, t)));
  }
}

// ---------- pets (16x16 pixel art) ----------
const PETS = {
  axolotl: {
    pal: { p: "#f9a8d4", d: "#db2777", k: "#1f2937", w: "#ffffff", g: "#f472b6" },
    art: [
      "................", "................", "..g..........g..", ".gg..........gg.", "..gpppppppppppg.", "..ppppppppppppp.",
      "..pwkppppppwkpp.", "..pkkppppppkkpp.", "..ppppppppppppp.", "...pppddddppppp.", "...pppppppppppp.", "....ppppppppppp.",
      ".....pppppppp...", ".....pp....pp...", "................", "................",
    ],
  },
  bat: {
    pal: { b: "#3f3f46", d: "#18181b", r: "#ef4444", w: "#e4e4e7" },
    art: [
      "................", "................", "................", "......b..b......", ".....bbbbbb.....", "d...bbrbbrbb...d",
      "dd..bbbbbbbb..dd", "ddd.bbwbbwbb.ddd", "dddddbbbbbbddddd", ".ddddbbbbbbdddd.", "..ddd.bbbb.ddd..", "...d..bbbb..d...",
      "......b..b......", "................", "................", "................",
    ],
  },
  bee: {
    pal: { y: "#facc15", k: "#1c1917", w: "#e0f2fe", o: "#f59e0b" },
    art: [
      "................", "................", "......ww..ww....", ".....wwww.www...", "......ww..ww....", "...yyykkyykkyy..",
      "..yykyykkyykkyy.", "..ykkyykkyykkyyk", "..yyyyykkyykkyy.", "...yyykkyykkyy..", "....o.o....o....", "................",
      "................", "................", "................", "................",
    ],
  },
  cat: {
    pal: { o: "#fb923c", d: "#c2410c", w: "#fff7ed", k: "#111827", g: "#22c55e", p: "#f9a8d4" },
    art: [
      "................", "..o.........o...", "..oo.......oo...", "..ooo.....ooo...", "..ooooooooooo...", "..oogkooogkoo...",
      "..ooooooooooo...", "..oooowpwoooo...", "...ooowwwooo....", "....ooooooo.....", "...odoooooodo....", "...ooooooooo..o.",
      "...ooooooooo.oo.", "...oo.oo.oo.oo..", "................", "................",
    ],
  },
  cube: {
    pal: { a: "#f0661f", b: "#c2410c", c: "#ffd3b5", k: "#1c1917" },
    art: [
      "................", "................", "......cccc......", "....cccccccc....", "..cccccccccccc..", "..bccccccccccb..",
      "..bbbccccccbba..", "..bbbbbccbbaaa..", "..bbbbbbaaaaaa..", "..bbkbbbaakaaa..", "..bbbbbbaaaaaa..", "..bbbkkbakkaaa..",
      "...bbbbbaaaaa...", ".....bbbaaa.....", ".......ba.......", "................",
    ],
  },
  dragon: {
    pal: { g: "#7c3aed", d: "#4c1d95", y: "#fde047", w: "#ede9fe", r: "#f472b6" },
    art: [
      "................", "...d.......d....", "...dd.....dd....", "....ggggggg.....", "...ggyggggyg....", "...ggggggggg....",
      "...gggwwwggg..d.", "dd..ggggggg..ddd", "ddd.ggggggg.dddd", "ddddgggggggdddd.", ".ddggwwwwwggdd..", "...ggwwwwwgg....",
      "...gggggggggg...", "...gg.....gggg..", "............ggr.", "................",
    ],
  },
  duck: {
    pal: { y: "#fde047", o: "#f97316", k: "#111827", w: "#fef9c3" },
    art: [
      "................", "................", ".....yyyy.......", "....yyyyyy......", "....yykyyy......", "..ooyyyyyy......",
      "..oooyyyyy......", "......yyyy......", ".....yyyyyyyyy..", "....yyyyywwyyyy.", "....yyyywwwyyyy.", "....yyyyyyyyyyy.",
      ".....yyyyyyyyy..", ".......o...o....", "......oo..oo....", "................",
    ],
  },
  fox: {
    pal: { o: "#ea580c", w: "#fff7ed", k: "#1c1917", d: "#9a3412" },
    art: [
      "................", "..o.........o...", "..oo.......oo...", "..oko.....oko...", "..ooooooooooo...", "..ookoooookoo...",
      "..ooooooooooo...", "..wwwookoowww...", "...wwwwwwwww....", "....wwwwwww.....", "....ooooooo...oo", "...ooooooooo.ooo",
      "...ooooooooooow.", "...dd.dd.dd.dd..", "................", "................",
    ],
  },
  ghost: {
    pal: { w: "#f4f4f5", g: "#d4d4d8", k: "#18181b", b: "#93c5fd" },
    art: [
      "................", ".....wwwwww.....", "....wwwwwwww....", "...wwwwwwwwww...", "...wwkkwwkkww...", "...wwkbwwkbww...",
      "...wwwwwwwwww...", "...wwwwkkwwww...", "...wwwwkkwwww...", "...wwwwwwwwww...", "...wwwwwwwwww...", "...ggwwwwwwgg...",
      "...g.gwwwwg.g...", "......g..g......", "................", "................",
    ],
  },
  heart: {
    pal: { r: "#e11d48", p: "#fda4af", d: "#9f1239" },
    art: [
      "................", "................", "..rrrr....rrrr..", ".rrpprr..rrrrrr.", ".rpprrrrrrrrrrr.", ".rprrrrrrrrrrrr.",
      ".rrrrrrrrrrrrrr.", ".rrrrrrrrrrrrrd.", "..rrrrrrrrrrrd..", "...rrrrrrrrrd...", "....rrrrrrdd....", ".....rrrrdd.....",
      "......rrdd......", ".......dd.......", "................", "................",
    ],
  },
  slime: {
    pal: { g: "#4ade80", d: "#15803d", k: "#052e16", l: "#bbf7d0" },
    art: [
      "................", "................", "................", "...gggggggggg...", "..gllgggggggdg..", "..glgggggggggd..",
      "..ggkkggggkkgd..", "..ggkkggggkkgd..", "..gggggggggggd..", "..ggggkkkggggd..", "..gggggggggggd..", "..ddddddddddddd.",
      "...dddddddddd...", "................", "................", "................",
    ],
  },
  star: {
    pal: { y: "#facc15", o: "#f59e0b", w: "#fef9c3", k: "#78350f" },
    art: [
      "................", ".......y........", "......yyy.......", "......yyy.......", ".....yywyy......", "yyyyyywwyyyyyyy.",
      ".yyyyyyyyyyyyy..", "..yyykyyykyyy...", "...yyyyyyyyy....", "...yyykkkyyy....", "..yyyyyyyyyyy...", "..yyyyo.oyyyy...",
      ".yyyoo...ooyyy..", ".yoo.......ooy..", "................", "................",
    ],
  },
};

function makePets() {
  const dir = join(pub, "pets");
  rmSync(dir, { recursive: true, force: true });
  for (const [name, def] of Object.entries(PETS)) {
    const img = image(16, 16);
    def.art.forEach((row, y) =>
      [...row].forEach((ch, x) => {
        if (ch !== "." && def.pal[ch]) set(img, x, y, hex(def.pal[ch]));
      }),
    );
    write(join(dir, `${name}.png`), encodePng(img));
  }
}

// ---------- logos ----------
// Zarvo mark: a rounded hexagon badge with a blocky "Z" cut through it.
function inHex(x, y, cx, cy, r) {
  const dx = Math.abs(x - cx), dy = Math.abs(y - cy);
  return dy <= r * 0.866 && dx * 0.866 + dy * 0.5 <= r * 0.866;
}
function zarvoMark(size, accent = hex("#f0661f")) {
  const img = image(size, size);
  const c = size / 2, r = size * 0.47;
  const s = size / 64;
  for (let y = 0; y < size; y++)
    for (let x = 0; x < size; x++) {
      // 3x3 supersampling for smooth edges
      let cov = 0, zc = 0;
      for (let sy = 0; sy < 3; sy++)
        for (let sx = 0; sx < 3; sx++) {
          const px = x + (sx + 0.5) / 3, py = y + (sy + 0.5) / 3;
          if (!inHex(px, py, c, c, r)) continue;
          cov++;
          const u = px / s, v = py / s;
          const top = v > 16 && v < 24 && u > 18 && u < 46;
          const bot = v > 40 && v < 48 && u > 18 && u < 46;
          const diag = v >= 24 && v <= 40 && Math.abs(u + v - 64) < 6.5 && u > 18 && u < 46;
          if (top || bot || diag) zc++;
        }
      if (!cov) continue;
      const t = y / size;
      const base = mix(mix(accent, [255, 255, 255], 0.18), shade(accent, 0.72), t);
      const col = zc ? mix(base, [255, 255, 255], zc / cov) : base;
      set(img, x, y, col, (cov / 9) * 255);
    }
  return img;
}
// Maker's logo: a stack of three offset bars forming a stylised "P".
function pemadelLogo(size) {
  const img = image(size, size);
  const s = size / 64;
  const bars = [
    [12, 10, 40, 12, "#f8fafc"],
    [12, 26, 34, 12, "#f0661f"],
    [12, 42, 14, 12, "#f8fafc"],
  ];
  for (let y = 0; y < size; y++)
    for (let x = 0; x < size; x++) {
      const u = x / s, v = y / s;
      const d = Math.hypot(u - 32, v - 32);
      if (d < 31) set(img, x, y, mix([24, 24, 28], [12, 12, 14], d / 31), Math.min(255, (31 - d) * 255));
      for (const [bx, by, bw, bh, col] of bars) {
        const r = 4;
        const qx = Math.max(bx + r - u, 0, u - (bx + bw - r)), qy = Math.max(by + r - v, 0, v - (by + bh - r));
        if (Math.hypot(qx, qy) <= r) set(img, x, y, hex(col));
      }
    }
  return img;
}
// Game-server logo: an isometric grass block on a dark disc with an orange ring.
function torvaneSmpLogo(size) {
  const img = image(size, size);
  const s = size / 64;
  for (let y = 0; y < size; y++)
    for (let x = 0; x < size; x++) {
      const u = x / s, v = y / s;
      const n = hash(Math.floor(u / 4), Math.floor(v / 4), 21) * 0.18;
      const d = Math.hypot(u - 32, v - 32);
      if (d < 31) set(img, x, y, d > 28 ? hex("#f0661f") : mix([30, 27, 36], [14, 12, 18], d / 28), Math.min(255, (31 - d) * 255));
      const top = Math.abs(u - 32) / 20 + Math.abs(v - 18) / 10 <= 1;
      const left = u >= 12 && u < 32 && v >= 18 + (u - 12) * 0.5 && v < 42 + (u - 12) * 0.5;
      const right = u >= 32 && u < 52 && v >= 28 - (u - 32) * 0.5 && v < 52 - (u - 32) * 0.5;
      if (top) set(img, x, y, shade(hex("#4ade80"), 0.85 + n));
      else if (left) set(img, x, y, v < 18 + (u - 12) * 0.5 + 5 ? shade(hex("#22c55e"), 0.75 + n) : shade(hex("#a16207"), 0.75 + n));
      else if (right) set(img, x, y, v < 28 - (u - 32) * 0.5 + 5 ? shade(hex("#16a34a"), 0.6 + n) : shade(hex("#854d0e"), 0.65 + n));
    }
  return img;
}

// ---------- sunset background ----------
function makeSunset(tmp) {
  const W = 1600, H = 900;
  const img = image(W, H);
  const sky = [hex("#1b1035"), hex("#5b2a6e"), hex("#c2415d"), hex("#f0661f"), hex("#fdba74")];
  const sunX = W * 0.62, sunY = H * 0.58, sunR = 110;
  const ridge = (x, seed, base, amp, step) => {
    const i = Math.floor(x / step);
    const f = (x % step) / step;
    const a = hash(i, seed, 31), b = hash(i + 1, seed, 31);
    const blocky = f < 0.5 ? a : b; // stepped, block-game silhouettes
    return base - blocky * amp - Math.sin(x / 260 + seed) * amp * 0.35;
  };
  for (let y = 0; y < H; y++)
    for (let x = 0; x < W; x++) {
      const t = Math.min(1, y / (H * 0.7));
      const k = t * (sky.length - 1);
      const i = Math.min(sky.length - 2, Math.floor(k));
      let c = mix(sky[i], sky[i + 1], k - i);
      if (y < H * 0.35 && hash(x, y, 5) > 0.9993) c = mix(c, [255, 255, 255], 0.8 - y / H);
      const d = Math.hypot(x - sunX, y - sunY);
      if (d < sunR) c = mix(hex("#ffe8a3"), hex("#fb923c"), (y - (sunY - sunR)) / (2 * sunR));
      else c = mix(c, hex("#ffb067"), Math.max(0, 0.55 - (d - sunR) / 520));
      if (d < sunR && Math.floor((y - sunY) / 14) > 0 && (y - sunY) % 14 < 3 + (y - sunY) / 30) c = mix(c, sky[3], 0.7);
      const layers = [
        [ridge(x, 1, H * 0.72, 140, 64), hex("#3b1d4a")],
        [ridge(x, 2, H * 0.82, 120, 48), hex("#26122f")],
        [ridge(x, 3, H * 0.93, 90, 32), hex("#140a1a")],
      ];
      layers.forEach(([top, col], li) => {
        if (y >= top) c = mix(col, c, Math.max(0, 0.25 - li * 0.1) * (1 - (y - top) / H));
      });
      set(img, x, y, c);
    }
  const rawPath = join(tmp, "sunset.rgba");
  writeFileSync(rawPath, img.px);
  const out = join(pub, "bg", "sunset.webp");
  mkdirSync(dirname(out), { recursive: true });
  ffmpeg(["-f", "rawvideo", "-pix_fmt", "rgba", "-s", `${W}x${H}`, "-i", rawPath, "-c:v", "libwebp", "-quality", "78", "-frames:v", "1", out]);
}

function ffmpeg(args) {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args], { stdio: "inherit" });
}

// ---------- hidden extras ----------
function makeSecrets(tmp) {
  const dir = join(pub, "secrets");
  mkdirSync(dir, { recursive: true });
  write(join(dir, "zarvo.png"), encodePng(zarvoMark(160)));
  // The phrase spoken over a short synth beat.
  const voice = join(tmp, "voice.wav");
  execFileSync("espeak-ng", ["-v", "es", "-s", "140", "-p", "60", "-w", voice, "Como se dice... vuzoza! vuzoza!"]);
  const beat = join(tmp, "beat.wav");
  execFileSync("sox", [
    "-n", "-r", "22050", "-c", "1", beat,
    "synth", "0.18", "sine", "110", "synth", "0.18", "sine", "mix", "220",
    "fade", "0", "0.18", "0.16", "repeat", "30", "vol", "0.6",
  ]);
  const mixWav = join(tmp, "mix.wav");
  execFileSync("sox", ["-m", "-v", "1.0", voice, "-v", "0.5", beat, "-r", "22050", mixWav, "trim", "0", "11.3", "pad", "0", "0"]);
  ffmpeg(["-i", mixWav, "-t", "11.3", "-c:a", "libmp3lame", "-b:a", "48k", "-ac", "1", join(dir, "vuzoza.mp3")]);
  // A short colourful clip: a moving plasma with the phrase, carrying the same sound.
  ffmpeg([
    "-f", "lavfi", "-i", "gradients=s=320x180:c0=0xf0661f:c1=0x8b5cf6:c2=0x06b6d4:c3=0xec4899:nb_colors=4:speed=0.04:r=20",
    "-i", mixWav,
    "-vf", "drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf:text='COMO SE DICE?':fontcolor=white:fontsize=28:x=(w-text_w)/2:y=(h-text_h)/2+10*sin(t*6):borderw=3:bordercolor=0x000000@0.6",
    "-t", "11.3", "-c:v", "libx264", "-preset", "veryslow", "-crf", "34", "-pix_fmt", "yuv420p",
    "-c:a", "aac", "-b:a", "48k", "-ac", "1", "-movflags", "+faststart", join(dir, "vuzoza.mp4"),
  ]);
}

function main() {
  const tmp = mkdtempSync(join(tmpdir(), "zarvo-assets-"));
  try {
    makeCapes();
    makePets();
    write(join(srcAssets, "pemadel.png"), encodePng(pemadelLogo(128)));
    write(join(srcAssets, "torvanesmp.png"), encodePng(torvaneSmpLogo(128)));
    makeSunset(tmp);
    makeSecrets(tmp);
  } finally {
    rmSync(tmp, { recursive: true, force: true });
  }
  console.log("assets written under", root);
}

main();
