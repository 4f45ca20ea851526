// One-to-one chat: the history, older pages, live messages and typing,
// the composer with its clip, modpack and invitation dialogs, and the cards.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { api, clips as clipsApi, social } from "../../api";
import { Dialog } from "../../app/Dialog";
import { PlayerHead } from "../../app/icons";
import { OverFrame } from "../instances/overFrame";
import { listen } from "../../event";
import { locale, tr } from "../../i18n";
import { openUrl } from "../../shell";
import { errText, fmtSize, LOADER_LABEL, useActions, useInstances, useSettings, useStoreNow } from "../../store";
import { joinFriend } from "../home/friends";
import {
  badgeLabel,
  coalesce,
  dateLineBefore,
  fmtClipLength,
  HISTORY_PAGE,
  instanceForWorld,
  matchInstance,
  mergeMessages,
  MESSAGE_MAX,
  noInstanceText,
  presenceLine,
  readHistory,
  readMessage,
  TYPING_EVERY_MS,
  TYPING_MS,
  type FullFriend,
  type Message,
} from "./logic";
import { useAction } from "../../app/useAction";
import { playWorld } from "./partyState";
import { anchorOf, rowRange, rowTops, topFor, type RowAnchor } from "./rows";

/** A loader as people name it ("NeoForge"); one from a friend's newer launcher that we do not know stays as sent. */
const loaderShown = (loader: string) => (Object.hasOwn(LOADER_LABEL, loader) ? LOADER_LABEL[loader] : loader);

type Obj = Record<string, unknown>;
const s = (v: unknown) => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");

export function Chat({
  friend,
  me,
  canInvite,
  onProfile,
  onRemoved,
  onRead,
}: {
  friend: FullFriend;
  me: string;
  canInvite: boolean;
  onProfile: () => void;
  onRemoved: () => void;
  onRead: () => void;
}) {
  const { toast } = useActions();
  const [, attempt] = useAction();
  const now = useStoreNow();
  const [msgs, setMsgs] = useState<Message[]>([]);
  const [full, setFull] = useState(false);
  const [loading, setLoading] = useState(true);
  const [text, setText] = useState("");
  const [typing, setTyping] = useState(false);
  const [dialog, setDialog] = useState<"clip" | "pack" | "invite" | "remove" | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const rowsBox = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  // Only the rows near the visible part are drawn: heights measured so far,
  // the visible part, and the row the reader looks at.
  const heights = useRef(new Map<string, number>());
  const [measured, setMeasured] = useState(0);
  const [view, setView] = useState({ top: 0, height: 0 });
  const anchor = useRef<RowAnchor | null>(null);
  const keepAnchor = useRef(false);
  const lastTyping = useRef(0);
  const uuid = friend.uuid;

  const reload = useMemo(
    () =>
      coalesce(async () => {
        const h = readHistory(await social.history(uuid));
        setMsgs((cur) => mergeMessages(cur, h));
        onRead();
      }),
    [uuid, onRead],
  );

  useEffect(() => {
    let alive = true;
    setLoading(true);
    social
      .history(uuid)
      .then((raw) => {
        if (!alive) return;
        const h = readHistory(raw);
        setMsgs(h);
        setFull(h.length >= HISTORY_PAGE);
        onRead();
      })
      .catch((e) => alive && toast(errText(e), "error"))
      .finally(() => alive && setLoading(false));
    let typingTimer: ReturnType<typeof setTimeout> | null = null;
    const un = listen<Obj>("social-event", (e) => {
      const p = e.payload ?? {};
      if (p.type === "message") {
        const m = readMessage(p.message);
        if (!m || !((m.from === uuid && m.to === me) || (m.from === me && m.to === uuid) || (m.from === uuid && !m.to))) return;
        setMsgs((cur) => mergeMessages(cur, [m]));
        if (m.from === uuid) {
          setTyping(false);
          void reload();
        }
      } else if (p.type === "typing" && s(p.from) === uuid) {
        setTyping(true);
        if (typingTimer) clearTimeout(typingTimer);
        typingTimer = setTimeout(() => setTyping(false), TYPING_MS);
      }
    });
    return () => {
      alive = false;
      if (typingTimer) clearTimeout(typingTimer);
      un.then((f) => f());
    };
  }, [uuid, me, toast, reload, onRead]);

  const ids = useMemo(() => msgs.map((m) => m.id), [msgs]);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const tops = useMemo(() => rowTops(ids, heights.current), [ids, measured]);
  const [start, end] = rowRange(tops, view.top, view.height);
  const geo = useRef({ ids, tops });
  geo.current = { ids, tops };

  /** The visible part, in the rows' own coordinates, as the list now stands. */
  const readView = () => {
    const el = list.current;
    if (!el) return null;
    return { top: el.scrollTop - (rowsBox.current?.offsetTop ?? 0), height: el.clientHeight };
  };
  const syncView = () => {
    const v = readView();
    if (v) setView((cur) => (Math.abs(cur.top - v.top) < 1 && cur.height === v.height ? cur : v));
  };
  useEffect(() => {
    const el = list.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => syncView());
    ro.observe(el);
    return () => ro.disconnect();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // After each drawing: the drawn rows' heights, then the reading position:
  // at the end unless the user scrolled up, else the row they looked at where
  // it was (an older page put in front, rows above measured anew).
  useLayoutEffect(() => {
    const el = list.current;
    const box = rowsBox.current;
    if (!el || !box) return;
    let changed = false;
    for (const row of box.children) {
      const id = (row as HTMLElement).dataset.msg;
      const h = (row as HTMLElement).offsetHeight;
      if (id && h > 0 && heights.current.get(id) !== h) {
        heights.current.set(id, h);
        changed = true;
      }
    }
    if (changed) {
      setMeasured((n) => n + 1);
      return;
    }
    if (stick.current && !keepAnchor.current) el.scrollTop = el.scrollHeight;
    else if (anchor.current) {
      const t = topFor(anchor.current, ids, tops);
      const want = t === null ? null : t + box.offsetTop;
      if (want !== null && Math.abs(el.scrollTop - want) >= 1) el.scrollTop = want;
    }
    keepAnchor.current = false;
    syncView();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ids, tops, typing, start, end, full]);

  const older = async () => {
    const first = msgs[0];
    if (!first) return;
    await attempt(async () => {
      const h = readHistory(await social.history(uuid, first.id));
      const v = readView();
      if (v) anchor.current = anchorOf(geo.current.ids, geo.current.tops, v.top);
      stick.current = false;
      keepAnchor.current = true;
      setMsgs((cur) => mergeMessages(cur, h));
      setFull(h.length >= HISTORY_PAGE);
    });
  };

  const sendMsg = useCallback(
    async (kind: string, body: string, meta?: unknown) => {
      const answer = await social.send(uuid, kind, body, meta);
      const m = readMessage(answer);
      if (m) setMsgs((cur) => mergeMessages(cur, [m]));
    },
    [uuid],
  );

  const send = async () => {
    const t = text.trim();
    if (!t) return;
    setText("");
    stick.current = true;
    try {
      await sendMsg("text", t);
    } catch (e) {
      toast(errText(e), "error");
      setText((cur) => (cur ? cur : t));
    }
  };
  const onType = (v: string) => {
    setText(v.slice(0, MESSAGE_MAX));
    const now = Date.now();
    if (v && now - lastTyping.current >= TYPING_EVERY_MS) {
      lastTyping.current = now;
      social.typing(uuid).catch(() => undefined);
    }
  };

  const p = friend.presence;
  const onServer = friend.online && p?.state === "playing" && !!p?.server;
  return (
    <div className="fr-chat">
      <header className="fr-chat-head">
        <button className="fr-chat-who" onClick={onProfile} title={tr("Profil", "Profile")}>
          <span className="fr-head">
            <PlayerHead size={36} />
            <span className={`fr-dot ${friend.online ? (p?.dnd ? "dnd" : "on") : ""}`} aria-hidden="true" />
          </span>
          <span className="fr-chat-name">
            <b>{friend.name}</b>
            {friend.profile.badges.map((b) => (
              <span key={b} className={`fr-badge b-${b}`}>
                {badgeLabel(b)}
              </span>
            ))}
            <small>{presenceLine(friend)}</small>
          </span>
        </button>
        <div className="fr-chat-acts">
          {onServer && (
            <button className="btn btn-primary" title={p?.server ?? ""} onClick={() => joinFriend({ ...now(), streamer: !!now().settings?.streamerMode }, friend)}>
              {tr("Připojit se", "Join")}
            </button>
          )}
          {canInvite && (
            <button
              className="btn"
              title={tr("Pozvat do party", "Invite to a party")}
              onClick={() =>
                social
                  .partyInvite(uuid)
                  .then(() => toast(tr(`Pozvánka do party poslána hráči ${friend.name}`, `Party invite sent to ${friend.name}`), "success"))
                  .catch((e) => toast(errText(e), "error"))
              }
            >
              Party
            </button>
          )}
          <button className="btn btn-ghost" onClick={() => setDialog("remove")}>
            {tr("Odebrat z přátel", "Remove friend")}
          </button>
        </div>
      </header>
      <div
        className="fr-msgs"
        ref={list}
        role="log"
        aria-label={tr(`Zprávy s ${friend.name}`, `Messages with ${friend.name}`)}
        tabIndex={0}
        onScroll={(e) => {
          const el = e.currentTarget;
          stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
          const v = readView();
          if (v) anchor.current = anchorOf(geo.current.ids, geo.current.tops, v.top);
          syncView();
        }}
      >
        {full && (
          <button className="btn btn-ghost fr-older" onClick={older}>
            {tr("Starší zprávy", "Older messages")}
          </button>
        )}
        {!loading && msgs.length === 0 && <p className="fr-empty">{tr(`Napiš ${friend.name} první zprávu`, `Say hi to ${friend.name}`)}</p>}
        {msgs.length > 0 && (
          <div className="fr-rows" ref={rowsBox} style={{ paddingTop: tops[start], paddingBottom: tops[msgs.length] - tops[end] }}>
            {msgs.slice(start, end).map((m, k) => (
              <div key={m.id} className="fr-msg-wrap" data-msg={m.id}>
                {dateLineBefore(msgs, start + k) && (
                  <div className="fr-date">{new Date(m.created * 1000).toLocaleString(locale(), { dateStyle: "medium", timeStyle: "short" })}</div>
                )}
                <MessageCard m={m} mine={m.from === me} />
              </div>
            ))}
          </div>
        )}
        {typing && <p className="fr-typing">{tr(`${friend.name} píše…`, `${friend.name} is typing…`)}</p>}
      </div>
      <div className="fr-compose">
        <div className="fr-compose-acts">
          <button className="btn btn-ghost" onClick={() => setDialog("clip")}>
            {tr("Poslat klip", "Send a clip")}
          </button>
          <button className="btn btn-ghost" onClick={() => setDialog("pack")}>
            {tr("Poslat modpack", "Send a modpack")}
          </button>
          <button className="btn btn-ghost" onClick={() => setDialog("invite")}>
            {tr("Pozvat do hry", "Invite to play")}
          </button>
        </div>
        <div className="fr-compose-row">
          <textarea
            className="input fr-text"
            rows={1}
            value={text}
            maxLength={MESSAGE_MAX}
            placeholder={tr(`Zpráva pro ${friend.name}`, `Message ${friend.name}`)}
            aria-label={tr(`Zpráva pro ${friend.name}`, `Message ${friend.name}`)}
            onChange={(e) => onType(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey) {
                e.preventDefault();
                void send();
              }
            }}
          />
          <button className="btn btn-primary" disabled={!text.trim()} onClick={send}>
            {tr("Odeslat", "Send")}
          </button>
        </div>
      </div>
      {dialog === "clip" && <ClipDialog onClose={() => setDialog(null)} send={sendMsg} />}
      {dialog === "pack" && <PackDialog onClose={() => setDialog(null)} send={sendMsg} />}
      {dialog === "invite" && <InviteDialog onClose={() => setDialog(null)} send={sendMsg} />}
      {dialog === "remove" && (
        <OverFrame>
          <Dialog
            title={tr(`Odebrat ${friend.name}?`, `Remove ${friend.name}?`)}
            onClose={() => setDialog(null)}
            footer={
              <>
                <button className="btn" onClick={() => setDialog(null)}>
                  {tr("Zrušit", "Cancel")}
                </button>
                <button
                  className="btn btn-danger"
                  onClick={async () => {
                    setDialog(null);
                    await attempt(async () => {
                      await social.remove(uuid);
                      onRemoved();
                    });
                  }}
                >
                  {tr("Odebrat", "Remove")}
                </button>
              </>
            }
          >
            <p>{tr("Zmizíte si navzájem ze seznamu přátel.", "You will disappear from each other's friend list.")}</p>
          </Dialog>
        </OverFrame>
      )}
    </div>
  );
}

function MessageCard({ m, mine }: { m: Message; mine: boolean }) {
  const { toast, reloadInstances, go, play } = useActions();
  const instances = useInstances();
  const now = useStoreNow();
  const [busy, run] = useAction();
  const meta = m.meta;
  // The instance is made even when some of the pack's entries could not be
  // installed: the user learns which, in one text naming the instance.
  const importAndOpen = async (code: string, fallbackName: string) => {
    const made = (await api.importCode(code)) as unknown as Obj;
    await reloadInstances();
    const problems = Array.isArray(made?.problems) ? (made.problems as unknown[]).map(s).filter(Boolean) : [];
    const name = s(made?.name) || fallbackName;
    if (problems.length)
      toast(`${tr(`Instance „${name}“ nainstalována, ale něco se nepodařilo:`, `Instance “${name}” installed, but some things failed:`)}\n${problems.join("\n")}`, "error");
    return { made, name, whole: problems.length === 0 };
  };
  const cls = `fr-msg${mine ? " mine" : ""} k-${m.kind}`;
  switch (m.kind) {
    case "clip":
      return (
        <div className={cls}>
          <b>{m.body || "clip"}</b>
          <small>{`${fmtClipLength(Number(meta.duration) || 0)} · ${fmtSize(Number(meta.size) || 0)}`}</small>
          {!mine && (
            <button className="btn" disabled={busy} onClick={() => run(async () => void (await social.openClip(s(meta.url))))}>
              {busy ? tr("Stahuji…", "Downloading…") : tr("Přehrát", "Play")}
            </button>
          )}
        </div>
      );
    case "shot":
      return (
        <div className={cls}>
          <button className="fr-shot" onClick={() => openUrl(s(meta.url)).catch((e) => toast(errText(e), "error"))} aria-label={tr("Otevřít obrázek", "Open the picture")}>
            <img src={s(meta.url)} alt="" loading="lazy" />
          </button>
        </div>
      );
    case "pack":
      return (
        <div className={cls}>
          <b>{s(meta.name) || m.body}</b>
          <small>{`${loaderShown(s(meta.loader))} ${s(meta.mc)} · modpack`}</small>
          {!mine && (
            <button
              className="btn"
              disabled={busy}
              onClick={() =>
                run(async () => {
                  const { made, name, whole } = await importAndOpen(s(meta.code), s(meta.name));
                  if (whole) toast(tr(`Instance „${name}“ nainstalována`, `Instance “${name}” installed`), "success");
                  if (s(made?.id)) go({ page: "instance", id: s(made.id) });
                })
              }
            >
              {tr("Nainstalovat", "Install")}
            </button>
          )}
        </div>
      );
    case "world":
      return (
        <div className={cls}>
          <b>{m.body}</b>
          <small>{`${tr("Singleplayer svět", "Singleplayer world")} · Minecraft ${s(meta.mc)}`}</small>
          {!mine && (
            <button
              className="btn"
              disabled={busy}
              onClick={() =>
                run(async () => {
                  const inst = instanceForWorld(instances, s(meta.mc), s(meta.loader) || null);
                  if (!inst) {
                    toast(noInstanceText(s(meta.mc)), "error");
                    return;
                  }
                  await playWorld(now(), inst.id, meta.world ?? null);
                })
              }
            >
              {tr("Připojit do světa", "Join the world")}
            </button>
          )}
        </div>
      );
    case "invite":
      return (
        <div className={cls}>
          <b>{tr("Pozvánka do hry", "Game invite")}</b>
          <small>{`${s(meta.server)} · ${s(meta.instance)} ${s(meta.mc)}`}</small>
          {m.body && <p className="fr-text-body">{m.body}</p>}
          {!mine && (
            <button
              className="btn"
              disabled={busy}
              onClick={() =>
                run(async () => {
                  const t = { instance: s(meta.instance), mc: s(meta.mc), loader: s(meta.loader) };
                  const inst = matchInstance(instances, t);
                  if (inst) return play(inst.id, s(meta.server));
                  if (!s(meta.code)) {
                    toast(tr(`Nemáš instanci pro ${s(meta.mc)} — vytvoř ji a zkus to znovu`, `You have no instance for ${s(meta.mc)} — create one and try again`), "error");
                    return;
                  }
                  const { made } = await importAndOpen(s(meta.code), s(meta.instance));
                  if (s(made?.id)) await play(s(made.id), s(meta.server));
                })
              }
            >
              {tr("Připojit se", "Join")}
            </button>
          )}
        </div>
      );
    default:
      return (
        <div className={cls}>
          <p className="fr-text-body">{m.body}</p>
        </div>
      );
  }
}

type Send = (kind: string, body: string, meta?: unknown) => Promise<void>;

function ClipDialog({ onClose, send }: { onClose: () => void; send: Send }) {
  const { toast } = useActions();
  const [list, setList] = useState<Obj[] | null>(null);
  const [busy, setBusy] = useState("");
  useEffect(() => {
    clipsApi
      .list()
      .then((l) => setList((Array.isArray(l) ? l : []).filter((c): c is Obj => !!c && typeof c === "object")))
      .catch((e) => {
        toast(errText(e), "error");
        setList([]);
      });
  }, [toast]);
  const pick = async (c: Obj) => {
    setBusy(s(c.path));
    try {
      const up = await social.upload(s(c.path));
      // The service answers the address; the size is the clip's own when the answer has none.
      const size = Number((up as { size?: unknown }).size) || Number(c.size) || 0;
      await send("clip", s(c.name) || s(c.path).split("/").pop() || "clip", { url: up.url, size, duration: Number(c.duration) || 0 });
      onClose();
    } catch (e) {
      toast(errText(e), "error");
    } finally {
      setBusy("");
    }
  };
  return (
    <OverFrame>
      <Dialog title={tr("Poslat klip", "Send a clip")} onClose={onClose}>
        <p className="fr-note">{tr("Klip se nahraje na server Zarvo (max 300 MB) a vydrží 30 dní.", "The clip is uploaded to the Zarvo server (max 300 MB) and kept for 30 days.")}</p>
        {list && list.length === 0 && <p>{tr("Zatím nemáš žádné klipy.", "You have no clips yet.")}</p>}
        <div className="fr-pick">
          {(list ?? []).map((c) => (
            <button key={s(c.path)} className="btn fr-pick-row" disabled={!!busy} onClick={() => pick(c)}>
              {s(c.name) || s(c.path)}
              <small>{fmtSize(Number(c.size) || 0)}</small>
            </button>
          ))}
        </div>
      </Dialog>
    </OverFrame>
  );
}

function PackDialog({ onClose, send }: { onClose: () => void; send: Send }) {
  const instances = useInstances();
  const [busy, run] = useAction();
  const pick = async (id: string) => {
    const inst = instances.find((i) => i.id === id);
    if (!inst) return;
    await run(async () => {
      const code = await api.shareCode(inst.id);
      await send("pack", inst.name, { code, name: inst.name, mc: inst.mcVersion, loader: inst.loader });
      onClose();
    });
  };
  return (
    <OverFrame>
      <Dialog title={tr("Poslat modpack", "Send a modpack")} onClose={onClose}>
        <p className="fr-note">{tr("Přítel si ho nainstaluje jedním klikem (mody, verze i nastavení).", "Your friend installs it in one click (mods, version and settings).")}</p>
        <div className="fr-pick">
          {instances.map((i) => (
            <button key={i.id} className="btn fr-pick-row" disabled={busy} onClick={() => pick(i.id)}>
              {i.name}
              <small>{`${loaderShown(i.loader)} ${i.mcVersion}`}</small>
            </button>
          ))}
        </div>
      </Dialog>
    </OverFrame>
  );
}

function InviteDialog({ onClose, send }: { onClose: () => void; send: Send }) {
  const instances = useInstances();
  const settings = useSettings();
  const quick = settings?.quickServers ? Object.values(settings.quickServers)[0] : "";
  const [server, setServer] = useState(quick ?? "");
  const [inst, setInst] = useState(instances[0]?.id ?? "");
  const [mods, setMods] = useState(true);
  const [note, setNote] = useState("");
  const [busy, run] = useAction();
  const go = async () => {
    const i = instances.find((x) => x.id === inst);
    if (!i || !server.trim()) return;
    await run(async () => {
      let code = "";
      if (mods) code = await api.shareCode(i.id).catch(() => "");
      await send("invite", note.trim(), { server: server.trim(), instance: i.name, mc: i.mcVersion, loader: i.loader, code });
      onClose();
    });
  };
  return (
    <OverFrame>
      <Dialog
        title={tr("Pozvat do hry", "Invite to play")}
        onClose={onClose}
        footer={
          <button className="btn btn-primary" disabled={busy || !inst || !server.trim()} onClick={go}>
            {tr("Poslat pozvánku", "Send invite")}
          </button>
        }
      >
        <label className="fr-field">
          Server
          <input className="input" value={server} onChange={(e) => setServer(e.target.value)} />
        </label>
        <label className="fr-field">
          Instance
          <select className="input" value={inst} onChange={(e) => setInst(e.target.value)}>
            {instances.map((i) => (
              <option key={i.id} value={i.id}>
                {i.name}
              </option>
            ))}
          </select>
        </label>
        <label className="fr-check">
          <input type="checkbox" checked={mods} onChange={(e) => setMods(e.target.checked)} />
          {tr("Přiložit mody (když přítel instanci nemá, nainstaluje se sama)", "Attach the mods (installed by itself when your friend lacks the instance)")}
        </label>
        <label className="fr-field">
          {tr("Zpráva (nepovinné)", "Message (optional)")}
          <input className="input" value={note} maxLength={200} placeholder={tr("Pojď na Torvane SMP!", "Join me on Torvane SMP!")} onChange={(e) => setNote(e.target.value.slice(0, 200))} />
        </label>
      </Dialog>
    </OverFrame>
  );
}
