// The party as the friends page and the pop-ups share it: read from the
// service, kept current by its events, and joining its target.
import { useEffect, useState } from "react";
import { social } from "../../api";
import { listen } from "../../event";
import { tr } from "../../i18n";
import { errText, type Store } from "../../store";
import { matchInstance, noInstanceText, readParty, readPartyState, type PartyState } from "./logic";

let party: PartyState = { party: null, invites: [] };
const subs = new Set<() => void>();
let users = 0;
let unlisten: Promise<() => void> | null = null;
let seq = 0;
const publish = (p: PartyState) => {
  party = p;
  for (const f of [...subs]) f();
};

export function reloadParty(): Promise<void> {
  const mine = ++seq;
  return social
    .party()
    .then((raw) => {
      if (mine === seq) publish(readPartyState(raw));
    })
    .catch(() => undefined); // a failing read leaves the party as it was
}

function follow() {
  unlisten = listen<{ type?: string; party?: unknown }>("social-event", (e) => {
    const t = e.payload?.type;
    if (t === "party") {
      if (e.payload && "party" in e.payload) publish({ ...party, party: readParty(e.payload.party) });
      void reloadParty();
    } else if (t === "party-invite" || t === "signed-in" || t === "connected") void reloadParty();
    else if (t === "signed-out") {
      seq++;
      publish({ party: null, invites: [] });
    }
  });
}

export function useParty(): PartyState {
  const [, bump] = useState(0);
  useEffect(() => {
    const f = () => bump((n) => n + 1);
    subs.add(f);
    if (users++ === 0) {
      follow();
      void reloadParty();
    }
    return () => {
      subs.delete(f);
      if (--users === 0) {
        unlisten?.then((u) => u());
        unlisten = null;
      }
    };
  }, []);
  return party;
}

type Joiner = Pick<Store, "instances" | "running" | "toast" | "play">;
type Obj = Record<string, unknown>;
const s = (v: unknown) => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");

/** The port a `world_join` answer names (a number, or an object holding one). */
export function portOf(answer: unknown): number | null {
  const p = typeof answer === "number" ? answer : answer && typeof answer === "object" ? (answer as Obj).port : null;
  return typeof p === "number" && Number.isInteger(p) && p > 0 && p < 65536 ? p : null;
}

/** Plays a world a friend shares: `world_join` answers the local port the game connects to. */
export async function playWorld(st: Joiner, instanceId: string, world: unknown): Promise<void> {
  const port = portOf(await social.joinWorld(world));
  if (port === null) throw new Error(tr("Svět se nepodařilo otevřít", "The world could not be opened"));
  await st.play(instanceId, `127.0.0.1:${port}`);
}

/** "Join" on a warp card: the leader's server or shared world. */
export async function joinPartyTarget(st: Joiner, leader: string, target: Obj): Promise<void> {
  if (st.running.length > 0) {
    st.toast(
      tr(
        "Hra už běží — ve hře otevři Přátele (U) a klikni na Připojit v party",
        "The game is already running — open Friends (U) in-game and click Join in the party box",
      ),
      "info",
    );
    return;
  }
  const world = s(target.kind) === "world";
  const mc = s(target.mc);
  const inst = matchInstance(st.instances, { instance: world ? null : s(target.instance) || null, mc, loader: s(target.loader) || null });
  if (!inst) {
    st.toast(noInstanceText(mc || "?"), "error");
    return;
  }
  try {
    if (world) await playWorld(st, inst.id, target.world ?? null);
    else {
      const address = s(target.address);
      st.toast(tr(`Připojuješ se k ${leader} na ${address}`, `Joining ${leader} on ${address}`), "info");
      await st.play(inst.id, address);
    }
  } catch (e) {
    st.toast(errText(e), "error");
  }
}
