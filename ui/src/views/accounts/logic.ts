// Rules of the accounts page that need no window: names, labels, texts.
import { tr } from "../../i18n";
import type { AccountInfo } from "../../types";

export const OFFLINE_NAME_MAX = 16;

/** What the offline name field keeps of typed text: letters, digits, underscore, at most 16. */
export const cleanOfflineName = (text: string) => text.replace(/[^A-Za-z0-9_]/g, "").slice(0, OFFLINE_NAME_MAX);
export const validOfflineName = (name: string) => /^[A-Za-z0-9_]{3,16}$/.test(name);

/** The second line of an account in the list. */
export function accountKindLine(a: Pick<AccountInfo, "kind" | "uuid">, streamer: boolean): string {
  if (a.kind !== "msa") return tr("Offline účet", "Offline account");
  const kind = tr("Microsoft účet", "Microsoft account");
  return streamer || !a.uuid ? kind : `${kind} · ${a.uuid.slice(0, 8)}…`;
}

/** The toast after a library skin was put on: Skin „name" nasazen / Skin "name" applied. */
export const appliedText = (name: string) => tr(`Skin „${name}" nasazen`, `Skin "${name}" applied`);

export interface SkinEntry {
  id: string;
  name: string;
  variant: "classic" | "slim";
  file: string;
  added: number;
}

export function asSkinEntries(v: unknown): SkinEntry[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((e): e is Record<string, unknown> => !!e && typeof e === "object" && typeof (e as { id?: unknown }).id === "string")
    .map((e) => ({
      id: String(e.id),
      name: typeof e.name === "string" ? e.name : "",
      variant: e.variant === "slim" ? "slim" : "classic",
      file: typeof e.file === "string" ? e.file : "",
      added: typeof e.added === "number" ? e.added : 0,
    }));
}
