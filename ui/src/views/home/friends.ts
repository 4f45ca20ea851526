// Friends on the home page: the list from the social service kept current by
// its events, which of them to show, and joining one in their game.
import { useEffect, useState } from "react";
import { social } from "../../api";
import { listen } from "../../event";
import { tr } from "../../i18n";
import type { Instance } from "../../types";

export interface Presence {
  state?: string;
  server?: string | null;
  instance?: string | null;
  mc?: string | null;
  loader?: string | null;
  dnd?: boolean;
}

export interface Friend {
  uuid: string;
  name: string;
  online: boolean;
  presence: Presence | null;
}

export function readFriends(raw: unknown): Friend[] {
  const list = raw && typeof raw === "object" ? (raw as { friends?: unknown }).friends : null;
  if (!Array.isArray(list)) return [];
  return list
    .filter((f): f is Record<string, unknown> => !!f && typeof f === "object" && typeof f.uuid === "string")
    .map((f) => ({
      uuid: f.uuid as string,
      name: typeof f.name === "string" ? f.name : "",
      online: f.online === true,
      presence: f.presence && typeof f.presence === "object" ? (f.presence as Presence) : null,
    }));
}

/** A "presence" event applied to the list (friends it does not name are kept as they are). */
export function applyPresence(list: Friend[], e: { uuid?: unknown; online?: unknown; presence?: unknown }): Friend[] {
  if (typeof e.uuid !== "string") return list;
  return list.map((f) =>
    f.uuid === e.uuid
      ? { ...f, online: e.online === true, presence: e.presence && typeof e.presence === "object" ? (e.presence as Presence) : null }
      : f,
  );
}

export const onServer = (f: Friend) => f.online && !!f.presence?.server;
export const isPlaying = (f: Friend) => f.online && f.presence?.state === "playing";

/** Online friends, those on a server first, at most five. */
export function shownFriends(list: Friend[]): Friend[] {
  const on = list.filter((f) => f.online);
  return [...on.filter(onServer), ...on.filter((f) => !onServer(f))].slice(0, 5);
}

export function friendLine(f: Friend, streamer: boolean): string {
  const p = f.presence;
  if (p?.server) {
    const where = streamer ? "••••••" : p.server;
    return tr(`Hraje na ${where}`, `Playing on ${where}`);
  }
  if (p?.state === "playing") return tr(`${p.instance || p.mc || "Minecraft"} · ve hře`, `${p.instance || p.mc || "Minecraft"} · in game`);
  return tr("V launcheru", "In the launcher");
}

/** The instance to join a friend with: same name and version, else same version and loader, else same version. */
export function instanceForFriend(instances: Instance[], p: Presence): Instance | null {
  const mc = p.mc ?? "";
  return (
    instances.find((i) => i.name === p.instance && i.mcVersion === mc) ??
    instances.find((i) => i.mcVersion === mc && !!p.loader && i.loader === p.loader) ??
    instances.find((i) => i.mcVersion === mc) ??
    null
  );
}

export interface Joiner {
  instances: Instance[];
  running: string[];
  toast: (text: string, kind?: "info" | "error" | "success") => void;
  play: (id: string, server?: string | null) => Promise<void>;
  streamer?: boolean;
}

export function joinFriend(s: Joiner, f: Friend): void {
  const p = f.presence;
  if (!p?.server) return;
  const inst = instanceForFriend(s.instances, p);
  if (!inst) {
    s.toast(
      tr(`Nemáš instanci pro Minecraft ${p.mc ?? "?"} — vytvoř ji a zkus to znovu`, `You have no instance for Minecraft ${p.mc ?? "?"} — create one and try again`),
      "error",
    );
    return;
  }
  if (s.running.includes(inst.id)) {
    s.toast(tr(`${inst.name} už běží`, `${inst.name} is already running`), "info");
    return;
  }
  const where = s.streamer ? "••••••" : p.server;
  s.toast(tr(`Připojuješ se k ${f.name} na ${where}`, `Joining ${f.name} on ${where}`), "info");
  void s.play(inst.id, p.server);
}

// One list for every view of the page; a failure of any step counts as no friends.
let friends: Friend[] = [];
let loaded = false;
let loading: Promise<void> | null = null;
const subs = new Set<() => void>();
let unlisten: Promise<() => void> | null = null;

const publish = (next: Friend[]) => {
  friends = next;
  for (const f of [...subs]) f();
};

function reload(): Promise<void> {
  loading ??= social
    .status()
    .then((st) => (st?.signedIn ? social.friends().then(readFriends) : []))
    .catch(() => [] as Friend[])
    .then((l) => {
      loaded = true;
      loading = null;
      publish(l);
    });
  return loading;
}

function follow() {
  unlisten ??= listen<{ type?: string; uuid?: unknown; online?: unknown; presence?: unknown }>("social-event", (e) => {
    const t = e.payload?.type;
    if (t === "presence") publish(applyPresence(friends, e.payload));
    else if (t === "friend-accepted" || t === "friend-removed" || t === "connected") void reload();
  });
}

/** The friend list, and whether it has been read once. */
export function useFriends(): { friends: Friend[]; loaded: boolean } {
  const [, bump] = useState(0);
  useEffect(() => {
    const f = () => bump((n) => n + 1);
    subs.add(f);
    follow();
    if (!loaded) void reload();
    return () => {
      subs.delete(f);
    };
  }, []);
  return { friends, loaded };
}

/** For tests: forget the list and the subscription. */
export function resetFriends() {
  friends = [];
  loaded = false;
  loading = null;
  unlisten?.then((u) => u());
  unlisten = null;
}
