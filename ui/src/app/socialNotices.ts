// What the store's social listener does: friends coming online or starting
// to play, messages and friend requests while the Friends page is closed.
// Loaded once the page is ready.
import { social } from "../api";
import { listen } from "../event";
import { tr } from "../i18n";
import { play } from "../sounds";
import type { ToastKind } from "../store/logic";

export interface KnownFriend {
  name: string;
  online: boolean;
  playing: boolean;
}
interface PresenceBody {
  state?: unknown;
  instance?: unknown;
  mc?: unknown;
}

/** The toast a presence change of a known friend makes, if any. */
export function presenceNotice(before: KnownFriend, online: boolean, p: PresenceBody | null): string | null {
  const playing = online && p?.state === "playing";
  if (online && !before.online) return tr(`${before.name} je online!`, `${before.name} is online!`);
  if (playing && !before.playing) {
    const what = (typeof p?.instance === "string" && p.instance) || (typeof p?.mc === "string" && p.mc) || "Minecraft";
    return tr(`${before.name} začal hrát ${what}`, `${before.name} started playing ${what}`);
  }
  return null;
}

/** "{name} {text}" of a message by its kind. */
export function messageNotice(name: string, kind: unknown, body: unknown): string {
  const b = typeof body === "string" ? body : "";
  switch (kind) {
    case "world":
      return tr(`${name} tě zve do světa „${b}“`, `${name} invites you to the world “${b}”`);
    case "clip":
      return tr(`${name} poslal klip`, `${name} sent a clip`);
    case "pack":
      return tr(`${name} poslal modpack`, `${name} sent a modpack`);
    case "invite":
      return tr(`${name} tě zve do hry`, `${name} invites you to play`);
    default:
      return `${name}: ${[...b].slice(0, 80).join("")}`;
  }
}

// The friend's face (with the hat) cut from the skin, for the toast's picture.
async function headOf(uuid: string): Promise<string | undefined> {
  try {
    const [{ fetchedImage }, { uuidSkinAddress }] = await Promise.all([import("../views/accounts/head"), import("../views/home/playerSkin")]);
    const addr = uuidSkinAddress(uuid);
    const src = addr ? await fetchedImage(addr) : null;
    if (!src) return undefined;
    const img = new Image();
    img.src = src;
    await img.decode();
    const c = document.createElement("canvas");
    c.width = c.height = 32;
    const g = c.getContext("2d");
    if (!g) return undefined;
    g.imageSmoothingEnabled = false;
    g.drawImage(img, 8, 8, 8, 8, 0, 0, 32, 32);
    g.drawImage(img, 40, 8, 8, 8, 0, 0, 32, 32);
    return c.toDataURL();
  } catch {
    return undefined;
  }
}

type Toaster = (text: string, kind?: ToastKind, icon?: string, img?: string) => void;

export interface NoticeDeps {
  toast: Toaster;
  /** Whether the Friends page is open (its own list shows what came). */
  friendsOpen: () => boolean;
  /** One more unread message or request. */
  raise: () => void;
  pollMs: number;
}

/** One "social-event" subscription and one status poll; the answer stops both. */
export function startSocialNotices(d: NoticeDeps): () => void {
  {
    let alive = true;
    let me: string | null = null;
    const friends = new Map<string, KnownFriend>();
    let loading = false;

    const loadFriends = async () => {
      if (loading) return;
      loading = true;
      try {
        const r = (await social.friends()) as { friends?: unknown };
        const list = Array.isArray(r?.friends) ? r.friends : [];
        if (!alive) return;
        friends.clear();
        for (const f of list as Record<string, unknown>[]) {
          if (!f || typeof f.uuid !== "string") continue;
          const p = f.presence as PresenceBody | null;
          friends.set(f.uuid, { name: typeof f.name === "string" ? f.name : "", online: f.online === true, playing: f.online === true && p?.state === "playing" });
        }
      } catch {
        /* quiet: no notices until the next load */
      } finally {
        loading = false;
      }
    };
    const poll = async () => {
      try {
        const st = await social.status();
        const uuid = st?.signedIn && typeof st.uuid === "string" ? st.uuid : null;
        if (!alive) return;
        const first = uuid && uuid !== me;
        me = uuid;
        if (first) await loadFriends();
      } catch {
        /* quiet */
      }
    };
    void poll();
    const timer = setInterval(poll, d.pollMs);

    const show = (text: string, uuid?: string) => {
      if (!uuid) return d.toast(text, "info", "friends");
      headOf(uuid).then((img) => alive && d.toast(text, "info", "friends", img));
    };
    const off = listen<Record<string, unknown>>("social-event", (e) => {
      const ev = e.payload;
      if (!alive || !ev || typeof ev.type !== "string") return;
      switch (ev.type) {
        case "connected":
        case "friend-accepted":
          if (me) void loadFriends();
          return;
        case "presence": {
          const uuid = typeof ev.uuid === "string" ? ev.uuid : "";
          const known = friends.get(uuid);
          if (!known) return;
          const online = ev.online === true;
          const p = ev.presence && typeof ev.presence === "object" ? (ev.presence as PresenceBody) : null;
          const text = presenceNotice(known, online, p);
          friends.set(uuid, { ...known, online, playing: online && p?.state === "playing" });
          if (text) show(text, uuid);
          return;
        }
        case "message": {
          const m = ev.message && typeof ev.message === "object" ? (ev.message as Record<string, unknown>) : null;
          const from = typeof m?.from === "string" ? m.from : "";
          if (!m || !from || from === me || d.friendsOpen()) return;
          d.raise();
          play("notify");
          const name = friends.get(from)?.name || tr("Přítel", "Friend");
          show(messageNotice(name, m.kind, m.body), from);
          return;
        }
        case "friend-request": {
          if (d.friendsOpen()) return;
          const f = ev.from && typeof ev.from === "object" ? (ev.from as Record<string, unknown>) : {};
          const name = typeof f.name === "string" && f.name ? f.name : tr("Přítel", "Friend");
          d.raise();
          play("notify");
          show(tr(`${name} ti poslal žádost o přátelství`, `${name} sent you a friend request`), typeof f.uuid === "string" ? f.uuid : undefined);
          return;
        }
      }
    });
    return () => {
      alive = false;
      clearInterval(timer);
      off.then((u) => u());
    };
  }
}
