// The party box on the friends page: pending invitations, the members and
// the leader's actions.
import { useState } from "react";
import { social } from "../../api";
import { PlayerHead } from "../../app/icons";
import { tr } from "../../i18n";
import { errText, useActions } from "../../store";
import { gameName, type FullFriend } from "./logic";
import { reloadParty, useParty } from "./partyState";

export function PartyBox({ me, friends }: { me: string; friends: FullFriend[] }) {
  const { toast } = useActions();
  const { party, invites } = useParty();
  const [busy, setBusy] = useState(false);
  if (!party && invites.length === 0) return null;

  const act = async (f: () => Promise<unknown>, done?: string) => {
    setBusy(true);
    try {
      await f();
      if (done) toast(done, "success");
    } catch (e) {
      toast(errText(e), "error");
    } finally {
      setBusy(false);
      void reloadParty();
    }
  };
  const leader = party?.leader === me;
  const stateOf = (uuid: string) => {
    if (uuid === me) return tr("V launcheru", "In the launcher");
    const f = friends.find((x) => x.uuid === uuid);
    if (!f?.online) return "Offline";
    const p = f.presence;
    if (p?.state === "playing") return `${gameName(p)}${p.server ? ` · ${p.server}` : ""}`;
    return tr("V launcheru", "In the launcher");
  };
  const online = (uuid: string) => uuid === me || !!friends.find((x) => x.uuid === uuid)?.online;

  return (
    <section className="fr-party card" aria-label="Party">
      {invites.map((i) => (
        <div key={i.id} className="fr-party-invite">
          <span>{tr(`${i.leaderName || "?"} tě zve do party`, `${i.leaderName || "?"} invites you to a party`)}</span>
          <button className="btn btn-primary" disabled={busy} onClick={() => act(() => social.partyAccept(i.id))}>
            {tr("Přijmout", "Accept")}
          </button>
          <button className="btn" disabled={busy} onClick={() => act(() => social.partyDecline(i.id))}>
            {tr("Odmítnout", "Decline")}
          </button>
        </div>
      ))}
      {party && (
        <>
          <div className="fr-party-head">
            <b>{`Party · ${party.members.length}`}</b>
            <button className="btn btn-ghost" disabled={busy} onClick={() => act(() => social.partyLeave())}>
              {tr("Opustit", "Leave")}
            </button>
          </div>
          <ul className="fr-party-list">
            {party.members.map((m) => (
              <li key={m.uuid} className="fr-party-row">
                <span className="fr-head">
                  <PlayerHead size={24} />
                  <span className={`fr-dot${online(m.uuid) ? " on" : ""}`} aria-hidden="true" />
                </span>
                <span className="fr-party-name">
                  {m.name}
                  {m.uuid === party.leader && (
                    <span className="fr-crown" title={tr("Vedoucí", "Leader")} aria-label={tr("Vedoucí", "Leader")}>
                      ♛
                    </span>
                  )}
                  <small>{stateOf(m.uuid)}</small>
                </span>
                {leader && m.uuid !== me && (
                  <button className="btn btn-ghost" disabled={busy} title={tr("Vyhodit z party", "Kick from the party")} aria-label={`${tr("Vyhodit z party", "Kick from the party")}: ${m.name}`} onClick={() => act(() => social.partyKick(m.uuid))}>
                    ×
                  </button>
                )}
              </li>
            ))}
            {party.invited.map((m) => (
              <li key={m.uuid} className="fr-party-row invited">
                <span className="fr-party-name">{tr(`${m.name} · pozvaný`, `${m.name} · invited`)}</span>
                {leader && (
                  <button className="btn btn-ghost" disabled={busy} title={tr("Zrušit pozvánku", "Cancel invite")} aria-label={`${tr("Zrušit pozvánku", "Cancel invite")}: ${m.name}`} onClick={() => act(() => social.partyKick(m.uuid))}>
                    ×
                  </button>
                )}
              </li>
            ))}
          </ul>
          {leader && (
            <button
              className="btn"
              disabled={busy}
              title={tr("Pošle ostatním tvůj server nebo sdílený svět", "Sends the others your server or shared world")}
              onClick={() => act(() => social.partyWarpHere(), tr("Parta dostala pozvánku k tobě", "Your party got the invite to join you"))}
            >
              {tr("Přivést partu ke mně", "Bring the party to me")}
            </button>
          )}
        </>
      )}
    </section>
  );
}
