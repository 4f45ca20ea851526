// What the clips page opens on demand: the editor, sharing and publishing, the
// feed and the recorder's settings. One chunk, loaded the first time any of
// them opens.
import { useCallback, useEffect, useRef, useState } from "react";
import { clips as clipsApi, social } from "../../api";
import { Dialog, Select, useConfirm, usePrompt } from "../../app/Dialog";
import { PlayerHead } from "../../app/icons";
import { convertFileSrc } from "../../core";
import { listen } from "../../event";
import { tr } from "../../i18n";
import { openDialog, openPath } from "../../shell";
import { errText, fmtAgo, fmtSize, useActions } from "../../store";
import { useFriends } from "../home/friends";
import type { ClipsPage } from "./ClipsView";
import { CIcon } from "./icons";
import {
  captureKey,
  editorAction,
  feedQuery,
  fmtBuffer,
  fmtClipDuration,
  fmtOffset,
  fmtPercent,
  FRAME,
  memEstimate,
  picSrc,
  readClip,
  setIn,
  setOut,
  splitList,
  stripStamp,
  trimIsNoop,
  type Clip,
  type ClipsSettings,
} from "./logic";
import { useAction } from "../../app/useAction";

// ---------------------------------------------------------------- editor

const PLAY_DELAY_MS = 250;
const SEEK_BACK_MS = 100;
type Audio = "mix" | "game" | "all";

export function ClipEditor({ clip: first, page, onClose }: { clip: Clip; page: ClipsPage; onClose: () => void }) {
  const { toast } = useActions();
  const [clip, setClip] = useState(first);
  const [src, setSrc] = useState<string | null>(null);
  const [strip, setStrip] = useState<string | null>(null);
  const [duration, setDuration] = useState(first.duration || 0);
  const [inP, setInP] = useState(0);
  const [outP, setOutP] = useState(first.duration || 0);
  const [now, setNow] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [muted, setMuted] = useState(false);
  const [speed, setSpeed] = useState(1);
  const [text, setText] = useState("");
  const [audio, setAudio] = useState<Audio>("mix");
  const [precise, setPrecise] = useState(false);
  const [replace, setReplace] = useState(false);
  const [busy, setBusy] = useState(false);
  const [pct, setPct] = useState(0);
  const [name, setName] = useState(first.name);
  const [playError, setPlayError] = useState(false);
  const video = useRef<HTMLVideoElement>(null);
  const range = useRef({ inP: 0, outP: first.duration || 0 });
  range.current = { inP, outP };
  const busyRef = useRef(false);
  busyRef.current = busy;
  const pathRef = useRef(first.path);
  pathRef.current = clip.path;

  const sourceOf = useCallback(async (path: string) => {
    try {
      const url = await clipsApi.videoUrl(path);
      if (typeof url === "string" && url) return url;
    } catch {
      // The bridge's video route is not there: the file itself, through the asset route.
    }
    return convertFileSrc(path);
  }, []);

  useEffect(() => {
    let alive = true;
    void sourceOf(first.path).then((u) => alive && setSrc(u));
    clipsApi
      .strip(first.path)
      .then((p) => alive && typeof p === "string" && setStrip(picSrc(p)))
      .catch(() => undefined);
    const start = setTimeout(() => void video.current?.play().catch(() => undefined), PLAY_DELAY_MS);
    return () => {
      alive = false;
      clearTimeout(start);
    };
  }, [first.path, sourceOf]);

  const close = useCallback(() => {
    if (!busyRef.current) onClose();
  }, [onClose]);

  const seek = (t: number) => {
    const v = video.current;
    if (!v) return;
    v.currentTime = Math.max(0, Math.min(t, duration || t));
    setNow(v.currentTime);
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const a = editorAction(e);
      if (!a || a === "close") return; // Escape belongs to the dialog's frame
      const v = video.current;
      e.preventDefault();
      const t = v?.currentTime ?? 0;
      const step = e.shiftKey ? FRAME : 2;
      if (a === "toggle") {
        if (v?.paused) void v.play().catch(() => undefined);
        else v?.pause();
      } else if (a === "in") setInP(setIn(t, range.current.outP));
      else if (a === "out") setOutP(setOut(t, range.current.inP, duration));
      else if (a === "mute") setMuted((m) => !m);
      else if (a === "back" && v) v.currentTime = Math.max(0, t - step);
      else if (a === "fwd" && v) v.currentTime = Math.min(duration || Infinity, t + step);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [duration]);

  useEffect(() => {
    if (video.current) video.current.muted = muted;
  }, [muted]);
  useEffect(() => {
    if (video.current) video.current.playbackRate = speed;
  }, [speed, src]);

  const onTime = () => {
    const v = video.current;
    if (!v) return;
    const { inP: a, outP: b } = range.current;
    if (v.currentTime >= b || v.currentTime < a - 0.05) v.currentTime = a;
    setNow(v.currentTime);
  };

  const save = async () => {
    if (trimIsNoop({ start: inP, end: outP, duration, audio, precise, speed, text, audioTracks: clip.audioTracks })) {
      toast(tr("Označ úsek na časové ose, nebo přidej efekt (rychlost / text)", "Select a range on the timeline, or add an effect (speed / text)"), "error");
      return;
    }
    setBusy(true);
    setPct(0);
    const path = clip.path;
    const un = await listen<{ path?: string; pct?: number }>("clips-trim-progress", (e) => {
      if (!e.payload?.path || e.payload.path === path) setPct(Number(e.payload?.pct) || 0);
    });
    const v = video.current;
    v?.pause();
    if (replace && v) {
      // The file is replaced under the player: let go of it first.
      v.removeAttribute("src");
      v.load();
      setSrc(null);
    }
    try {
      const made = readClip(await clipsApi.trim({ path, start: inP, end: outP, audio, precise, replace, speed, text }));
      if (made) page.upsert(made, replace ? path : undefined);
      toast(replace ? tr("Klip oříznut", "Clip trimmed") : tr(`Střih uložen · ${fmtSize(made?.size ?? 0)}`, `Trim saved · ${fmtSize(made?.size ?? 0)}`), "success");
      if (replace && made) setClip(made);
    } catch (e) {
      toast(tr(`Střih selhal: ${errText(e)}`, `Trim failed: ${errText(e)}`), "error");
    } finally {
      un();
      setBusy(false);
      if (replace) setSrc(await sourceOf(pathRef.current));
    }
  };

  const rename = async () => {
    const wanted = name.trim();
    if (!wanted || wanted === clip.name) {
      setName(clip.name);
      return;
    }
    const t = video.current?.currentTime ?? 0;
    try {
      const c = readClip(await clipsApi.rename(clip.path, wanted));
      if (!c) throw new Error(tr("neplatná odpověď", "invalid answer"));
      page.upsert(c, clip.path);
      setClip(c);
      setName(c.name);
      setSrc(await sourceOf(c.path));
      setTimeout(() => {
        if (video.current) video.current.currentTime = t;
      }, SEEK_BACK_MS);
      toast(tr("Přejmenováno", "Renamed"), "success");
    } catch (e) {
      setName(clip.name);
      toast(errText(e), "error");
    }
  };

  const d = duration || 1;
  const pctOf = (t: number) => `${(Math.max(0, Math.min(t, d)) / d) * 100}%`;
  return (
    <Dialog
      wide
      className="clip-editor clips-modal"
      title={
        <span className="ce-title">
          <input
            className="field ce-name"
            value={name}
            aria-label={tr("Název klipu", "Clip name")}
            onChange={(e) => setName(e.target.value)}
            onBlur={rename}
            onKeyDown={(e) => e.key === "Enter" && (e.target as HTMLInputElement).blur()}
          />
          <button className="icon-btn" onClick={() => void openPath(clip.path).catch(() => undefined)} title={tr("Otevřít v přehrávači", "Open in your player")} aria-label={tr("Otevřít v přehrávači", "Open in your player")}>
            <CIcon name="play" />
          </button>
        </span>
      }
      onClose={close}
      footer={
        <>
          {busy && (
            <div className="ce-progress" role="progressbar" aria-valuenow={Math.round(pct)} aria-valuemin={0} aria-valuemax={100}>
              <span style={{ width: `${Math.min(100, pct)}%` }} />
              <em>{Math.round(pct)} %</em>
            </div>
          )}
          <button className="btn btn-ghost" onClick={close} disabled={busy}>
            {tr("Zavřít", "Close")}
          </button>
          <button className="btn btn-primary" onClick={save} disabled={busy}>
            {tr("Uložit střih", "Save trim")}
          </button>
        </>
      }
    >
      <div className="ce-stage">
        {playError ? (
          <div className="ce-error" role="alert">
            {tr(
              "Launcher tohle video nedokázal přehrát. Otevři ho tlačítkem ▶ nahoře ve svém přehrávači — klip samotný je v pořádku.",
              "The launcher couldn't play this video. Open it with the ▶ button at the top in your own player — the clip itself is fine.",
            )}
          </div>
        ) : (
          <video
            ref={video}
            src={src ?? undefined}
            playsInline
            onLoadedMetadata={(e) => {
              const v = e.currentTarget;
              if (Number.isFinite(v.duration) && v.duration > 0) {
                setDuration(v.duration);
                setOutP((o) => (o > 0 && o <= v.duration ? o : v.duration));
              }
              v.playbackRate = speed;
            }}
            onTimeUpdate={onTime}
            onPlay={() => setPlaying(true)}
            onPause={() => setPlaying(false)}
            onError={() => src && setPlayError(true)}
          />
        )}
      </div>
      <div className="ce-timeline" style={strip ? { backgroundImage: `url("${strip.replace(/["\\\n\r]/g, "")}")` } : undefined}>
        <div className="ce-range" style={{ left: pctOf(inP), width: `calc(${pctOf(outP)} - ${pctOf(inP)})` }} />
        <div className="ce-head" style={{ left: pctOf(now) }} />
        <input
          type="range"
          className="ce-seek"
          min={0}
          max={d}
          step={0.01}
          value={now}
          aria-label={tr("Pozice", "Position")}
          onChange={(e) => seek(Number(e.target.value))}
        />
      </div>
      <div className="ce-controls">
        <button className="icon-btn" onClick={() => (video.current?.paused ? void video.current.play().catch(() => undefined) : video.current?.pause())} aria-label={playing ? tr("Pozastavit", "Pause") : tr("Přehrát", "Play")} title="Space">
          <CIcon name={playing ? "pause" : "play"} />
        </button>
        <button className="icon-btn" onClick={() => setMuted((m) => !m)} aria-label={muted ? tr("Zapnout zvuk", "Unmute") : tr("Ztlumit", "Mute")} title="M">
          <CIcon name={muted ? "mute" : "sound"} />
        </button>
        <button className="btn" onClick={() => setInP(setIn(video.current?.currentTime ?? 0, outP))} title="I">
          {tr("Začátek", "In")} {fmtClipDuration(inP)}
        </button>
        <button className="btn" onClick={() => setOutP(setOut(video.current?.currentTime ?? 0, inP, duration))} title="O">
          {tr("Konec", "Out")} {fmtClipDuration(outP)}
        </button>
        <span className="ce-len" data-testid="ce-len">
          {(outP - inP).toFixed(1)} s
        </span>
      </div>
      <div className="ce-opts">
        <div className="seg ce-speed" role="group" aria-label={tr("Rychlost", "Speed")}>
          {[0.5, 1, 1.5, 2].map((s) => (
            <button key={s} className={speed === s ? "on" : ""} aria-pressed={speed === s} onClick={() => setSpeed(s)}>
              {s}×
            </button>
          ))}
        </div>
        <label className="ce-field">
          <input className="field" value={text} onChange={(e) => setText(e.target.value)} placeholder={tr("Text přes klip (volitelné)", "Caption over the clip (optional)")} aria-label={tr("Text přes klip (volitelné)", "Caption over the clip (optional)")} />
          <small>{tr("Efekty překódují klip", "Effects re-encode the clip")}</small>
        </label>
        <Select
          value={audio}
          label={tr("Zvuk", "Audio")}
          onChange={(v) => setAudio(v as Audio)}
          options={[
            { value: "mix", label: tr("Hra + mikrofon", "Game + mic") },
            { value: "game", label: tr("Jen hra", "Game only") },
            { value: "all", label: tr("Všechny stopy", "All tracks") },
          ]}
        />
        <label className="ce-check" title={tr("Přesný střih na snímek (překóduje, pomalejší)", "Frame-exact cut (re-encodes, slower)")}>
          <input type="checkbox" checked={precise} onChange={(e) => setPrecise(e.target.checked)} />
          {tr("Přesný střih", "Precise cut")}
        </label>
        <label className="ce-check">
          <input type="checkbox" checked={replace} onChange={(e) => setReplace(e.target.checked)} />
          {tr("Nahradit originál", "Replace original")}
        </label>
      </div>
    </Dialog>
  );
}

// ---------------------------------------------------------------- sharing

const captured = (c: Clip) => Math.round(c.modified / 1000);
const durationMs = (c: Clip) => Math.round(c.duration * 1000);

export function ShareDialog({ clip, onClose }: { clip: Clip; onClose: () => void }) {
  const { toast } = useActions();
  const { friends, loaded } = useFriends();
  const [sent, setSent] = useState<Record<string, boolean>>({});
  const [busy, setBusy] = useState<string | null>(null);
  const upload = useRef<Promise<{ url: string; size: number }> | null>(null);
  const link = useRef<Promise<string> | null>(null);

  // One upload and one unlisted publish per dialog, whatever is clicked how often.
  const uploaded = () => {
    upload.current ??= social.upload(clip.path).catch((e) => {
      upload.current = null;
      throw e;
    });
    return upload.current;
  };
  const published = () => {
    link.current ??= clipsApi
      .publish({ path: clip.path, title: stripStamp(clip.name), description: "", tags: [], hashtags: [], durationMs: durationMs(clip), captured: captured(clip), unlisted: true })
      .then((r) => r.shareUrl || r.url)
      .catch((e) => {
        link.current = null;
        throw e;
      });
    return link.current;
  };

  const send = async (uuid: string) => {
    setBusy(uuid);
    try {
      const f = await uploaded();
      await social.send(uuid, "clip", clip.name, { url: f.url, size: f.size, duration: clip.duration });
      setSent((s) => ({ ...s, [uuid]: true }));
    } catch (e) {
      toast(errText(e), "error");
    } finally {
      setBusy(null);
    }
  };
  const copy = async () => {
    setBusy("link");
    try {
      const url = await published();
      await navigator.clipboard.writeText(url);
      toast(tr("Odkaz zkopírovaný – vlož ho třeba na Discord", "Link copied – paste it on Discord or anywhere"), "success");
    } catch (e) {
      toast(errText(e), "error");
    } finally {
      setBusy(null);
    }
  };
  const list = [...friends.filter((f) => f.online), ...friends.filter((f) => !f.online)];
  return (
    <Dialog className="clips-modal" title={tr("Sdílet klip", "Share clip")} onClose={() => !busy && onClose()}>
      <div className="share-clip">{clip.name}</div>
      {loaded && list.length === 0 ? (
        <p className="share-empty">{tr("Přidej si kamarády v záložce Kamarádi a můžeš jim posílat klipy.", "Add friends on the Friends tab and you can send them clips.")}</p>
      ) : (
        <ul className="share-list">
          {list.map((f) => (
            <li key={f.uuid} className="share-row">
              <PlayerHead size={28} />
              <span className="share-name">{f.name}</span>
              {f.online && <span className="share-online">online</span>}
              {sent[f.uuid] ? (
                <span className="share-sent">{tr("Posláno", "Sent")}</span>
              ) : (
                <button className="btn" disabled={!!busy} onClick={() => send(f.uuid)}>
                  {busy === f.uuid ? tr("Nahrávám…", "Uploading…") : tr("Poslat", "Send")}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      <div className="share-link">
        <button className="btn btn-primary" disabled={!!busy} onClick={copy}>
          <CIcon name="link" />
          {busy === "link" ? tr("Nahrávám…", "Uploading…") : tr("Zkopírovat odkaz", "Copy link")}
        </button>
        <p className="share-note">
          {tr(
            "Odkaz vede na stránku s klipem v 720p (max 60 s), na Discordu se ukáže s náhledem a tlačítky. Ve veřejném feedu nebude.",
            "The link leads to a page with the clip in 720p (at most 60 s); on Discord it shows with a preview and buttons. It won't be in the public feed.",
          )}
        </p>
      </div>
    </Dialog>
  );
}

export function PublishDialog({ clip, onClose }: { clip: Clip; onClose: () => void }) {
  const { toast } = useActions();
  const [title, setTitle] = useState(stripStamp(clip.name).slice(0, 120));
  const [desc, setDesc] = useState("");
  const [tags, setTags] = useState("");
  const [players, setPlayers] = useState("");
  const [busy, setBusy] = useState(false);
  const go = async () => {
    setBusy(true);
    try {
      await clipsApi.publish({
        path: clip.path,
        title: title.slice(0, 120),
        description: desc,
        tags: splitList(players),
        hashtags: splitList(tags),
        durationMs: durationMs(clip),
        captured: captured(clip),
        unlisted: false,
      });
      toast(tr("Klip je ve feedu", "Your clip is in the feed"), "success");
      onClose();
    } catch (e) {
      // The fields stay as typed for another try.
      toast(errText(e), "error");
      setBusy(false);
    }
  };
  return (
    <Dialog
      className="clips-modal"
      title={tr("Publikovat do feedu", "Publish to the feed")}
      onClose={() => !busy && onClose()}
      footer={
        <>
          <button className="btn btn-ghost" onClick={onClose} disabled={busy}>
            {tr("Zrušit", "Cancel")}
          </button>
          <button className="btn btn-primary" onClick={go} disabled={busy}>
            {busy ? tr("Převádím a nahrávám…", "Converting and uploading…") : tr("Publikovat", "Publish")}
          </button>
        </>
      }
    >
      <div className="pub-form">
        <label>
          {tr("Název", "Title")}
          <input className="field" maxLength={120} value={title} onChange={(e) => setTitle(e.target.value)} />
        </label>
        <label>
          {tr("Popis", "Description")}
          <textarea className="field" rows={3} placeholder={tr("Co se ve klipu děje…", "What happens in the clip…")} value={desc} onChange={(e) => setDesc(e.target.value)} />
        </label>
        <label>
          {tr("Hashtagy", "Hashtags")}
          <input className="field" placeholder="#pvp, #build" value={tags} onChange={(e) => setTags(e.target.value)} />
        </label>
        <label>
          {tr("Označení hráči", "Tagged players")}
          <input className="field" placeholder="@Steve" value={players} onChange={(e) => setPlayers(e.target.value)} />
        </label>
        <p className="share-note">{tr("Klip se převede na 720p (max 60 s) a nahraje na Zarvo. Uvidí ho ostatní ve feedu.", "The clip is converted to 720p (at most 60 s) and uploaded to Zarvo. Others will see it in the feed.")}</p>
      </div>
    </Dialog>
  );
}

// ---------------------------------------------------------------- feed

export interface FeedClip {
  id: string;
  title: string;
  description: string;
  ownerName: string;
  created: number;
  hashtags: string[];
  tags: string[];
  likes: number;
  liked: boolean;
  mine: boolean;
  thumb: string | null;
  url: string | null;
  duration: number;
}

const strs = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
export function readFeed(raw: unknown): FeedClip[] {
  const list = raw && typeof raw === "object" ? (raw as { clips?: unknown }).clips : null;
  if (!Array.isArray(list)) return [];
  return list
    .filter((c): c is Record<string, unknown> => !!c && typeof c === "object" && (typeof c.id === "string" || typeof c.id === "number"))
    .map((c) => ({
      id: String(c.id),
      title: typeof c.title === "string" ? c.title : "",
      description: typeof c.description === "string" ? c.description : "",
      ownerName: typeof c.ownerName === "string" ? c.ownerName : "",
      created: typeof c.created === "number" ? c.created : 0,
      hashtags: strs(c.hashtags),
      tags: strs(c.tags),
      likes: typeof c.likes === "number" ? c.likes : 0,
      liked: c.liked === true,
      mine: c.mine === true,
      thumb: typeof c.thumb === "string" && /^https?:/.test(c.thumb) ? c.thumb : null,
      url: typeof c.url === "string" && /^https?:/.test(c.url) ? c.url : null,
      duration: typeof c.duration === "number" ? c.duration : 0,
    }));
}

/** Created times may come in seconds or milliseconds. */
const createdSecs = (t: number) => (t > 1e12 ? t / 1000 : t);

export function ClipsFeed() {
  const { toast } = useActions();
  const [, attempt] = useAction();
  const confirm = useConfirm();
  const prompt = usePrompt();
  const [mine, setMine] = useState(false);
  const [search, setSearch] = useState("");
  const [q, setQ] = useState({ hashtag: "", player: "" });
  const [items, setItems] = useState<FeedClip[] | null>(null);
  const [watch, setWatch] = useState<FeedClip | null>(null);
  const seq = useRef(0);
  useEffect(() => {
    const n = ++seq.current;
    setItems(null);
    clipsApi
      .feed(0, q.hashtag, q.player, mine)
      .then((r) => n === seq.current && setItems(readFeed(r)))
      .catch((e) => {
        if (n !== seq.current) return;
        toast(errText(e), "error");
        setItems([]);
      });
  }, [mine, q, toast]);

  const like = async (c: FeedClip) => {
    await attempt(async () => {
      const r = await clipsApi.like(c.id);
      setItems((l) => l?.map((x) => (x.id === c.id ? { ...x, likes: Number(r.likes) || 0, liked: r.liked === true } : x)) ?? l);
    });
  };
  const del = async (c: FeedClip) => {
    if (!(await confirm(tr("Smazat klip?", "Delete clip?"), tr("Klip zmizí z feedu pro všechny.", "The clip disappears from the feed for everyone."), tr("Smazat", "Delete"), true))) return;
    await attempt(async () => {
      await clipsApi.feedDelete(c.id);
      setItems((l) => l?.filter((x) => x.id !== c.id) ?? l);
    });
  };
  const report = async (c: FeedClip) => {
    const reason = await prompt({ title: tr("Nahlásit klip", "Report clip"), label: tr("Proč klip nahlašuješ?", "Why are you reporting this clip?"), okLabel: tr("Nahlásit", "Report"), multiline: true });
    if (!reason) return;
    await attempt(async () => {
      await clipsApi.report(c.id, reason);
      toast(tr("Nahlášeno, díky", "Reported, thanks"), "success");
    });
  };

  return (
    <div className="feed">
      <div className="feed-bar">
        <div className="seg feed-seg" role="group">
          <button className={!mine ? "on" : ""} aria-pressed={!mine} onClick={() => setMine(false)}>
            {tr("Vše", "Everyone")}
          </button>
          <button className={mine ? "on" : ""} aria-pressed={mine} onClick={() => setMine(true)}>
            {tr("Moje", "Mine")}
          </button>
        </div>
        <input
          className="field feed-search"
          type="search"
          placeholder={tr("#hashtag nebo @hráč", "#hashtag or @player")}
          aria-label={tr("#hashtag nebo @hráč", "#hashtag or @player")}
          value={search}
          onChange={(e) => setSearch(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && setQ(feedQuery(search))}
        />
      </div>
      {items === null ? (
        <div className="clips-empty">{tr("Načítám feed…", "Loading the feed…")}</div>
      ) : items.length === 0 ? (
        <div className="clips-empty">{tr("Zatím tu nic není. Publikuj svůj klip ze záložky „Moje klipy“.", "Nothing here yet. Publish a clip from the \"My clips\" tab.")}</div>
      ) : (
        <div className="feed-grid">
          {items.map((c) => (
            <article key={c.id} className="feed-card" data-id={c.id}>
              <button className="feed-pic" onClick={() => setWatch(c)} aria-label={`${tr("Přehrát", "Play")}: ${c.title || tr("Bez názvu", "Untitled")}`}>
                {c.thumb ? <img src={c.thumb} alt="" loading="lazy" /> : <span className="feed-blank" />}
                <span className="feed-play">
                  <CIcon name="play" size={22} />
                </span>
                <span className="clip-dur">{fmtClipDuration(c.duration)}</span>
              </button>
              <div className="feed-title">{c.title || tr("Bez názvu", "Untitled")}</div>
              <div className="feed-meta">
                {c.ownerName} · {fmtAgo(createdSecs(c.created))}
              </div>
              {c.description && <p className="feed-desc">{c.description}</p>}
              {(c.hashtags.length > 0 || c.tags.length > 0) && (
                <div className="feed-tags">
                  {c.hashtags.map((h) => (
                    <span key={`h${h}`}>#{h}</span>
                  ))}
                  {c.tags.map((p) => (
                    <span key={`p${p}`}>@{p}</span>
                  ))}
                </div>
              )}
              <div className="feed-acts">
                <button className={`btn btn-ghost feed-like${c.liked ? " on" : ""}`} aria-pressed={c.liked} onClick={() => like(c)} aria-label={`${tr("Líbí se", "Like")} (${c.likes})`}>
                  <CIcon name="heart" /> {c.likes}
                </button>
                {c.mine ? (
                  <button className="btn btn-ghost" onClick={() => del(c)}>
                    <CIcon name="trash" /> {tr("Smazat", "Delete")}
                  </button>
                ) : (
                  <button className="btn btn-ghost" onClick={() => report(c)}>
                    <CIcon name="flag" /> {tr("Nahlásit", "Report")}
                  </button>
                )}
              </div>
            </article>
          ))}
        </div>
      )}
      {watch && (
        <Dialog wide className="clips-modal" title={watch.title || tr("Klip", "Clip")} onClose={() => setWatch(null)}>
          {watch.url ? <video className="feed-video" src={watch.url} controls autoPlay playsInline /> : <span className="feed-blank" />}
          <p className="feed-meta">
            {watch.ownerName} · {fmtAgo(createdSecs(watch.created))}
            {watch.tags.length > 0 && `${tr(" · s", " · with")} ${watch.tags.map((t) => `@${t}`).join(" ")}`}
          </p>
        </Dialog>
      )}
    </div>
  );
}

// ---------------------------------------------------------------- settings

interface Monitor {
  index: number;
  name: string;
  width: number;
  height: number;
  primary: boolean;
}
function readDevices(raw: unknown): { outputs: string[]; inputs: string[] } {
  if (raw && typeof raw === "object" && !Array.isArray(raw)) {
    const r = raw as Record<string, unknown>;
    return { outputs: strs(r.outputs), inputs: strs(r.inputs) };
  }
  return { outputs: [], inputs: [] };
}

function Toggle({ label, checked, onChange, disabled, hint }: { label: string; checked: boolean; onChange: (v: boolean) => void; disabled?: boolean; hint?: string }) {
  return (
    <label className="cs-toggle">
      <span>
        {label}
        {hint && <small>{hint}</small>}
      </span>
      <input type="checkbox" role="switch" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
    </label>
  );
}

/** A slider that shows its value while dragged and saves when released. */
function Slider({ label, value, min, max, step, fmt, onSave, hint }: { label: string; value: number; min: number; max: number; step: number; fmt: (v: number) => string; onSave: (v: number) => void; hint?: (v: number) => string }) {
  const [v, setV] = useState(value);
  const dirty = useRef(false);
  useEffect(() => {
    if (!dirty.current) setV(value);
  }, [value]);
  const commit = () => {
    if (!dirty.current) return;
    dirty.current = false;
    onSave(v);
  };
  return (
    <label className="cs-slider">
      <span className="cs-slider-head">
        {label} <b>{fmt(v)}</b>
      </span>
      <input
        type="range"
        min={min}
        max={max}
        step={step}
        value={v}
        onChange={(e) => {
          dirty.current = true;
          setV(Number(e.target.value));
        }}
        onPointerUp={commit}
        onKeyUp={commit}
        onBlur={commit}
      />
      {hint && <small>{hint(v)}</small>}
    </label>
  );
}

function HotkeyField({ value, onSave }: { value: string; onSave: (k: string) => void }) {
  const [listening, setListening] = useState(false);
  return (
    <button
      className={`btn cs-hotkey${listening ? " on" : ""}`}
      onClick={() => setListening(true)}
      onBlur={() => setListening(false)}
      onKeyDown={(e) => {
        if (!listening) return;
        const r = captureKey(e);
        if (r.kind === "leave") {
          setListening(false); // Tab goes on to the next control
          return;
        }
        e.preventDefault();
        e.stopPropagation();
        if (r.kind === "cancel") setListening(false);
        else if (r.kind === "key") {
          setListening(false);
          if (r.hotkey !== value) onSave(r.hotkey);
        }
      }}
      aria-label={tr("Klávesa pro uložení klipu", "Save clip hotkey")}
    >
      {listening ? tr("Stiskni klávesu…", "Press a key…") : <kbd className="clips-kbd">{value}</kbd>}
    </button>
  );
}

export function ClipsSettingsDialog({ page, onClose }: { page: ClipsPage; onClose: () => void }) {
  const { toast } = useActions();
  const [, attempt] = useAction();
  const s = page.settings;
  const st = page.status;
  const [monitors, setMonitors] = useState<Monitor[]>([]);
  const [devices, setDevices] = useState<{ outputs: string[]; inputs: string[] }>({ outputs: [], inputs: [] });
  const [voicePct, setVoicePct] = useState<number | null>(null);
  const [level, setLevel] = useState(0);
  const [heard, setHeard] = useState<string | null>(null);
  const [log, setLog] = useState<string[] | null>(null);
  useEffect(() => {
    clipsApi
      .monitors()
      .then((m) => setMonitors(Array.isArray(m) ? (m as Monitor[]) : []))
      .catch(() => undefined);
    clipsApi
      .devices()
      .then((d) => setDevices(readDevices(d)))
      .catch(() => undefined);
    const subs = [
      listen<unknown>("voice-level", (e) => setLevel(Math.max(0, Math.min(1, Number(e.payload) || 0)))),
      listen<unknown>("voice-heard", (e) => setHeard(typeof e.payload === "string" ? e.payload : String((e.payload as { text?: unknown })?.text ?? ""))),
      listen<{ done?: number; total?: number }>("voice-progress", (e) => {
        const p = e.payload;
        if (p && Number(p.total) > 0) setVoicePct(Math.min(100, (Number(p.done) / Number(p.total)) * 100));
      }),
    ];
    return () => subs.forEach((u) => u.then((f) => f()));
  }, []);
  const set = (patch: Partial<ClipsSettings>) => void page.saver.change(patch);
  const installVoice = async () => {
    setVoicePct(0);
    try {
      await clipsApi.installVoice(String(s?.voiceLang ?? "en"));
      toast(tr("Hlasové klipy jsou připravené", "Voice clips are ready"), "success");
      await page.refreshStatus();
    } catch (e) {
      toast(errText(e), "error");
    } finally {
      setVoicePct(null);
    }
  };
  const pickDir = async () => {
    await attempt(async () => {
      const p = await openDialog({ directory: true, defaultPath: String(s?.clipsDir ?? "") });
      if (typeof p === "string" && p) set({ clipsDir: p });
    });
  };
  if (!s) return null;
  const n = (k: string, d: number) => (typeof s[k] === "number" ? (s[k] as number) : d);
  const b = (k: string) => s[k] === true;
  const voiceLang = s.voiceLang === "cs" ? "cs" : "en";
  return (
    <Dialog wide title={tr("Nastavení Clips", "Clips settings")} onClose={onClose} className="clips-settings clips-modal">
      <Toggle label={tr("Nahrávat při hraní Minecraftu", "Record while playing Minecraft")} checked={b("enabled")} onChange={(v) => set({ enabled: v })} />
      <div className="cs-row">
        <span>
          {tr("Klávesa pro uložení klipu", "Save clip hotkey")}
          <small className={st?.hotkeyError ? "cs-bad" : ""}>
            {st?.hotkeyError ??
              tr(
                "Globálně funguje na X11. Na Waylandu si ji nastav jako zkratku systému: zarvo-client --save-clip.",
                "Works globally on X11. On Wayland bind it as a system shortcut: zarvo-client --save-clip.",
              )}
          </small>
        </span>
        <HotkeyField value={String(s.hotkey || "F8")} onSave={(k) => set({ hotkey: k })} />
      </div>

      <h3 className="cs-h">{tr("Uložit klip hlasem", "Save clips by voice")}</h3>
      <p className="cs-note">
        {voiceLang === "cs"
          ? tr(
              "Řekni „Natoč to“, „uložit to“ nebo „zachytit“ a klip se uloží; „udělej fotku“ udělá screenshot. Název launcheru na začátku je volitelný. Rozpoznávání běží offline a jen při hraní.",
              "Say “Natoč to”, “uložit to” or “zachytit” to save a clip; “udělej fotku” takes a screenshot. The launcher's name in front is optional. Recognition runs offline, only while you play.",
            )
          : tr(
              "Řekni „Clip that“, „save that“ nebo „grab that“ a klip se uloží; „screenshot“ nebo „take a picture“ udělá screenshot. Název launcheru na začátku je volitelný. Rozpoznávání běží offline a jen při hraní.",
              "Say “Clip that”, “save that” or “grab that” to save a clip; “screenshot” or “take a picture” takes a screenshot. The launcher's name in front is optional. Recognition runs offline, only while you play.",
            )}
      </p>
      {b("voice") && st && !st.voiceInstalled ? (
        <div className="cs-row">
          <span>{tr("Uložit klip hlasem", "Save clips by voice")}</span>
          <button className="btn" onClick={installVoice} disabled={voicePct !== null}>
            {voicePct !== null ? `${Math.round(voicePct)} %` : tr("Stáhnout (≈55 MB)", "Download (≈55 MB)")}
          </button>
        </div>
      ) : (
        <Toggle label={tr("Uložit klip hlasem", "Save clips by voice")} checked={b("voice")} onChange={(v) => set({ voice: v })} />
      )}
      <div className="cs-row">
        <span>{tr("Jazyk hlasového příkazu", "Voice command language")}</span>
        <select className="field cs-select" disabled={!b("voice")} value={voiceLang} onChange={(e) => set({ voiceLang: e.target.value })} aria-label={tr("Jazyk hlasového příkazu", "Voice command language")}>
          <option value="en">English – „clip that“</option>
          <option value="cs">Čeština – „natoč to“ (řekni to samostatně)</option>
        </select>
      </div>
      {st?.voiceError && <p className="cs-bad">{tr(`Hlasové klipy nejdou spustit: ${st.voiceError}`, `Voice clips can't start: ${st.voiceError}`)}</p>}
      {b("voice") && st?.voiceInstalled && (
        <div className="cs-voice">
          <div className="cs-meter" role="meter" aria-label={tr("Hlasitost", "Level")} aria-valuemin={0} aria-valuemax={1} aria-valuenow={level}>
            <span style={{ width: `${level * 100}%` }} />
          </div>
          <small>{heard !== null ? tr(`Slyšel jsem: „${heard}“`, `I heard: „${heard}“`) : tr("Mluv do mikrofonu, launcher musí být v popředí nebo musí běžet hra.", "Speak into the microphone; the launcher must be in front or a game must run.")}</small>
        </div>
      )}

      <h3 className="cs-h">{tr("Automatické klipy", "Automatic clips")}</h3>
      <p className="cs-note">{tr("Zarvo Mod sám uloží klip, když se něco stane.", "Zarvo Mod saves a clip by itself when something happens.")}</p>
      <Toggle label={tr("Zabití hráče", "Player kill")} checked={b("autoKill")} onChange={(v) => set({ autoKill: v })} />
      <Toggle label={tr("Smrt", "Death")} checked={b("autoDeath")} onChange={(v) => set({ autoDeath: v })} />
      <Toggle label={tr("Achievement", "Advancement")} checked={b("autoAdvancement")} onChange={(v) => set({ autoAdvancement: v })} />

      <h3 className="cs-h">{tr("Nahrávání", "Recording")}</h3>
      <Slider
        label={tr("Délka klipu", "Clip length")}
        value={n("bufferSecs", 30)}
        min={15}
        max={300}
        step={5}
        fmt={fmtBuffer}
        onSave={(v) => set({ bufferSecs: v })}
        hint={(v) => tr(`Kolik sekund zpátky se uloží · ≈ ${memEstimate(v, n("postSecs", 0), String(s.quality))} MB RAM`, `How many seconds back are saved · ≈ ${memEstimate(v, n("postSecs", 0), String(s.quality))} MB RAM`)}
      />
      <div className="cs-row">
        <span>{tr("Kvalita", "Quality")}</span>
        <div className="seg" role="group" aria-label={tr("Kvalita", "Quality")}>
          {(
            [
              ["small", tr("Menší", "Smaller")],
              ["balanced", tr("Vyvážená", "Balanced")],
              ["high", tr("Nejvyšší", "Highest")],
            ] as const
          ).map(([k, l]) => (
            <button key={k} className={s.quality === k ? "on" : ""} aria-pressed={s.quality === k} onClick={() => set({ quality: k })}>
              {l}
            </button>
          ))}
        </div>
      </div>
      <div className="cs-row">
        <span>{tr("Snímky za sekundu", "Frame rate")}</span>
        <div className="seg" role="group" aria-label={tr("Snímky za sekundu", "Frame rate")}>
          {[30, 60, 120].map((f) => (
            <button key={f} className={s.fps === f ? "on" : ""} aria-pressed={s.fps === f} onClick={() => set({ fps: f })}>
              {f}
            </button>
          ))}
        </div>
      </div>
      {monitors.length > 0 && (
        <div className="cs-row">
          <span>{tr("Monitor", "Monitor")}</span>
          <Select
            label={tr("Monitor", "Monitor")}
            value={String(n("monitor", 0))}
            onChange={(v) => set({ monitor: Number(v) })}
            options={monitors.map((m) => ({ value: String(m.index), label: `${m.name} ${m.width}×${m.height}${m.primary ? tr(" (hlavní)", " (primary)") : ""}` }))}
          />
        </div>
      )}
      <Toggle label={tr("Nahrávat kurzor myši", "Record mouse cursor")} checked={b("drawMouse")} onChange={(v) => set({ drawMouse: v })} />
      <Slider label={tr("Dotočit po stisku", "Keep recording after the press")} value={n("postSecs", 0)} min={0} max={5} step={0.5} fmt={(v) => `${v} s`} onSave={(v) => set({ postSecs: v })} />

      <h3 className="cs-h">{tr("Zvuk", "Audio")}</h3>
      <Toggle label={tr("Zvuk počítače", "PC audio")} checked={b("gameAudio")} onChange={(v) => set({ gameAudio: v })} />
      <DeviceChoice value={String(s.gameDevice ?? "")} options={devices.outputs} label={tr("Výstupní zařízení", "Output device")} onChange={(v) => set({ gameDevice: v })} />
      <Toggle label={tr("Mikrofon", "Microphone")} checked={b("mic")} onChange={(v) => set({ mic: v })} />
      <DeviceChoice value={String(s.micDevice ?? "")} options={devices.inputs} label={tr("Mikrofon", "Microphone")} onChange={(v) => set({ micDevice: v })} />
      <Slider label={tr("Hlasitost mikrofonu v mixu", "Microphone volume in the mix")} value={n("micVolume", 1)} min={0} max={2} step={0.05} fmt={fmtPercent} onSave={(v) => set({ micVolume: v })} />
      <Slider
        label={tr("Posun zvuku", "Audio offset")}
        value={n("audioOffsetMs", 0)}
        min={-300}
        max={300}
        step={10}
        fmt={fmtOffset}
        onSave={(v) => set({ audioOffsetMs: v })}
        hint={() => tr("Kladné = zvuk později.", "Positive = sound later.")}
      />

      <h3 className="cs-h">{tr("Klipy a notifikace", "Clips & notifications")}</h3>
      <div className="cs-row">
        <span className="cs-dir">{String(s.clipsDir ?? "")}</span>
        <button className="btn" onClick={pickDir}>
          {tr("Změnit", "Change")}
        </button>
      </div>
      <Toggle label={tr("Třídit do složek podle instance", "Sort into folders by instance")} checked={b("gameFolders")} onChange={(v) => set({ gameFolders: v })} />
      <div className="cs-row">
        <Toggle label={tr("Notifikace ve hře", "In-game notification")} checked={b("overlay")} onChange={(v) => set({ overlay: v })} />
        <button className="btn" onClick={() => clipsApi.testNotification().catch((e) => toast(errText(e), "error"))}>
          {tr("Vyzkoušet", "Try it")}
        </button>
      </div>
      <Toggle label={tr("Zvuk po uložení", "Sound when saved")} checked={b("sound")} onChange={(v) => set({ sound: v })} />

      <h3 className="cs-h">{tr("Diagnostika", "Diagnostics")}</h3>
      <button
        className="btn"
        onClick={async () => {
          if (log) return setLog(null);
          await attempt(async () => {
            const l = await clipsApi.log();
            setLog(strs(l));
          });
        }}
      >
        {log ? tr("Skrýt log", "Hide log") : tr("Zobrazit log", "Show log")}
      </button>
      {log && <pre className="cs-log">{log.length ? log.join("\n") : tr("(prázdný)", "(empty)")}</pre>}
    </Dialog>
  );
}

function DeviceChoice({ value, options, label, onChange }: { value: string; options: string[]; label: string; onChange: (v: string) => void }) {
  return (
    <div className="cs-row">
      <span>{label}</span>
      <Select
        label={label}
        value={value}
        onChange={onChange}
        options={[{ value: "", label: tr("Výchozí", "Default") }, ...options.filter((o) => o !== "").map((o) => ({ value: o, label: o }))]}
      />
    </div>
  );
}
