// The clips feed: what friends and others published, newest first.
import { useEffect, useRef, useState } from "react";
import { clips as clipsApi } from "../../api";
import { Dialog, useConfirm, usePrompt } from "../../app/Dialog";
import { tr } from "../../i18n";
import { errText, fmtAgo, useActions } from "../../store";
import { CIcon } from "./icons";
import { feedQuery, fmtClipDuration, strs } from "./logic";
import { useAction } from "../../app/useAction";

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
