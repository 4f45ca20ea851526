// Sharing a clip with friends, and publishing it to the clips feed.
import { useRef, useState } from "react";
import { clips as clipsApi, social } from "../../api";
import { Dialog } from "../../app/Dialog";
import { PlayerHead } from "../../app/icons";
import { tr } from "../../i18n";
import { errText, useActions } from "../../store";
import { useFriends } from "../home/friends";
import { CIcon } from "./icons";
import { splitList, stripStamp, type Clip } from "./logic";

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
