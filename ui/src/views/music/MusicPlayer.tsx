// The music card: what the desktop (or Veltrama) is playing, its controls,
// the source list and the Veltrama panel. It floats over the pages or sits
// in the home page's music spot.
import { memo, useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { api, media } from "../../api";
import { plural, tr } from "../../i18n";
import { errText, useActions } from "../../store";
import { noteMusicPlayed, pollMediaSoon, setDocked, setPrefer, useMusic, type MediaState } from "../../store/media";
import { hasScope, useVeltrama, type VeltramaPlayer } from "../../store/veltrama";
import { anchorOf, cardPlaced, DRAG_MIN, floatShown, fmtTime, panelTabs, placeOf, readPos, SEARCH_MIN, SEARCH_WAIT_MS, type CardPos } from "./logic";
import "./music.css";
import { useAction } from "../../app/useAction";

const trackCount = (n: number) => `${n} ${plural(n, ["skladba", "skladby", "skladeb"], ["track", "tracks"])}`;
const POS_KEY = "vq.player.pos";
const loadPos = (): unknown => {
  try {
    return JSON.parse(localStorage.getItem(POS_KEY) ?? "null");
  } catch {
    return null;
  }
};
const savePos = (p: CardPos | null) => {
  try {
    if (p) localStorage.setItem(POS_KEY, JSON.stringify(p));
    else localStorage.removeItem(POS_KEY);
  } catch {
    /* kept for this page only */
  }
};

interface Shown {
  source: string;
  title: string;
  second: string;
  thumb: string;
  position: number;
  at: number;
  duration: number;
  playing: boolean;
  canNext: boolean;
  canPrev: boolean;
  canSeek: boolean;
  veltrama: boolean;
}

function fromVeltrama(p: VeltramaPlayer): Shown {
  const it = p.item!;
  const artists = Array.isArray(it.artists) ? it.artists.map((a) => (typeof a === "string" ? a : (a?.name ?? ""))).filter(Boolean).join(", ") : "";
  const album = typeof it.album === "string" ? it.album : (it.album?.name ?? "");
  return {
    source: "Veltrama",
    title: it.title || it.name || "",
    second: [artists || it.author || it.podcast || "", album].filter(Boolean).join(" · ") || "Veltrama",
    thumb: it.thumbnailUrl ?? "",
    position: p.positionMs / 1000,
    at: p.positionAt || Date.now(),
    duration: p.durationMs / 1000,
    playing: p.status === "playing",
    canNext: p.canGoNext,
    canPrev: p.canGoPrevious,
    canSeek: true,
    veltrama: true,
  };
}
function fromMedia(m: MediaState, at: number): Shown {
  return {
    source: m.source,
    title: m.title,
    second: [m.artist, m.album].filter(Boolean).join(" · ") || m.source,
    thumb: m.thumb,
    position: m.position,
    at,
    duration: m.duration,
    playing: m.playing,
    canNext: m.canNext,
    canPrev: m.canPrev,
    canSeek: m.canSeek,
    veltrama: false,
  };
}

/** The time line: the only part that moves with the clock. */
const TimeLine = memo(function TimeLine({ position, at, duration, playing, canSeek, seek }: { position: number; at: number; duration: number; playing: boolean; canSeek: boolean; seek: (s: number) => void }) {
  const reduced = document.documentElement.classList.contains("lowfx");
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    setNow(Date.now());
    if (!playing) return;
    const t = setInterval(() => setNow(Date.now()), reduced ? 1000 : 250);
    return () => clearInterval(t);
  }, [playing, position, at, reduced]);
  if (!(duration > 0)) return null;
  const cur = Math.min(duration, position + (playing ? Math.max(0, now - at) / 1000 : 0));
  return (
    <div className="mp-time">
      <span>{fmtTime(cur)}</span>
      <div
        className="mp-bar"
        role="slider"
        tabIndex={canSeek ? 0 : -1}
        aria-label={tr("Pozice", "Position")}
        aria-valuemin={0}
        aria-valuemax={Math.round(duration)}
        aria-valuenow={Math.round(cur)}
        aria-disabled={!canSeek}
        onClick={(e) => {
          if (!canSeek) return;
          const r = e.currentTarget.getBoundingClientRect();
          seek(Math.round(((e.clientX - r.left) / r.width) * duration));
        }}
        onKeyDown={(e) => {
          if (!canSeek) return;
          if (e.key === "ArrowRight") seek(Math.min(duration, Math.round(cur + 5)));
          if (e.key === "ArrowLeft") seek(Math.max(0, Math.round(cur - 5)));
        }}
      >
        <span style={{ width: `${(cur / duration) * 100}%` }} />
      </div>
      <span>{fmtTime(duration)}</span>
    </div>
  );
});

function Card({ docked }: { docked: boolean }) {
  const { toast } = useActions();
  const [, attempt] = useAction();
  const music = useMusic();
  const vel = useVeltrama();
  const [sources, setSources] = useState(false);
  const [panel, setPanel] = useState(false);
  const velOn = hasScope(vel.status, "player:read") && !!vel.player?.item;
  const shown: Shown | null = velOn ? fromVeltrama(vel.player!) : music.state && (music.state.title || music.state.id) ? fromMedia(music.state, music.at) : null;
  const sessions = music.state?.sessions ?? [];

  const cmd = async (command: string, value?: number) => {
    await attempt(async () => {
      if (shown?.veltrama) {
        const method = { playPause: "player.toggle", next: "player.next", previous: "player.previous", seek: "player.seek" }[command] ?? command;
        await api.veltramaCall(method, command === "seek" ? { positionMs: Math.round((value ?? 0) * 1000) } : null);
      } else {
        await media.command(command, value ?? null, music.state?.id || music.prefer);
        pollMediaSoon(150);
      }
    });
  };
  const openApp = () => media.openMusicApp().catch((e) => toast(errText(e), "error"));

  if (!shown)
    return (
      <div className="mp-card mp-none">
        <b>{tr("Nic nehraje", "Nothing playing")}</b>
        <p>{tr("Pusť si hudbu v Veltramau, Spotify nebo prohlížeči.", "Play music in Veltrama, Spotify or a browser.")}</p>
        <div className="mp-row">
          <button className="btn" onClick={openApp}>
            Veltrama
          </button>
          {docked && (
            <button className="btn btn-ghost" onClick={() => setDocked(false)}>
              {tr("Odepnout, přehrávač zase plave", "Unpin, the player floats again")}
            </button>
          )}
        </div>
      </div>
    );
  return (
    <div className="mp-card">
      {/* A new track draws anew, and so plays its entrance. */}
      <div className="mp-top mp-change" key={`${shown.source}|${shown.title}|${shown.second}|${shown.thumb}`}>
        {shown.thumb ? <img className="mp-cover" src={shown.thumb} alt="" draggable={false} data-grip="1" /> : <span className="mp-cover" data-grip="1" aria-hidden="true" />}
        <div className="mp-text">
          <b className="mp-title">{shown.title || tr("Neznámá skladba", "Unknown track")}</b>
          <small>{shown.second}</small>
        </div>
      </div>
      <TimeLine position={shown.position} at={shown.at} duration={shown.duration} playing={shown.playing} canSeek={shown.canSeek} seek={(s) => cmd("seek", s)} />
      <div className="mp-row">
        <button className="icon-btn" disabled={!shown.canPrev} onClick={() => cmd("previous")} aria-label={tr("Předchozí", "Previous")} title={tr("Předchozí", "Previous")}>
          ⏮
        </button>
        <button className="icon-btn mp-play" onClick={() => cmd("playPause")} aria-label={shown.playing ? tr("Pauza", "Pause") : tr("Přehrát", "Play")} title={shown.playing ? tr("Pauza", "Pause") : tr("Přehrát", "Play")}>
          {shown.playing ? "⏸" : "▶"}
        </button>
        <button className="icon-btn" disabled={!shown.canNext} onClick={() => cmd("next")} aria-label={tr("Další", "Next")} title={tr("Další", "Next")}>
          ⏭
        </button>
        <button className="btn btn-ghost mp-src" aria-expanded={sources} onClick={() => setSources((v) => !v)}>
          {shown.source}
          {sessions.length > 1 ? ` · ${sessions.length}` : ""}
        </button>
        <button className="btn btn-ghost" onClick={() => (shown.veltrama ? setPanel((v) => !v) : openApp())}>
          {tr("Vybrat písničku", "Pick a song")}
        </button>
        {docked && (
          <button className="btn btn-ghost" onClick={() => setDocked(false)}>
            {tr("Odepnout, přehrávač zase plave", "Unpin, the player floats again")}
          </button>
        )}
      </div>
      {sources && (
        <div className="mp-sources" role="group" aria-label={tr("Co hraje", "What's playing")}>
          <b>{tr("Co hraje", "What's playing")}</b>
          {sessions.map((s) => (
            <button key={s.id} className={`mp-session${music.prefer === s.id ? " on" : ""}`} onClick={() => (setPrefer(s.id), setSources(false))}>
              <span className="mp-letter" aria-hidden="true">
                {(s.source || "?").slice(0, 1).toUpperCase()}
              </span>
              <span>
                {s.source} · {s.playing ? tr("hraje", "playing") : tr("pozastaveno", "paused")}
                <small>{s.title || "—"}</small>
              </span>
            </button>
          ))}
          <button className={`mp-session${!music.prefer ? " on" : ""}`} onClick={() => (setPrefer(null), setSources(false))}>
            <span>
              {tr("Automaticky", "Automatic")}
              <small>{tr("Ukazuj to, co zrovna hraje", "Show whatever is playing")}</small>
            </span>
          </button>
        </div>
      )}
      {panel && shown.veltrama && <VeltramaPanel />}
    </div>
  );
}

function VeltramaPanel() {
  const { toast } = useActions();
  const vel = useVeltrama();
  const tabs = panelTabs(vel.status?.grantedScopes);
  const [tab, setTab] = useState(tabs[0]?.key ?? "queue");
  const [rows, setRows] = useState<Record<string, unknown>[]>([]);
  const [q, setQ] = useState("");
  const FAILED = Symbol("failed");
  const call = (method: string, params: unknown): Promise<unknown> =>
    api.veltramaCall(method, params).catch((e) => (toast(errText(e), "error"), FAILED));
  const items = (a: unknown) => {
    const o = (a && typeof a === "object" ? a : {}) as Record<string, unknown>;
    const l = Array.isArray(a) ? a : (o.items ?? o.tracks ?? o.playlists ?? o.lines ?? []);
    return (Array.isArray(l) ? l : []).filter((x): x is Record<string, unknown> => !!x && typeof x === "object");
  };
  const qi = Math.max(0, vel.player?.queueIndex ?? 0);
  useEffect(() => {
    if (tab === "queue") call("queue.get", { fromIndex: qi, limit: 40 }).then((a) => setRows(items(a)));
    else if (tab === "playlists") call("library.playlists", { limit: 50 }).then((a) => setRows(items(a)));
    else if (tab === "lyrics") call("lyrics.get", null).then((a) => setRows(items(a)));
    else setRows([]);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tab, qi, vel.queueRev, tab === "lyrics" ? vel.player?.item?.id : ""]);
  useEffect(() => {
    if (tab !== "search" || q.trim().length < SEARCH_MIN) return;
    const t = setTimeout(() => call("search.query", { query: q.trim(), type: "songs", limit: 20 }).then((a) => setRows(items(a))), SEARCH_WAIT_MS);
    return () => clearTimeout(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [q, tab]);
  if (tabs.length === 0)
    return (
      <p className="mp-panel fr-note">
        {tr(
          "Veltrama povolil jen přehrávání. Frontu, hledání a texty povolíš po odpojení a novém připojení.",
          "Veltrama only allowed playback. Disconnect and connect again to allow queue, search and lyrics.",
        )}
      </p>
    );
  const canQueue = hasScope(vel.status, "queue:write");
  const title = (r: Record<string, unknown>) => String(r.title ?? r.name ?? r.text ?? "");
  return (
    <div className="mp-panel">
      <div role="tablist" className="mp-tabs">
        {tabs.map((t) => (
          <button key={t.key} role="tab" aria-selected={tab === t.key} className={`btn btn-ghost${tab === t.key ? " on" : ""}`} onClick={() => setTab(t.key)}>
            {tr(t.cs, t.en)}
          </button>
        ))}
      </div>
      {tab === "search" && (
        <input className="input" value={q} onChange={(e) => setQ(e.target.value)} placeholder={tr("Hledej písničku nebo interpreta…", "Search for a song or artist…")} aria-label={tr("Hledat", "Search")} />
      )}
      {tab === "queue" && rows.length === 0 && <p className="fr-note">{tr("Fronta je prázdná", "The queue is empty")}</p>}
      {tab === "lyrics" && vel.player?.status === "instrumental" && <p className="fr-note">Instrumentálka, bez textu</p>}
      {tab === "lyrics" && rows.length === 0 && vel.player?.status !== "instrumental" && <p className="fr-note">{tr("Text pro tuhle písničku není", "No lyrics for this song")}</p>}
      <ul className="mp-list">
        {rows.map((r, i) =>
          tab === "lyrics" ? (
            <li key={i} className={i === vel.lyricLine ? "on" : undefined}>
              {title(r) || "· · ·"}
            </li>
          ) : (
            <li key={`${String(r.id)}-${i}`}>
              <button className="btn btn-ghost" onClick={() => call("player.playItem", { item: { type: String(r.type ?? (tab === "playlists" ? "playlist" : "track")), id: String(r.id) } })}>
                {title(r)}
                {tab === "playlists" && <small>{trackCount(Number(r.trackCount ?? r.tracks ?? 0))}</small>}
              </button>
              {tab === "search" && canQueue && (
                <button
                  className="btn btn-ghost"
                  onClick={() => call("queue.add", { items: [{ type: String(r.type ?? "track"), id: String(r.id) }] }).then((a) => a !== FAILED && toast(tr(`Přidáno do fronty: ${title(r)}`, `Added to the queue: ${title(r)}`), "success"))}
                >
                  {tr("Přidat do fronty", "Add to queue")}
                </button>
              )}
            </li>
          ),
        )}
      </ul>
    </div>
  );
}

/** The floating card: dragged by its grip or cover, anchored to the nearest corner, dropped on the home spot to dock. */
function Floating() {
  const box = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<CardPos | null>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  const drag = useRef<{ x: number; y: number; left: number; top: number; moved: boolean } | null>(null);
  const music = useMusic(false);

  const win = () => ({ w: window.innerWidth, h: window.innerHeight });
  const card = () => ({ w: box.current?.offsetWidth ?? 320, h: box.current?.offsetHeight ?? 120 });
  useLayoutEffect(() => {
    const p = readPos(loadPos(), win(), card());
    setPos(p);
  }, []);
  useLayoutEffect(() => {
    const apply = () => setPlace(pos ? placeOf(pos, win(), card()) : null);
    apply();
    window.addEventListener("resize", apply);
    const ro = typeof ResizeObserver !== "undefined" && box.current ? new ResizeObserver(apply) : null;
    if (ro && box.current) ro.observe(box.current);
    return () => {
      window.removeEventListener("resize", apply);
      ro?.disconnect();
    };
  }, [pos]);

  // A control that takes the keyboard focus under the card stays in sight: the
  // card fades and lets the pointer through until the focus moves on.
  const [yielding, setYielding] = useState(false);
  useEffect(() => {
    const onFocus = (e: FocusEvent) => {
      const el = box.current;
      const t = e.target;
      if (!el || !(t instanceof Element) || el.contains(t)) return setYielding(false);
      const a = t.getBoundingClientRect();
      const b = el.getBoundingClientRect();
      setYielding(a.left < b.right && a.right > b.left && a.top < b.bottom && a.bottom > b.top);
    };
    document.addEventListener("focusin", onFocus);
    return () => document.removeEventListener("focusin", onFocus);
  }, []);

  const overSpot = (x: number, y: number) => {
    const r = music.dock?.getBoundingClientRect();
    return !!r && x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
  };
  const onDown = (e: React.PointerEvent) => {
    const t = e.target as HTMLElement;
    if (e.button !== 0 || !t.closest("[data-grip]")) return;
    const r = box.current!.getBoundingClientRect();
    drag.current = { x: e.clientX, y: e.clientY, left: r.left, top: r.top, moved: false };
    (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
  };
  const onMove = (e: React.PointerEvent) => {
    const d = drag.current;
    if (!d) return;
    const dx = e.clientX - d.x;
    const dy = e.clientY - d.y;
    if (Math.hypot(dx, dy) > DRAG_MIN) d.moved = true;
    const w = win();
    const c = card();
    setPlace({ left: Math.max(16, Math.min(w.w - c.w - 16, d.left + dx)), top: Math.max(16, Math.min(w.h - c.h - 16, d.top + dy)) });
    music.dock?.classList.toggle("mp-spot-hot", overSpot(e.clientX, e.clientY));
  };
  const onUp = (e: React.PointerEvent) => {
    const d = drag.current;
    drag.current = null;
    music.dock?.classList.remove("mp-spot-hot");
    if (!d || !d.moved) return;
    if (overSpot(e.clientX, e.clientY)) {
      setDocked(true);
      return;
    }
    const p = anchorOf(d.left + e.clientX - d.x, d.top + e.clientY - d.y, win(), card());
    savePos(p);
    setPos(p);
  };
  const style: React.CSSProperties = place ? { left: place.left, top: place.top, right: "auto", bottom: "auto" } : {};
  return (
    <div ref={box} className={`mp-float${yielding ? " mp-yield" : ""}`} style={style} onPointerDown={onDown} onPointerMove={onMove} onPointerUp={onUp} aria-label={tr("Hudba", "Music")} role="region">
      <span
        className="mp-grip"
        data-grip="1"
        title={tr("Přetáhni přehrávač kamkoli · na Domů ho můžeš pustit pod kamarády · dvojklik = zpět do rohu", "Drag the player anywhere · on Home you can drop it under your friends · double-click = back to the corner")}
        onDoubleClick={() => {
          savePos(null);
          setPos(null);
        }}
        aria-hidden="true"
      />
      <Card docked={false} />
    </div>
  );
}

export default function MusicPlayer() {
  const music = useMusic();
  const vel = useVeltrama();
  const velPlaying = hasScope(vel.status, "player:read") && vel.player?.status === "playing";
  useEffect(() => {
    if (velPlaying) noteMusicPlayed();
  }, [velPlaying]);
  if (music.docked && music.dock) return createPortal(<div className="mp-docked">{<Card docked />}</div>, music.dock);
  const playing = !!music.state?.playing || velPlaying;
  if (!floatShown({ hidden: music.hidden, wanted: music.wanted, placed: cardPlaced(), playing })) return null;
  return <Floating />;
}
