// Party pop-ups over every page: invitations and the leader's "come here".
import { useEffect, useRef, useState } from "react";
import { social } from "../../api";
import { PlayerHead } from "../../app/icons";
import { listen } from "../../event";
import { tr } from "../../i18n";
import { errText, useStoreNow } from "../../store";
import "./party.css";
import { addPopup, POPUP_MS, warpText, type Popup } from "./logic";
import { joinPartyTarget, reloadParty } from "./partyState";

type Obj = Record<string, unknown>;
const o = (v: unknown): Obj => (v && typeof v === "object" ? (v as Obj) : {});
const s = (v: unknown) => (typeof v === "string" ? v : "");

export default function PartyPopups() {
  const now = useStoreNow();
  const [cards, setCards] = useState<Popup[]>([]);
  const seq = useRef(0);
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>());

  useEffect(() => {
    const all = timers.current;
    const un = listen<Obj>("social-event", (e) => {
      const p = o(e.payload);
      const type = s(p.type);
      if (type !== "party-invite" && type !== "party-warp") return;
      const from = o(p.from);
      const party = o(p.party);
      const card: Popup = {
        key: ++seq.current,
        kind: type === "party-invite" ? "invite" : "warp",
        from: { uuid: s(from.uuid) || s(p.from), name: s(from.name) || "?" },
        party: s(party.id) || s(p.party) || s(p.id),
        target: o(p.target),
        at: Date.now(),
      };
      setCards((cur) => addPopup(cur, card));
      all.set(
        card.key,
        setTimeout(() => {
          all.delete(card.key);
          setCards((cur) => cur.filter((c) => c.key !== card.key));
        }, POPUP_MS),
      );
    });
    return () => {
      un.then((f) => f());
      all.forEach((t) => clearTimeout(t));
      all.clear();
    };
  }, []);

  const drop = (key: number) => {
    const t = timers.current.get(key);
    if (t) clearTimeout(t);
    timers.current.delete(key);
    setCards((cur) => cur.filter((c) => c.key !== key));
  };
  const close = (c: Popup) => {
    drop(c.key);
    if (c.kind === "invite") social.partyDecline(c.party).then(() => reloadParty(), () => undefined);
  };
  const accept = async (c: Popup) => {
    drop(c.key);
    try {
      await social.partyAccept(c.party);
    } catch (e) {
      now().toast(errText(e), "error");
    }
    void reloadParty();
  };
  const join = (c: Popup) => {
    drop(c.key);
    void joinPartyTarget(now(), c.from.name, c.target);
  };

  if (cards.length === 0) return null;
  return (
    <div className="party-pops" aria-live="polite">
      {cards.map((c) => (
        <div key={c.key} className="party-pop" role="group" aria-label={c.from.name} data-kind={c.kind}>
          <PlayerHead size={32} />
          <div className="party-pop-text">
            <b>{c.from.name}</b>
            <span>{c.kind === "invite" ? tr("tě zve do party", "invites you to a party") : warpText(c.target)}</span>
          </div>
          {c.kind === "invite" ? (
            <button className="btn btn-primary" onClick={() => accept(c)}>
              {tr("Přijmout", "Accept")}
            </button>
          ) : (
            <button className="btn btn-primary" onClick={() => join(c)}>
              {tr("Připojit", "Join")}
            </button>
          )}
          <button className="icon-btn" onClick={() => close(c)} title={tr("Zavřít", "Close")} aria-label={tr("Zavřít", "Close")}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
