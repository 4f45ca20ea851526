// The friends page: signing in to the social service, the friend list with
// presence and requests, the chat, the party box and the news group.
import { lazy, Suspense, useCallback, useEffect, useRef, useState } from "react";
import { api, clips as clipsApi, social } from "../../api";
import { PlayerHead } from "../../app/icons";
import { listen } from "../../event";
import { plural, tr } from "../../i18n";
import { errText, useActions, useActiveAccount, useInstances, useStoreNow } from "../../store";
import { markFriendsRead } from "../../store/notices";
import { joinFriend } from "../home/friends";
import { Chat } from "./Chat";
import "./friends.css";
import {
  achievementsOf,
  computeStats,
  dotOf,
  NAME_MAX,
  presenceLine,
  profileUpdate,
  readFriendLists,
  readMe,
  readProfile,
  sortFriends,
  type FriendLists,
  type Me,
} from "./logic";
import { PartyBox } from "./PartyBox";
import { useParty } from "./partyState";
import { useAction } from "../../app/useAction";

const ProfileCard = lazy(() => import("./more").then((m) => ({ default: m.ProfileCard })));
const ProfileEditor = lazy(() => import("./more").then((m) => ({ default: m.ProfileEditor })));
const Leaderboard = lazy(() => import("./more").then((m) => ({ default: m.Leaderboard })));
const NewsGroup = lazy(() => import("./more").then((m) => ({ default: m.NewsGroup })));

export const NEEDS_PASSWORD = "ZARVO_NEEDS_PASSWORD";
type Phase = "loading" | "out" | "password" | "in";
type Obj = Record<string, unknown>;

export default function FriendsView() {
  const { toast } = useActions();
  const [, attempt] = useAction();
  const instances = useInstances();
  const activeAccount = useActiveAccount();
  const [phase, setPhase] = useState<Phase>("loading");
  const [me, setMe] = useState<Me | null>(null);
  const [lists, setLists] = useState<FriendLists>({ friends: [], incoming: [], outgoing: [] });
  const [err, setErr] = useState("");
  const [offline, setOffline] = useState(false);
  const [open, setOpen] = useState<string | null>(null); // a friend's uuid, or "news"
  const [modal, setModal] = useState<{ k: "profile"; uuid: string } | { k: "edit" } | { k: "board" } | null>(null);
  const openRef = useRef<string | null>(null);
  openRef.current = open;
  const profileDone = useRef(false);
  const instancesRef = useRef(instances);
  instancesRef.current = instances;

  const loadAll = useCallback(async () => {
    await attempt(async () => {
      const [m, f] = await Promise.all([social.me(), social.friends()]);
      const meNow = readMe(m);
      const l = readFriendLists(f);
      setMe(meNow);
      setLists(l);
      setPhase("in");
      if (!profileDone.current) {
        profileDone.current = true;
        void updateProfile(meNow, l.friends.length);
      }
    });
    // Statistics and achievements: saved only when they differ from the stored ones.
    async function updateProfile(cur: Me, friends: number) {
      const clips = await clipsApi.list().then((l) => (Array.isArray(l) ? l.length : 0), () => 0);
      const pvp = await social.pvpStats().catch(() => null);
      // The instances as they are now: the store's list may not have arrived yet,
      // and statistics made from an empty list would overwrite the real ones.
      const insts = await api.listInstances().catch(() => instancesRef.current);
      const stats = computeStats(insts, clips, friends, pvp);
      const next = profileUpdate(cur.profile, stats, achievementsOf(stats));
      if (!next) return;
      try {
        const saved = await social.saveProfile(next);
        if (saved && typeof saved === "object") setMe((m) => (m ? { ...m, profile: readProfile((saved as Obj).profile ?? saved) } : m));
      } catch {
        /* the next visit tries again */
      }
    }
  }, [toast]);

  const start = useCallback(async () => {
    try {
      const st = await social.status();
      if (st?.signedIn) await loadAll();
      else setPhase("out");
    } catch (e) {
      setErr(errText(e));
      setPhase("out");
    }
  }, [loadAll]);

  useEffect(() => {
    markFriendsRead();
    void start();
  }, [start]);

  useEffect(() => {
    const un = listen<Obj>("social-event", (e) => {
      const p = e.payload ?? {};
      switch (p.type) {
        case "presence":
          setLists((l) => ({
            ...l,
            friends: l.friends.map((f) =>
              f.uuid === p.uuid
                ? {
                    ...f,
                    online: p.online === true,
                    presence: p.presence && typeof p.presence === "object" ? (p.presence as FriendLists["friends"][number]["presence"]) : null,
                    lastSeen: p.online === true ? f.lastSeen : Math.floor(Date.now() / 1000),
                  }
                : f,
            ),
          }));
          break;
        case "friend-request": {
          const from = (p.from && typeof p.from === "object" ? (p.from as Obj).name : p.from) ?? "?";
          toast(tr(`${String(from)} ti poslal žádost o přátelství`, `${String(from)} sent you a friend request`), "info");
          void loadAll();
          break;
        }
        case "friend-accepted":
        case "friend-removed":
          void loadAll();
          break;
        case "message": {
          const m = (p.message ?? {}) as Obj;
          const from = String(m.from ?? "");
          if (from && from !== openRef.current)
            setLists((l) => ({ ...l, friends: l.friends.map((f) => (f.uuid === from ? { ...f, unread: f.unread + 1 } : f)) }));
          if (openRef.current) markFriendsRead();
          break;
        }
        case "connected":
          setOffline(false);
          break;
        case "offline":
          setOffline(true);
          break;
        case "signed-out":
          setPhase("out");
          setOpen(null);
          break;
        case "signed-in":
          void start();
          break;
      }
    });
    return () => {
      un.then((f) => f());
    };
  }, [toast, loadAll, start]);

  const signIn = async () => {
    setErr("");
    try {
      const answer = await social.login();
      if (answer === NEEDS_PASSWORD) setPhase("password");
      else await start();
    } catch (e) {
      if (errText(e).includes(NEEDS_PASSWORD)) setPhase("password");
      else setErr(errText(e));
    }
  };

  const clearUnread = useCallback((uuid: string) => {
    setLists((l) => ({ ...l, friends: l.friends.map((f) => (f.uuid === uuid && f.unread ? { ...f, unread: 0 } : f)) }));
  }, []);

  if (phase === "loading") return <div className="fr-page" aria-busy="true" />;
  if (phase === "out")
    return (
      <div className="fr-page fr-out">
        <div className="empty-state">
          <h2>{tr("Přátelé a chat v Zarvo Clientu", "Friends and chat in Zarvo Client")}</h2>
          <p>
            {tr(
              "Přidávej kamarády podle jejich Minecraft jména, piš si, posílej klipy a modpacky a zvi je do hry. Přihlášení ověří tvůj Minecraft účet stejně jako připojení na server — heslo ani token nikdo neuvidí.",
              "Add friends by their Minecraft name, chat, send clips and modpacks and invite them to play. Signing in proves your Minecraft account the way joining a server does — nobody sees a password or token.",
            )}
          </p>
          <button className="btn btn-primary" onClick={signIn}>
            {tr("Přihlásit se", "Sign in")}
          </button>
          {err && (
            <p className="fr-err" role="alert">
              {err}
            </p>
          )}
        </div>
      </div>
    );
  if (phase === "password") return <PasswordForm name={activeAccount?.username ?? ""} onDone={start} />;

  const sorted = sortFriends(lists.friends);
  const onlineCount = lists.friends.filter((f) => f.online).length;
  const chatWith = sorted.find((f) => f.uuid === open) ?? null;
  return (
    <div className="fr-page fr-in">
      <aside className="fr-side">
        <div className="fr-me">
          <PlayerHead size={40} />
          <div className="fr-me-text">
            <b>{me?.name}</b>
            <small>{me?.profile.status || tr("Nastav si status…", "Set a status…")}</small>
          </div>
          <button className="btn btn-ghost" onClick={() => setModal({ k: "edit" })}>
            {tr("Upravit profil", "Edit profile")}
          </button>
        </div>
        {offline && (
          <p className="fr-reconnect" role="status">
            {tr("Připojuji se znovu…", "Reconnecting…")}
          </p>
        )}
        <PartyBox me={me?.uuid ?? ""} friends={lists.friends} />
        <AddFriend onAdded={loadAll} />
        <Requests lists={lists} reload={loadAll} />
        <h3 className="fr-h">{tr("Skupiny", "Groups")}</h3>
        <button className={`fr-row fr-group${open === "news" ? " on" : ""}`} onClick={() => setOpen("news")}>
          <span className="fr-group-ico" aria-hidden="true">
            Z
          </span>
          <span className="fr-row-text">
            <b>Zarvo</b>
            <small>{tr("Novinky a updaty · všichni hráči", "News and updates · every player")}</small>
          </span>
        </button>
        <div className="fr-h fr-h-row">
          <h3>{tr(`Přátelé · ${onlineCount}/${lists.friends.length} online`, `Friends · ${onlineCount}/${lists.friends.length} online`)}</h3>
          <button className="btn btn-ghost" onClick={() => setModal({ k: "board" })}>
            {tr("Žebříček přátel", "Friends leaderboard")}
          </button>
        </div>
        {sorted.length === 0 ? (
          <p className="fr-empty">{tr("Zatím nikdo. Přidej kamaráda podle jeho Minecraft jména.", "Nobody yet. Add a friend by their Minecraft name.")}</p>
        ) : (
          <ul className="fr-list">
            {sorted.map((f) => (
              <li key={f.uuid}>
                <button
                  className={`fr-row${open === f.uuid ? " on" : ""}`}
                  data-friend={f.uuid}
                  aria-current={open === f.uuid ? "true" : undefined}
                  onClick={() => {
                    setOpen(f.uuid);
                    clearUnread(f.uuid);
                  }}
                >
                  <span className="fr-head">
                    <PlayerHead size={32} />
                    {dotOf(f) && <span className={`fr-dot ${dotOf(f)}`} aria-hidden="true" />}
                  </span>
                  <span className="fr-row-text">
                    <b>{f.name}</b>
                    <small>{presenceLine(f)}</small>
                  </span>
                  {f.unread > 0 && (
                    <span className="fr-unread" aria-label={`${f.unread} ${plural(f.unread, ["nepřečtená", "nepřečtené", "nepřečtených"], ["unread", "unread"])}`}>
                      {f.unread}
                    </span>
                  )}
                </button>
              </li>
            ))}
          </ul>
        )}
      </aside>
      <section className="fr-main">
        {open === "news" ? (
          <Suspense fallback={null}>
            <NewsGroup />
          </Suspense>
        ) : chatWith && me ? (
          <ChatHost friend={chatWith} me={me} onProfile={() => setModal({ k: "profile", uuid: chatWith.uuid })} onRemoved={() => {
            setOpen(null);
            void loadAll();
          }} onRead={clearUnread} />
        ) : (
          <WhoOnline lists={lists} />
        )}
      </section>
      <Suspense fallback={null}>
        {modal?.k === "profile" && (
          <ProfileCard
            player={lists.friends.find((f) => f.uuid === modal.uuid) ?? null}
            onClose={() => setModal(null)}
          />
        )}
        {modal?.k === "edit" && me && (
          <ProfileEditor
            me={me}
            onClose={() => setModal(null)}
            onSaved={(p) => setMe((m) => (m ? { ...m, profile: p } : m))}
          />
        )}
        {modal?.k === "board" && me && <Leaderboard me={me} friends={lists.friends} onClose={() => setModal(null)} />}
      </Suspense>
    </div>
  );
}

function ChatHost({ friend, me, onProfile, onRemoved, onRead }: {
  friend: FriendLists["friends"][number];
  me: Me;
  onProfile: () => void;
  onRemoved: () => void;
  onRead: (uuid: string) => void;
}) {
  const { party } = useParty();
  const read = useCallback(() => onRead(friend.uuid), [onRead, friend.uuid]);
  const member = !!party && (party.members.some((m) => m.uuid === friend.uuid) || party.invited.some((m) => m.uuid === friend.uuid));
  const canInvite = friend.online && !member && (!party || party.leader === me.uuid);
  return <Chat key={friend.uuid} friend={friend} me={me.uuid} canInvite={canInvite} onProfile={onProfile} onRemoved={onRemoved} onRead={read} />;
}

function AddFriend({ onAdded }: { onAdded: () => Promise<void> }) {
  const { toast } = useActions();
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const add = async () => {
    const n = name.trim();
    if (!n || busy) return;
    setBusy(true);
    try {
      const r = await social.request(n);
      toast(r?.status === "friends" ? tr(`Teď jste s ${n} přátelé`, `You and ${n} are now friends`) : tr(`Žádost poslána hráči ${n}`, `Request sent to ${n}`), "success");
      setName("");
      await onAdded();
    } catch (e) {
      toast(errText(e), "error");
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="fr-add">
      <input
        className="input"
        value={name}
        maxLength={NAME_MAX}
        placeholder={tr("Přidat přítele (MC jméno)", "Add friend (MC name)")}
        aria-label={tr("Přidat přítele (MC jméno)", "Add friend (MC name)")}
        onChange={(e) => setName(e.target.value.slice(0, NAME_MAX))}
        onKeyDown={(e) => e.key === "Enter" && add()}
      />
      <button className="btn" disabled={!name.trim() || busy} onClick={add}>
        {tr("Přidat", "Add")}
      </button>
    </div>
  );
}

function Requests({ lists, reload }: { lists: FriendLists; reload: () => Promise<void> }) {
  const [, attempt] = useAction();
  const act = async (f: () => Promise<unknown>) => {
    await attempt(async () => {
      await f();
    });
    await reload();
  };
  return (
    <>
      {lists.incoming.length > 0 && (
        <>
          <h3 className="fr-h">{tr("Žádosti", "Requests")}</h3>
          <ul className="fr-reqs">
            {lists.incoming.map((r) => (
              <li key={r.uuid} className="fr-req">
                <span>{r.name}</span>
                <button className="btn btn-primary" onClick={() => act(() => social.respond(r.uuid, true))}>
                  {tr("Přijmout", "Accept")}
                </button>
                <button className="btn" onClick={() => act(() => social.respond(r.uuid, false))}>
                  {tr("Odmítnout", "Decline")}
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
      {lists.outgoing.length > 0 && (
        <>
          <h3 className="fr-h">{tr("Odeslané žádosti", "Sent requests")}</h3>
          <ul className="fr-reqs">
            {lists.outgoing.map((r) => (
              <li key={r.uuid} className="fr-req">
                <span>{r.name}</span>
                <button className="btn" onClick={() => act(() => social.remove(r.uuid))}>
                  {tr("Zrušit", "Cancel")}
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
    </>
  );
}

function WhoOnline({ lists }: { lists: FriendLists }) {
  const now = useStoreNow();
  const on = sortFriends(lists.friends.filter((f) => f.online));
  return (
    <div className="fr-who">
      <h3>{tr("Kdo je online", "Who's online")}</h3>
      {on.length === 0 ? (
        <p className="fr-empty">{tr("Nikdo není online", "Nobody is online")}</p>
      ) : (
        <ul className="fr-list">
          {on.map((f) => (
            <li key={f.uuid} className="fr-who-row" title={tr("Klikni pro chat, Připojit tě hodí k nim do hry", "Click to chat, Join takes you into their game")}>
              <PlayerHead size={28} />
              <span className="fr-row-text">
                <b>{f.name}</b>
                <small>{presenceLine(f)}</small>
              </span>
              {f.presence?.server && (
                <button className="btn" aria-label={`${tr("Připojit", "Join")}: ${f.name}`} onClick={() => joinFriend({ ...now(), streamer: !!now().settings?.streamerMode }, f)}>
                  {tr("Připojit", "Join")}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      <p className="fr-note">{tr("Vyber kamaráda vlevo a napiš mu, nebo mu pošli klip či modpack.", "Pick a friend on the left and write to them, or send a clip or a modpack.")}</p>
    </div>
  );
}

export const PASSWORD_MIN = 6;
/** Why the password form cannot be sent yet (null when it can). */
export function passwordProblem(password: string, again: string, register: boolean): string | null {
  if (password.length < PASSWORD_MIN) return tr("Heslo musí mít aspoň 6 znaků", "The password needs at least 6 characters");
  if (register && password !== again) return tr("Hesla se neshodují", "The passwords don't match");
  return null;
}

function PasswordForm({ name, onDone }: { name: string; onDone: () => Promise<void> }) {
  const [register, setRegister] = useState(true);
  const [pw, setPw] = useState("");
  const [again, setAgain] = useState("");
  const [err, setErr] = useState("");
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    // A sign-in remembered from before may work by now: try it quietly first.
    social.login().then(
      (a) => a !== NEEDS_PASSWORD && void onDone(),
      () => undefined,
    );
  }, [onDone]);
  const submit = async () => {
    const problem = passwordProblem(pw, again, register);
    if (problem) {
      setErr(problem);
      return;
    }
    setBusy(true);
    setErr("");
    // The password goes once to the back end and is forgotten here either way.
    const password = pw;
    setPw("");
    setAgain("");
    try {
      await social.loginPassword(password, register);
      await onDone();
    } catch (e) {
      setErr(errText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="fr-page fr-out">
      <form
        className="card fr-pass"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <h2>{tr(`Přátelé a chat pro ${name}`, `Friends and chat for ${name}`)}</h2>
        <p>
          {tr(
            "Offline účet neověří Mojang, proto si k němu vytvoř heslo. Jméno si nikdo jiný nevezme a přihlásíš se na jakémkoliv PC. Stačí jednou — launcher si přihlášení zapamatuje.",
            "Mojang cannot prove an offline account, so create a password for it. Nobody else can take the name and you can sign in on any PC. Once is enough — the launcher remembers the sign-in.",
          )}
        </p>
        <div className="fr-modes" role="group">
          <button type="button" className={`btn${!register ? " btn-primary" : ""}`} aria-pressed={!register} onClick={() => setRegister(false)}>
            {tr("Už mám heslo", "I have a password")}
          </button>
          <button type="button" className={`btn${register ? " btn-primary" : ""}`} aria-pressed={register} onClick={() => setRegister(true)}>
            {tr("Vytvořit účet", "Create account")}
          </button>
        </div>
        <label className="fr-field">
          {tr("Heslo", "Password")}
          <input className="input" type="password" autoComplete={register ? "new-password" : "current-password"} value={pw} onChange={(e) => setPw(e.target.value)} />
        </label>
        {register && (
          <label className="fr-field">
            {tr("Heslo znovu", "Password again")}
            <input className="input" type="password" autoComplete="new-password" value={again} onChange={(e) => setAgain(e.target.value)} />
          </label>
        )}
        {err && (
          <p className="fr-err" role="alert">
            {err}
          </p>
        )}
        <button type="submit" className="btn btn-primary" disabled={busy}>
          {register ? tr("Vytvořit a přihlásit", "Create and sign in") : tr("Přihlásit se", "Sign in")}
        </button>
      </form>
    </div>
  );
}
