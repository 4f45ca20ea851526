// Who sees the developer channel: Microsoft accounts whose game account id is
// in the build's allow-list (VITE_DEV_ACCOUNTS, ids of 32 lower-case hex
// digits, separated by commas or spaces). Offline accounts never do.
import type { AccountInfo } from "../types";

const env = (import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {};

export function devAllowList(raw = env.VITE_DEV_ACCOUNTS ?? ""): string[] {
  return raw
    .split(/[\s,]+/)
    .map((s) => s.trim())
    .filter((s) => /^[0-9a-f]{32}$/.test(s));
}

export function isDevAccount(accounts: Pick<AccountInfo, "kind" | "uuid">[], allow = devAllowList()): boolean {
  return accounts.some((a) => a.kind === "msa" && typeof a.uuid === "string" && allow.includes(a.uuid.replace(/-/g, "").toLowerCase()));
}

export const isDevBuild = (version: string) => version.includes("-dev");
