// The social pieces opened from the friends page: a player's profile card,
// the profile editor, the friends' leaderboard and the news group.
import { useEffect, useRef, useState } from "react";
import { social } from "../../api";
import { Dialog, useConfirm } from "../../app/Dialog";
import { PlayerHead } from "../../app/icons";
import { OverFrame } from "../instances/overFrame";
import { listen } from "../../event";
import { locale, tr } from "../../i18n";
import { openUrl } from "../../shell";
import { errText, useActions } from "../../store";
import {
  ACHIEVEMENTS,
  badgeLabel,
  boardRow,
  kdText,
  langName,
  newsBlocks,
  NEWS_TIMEOUT_MS,
  PICTURE_TYPES,
  pictureProblem,
  putFirst,
  readPost,
  readProfile,
  sortBoard,
  type BoardSort,
  type FullFriend,
  type Me,
  type Post,
  type Profile,
} from "./logic";
import { useAction } from "../../app/useAction";
import { BANNERS, bannerCss, CAPES, capeFrame, capeLock, capeName, isAnimatedCape } from "./capes";

type Obj = Record<string, unknown>;
const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

function CapeImage({ id }: { id: string }) {
  const [frame, setFrame] = useState(0);
  useEffect(() => {
    if (!isAnimatedCape(id)) return;
    const t = setInterval(() => setFrame((f) => (f + 1) % 16), 125);
    return () => clearInterval(t);
  }, [id]);
  if (!id) return null;
  return <img className="pr-cape-img" src={capeFrame(id, frame)} alt="" />;
}

export function ProfileCard({ player, onClose }: { player: (FullFriend & { created?: number }) | null; onClose: () => void }) {
  if (!player) return null;
  const p = player.profile;
  const st = p.stats as Obj;
  const pvp = (st.pvp ?? {}) as Obj;
  const kills = n(pvp.kills);
  const deaths = n(pvp.deaths);
  const created = n((p as Obj).created) || n(player.created);
  return (
    <OverFrame>
      <Dialog title={tr("Profil", "Profile")} onClose={onClose}>
        <div className="pr-card">
          <div className="pr-banner" style={{ background: bannerCss(p.banner) }} />
          <div className="pr-who">
            <PlayerHead size={56} />
            <div>
              <b>{player.name}</b>
              {p.badges.map((b) => (
                <span key={b} className={`fr-badge b-${b}`}>
                  {badgeLabel(b)}
                </span>
              ))}
              {p.status && <p className="pr-status">{p.status}</p>}
            </div>
          </div>
          {p.bio && <p className="pr-bio">{p.bio}</p>}
          <dl className="pr-stats">
            <div>
              <dt>{`${Math.round(n(st.playtimeSecs) / 3600)} h`}</dt>
              <dd>{tr("ve hře", "played")}</dd>
            </div>
            <div>
              <dt>{n(st.instances)}</dt>
              <dd>{tr("instancí", "instances")}</dd>
            </div>
            <div>
              <dt>{n(st.clips)}</dt>
              <dd>{tr("klipů", "clips")}</dd>
            </div>
            <div>
              <dt>{n(st.friends)}</dt>
              <dd>{tr("přátel", "friends")}</dd>
            </div>
            {(kills > 0 || deaths > 0) && (
              <>
                <div>
                  <dt>{kills}</dt>
                  <dd>{tr("killů", "kills")}</dd>
                </div>
                <div>
                  <dt>{deaths}</dt>
                  <dd>{tr("smrtí", "deaths")}</dd>
                </div>
                <div>
                  <dt>{kdText(kills, deaths)}</dt>
                  <dd>K/D</dd>
                </div>
                <div>
                  <dt>{n(pvp.bestCombo)}</dt>
                  <dd>{tr("nej combo", "best combo")}</dd>
                </div>
              </>
            )}
          </dl>
          {p.cape && (
            <div className="pr-cape">
              <CapeImage id={p.cape} />
              <span>{`${tr("Pláštěnka", "Cape")}: ${capeName(p.cape)}`}</span>
            </div>
          )}
          <h4>{`${tr("Achievementy", "Achievements")} ${p.achievements.filter((a) => ACHIEVEMENTS.some((x) => x.id === a)).length}/12`}</h4>
          <ul className="pr-ach">
            {ACHIEVEMENTS.map((a) => (
              <li key={a.id} className={p.achievements.includes(a.id) ? "on" : "off"} title={langName(a.textCs, a.textEn)}>
                {langName(a.cs, a.en)}
              </li>
            ))}
          </ul>
          {created > 0 && (
            <p className="fr-note">
              {tr(`V Zarvo Clientu od ${new Date(created * 1000).toLocaleDateString(locale())}`, `On Zarvo Client since ${new Date(created * 1000).toLocaleDateString(locale())}`)}
            </p>
          )}
        </div>
      </Dialog>
    </OverFrame>
  );
}

export function ProfileEditor({ me, onClose, onSaved }: { me: Me; onClose: () => void; onSaved: (p: Profile) => void }) {
  const [d, setD] = useState<Profile>(me.profile);
  const [busy, run] = useAction();
  const set = (p: Partial<Profile>) => setD((cur) => ({ ...cur, ...p }));
  const save = () =>
    run(async () => {
      const answer = await social.saveProfile(d);
      onSaved(answer && typeof answer === "object" ? readProfile((answer as Obj).profile ?? answer) : d);
      onClose();
    });
  return (
    <OverFrame>
      <Dialog
        title={tr("Můj profil", "My profile")}
        onClose={onClose}
        wide
        footer={
          <button className="btn btn-primary" disabled={busy} onClick={save}>
            {tr("Uložit", "Save")}
          </button>
        }
      >
        <label className="fr-field">
          Status
          <input className="input" value={d.status} maxLength={80} placeholder={tr("Točím nové video", "Filming a new video")} onChange={(e) => set({ status: e.target.value })} />
        </label>
        <label className="fr-field">
          {tr("Kdo ti může poslat žádost o přátelství", "Who can send you a friend request")}
          <select className="input" value={d.friendRequests} onChange={(e) => set({ friendRequests: e.target.value })}>
            <option value="everyone">{tr("Všichni", "Everyone")}</option>
            <option value="friends_of_friends">{tr("Přátelé přátel", "Friends of friends")}</option>
            <option value="nobody">{tr("Nikdo", "Nobody")}</option>
          </select>
        </label>
        <label className="fr-field">
          {tr("Kdo ti může psát zprávy", "Who can message you")}
          <select className="input" value={d.messages} onChange={(e) => set({ messages: e.target.value })}>
            <option value="friends">{tr("Přátelé", "Friends")}</option>
            <option value="nobody">{tr("Nikdo", "Nobody")}</option>
          </select>
        </label>
        <label className="fr-field">
          Bio
          <textarea className="input" rows={3} value={d.bio} maxLength={300} placeholder={tr("Pár slov o sobě…", "A few words about you…")} onChange={(e) => set({ bio: e.target.value.slice(0, 300) })} />
        </label>
        <fieldset className="pr-capes">
          <legend>{tr("Zarvo pláštěnka", "Zarvo cape")}</legend>
          <button type="button" className={`pr-cape-btn${!d.cape ? " on" : ""}`} aria-pressed={!d.cape} onClick={() => set({ cape: "" })}>
            {tr("Žádná", "None")}
          </button>
          {CAPES.map((c) => {
            const lock = capeLock(c.id, me.profile.achievements);
            const name = langName(c.cs, c.en);
            return (
              <button
                type="button"
                key={c.id}
                className={`pr-cape-btn${d.cape === c.id ? " on" : ""}${lock ? " locked" : ""}`}
                aria-pressed={d.cape === c.id}
                disabled={!!lock}
                title={lock ? tr(`${name} · odemkni: ${lock.textCs}`, `${name} · unlock: ${lock.textEn}`) : name}
                onClick={() => set({ cape: c.id })}
              >
                <img src={capeFrame(c.id, 0)} alt="" />
                <span>{name}</span>
              </button>
            );
          })}
          <p className="fr-note">{tr("Uvidí ji ostatní hráči Zarvo Clientu ve hře (i na elytrách).", "Other Zarvo Client players see it in-game (on elytras too).")}</p>
        </fieldset>
        <fieldset className="pr-banners">
          <legend>Banner</legend>
          {Object.keys(BANNERS).map((b) => (
            <button type="button" key={b} className={`pr-banner-btn${d.banner === b ? " on" : ""}`} aria-pressed={d.banner === b} aria-label={b} title={b} style={{ background: bannerCss(b) }} onClick={() => set({ banner: b })} />
          ))}
        </fieldset>
      </Dialog>
    </OverFrame>
  );
}

export function Leaderboard({ me, friends, onClose }: { me: Me; friends: FullFriend[]; onClose: () => void }) {
  const [by, setBy] = useState<BoardSort>("kills");
  const rows = sortBoard([boardRow(me.uuid, me.name, me.profile.stats), ...friends.map((f) => boardRow(f.uuid, f.name, f.profile.stats))], by);
  const head = (k: BoardSort, label: string) => (
    <th aria-sort={by === k ? "descending" : undefined}>
      <button className="btn btn-ghost" onClick={() => setBy(k)}>
        {label}
      </button>
    </th>
  );
  return (
    <OverFrame>
      <Dialog title={tr("Žebříček přátel", "Friends leaderboard")} onClose={onClose} wide>
        <table className="lb">
          <thead>
            <tr>
              <th>#</th>
              <th>{tr("Hráč", "Player")}</th>
              {head("kills", tr("Killy", "Kills"))}
              <th>{tr("Smrti", "Deaths")}</th>
              {head("kd", "K/D")}
              {head("combo", tr("Combo", "Combo"))}
              {head("hours", tr("Hodiny", "Hours"))}
            </tr>
          </thead>
          <tbody>
            {rows.map((r, i) => (
              <tr key={r.uuid} className={r.uuid === me.uuid ? "me" : undefined}>
                <td>{i + 1}</td>
                <td>{r.name}</td>
                <td>{r.kills}</td>
                <td>{r.deaths}</td>
                <td>{kdText(r.kills, r.deaths)}</td>
                <td>{r.combo}</td>
                <td>{`${r.hours} h`}</td>
              </tr>
            ))}
          </tbody>
        </table>
        <p className="fr-note">{tr("PvP počítá Zarvo Mod (killy hráčů, smrti, nejdelší combo). Aktualizuje se po minutě hraní.", "PvP is counted by Zarvo Mod (player kills, deaths, longest combo). It updates after a minute of play.")}</p>
      </Dialog>
    </OverFrame>
  );
}

export function NewsGroup() {
  const { toast } = useActions();
  const [, attempt] = useAction();
  const confirm = useConfirm();
  const [posts, setPosts] = useState<Post[]>([]);
  const [canPost, setCanPost] = useState(false);
  const [state, setState] = useState<"loading" | "ok" | "error">("loading");
  const [err, setErr] = useState("");
  const [text, setText] = useState("");
  const [busy, run] = useAction();
  const file = useRef<HTMLInputElement>(null);
  const seq = useRef(0);

  const load = async () => {
    const mine = ++seq.current;
    setState("loading");
    let timer: ReturnType<typeof setTimeout> | null = null;
    const timeout = new Promise<never>((_, fail) => {
      timer = setTimeout(() => fail(new Error(tr("Server neodpovídá", "The server doesn't answer"))), NEWS_TIMEOUT_MS);
    });
    try {
      const raw = (await Promise.race([social.announcements(), timeout])) as Obj;
      if (mine !== seq.current) return;
      const list = (Array.isArray(raw?.posts) ? raw.posts : []).map(readPost).filter((p): p is Post => !!p);
      // Posts that arrived by event while loading stay in front.
      setPosts((cur) => cur.reduceRight((acc, p) => putFirst(acc, p), list));
      setCanPost(raw?.canPost === true);
      setState("ok");
    } catch (e) {
      if (mine !== seq.current) return;
      setErr(errText(e));
      setState("error");
    } finally {
      if (timer) clearTimeout(timer);
    }
  };
  useEffect(() => {
    void load();
    const un = listen<Obj>("social-event", (e) => {
      if (e.payload?.type !== "announcement") return;
      const p = readPost(e.payload.post);
      if (p) setPosts((cur) => putFirst(cur, p));
    });
    return () => {
      seq.current++;
      un.then((f) => f());
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const addPictures = async (files: File[]) => {
    for (const f of files) {
      const problem = pictureProblem(f);
      if (problem) {
        toast(problem, "error");
        continue;
      }
      await attempt(async () => {
        const bytes = new Uint8Array(await f.arrayBuffer());
        const up = await social.uploadBytes(`picture.${PICTURE_TYPES[f.type]}`, Array.from(bytes));
        setText((t) => `${t}${t && !t.endsWith("\n") ? "\n" : ""}${up.url}\n`);
      });
    }
  };
  const post = async () => {
    const body = text.trim();
    if (!body) return;
    await run(async () => {
      const p = readPost(await social.announce(body));
      if (p) setPosts((cur) => putFirst(cur, p));
      setText("");
    });
  };
  const like = async (p: Post) => {
    await attempt(async () => {
      const a = await social.like(p.id);
      setPosts((cur) => cur.map((x) => (x.id === p.id ? { ...x, ...(a && typeof a === "object" ? (a as Obj) : {}) } : x)));
    });
  };
  const remove = async (p: Post) => {
    if (!(await confirm(tr("Smazat novinku?", "Delete the post?"), tr("Zmizí všem hráčům. Nejde to vrátit.", "It disappears for every player. This cannot be undone."), tr("Smazat", "Delete"), true))) return;
    await attempt(async () => {
      await social.unannounce(p.id);
      setPosts((cur) => cur.filter((x) => x.id !== p.id));
    });
  };

  return (
    <div className="nw">
      <header className="nw-head">
        <span className="fr-group-ico" aria-hidden="true">
          Z
        </span>
        <div>
          <b>Zarvo</b>
          <small>{tr("Oficiální novinky o Zarvo Clientu. Píšou jen admini.", "Official news about Zarvo Client. Only admins post.")}</small>
        </div>
      </header>
      {canPost && (
        <div className="nw-compose">
          <textarea
            className="input"
            rows={3}
            value={text}
            placeholder={tr("Napiš oznámení pro všechny hráče… (obrázek vložíš přes Ctrl+V)", "Write a post for every player… (paste a picture with Ctrl+V)")}
            aria-label={tr("Nové oznámení", "New post")}
            onChange={(e) => setText(e.target.value)}
            onPaste={(e) => {
              const files = [...e.clipboardData.files].filter((f) => f.type.startsWith("image/"));
              if (files.length) {
                e.preventDefault();
                void addPictures(files);
              }
            }}
          />
          <input ref={file} type="file" hidden multiple accept="image/png,image/jpeg,image/webp,image/gif" onChange={(e) => {
            const fs = [...(e.target.files ?? [])];
            e.target.value = "";
            void addPictures(fs);
          }} />
          <div className="nw-compose-acts">
            <button className="btn btn-ghost" onClick={() => file.current?.click()}>
              {tr("Přidat obrázek", "Add a picture")}
            </button>
            <button className="btn btn-primary" disabled={busy || !text.trim()} onClick={post}>
              {tr("Zveřejnit", "Post")}
            </button>
          </div>
        </div>
      )}
      {state === "loading" && posts.length === 0 && <p className="fr-note" aria-busy="true">{tr("Načítám…", "Loading…")}</p>}
      {state === "error" && (
        <div className="nw-error" role="alert">
          <b>{tr("Novinky se nenačetly", "News didn't load")}</b>
          <p>{err}</p>
          <button className="btn" onClick={load}>
            {tr("Zkusit znovu", "Try again")}
          </button>
        </div>
      )}
      {state === "ok" && posts.length === 0 && (
        <div className="empty-state">
          <h2>{tr("Zatím žádné novinky", "No news yet")}</h2>
          <p>{tr("Tady se objeví oznámení o nových verzích.", "Announcements of new versions show up here.")}</p>
        </div>
      )}
      <ol className="nw-posts">
        {posts.map((p) => (
          <li key={p.id} className="nw-post" data-post={p.id}>
            <header>
              <b>{p.author}</b>
              {p.created > 0 && <small>{new Date(p.created * 1000).toLocaleString(locale(), { dateStyle: "medium", timeStyle: "short" })}</small>}
            </header>
            {newsBlocks(p.body).map((b, i) =>
              b.kind === "img" ? (
                <button key={i} className="nw-pic" onClick={() => openUrl(b.url).catch((e) => toast(errText(e), "error"))} aria-label={tr("Otevřít obrázek", "Open the picture")}>
                  <img src={b.url} alt="" loading="lazy" />
                </button>
              ) : (
                <p key={i} className="nw-text">
                  {b.text}
                </p>
              ),
            )}
            <footer>
              <button className={`btn btn-ghost${p.liked ? " on" : ""}`} aria-pressed={p.liked} onClick={() => like(p)}>
                {`♥ ${p.likes}`}
              </button>
              {canPost && (
                <button className="btn btn-ghost" onClick={() => remove(p)}>
                  {tr("Smazat", "Delete")}
                </button>
              )}
            </footer>
          </li>
        ))}
      </ol>
    </div>
  );
}
