// The outside of the servers page on loopback for its page tests: game
// servers answering the status ping (one listener per server), a
// DNS-over-HTTPS resolver in its JSON form whose SRV records lead each name to
// its listener, the published discovery list, and an endpoints file pointing
// every role of the table here (404 but for these).
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createTcpServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const varint = (value) => {
  let v = value >>> 0;
  const out = [];
  do {
    let b = v & 0x7f;
    v >>>= 7;
    if (v) b |= 0x80;
    out.push(b);
  } while (v);
  return Buffer.from(out);
};

/** Reads a VarInt at `pos`: [value, next position], or null when more bytes are needed. */
function readVarint(buf, pos) {
  let v = 0;
  for (let i = 0; i < 5; i++) {
    if (pos + i >= buf.length) return null;
    const b = buf[pos + i];
    v |= (b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return [v | 0, pos + i + 1];
  }
  return [NaN, pos + 5];
}

/** The status text a game server sends. */
export const statusOf = ({ online, max = 100, motd = "", version = "1.21.11", favicon }) =>
  JSON.stringify({ version: { name: version, protocol: 774 }, players: { max, online, sample: [] }, description: motd, ...(favicon ? { favicon } : {}), enforcesSecureChat: true });

/**
 * @param {{ servers: Record<string, {online:number, max?:number, motd?:string, version?:string, delayMs?:number} | null>,
 *           discover?: unknown }} o  by host name: its status, or null for one that never answers
 */
export async function startServersKit(o) {
  const state = { inFlight: 0, most: 0, handshakes: [] };
  const ports = new Map();
  const listeners = [];
  for (const [host, status] of Object.entries(o.servers)) {
    const srv = createTcpServer((sock) => {
      state.inFlight++;
      state.most = Math.max(state.most, state.inFlight);
      let closed = false;
      sock.on("close", () => {
        if (!closed) state.inFlight--;
        closed = true;
      });
      sock.on("error", () => undefined);
      let buf = Buffer.alloc(0);
      let answered = false;
      sock.on("data", (d) => {
        buf = Buffer.concat([buf, d]);
        if (answered) return;
        // The handshake and the status request (length 1, id 0) both here?
        const len = readVarint(buf, 0);
        if (!len) return;
        const end = len[1] + len[0];
        if (buf.length < end + 2) return;
        let p = readVarint(buf, len[1])[1];
        const [, afterProtocol] = readVarint(buf, p);
        const [hostLen, hostAt] = readVarint(buf, afterProtocol);
        state.handshakes.push({ host: buf.subarray(hostAt, hostAt + hostLen).toString("utf8"), port: buf.readUInt16BE(hostAt + hostLen), server: host });
        answered = true;
        if (status === null) return;
        const text = Buffer.from(statusOf(status), "utf8");
        const body = Buffer.concat([Buffer.from([0]), varint(text.length), text]);
        const send = () => !sock.destroyed && sock.write(Buffer.concat([varint(body.length), body]));
        if (status.delayMs) setTimeout(send, status.delayMs);
        else send();
      });
    });
    await new Promise((ok) => srv.listen(0, "127.0.0.1", ok));
    ports.set(host.toLowerCase(), srv.address().port);
    listeners.push(srv);
  }

  const dohAsked = [];
  const http = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    if (url.pathname === "/dns-query") {
      const name = url.searchParams.get("name") ?? "";
      dohAsked.push(name);
      const host = name.replace(/^_minecraft\._tcp\./, "").toLowerCase();
      const port = ports.get(host);
      // Every name has a record, so no ping falls back to the system's resolver
      // and leaves the machine: names of no server lead to a closed port.
      const reply = { Status: 0, TC: false, RD: true, RA: true, AD: false, CD: false, Question: [{ name, type: 33 }], Answer: [{ name: `${name}.`, type: 33, TTL: 300, data: `0 5 ${port ?? 1} 127.0.0.1.` }] };
      return res.writeHead(200, { "Content-Type": "application/dns-json" }).end(JSON.stringify(reply));
    }
    if (url.pathname === "/zarvo/discover.json" && o.discover !== undefined) {
      return res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(o.discover));
    }
    res.writeHead(404).end();
  });
  await new Promise((ok) => http.listen(0, "127.0.0.1", ok));
  const base = `http://127.0.0.1:${http.address().port}`;

  const table = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "..", "..", "src", "core", "endpoints.cpp"), "utf8");
  const roles = [...table.matchAll(/\{"([a-z0-9_.]+)",\s*"(https?:[^"]*)"\}/g)].map((m) => [m[1], m[2]]);
  const dir = mkdtempSync(join(tmpdir(), "zarvo-e2e-servers-"));
  const file = join(dir, "endpoints.json");
  const urls = Object.fromEntries(roles.map(([role, url]) => [role, url.endsWith("/") ? `${base}/none/${role}/` : `${base}/none/${role}`]));
  urls["servers.discovery"] = `${base}/zarvo/discover.json`;
  urls["dns.doh"] = `${base}/dns-query`;
  writeFileSync(file, JSON.stringify(urls));
  return {
    file,
    state,
    dohAsked,
    async close() {
      for (const l of listeners) {
        l.close();
      }
      await new Promise((ok) => http.close(ok));
      http.closeAllConnections?.();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
