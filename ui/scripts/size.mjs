// Prints the sizes of the built page: the main bundle (App), the entry and
// every other script, as files and as brotli streams (what gets embedded).
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const dir = join(import.meta.dirname, "..", "dist", "assets");
let files;
try {
  files = readdirSync(dir);
} catch {
  console.error('no dist/assets: run "npm run build" first');
  process.exit(1);
}
const br = (buf) => brotliCompressSync(buf, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
const kb = (n) => `${(n / 1024).toFixed(1)} KiB`;
const rows = files
  .filter((f) => f.endsWith(".js") || f.endsWith(".css"))
  .map((f) => {
    const buf = readFileSync(join(dir, f));
    return { f, raw: buf.length, br: br(buf) };
  })
  .sort((a, b) => b.raw - a.raw);
const main = rows.find((r) => /^App-.*\.js$/.test(r.f));
if (!main) {
  console.error("no App chunk in dist/assets");
  process.exit(1);
}
console.log(`main bundle ${main.f}: ${kb(main.raw)} (${kb(main.br)} brotli)`);
for (const r of rows) console.log(`  ${r.f.padEnd(44)} ${kb(r.raw).padStart(12)} ${kb(r.br).padStart(12)} brotli`);
const total = (pred) => files.filter(pred).reduce((s, f) => s + statSync(join(dir, f)).size, 0);
console.log(`scripts total: ${kb(rows.reduce((s, r) => s + r.raw, 0))} (${kb(rows.reduce((s, r) => s + r.br, 0))} brotli)`);
console.log(`fonts: ${kb(total((f) => /\.woff2?$/.test(f)))}`);
