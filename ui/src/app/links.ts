// The launcher's own links as the desktop hands them over. Only two forms are
// acted on, and only after the user's click in their dialog; anything else is
// ignored.

export type DeepLink = { kind: "join"; address: string } | { kind: "friend"; name: string };

const ADDRESS = /^[A-Za-z0-9.-]+(:[0-9]{1,5})?$/;
const NAME = /^[A-Za-z0-9_]{1,16}$/;

export function parseDeepLink(url: unknown): DeepLink | null {
  if (typeof url !== "string") return null;
  const m = /^zarvo:\/\/(join|friend)\/(.*)$/is.exec(url);
  if (!m) return null;
  // Whatever follows the name or address (a path, a query, a fragment) is not ours.
  const raw = m[2].split(/[/?#]/, 1)[0];
  let part: string;
  try {
    part = decodeURIComponent(raw);
  } catch {
    return null;
  }
  if (m[1].toLowerCase() === "join") {
    const host = part.split(":", 1)[0];
    return ADDRESS.test(part) && host.includes(".") ? { kind: "join", address: part } : null;
  }
  return NAME.test(part) ? { kind: "friend", name: part } : null;
}
