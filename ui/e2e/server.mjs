// Test server for the page outside the desktop window: serves the built page,
// forwards POST /ipc/<name> to the real dispatcher (the zarvo-ipc-stdio
// program, JSON lines on its standard input and output) and pushes the
// dispatcher's events to the page as server-sent events on GET /events.
//
// Standalone: ZARVO_IPC_STDIO=<path> node e2e/server.mjs [port]
import { spawn } from "node:child_process";
import { createReadStream, existsSync, mkdtempSync, readFileSync, realpathSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { createServer } from "node:http";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".webp": "image/webp",
  ".woff": "font/woff",
  ".woff2": "font/woff2",
  ".mp3": "audio/mpeg",
  ".mp4": "video/mp4",
  ".svg": "image/svg+xml",
  ".json": "application/json",
};

/**
 * Calls `fn` with each line of `stream` as bytes (without its newline): an
 * answer of half a megabyte goes on to the page as the bytes that came, not
 * decoded and encoded again.
 */
function eachLine(stream, fn) {
  let held = [];
  stream.on("data", (chunk) => {
    let start = 0;
    for (let nl = chunk.indexOf(10); nl !== -1; nl = chunk.indexOf(10, start)) {
      const piece = chunk.subarray(start, nl);
      fn(held.length ? Buffer.concat([...held, piece]) : piece);
      held = [];
      start = nl + 1;
    }
    if (start < chunk.length) held.push(chunk.subarray(start));
  });
}

// How the dispatcher starts an answer's line; the value's JSON text follows,
// then the closing brace.
const ANSWER_HEAD = /^\{"id":(\d+),"ok":(true|false),"value":/;

/**
 * A call as the tests read it: {name, args, ok, value}. The value is parsed
 * when a test first reads it, after the answer went to the page.
 */
function answered(name, args, ok, json) {
  let value;
  let parsed = false;
  return Object.defineProperties(
    { name, args, ok },
    {
      value: {
        enumerable: true,
        get() {
          if (!parsed) {
            value = JSON.parse(json.toString("utf8"));
            parsed = true;
          }
          return value;
        },
      },
      json: { value: json },
    },
  );
}

/** A path under root, or null when the request would leave it. */
function under(root, rel) {
  const p = normalize(join(root, rel));
  return p === root || p.startsWith(root + sep) ? p : null;
}

/**
 * Outside services for the dispatcher, on loopback: every address of the
 * endpoints table points here, so nothing a page test starts leaves the
 * machine. The version art's sources answer empty lists, the DNS-over-HTTPS
 * resolver one SRV record to a closed port; everything else 404.
 */
async function startOutside(given) {
  const table = readFileSync(join(fileURLToPath(new URL(".", import.meta.url)), "..", "..", "src", "core", "endpoints.cpp"), "utf8");
  const roles = [...table.matchAll(/\{"([a-z0-9_.]+)",\s*"(https?:[^"]*)"\}/g)].map((m) => [m[1], m[2]]);
  const EMPTY = { "javaPatchNotes.json": { entries: [] }, "news.json": { entries: [] }, "art.json": {} };
  const srv = createServer((req, res) => {
    const name = new URL(req.url ?? "/", "http://127.0.0.1").pathname.split("/").pop();
    if (name in EMPTY) return res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(EMPTY[name]));
    // Status pings of game servers (the home page's featured ones) look their
    // names up here and are led to a closed loopback port: none reaches the
    // system's resolver or the server's real host.
    if (name === "dns.doh")
      return res.writeHead(200, { "Content-Type": "application/dns-json" }).end(JSON.stringify({ Status: 0, Answer: [{ type: 33, TTL: 300, data: "0 0 1 127.0.0.1." }] }));
    res.writeHead(404).end();
  });
  await new Promise((ok) => srv.listen(0, "127.0.0.1", ok));
  const base = `http://127.0.0.1:${srv.address().port}`;
  const dir = mkdtempSync(join(tmpdir(), "zarvo-e2e-endpoints-"));
  const file = join(dir, "endpoints.json");
  const here = Object.fromEntries(roles.map(([role, url]) => [role, url.endsWith("/") ? `${base}/${role}/` : `${base}/${role}`]));
  // A test's own endpoints file keeps its rows; the status pings' resolver
  // and the discovery list, which it may not know of, still point here.
  const mine = given ? JSON.parse(readFileSync(given, "utf8")) : null;
  writeFileSync(file, JSON.stringify(mine ? { "dns.doh": here["dns.doh"], "servers.discovery": here["servers.discovery"], ...mine } : here));
  return {
    file,
    async close() {
      await new Promise((ok) => srv.close(ok));
      srv.closeAllConnections?.();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/**
 * `scripted` answers the named commands in the test's place (a function of
 * the arguments, its value or thrown text the answer): for back-end parts a
 * page test drives by hand, such as a game's launch and its events.
 *
 * @param {{ dist: string, ipcBin: string, env?: NodeJS.ProcessEnv, assetRoot?: string, port?: number,
 *           scripted?: Record<string, (args: any) => unknown>, args?: string[] }} o
 */
export async function startServer(o) {
  const dist = resolve(o.dist);
  if (!existsSync(join(dist, "index.html"))) throw new Error(`no built page in ${dist}: run "npm run build" first`);
  const baseEnv = o.env ?? process.env;
  const outside = await startOutside(baseEnv.ZARVO_ENDPOINTS_FILE);
  const env = { ...baseEnv, ZARVO_ENDPOINTS_FILE: outside.file };
  // `args` stand for the program's own command line (a link it was started with).
  const child = spawn(o.ipcBin, o.args ?? [], { env, stdio: ["pipe", "pipe", "pipe"] });
  const stderr = [];
  child.stderr.on("data", (d) => stderr.push(d.toString()));
  const pending = new Map();
  const clients = new Set();
  const calls = [];
  const callWaiters = new Set();
  const record = (c) => {
    calls.push(c);
    for (const w of callWaiters) w(c);
  };
  // Every event of the dispatcher, in order, and who waits for one.
  const events = [];
  const eventWaiters = new Set();
  let nextId = 1;
  let exited = null;

  const push = (name, payload) => {
    const frame = `event: ${name}\ndata: ${JSON.stringify(payload ?? null)}\n\n`;
    for (const res of clients) res.write(frame);
  };
  const settle = (id, ok, json) => {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    p(ok, json);
  };
  eachLine(child.stdout, (line) => {
    // An answer's value is kept as the dispatcher's text, as the window's
    // ipc scheme hands it to the page.
    const head = ANSWER_HEAD.exec(line.toString("latin1", 0, Math.min(line.length, 48)));
    if (head && line[line.length - 1] === 0x7d) return settle(Number(head[1]), head[2] === "true", line.subarray(head[0].length, line.length - 1));
    const text = line.toString("utf8");
    if (!text.trim()) return;
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      stderr.push(`unparsable line from the dispatcher: ${text}\n`);
      return;
    }
    if (typeof msg.event === "string") {
      const e = { name: msg.event, payload: msg.payload };
      events.push(e);
      for (const w of eventWaiters) w(e);
      return push(msg.event, msg.payload);
    }
    settle(msg.id, msg.ok === true, Buffer.from(JSON.stringify(msg.value ?? null)));
  });
  child.on("exit", (code, signal) => {
    exited = `dispatcher exited (code ${code}, signal ${signal})`;
    const json = Buffer.from(JSON.stringify(exited));
    for (const p of pending.values()) p(false, json);
    pending.clear();
  });
  await new Promise((ok, fail) => {
    child.once("spawn", ok);
    child.once("error", (e) => fail(new Error(`cannot start ${o.ipcBin}: ${e.message}`)));
  });

  /**
   * Runs one command through the dispatcher (or the test's script for it):
   * {ok, value, json}, `json` the value's JSON text as bytes.
   */
  async function answer(name, args = {}) {
    const script = o.scripted?.[name];
    if (script) {
      let r;
      try {
        r = { ok: true, value: (await script(args)) ?? null };
      } catch (e) {
        r = { ok: false, value: e instanceof Error ? e.message : String(e) };
      }
      record({ name, args, scripted: true, ...r });
      return { ...r, json: Buffer.from(JSON.stringify(r.value)) };
    }
    if (exited) return { ok: false, value: exited, json: Buffer.from(JSON.stringify(exited)) };
    const id = nextId++;
    return new Promise((done) => {
      pending.set(id, (ok, json) => {
        const c = answered(name, args, ok, json);
        record(c);
        done(c);
      });
      child.stdin.write(JSON.stringify({ id, name, args }) + "\n");
    });
  }

  /** Runs one command through the dispatcher (or the test's script for it): {ok, value}. */
  async function call(name, args = {}) {
    const r = await answer(name, args);
    return { ok: r.ok, value: r.value };
  }

  const assetRoot = o.assetRoot ? realpathSync(o.assetRoot) : null;
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    if (req.method === "POST" && url.pathname.startsWith("/ipc/")) {
      const name = decodeURIComponent(url.pathname.slice(5));
      const chunks = [];
      req.on("data", (c) => chunks.push(c));
      req.on("end", async () => {
        let args;
        try {
          const text = Buffer.concat(chunks).toString("utf8");
          args = text.trim() ? JSON.parse(text) : {};
        } catch {
          res.writeHead(400, { "Content-Type": "application/json" }).end(JSON.stringify("invalid JSON body"));
          return;
        }
        // One response of known length, as the window's ipc scheme answers:
        // not a chunked body of unknown size.
        const r = await answer(name, args);
        res.writeHead(r.ok ? 200 : 400, { "Content-Type": "application/json", "Content-Length": r.json.length, "Cache-Control": "no-store" }).end(r.json);
      });
      return;
    }
    if (req.method !== "GET" && req.method !== "HEAD") return res.writeHead(405).end();
    if (url.pathname === "/events") {
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache", Connection: "keep-alive" });
      res.write(": connected\n\n");
      clients.add(res);
      req.on("close", () => clients.delete(res));
      return;
    }
    let file = null;
    if (url.pathname.startsWith("/asset/")) {
      // Local files the page shows (wallpapers, pictures): only inside the test's own folder.
      const path = normalize(decodeURIComponent(url.pathname.slice(7)));
      if (!assetRoot || !path.startsWith(assetRoot + sep) || !existsSync(path)) return res.writeHead(404).end();
      file = realpathSync(path);
      if (!file.startsWith(assetRoot + sep)) return res.writeHead(404).end();
    } else {
      const rel = decodeURIComponent(url.pathname);
      file = under(dist, rel === "/" ? "index.html" : rel);
      if (!file) return res.writeHead(404).end();
      // Routes of the single-page application load the main page.
      if (!existsSync(file) || statSync(file).isDirectory()) {
        if (existsSync(file + ".html")) file += ".html";
        else if (extname(file) === "") file = join(dist, "index.html");
      }
    }
    if (!existsSync(file) || statSync(file).isDirectory()) return res.writeHead(404).end();
    // A byte range, as a player asks for one to seek in a local video.
    const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? "");
    if (range && (range[1] || range[2])) {
      const size = statSync(file).size;
      const start = range[1] ? Number(range[1]) : Math.max(0, size - Number(range[2]));
      const end = range[1] && range[2] ? Math.min(Number(range[2]), size - 1) : size - 1;
      if (start > end || start >= size) return res.writeHead(416, { "Content-Range": `bytes */${size}` }).end();
      res.writeHead(206, {
        "Content-Type": TYPES[extname(file)] ?? "application/octet-stream",
        "Cache-Control": "no-store",
        "Accept-Ranges": "bytes",
        "Content-Range": `bytes ${start}-${end}/${size}`,
        "Content-Length": end - start + 1,
      });
      if (req.method === "HEAD") return res.end();
      return createReadStream(file, { start, end }).pipe(res);
    }
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream", "Cache-Control": "no-store" });
    if (req.method === "HEAD") return res.end();
    createReadStream(file).pipe(res);
  });
  await new Promise((ok) => server.listen(o.port ?? 0, "127.0.0.1", ok));
  const { port } = server.address();

  return {
    url: `http://127.0.0.1:${port}`,
    calls,
    call,
    /** Pushes an event as the back end would emit it. */
    emit: push,
    /** The dispatcher's events so far: {name, payload}. */
    events,
    /**
     * The first event of the dispatcher, sent or yet to come, named `name`
     * whose payload `pred` accepts; fails after `limitMs`.
     */
    waitEvent(name, pred = () => true, limitMs = 90_000) {
      const hit = (e) => e.name === name && pred(e.payload);
      const seen = events.find(hit);
      if (seen) return Promise.resolve(seen.payload);
      return new Promise((ok, fail) => {
        const timer = setTimeout(() => {
          eventWaiters.delete(waiter);
          fail(new Error(`no "${name}" event within ${limitMs} ms`));
        }, limitMs);
        const waiter = (e) => {
          if (!hit(e)) return;
          clearTimeout(timer);
          eventWaiters.delete(waiter);
          ok(e.payload);
        };
        eventWaiters.add(waiter);
      });
    },
    /** The first answered call of the command `name`, made or yet to come; fails after `limitMs`. */
    waitCall(name, limitMs = 30_000) {
      const seen = calls.find((c) => c.name === name);
      if (seen) return Promise.resolve(seen);
      return new Promise((ok, fail) => {
        const timer = setTimeout(() => {
          callWaiters.delete(waiter);
          fail(new Error(`no "${name}" call within ${limitMs} ms`));
        }, limitMs);
        const waiter = (c) => {
          if (c.name !== name) return;
          clearTimeout(timer);
          callWaiters.delete(waiter);
          ok(c);
        };
        callWaiters.add(waiter);
      });
    },
    /** A second start of the program handing over `link`, as the window shell passes it on. */
    handOver(link) {
      child.stdin.write(JSON.stringify({ handOver: link }) + "\n");
    },
    /** The main window gaining (true) or losing (false) the focus, as the window shell tells it. */
    focus(on) {
      child.stdin.write(JSON.stringify({ focus: on }) + "\n");
    },
    /** The steps the window shell runs once its window exists (the music link's start among them). */
    windowSetup() {
      child.stdin.write(JSON.stringify({ windowSetup: true }) + "\n");
    },
    stderr: () => stderr.join(""),
    async close() {
      for (const res of clients) res.end();
      clients.clear();
      await new Promise((ok) => server.close(ok));
      server.closeAllConnections?.();
      if (!exited) {
        child.stdin.end();
        const t = setTimeout(() => child.kill("SIGKILL"), 3000);
        await new Promise((ok) => child.once("exit", ok));
        clearTimeout(t);
      }
      await outside?.close();
    },
  };
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const bin = process.env.ZARVO_IPC_STDIO;
  if (!bin) {
    console.error("ZARVO_IPC_STDIO must name the zarvo-ipc-stdio program");
    process.exit(2);
  }
  const s = await startServer({ dist: join(fileURLToPath(new URL(".", import.meta.url)), "..", "dist"), ipcBin: bin, port: Number(process.argv[2] ?? 0) });
  console.log(`serving ${s.url}`);
}
