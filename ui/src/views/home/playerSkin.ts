// The skin of the active account for the home page's 3D player.
import type { AccountInfo } from "../../types";
import { useFetchedImage } from "../accounts/head";

const env = (import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {};
/** The avatar service's skin address with "{uuid}" in it; a setting of the build. */
export const AVATAR_SKIN_URL = env.VITE_AVATAR_SKIN_URL ?? "";

/** The avatar service's skin of a player, or null when the build names no service. */
export const uuidSkinAddress = (uuid: string, template = AVATAR_SKIN_URL) =>
  uuid && template.includes("{uuid}") ? template.replace("{uuid}", encodeURIComponent(uuid.replace(/-/g, ""))) : null;

/** The account's own skin address, else (Microsoft accounts only) the avatar service's by uuid. */
export function skinAddress(a: AccountInfo | null | undefined, template = AVATAR_SKIN_URL): string | null {
  if (!a) return null;
  if (a.skinUrl) return a.skinUrl;
  return a.kind === "msa" ? uuidSkinAddress(a.uuid, template) : null;
}

export function usePlayerSkin(a: AccountInfo | null | undefined): { url: string | null; slim: boolean } {
  const url = useFetchedImage(skinAddress(a));
  return { url, slim: a?.skinVariant === "SLIM" };
}
