// What the friends page computes from the social service's answers: the
// friend list and its order, presence lines, chat history merging, profile
// statistics and achievements, the leaderboard, news posts and party pop-ups.
// Every reader takes whatever the service sent and falls back to defaults, so
// a reply with fields missing draws an emptier page instead of throwing.
import { isEn, tr } from "../../i18n";
import { fmtAgo } from "../../store/format";
import type { Instance } from "../../types";
import { instanceForFriend, type Presence } from "../home/friends";

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const str = (v: unknown, d = ""): string => (typeof v === "string" ? v : typeof v === "number" ? String(v) : d);
const num = (v: unknown, d = 0): number => (typeof v === "number" && Number.isFinite(v) ? v : d);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

// ---- me and the friend list ----

export interface Profile {
  status: string;
  bio: string;
  cape: string;
  banner: string;
  friendRequests: string;
  messages: string;
  stats: Obj;
  achievements: string[];
  badges: string[];
  [k: string]: unknown;
}

export interface Me {
  uuid: string;
  name: string;
  created: number;
  profile: Profile;
}

export function readProfile(raw: unknown): Profile {
  const p = obj(raw);
  return {
    ...p,
    status: str(p.status),
    bio: str(p.bio),
    cape: str(p.cape),
    banner: str(p.banner, "ember"),
    friendRequests: str(p.friendRequests, "everyone"),
    messages: str(p.messages, "friends"),
    stats: obj(p.stats),
    achievements: list(p.achievements).map((a) => str(a)).filter(Boolean),
    badges: list(p.badges).map((a) => str(a)).filter(Boolean),
  };
}

export function readMe(raw: unknown): Me {
  const m = obj(raw);
  return { uuid: str(m.uuid), name: str(m.name), created: num(m.created), profile: readProfile(m.profile) };
}

export interface FullFriend {
  uuid: string;
  name: string;
  online: boolean;
  presence: Presence | null;
  lastSeen: number;
  unread: number;
  profile: Profile;
}
export interface Request {
  uuid: string;
  name: string;
}
export interface FriendLists {
  friends: FullFriend[];
  incoming: Request[];
  outgoing: Request[];
}

const readRequest = (r: unknown): Request | null => {
  const o = obj(r);
  const uuid = str(o.uuid) || str(o.from) || str(o.to);
  return uuid ? { uuid, name: str(o.name, uuid) } : null;
};

export function readFriendLists(raw: unknown): FriendLists {
  const r = obj(raw);
  const friends = list(r.friends)
    .map(obj)
    .filter((f) => typeof f.uuid === "string" && f.uuid !== "")
    .map((f) => ({
      uuid: f.uuid as string,
      name: str(f.name, "?"),
      online: f.online === true,
      presence: f.presence && typeof f.presence === "object" ? (f.presence as Presence) : null,
      lastSeen: num(f.lastSeen),
      unread: Math.max(0, num(f.unread)),
      profile: readProfile(f.profile),
    }));
  const reqs = (v: unknown) => list(v).map(readRequest).filter((x): x is Request => !!x);
  return { friends, incoming: reqs(r.incoming), outgoing: reqs(r.outgoing) };
}

/** Online first, then the most unread messages, then by name. */
export function sortFriends<T extends { online: boolean; unread: number; name: string }>(fs: T[]): T[] {
  return [...fs].sort(
    (a, b) => Number(b.online) - Number(a.online) || b.unread - a.unread || a.name.localeCompare(b.name, undefined, { sensitivity: "base" }),
  );
}

export const gameName = (p: Presence | null | undefined) => p?.instance || p?.mc || "Minecraft";

export function presenceLine(f: Pick<FullFriend, "online" | "presence" | "lastSeen">, nowMs = Date.now()): string {
  if (!f.online) return `Offline · ${fmtAgo(f.lastSeen, nowMs)}`;
  const p = f.presence;
  const playing = p?.state === "playing";
  if (p?.dnd) return tr("Nerušit", "Do not disturb") + (playing ? ` · ${tr("hraje", "playing")} ${gameName(p)}` : "");
  if (playing) {
    const where = p?.server ? tr(` na ${p.server}`, ` on ${p.server}`) : " (singleplayer)";
    return `${tr("Hraje", "Playing")} ${gameName(p)}${where}`;
  }
  return tr("Online v launcheru", "Online in the launcher");
}

export const dotOf = (f: Pick<FullFriend, "online" | "presence">) => (!f.online ? "" : f.presence?.dnd ? "dnd" : "on");

export function badgeLabel(b: string): string {
  if (b === "team") return tr("Tým Zarvo", "Zarvo team");
  if (b === "early") return "Early";
  if (b === "offline") return "Offline";
  return b;
}

// ---- chat ----

export interface Message {
  id: string;
  from: string;
  to: string;
  kind: string;
  body: string;
  meta: Obj;
  created: number;
}
export const HISTORY_PAGE = 60;
export const DATE_GAP_S = 600;
export const TYPING_MS = 3500;
export const TYPING_EVERY_MS = 2500;
export const MESSAGE_MAX = 2000;
export const NAME_MAX = 16;

export function readMessage(raw: unknown): Message | null {
  const m = obj(raw);
  const id = str(m.id);
  if (!id) return null;
  return { id, from: str(m.from), to: str(m.to), kind: str(m.kind, "text"), body: str(m.body), meta: obj(m.meta), created: num(m.created) };
}
export function readHistory(raw: unknown): Message[] {
  const r = obj(raw);
  const arr = Array.isArray(raw) ? raw : list(r.messages);
  const msgs = arr.map(readMessage).filter((m): m is Message => !!m);
  return msgs.sort((a, b) => a.created - b.created);
}

/** Messages by id, oldest first; a message seen twice (event and reload) is kept once. */
export function mergeMessages(cur: Message[], incoming: Message[]): Message[] {
  const byId = new Map<string, Message>();
  for (const m of cur) byId.set(m.id, m);
  let changed = false;
  for (const m of incoming) {
    if (!byId.has(m.id)) changed = true;
    byId.set(m.id, m);
  }
  if (!changed && incoming.length === 0) return cur;
  return [...byId.values()].sort((a, b) => a.created - b.created);
}

/** Whether a date line goes before message i: the first one, and after a pause of more than 600 s. */
export const dateLineBefore = (msgs: Message[], i: number) => i === 0 || msgs[i].created - msgs[i - 1].created > DATE_GAP_S;

export function fmtClipLength(secs: number): string {
  const s = Math.max(0, Math.round(num(secs)));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

/**
 * One call running at a time with at most one more queued: a burst of
 * requests while one runs ends in exactly one more run, which sees every
 * change the burst announced.
 */
export function coalesce(run: () => Promise<unknown>): () => Promise<void> {
  let inFlight: Promise<void> | null = null;
  let queued: Promise<void> | null = null;
  const start = (): Promise<void> => {
    inFlight = run()
      .then(() => undefined, () => undefined)
      .finally(() => {
        inFlight = null;
      });
    return inFlight;
  };
  return () => {
    if (!inFlight) return start();
    queued ??= inFlight.then(() => {
      queued = null;
      return start();
    });
    return queued;
  };
}

// ---- instance matching ----

export interface Target {
  instance?: string | null;
  mc?: string | null;
  loader?: string | null;
}
/** First an instance of that name and version, else that version and loader, else that version. */
export const matchInstance = (instances: Instance[], t: Target): Instance | null =>
  instanceForFriend(instances, { instance: t.instance ?? null, mc: t.mc ?? "", loader: t.loader ?? null });

/** A world from a friend: that version with the world's loader (fabric when none), else any of that version. */
export function instanceForWorld(instances: Instance[], mc: string, loader?: string | null): Instance | null {
  const l = loader || "fabric";
  return instances.find((i) => i.mcVersion === mc && i.loader === l) ?? instances.find((i) => i.mcVersion === mc) ?? null;
}

export const noInstanceText = (v: string) =>
  tr(`Nemáš instanci pro Minecraft ${v} — vytvoř ji a zkus to znovu`, `You have no instance for Minecraft ${v} — create one and try again`);

// ---- profile statistics and achievements ----

export interface Stats {
  playtimeSecs: number;
  instances: number;
  clips: number;
  friends: number;
  pvp?: { kills: number; deaths: number; bestCombo: number; hits: number };
}

export const ACHIEVEMENTS: { id: string; cs: string; en: string; textCs: string; textEn: string; holds: (s: Stats) => boolean }[] = [
  { id: "first", cs: "První kroky", en: "First steps", textCs: "Zahraj si poprvé přes Zarvo Client", textEn: "Play for the first time with Zarvo Client", holds: (s) => s.playtimeSecs > 0 },
  { id: "h10", cs: "Rozehřátý", en: "Warmed up", textCs: "10 hodin ve hře", textEn: "10 hours in-game", holds: (s) => s.playtimeSecs >= 36_000 },
  { id: "h100", cs: "Nepřetržitě", en: "Non-stop", textCs: "100 hodin ve hře", textEn: "100 hours in-game", holds: (s) => s.playtimeSecs >= 360_000 },
  { id: "h500", cs: "Legenda", en: "Legend", textCs: "500 hodin ve hře", textEn: "500 hours in-game", holds: (s) => s.playtimeSecs >= 1_800_000 },
  { id: "inst5", cs: "Sběratel", en: "Collector", textCs: "5 instancí", textEn: "5 instances", holds: (s) => s.instances >= 5 },
  { id: "clip1", cs: "Záznam!", en: "Rolling!", textCs: "Ulož první klip", textEn: "Save your first clip", holds: (s) => s.clips >= 1 },
  { id: "clip25", cs: "Režisér", en: "Director", textCs: "25 klipů", textEn: "25 clips", holds: (s) => s.clips >= 25 },
  { id: "friend1", cs: "Parťák", en: "Buddy", textCs: "Prvního přítele", textEn: "Your first friend", holds: (s) => s.friends >= 1 },
  { id: "friend10", cs: "Společenský", en: "Social", textCs: "10 přátel", textEn: "10 friends", holds: (s) => s.friends >= 10 },
  { id: "kill1", cs: "První krev", en: "First blood", textCs: "Zabij prvního hráče (počítá Zarvo Mod)", textEn: "Kill your first player (counted by Zarvo Mod)", holds: (s) => (s.pvp?.kills ?? 0) >= 1 },
  { id: "kill100", cs: "Lovec", en: "Hunter", textCs: "100 zabitých hráčů", textEn: "100 player kills", holds: (s) => (s.pvp?.kills ?? 0) >= 100 },
  { id: "combo10", cs: "Nedotknutelný", en: "Untouchable", textCs: "Combo 10 zásahů", textEn: "A 10-hit combo", holds: (s) => (s.pvp?.bestCombo ?? 0) >= 10 },
];
export const achievementsOf = (s: Stats) => ACHIEVEMENTS.filter((a) => a.holds(s)).map((a) => a.id);

export function computeStats(instances: Pick<Instance, "playtimeSecs">[], clips: number, friends: number, pvp: Stats["pvp"] | null): Stats {
  const s: Stats = {
    playtimeSecs: instances.reduce((n, i) => n + (Number(i.playtimeSecs) || 0), 0),
    instances: instances.length,
    clips,
    friends,
  };
  if (pvp) s.pvp = { kills: num(pvp.kills), deaths: num(pvp.deaths), bestCombo: num(pvp.bestCombo), hits: num(pvp.hits) };
  return s;
}

/** Structural equality: objects compare by their keys whatever their order, arrays by position. */
export function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a === "number" && typeof b === "number") return Number.isNaN(a) && Number.isNaN(b);
  if (!a || !b || typeof a !== "object" || typeof b !== "object") return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const bb = b as unknown[];
    return a.length === bb.length && a.every((v, i) => sameValue(v, bb[i]));
  }
  const ka = Object.keys(a as Obj).filter((k) => (a as Obj)[k] !== undefined);
  const kb = Object.keys(b as Obj).filter((k) => (b as Obj)[k] !== undefined);
  return ka.length === kb.length && ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && sameValue((a as Obj)[k], (b as Obj)[k]));
}

/**
 * The profile to save, or null when the stored one already holds these
 * statistics and achievements. The service may send keys in any order and
 * the achievements in any order, so both compare by content.
 */
export function profileUpdate(stored: Profile, stats: Stats, achievements: string[]): Profile | null {
  const sameAch =
    stored.achievements.length === achievements.length && [...stored.achievements].sort().join("\n") === [...achievements].sort().join("\n");
  if (sameAch && sameValue(stored.stats, stats)) return null;
  return { ...stored, stats: stats as unknown as Obj, achievements };
}

// ---- leaderboard ----

export interface BoardRow {
  uuid: string;
  name: string;
  kills: number;
  deaths: number;
  combo: number;
  hours: number;
  kd: number;
}
export type BoardSort = "kills" | "kd" | "combo" | "hours";

export const kdValue = (kills: number, deaths: number) => (deaths > 0 ? kills / deaths : kills);
export function kdText(kills: number, deaths: number): string {
  if (deaths > 0) return (kills / deaths).toFixed(2);
  return String(kills);
}

export function boardRow(uuid: string, name: string, stats: unknown): BoardRow {
  const s = obj(stats);
  const pvp = obj(s.pvp);
  const kills = num(pvp.kills);
  const deaths = num(pvp.deaths);
  return { uuid, name, kills, deaths, combo: num(pvp.bestCombo), hours: Math.round(num(s.playtimeSecs) / 3600), kd: kdValue(kills, deaths) };
}

/** Always descending; ties by name. */
export function sortBoard(rows: BoardRow[], by: BoardSort): BoardRow[] {
  return [...rows].sort((a, b) => b[by === "combo" ? "combo" : by] - a[by === "combo" ? "combo" : by] || a.name.localeCompare(b.name));
}

// ---- news ----

export const NEWS_TIMEOUT_MS = 15_000;
export const PICTURE_MAX = 15_728_640;
export const PICTURE_TYPES: Record<string, string> = { "image/png": "png", "image/jpeg": "jpg", "image/webp": "webp", "image/gif": "gif" };

const PICTURE_LINE = /^https:\/\/\S+\.(?:png|jpe?g|webp|gif)(?:\?\S*)?$/i;
/** A line that is one whole https picture address, else null. */
export function pictureLine(line: string): string | null {
  const t = line.trim();
  return PICTURE_LINE.test(t) ? t : null;
}

export type NewsBlock = { kind: "img"; url: string } | { kind: "text"; text: string };
export function newsBlocks(body: string): NewsBlock[] {
  const out: NewsBlock[] = [];
  let run: string[] = [];
  const flush = () => {
    const text = run.join("\n").trim();
    if (text) out.push({ kind: "text", text });
    run = [];
  };
  for (const line of body.split(/\r?\n/)) {
    const url = pictureLine(line);
    if (url) {
      flush();
      out.push({ kind: "img", url });
    } else run.push(line);
  }
  flush();
  return out;
}

/** Why a picture cannot go into a post (null when it can), asked before its bytes are read. */
export function pictureProblem(file: { size: number; type: string }): string | null {
  if (!(file.type in PICTURE_TYPES)) return tr("Jen obrázky PNG, JPEG, WebP nebo GIF", "Only PNG, JPEG, WebP or GIF pictures");
  if (file.size > PICTURE_MAX) return tr("Obrázek je větší než 15 MB", "The picture is over 15 MB");
  return null;
}

export interface Post {
  id: string;
  body: string;
  created: number;
  likes: number;
  liked: boolean;
  author: string;
  [k: string]: unknown;
}
export function readPost(raw: unknown): Post | null {
  const p = obj(raw);
  const id = str(p.id);
  if (!id) return null;
  return { ...p, id, body: str(p.body), created: num(p.created), likes: num(p.likes), liked: p.liked === true, author: str(p.author, "Zarvo") };
}
export function putFirst(posts: Post[], post: Post): Post[] {
  return [post, ...posts.filter((p) => p.id !== post.id)];
}

// ---- party ----

export interface PartyMember {
  uuid: string;
  name: string;
}
export interface Party {
  id: string;
  leader: string;
  members: PartyMember[];
  invited: PartyMember[];
}
export interface PartyInvite {
  id: string;
  leader: string;
  leaderName: string;
}
export interface PartyState {
  party: Party | null;
  invites: PartyInvite[];
}

const readMember = (m: unknown): PartyMember | null => {
  const o = obj(m);
  return typeof o.uuid === "string" && o.uuid ? { uuid: o.uuid, name: str(o.name, "?") } : null;
};
export function readParty(raw: unknown): Party | null {
  const p = obj(raw);
  if (!str(p.id)) return null;
  return {
    id: str(p.id),
    leader: str(p.leader),
    members: list(p.members).map(readMember).filter((m): m is PartyMember => !!m),
    invited: list(p.invited).map(readMember).filter((m): m is PartyMember => !!m),
  };
}
export function readPartyState(raw: unknown): PartyState {
  const r = obj(raw);
  const invites = list(r.invites)
    .map(obj)
    .filter((i) => str(i.id))
    .map((i) => {
      const leader = obj(i.leader);
      const leaderName = str(i.leaderName) || str(leader.name) || (typeof i.leader === "string" ? "" : "") || "?";
      return { id: str(i.id), leader: typeof i.leader === "string" ? i.leader : str(leader.uuid), leaderName };
    });
  return { party: readParty(r.party), invites };
}

export const POPUP_MAX = 3;
export const POPUP_MS = 60_000;
export interface Popup {
  key: number;
  kind: "invite" | "warp";
  from: { uuid: string; name: string };
  party: string;
  target: Obj;
  at: number;
}
/** The newest card goes last; a fourth pushes out the oldest. */
export const addPopup = (cards: Popup[], card: Popup) => [...cards, card].slice(-POPUP_MAX);

export function warpText(target: Obj): string {
  if (str(target.kind) === "world") {
    const w = str(target.name) || str(obj(target.world).name) || "?";
    return tr(`chce partu ve světě „${w}“`, `wants the party in the world “${w}”`);
  }
  const a = str(target.address) || "?";
  return tr(`chce partu na ${a}`, `wants the party on ${a}`);
}

export const langName = (cs: string, en: string) => (isEn() ? en : cs);
