// The page's side of the shell's command channel. In the desktop window the
// page is served from app://localhost and commands go to the ipc scheme; any
// other origin (the test server in a browser) reaches the same dispatcher
// through POST /ipc/<name>.

export type Args = Record<string, unknown>;
export interface InvokeOptions {
  headers?: Record<string, string>;
}

export function isAppOrigin(): boolean {
  return typeof location !== "undefined" && location.protocol === "app:";
}

function commandUrl(name: string): string {
  return isAppOrigin() ? `ipc://localhost/${name}` : `/ipc/${encodeURIComponent(name)}`;
}

/** Reads an answer of the channel: 200 carries the value, 400 the error text. */
export async function readAnswer(status: number, body: string): Promise<unknown> {
  let parsed: unknown = null;
  let parsedOk = true;
  if (body.trim() !== "") {
    try {
      parsed = JSON.parse(body);
    } catch {
      parsedOk = false;
    }
  }
  if (status >= 200 && status < 300) {
    if (!parsedOk) throw new Error(`invalid answer: ${body.slice(0, 200)}`);
    return parsed;
  }
  if (status === 400 && parsedOk && typeof parsed === "string") throw parsed;
  // Anything else is a broken channel, not a command failure; keep the text readable.
  throw typeof parsed === "string" && parsedOk ? parsed : `HTTP ${status}${body ? `: ${body.slice(0, 200)}` : ""}`;
}

/** Runs one command. No timeout and no retry: callers decide what a failure means. */
export async function invoke<T = unknown>(cmd: string, args: Args = {}, options: InvokeOptions = {}): Promise<T> {
  const res = await fetch(commandUrl(cmd), {
    method: "POST",
    headers: { "Content-Type": "application/json", ...(options.headers ?? {}) },
    body: JSON.stringify(args),
  });
  const text = await res.text();
  return (await readAnswer(res.status, text)) as T;
}

/** The address under which the webview may load a local file. */
export function convertFileSrc(path: string): string {
  return isAppOrigin() ? `asset://localhost/${encodeURIComponent(path)}` : `/asset/${encodeURIComponent(path)}`;
}

/** The label of the window this page runs in. */
export function windowLabel(): string {
  if (typeof location === "undefined") return "main";
  if (location.pathname.endsWith("overlay.html") || location.pathname.endsWith("/overlay")) return "overlay";
  return new URLSearchParams(location.search).get("window") === "logs" ? "logs" : "main";
}
