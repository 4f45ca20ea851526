// "My profile" and the monthly and yearly recaps, with their share picture.
// Loaded only when one of them opens.
import { useEffect, useMemo, useRef, useState } from "react";
import { api, clips, social } from "../../api";
import { Dialog } from "../../app/Dialog";
import { foundSecrets } from "../../app/secrets";
import { tr } from "../../i18n";
import { saveDialog } from "../../shell";
import { useActions, useActiveAccount, useInstances } from "../../store";
import type { PvpStats } from "../../types";
import { OverFrame } from "../instances/overFrame";
import { PlayerModel } from "../skins/PlayerModel";
import { usePlayerSkin } from "./playerSkin";
import { drawSharePicture, pictureBlob } from "./sharePicture";
import {
  pictureFileName,
  pictureTitle,
  playStats,
  profileRows,
  readClipTimes,
  readSessions,
  recapSlides,
  recapTitle,
  summaryRows,
  type Period,
  type Row,
  type Session,
} from "./stats";
import "./profile.css";
import { useAction } from "../../app/useAction";

interface Inputs {
  sessions: Session[];
  clipTimes: number[];
  pvp: PvpStats | null;
}

/** History, clips and PvP; each failure counts as empty (PvP as none). */
function useInputs(): Inputs | null {
  const [v, setV] = useState<Inputs | null>(null);
  useEffect(() => {
    let alive = true;
    Promise.all([
      api.playHistory().then(readSessions, () => []),
      clips.list().then(readClipTimes, () => []),
      social.pvpStats().then(
        (p) => (p && typeof p === "object" ? p : null),
        () => null,
      ),
    ]).then(([sessions, clipTimes, pvp]) => alive && setV({ sessions, clipTimes, pvp }));
    return () => {
      alive = false;
    };
  }, []);
  return v;
}

function usePictureActions(title: string, period: Period | null, rows: Row[], model: () => CanvasImageSource | null) {
  const { toast } = useActions();
  const activeAccount = useActiveAccount();
  const [busy, runBusy] = useAction();
  const player = activeAccount?.username ?? tr("hráč", "player");
  const draw = () => drawSharePicture({ title, player, rows, model: model() });
  const copy = async () => {
    await runBusy(async () => {
      const blob = await pictureBlob(await draw());
      await navigator.clipboard.write([new ClipboardItem({ "image/png": blob })]);
      toast(tr("Obrázek je ve schránce, vlož ho třeba na Discord (Ctrl+V)", "The picture is on the clipboard, paste it into Discord, for example (Ctrl+V)"), "success");
    });
  };
  const save = async () => {
    await runBusy(async () => {
      const path = await saveDialog({ defaultPath: pictureFileName(period, player), filters: [{ name: "PNG", extensions: ["png"] }] });
      if (!path) return;
      const bytes = new Uint8Array(await (await pictureBlob(await draw())).arrayBuffer());
      await api.savePng(path, Array.from(bytes));
      toast(tr("Obrázek uložen", "Picture saved"), "success");
    });
  };
  return { busy, copy, save };
}

function PictureButtons({ actions }: { actions: ReturnType<typeof usePictureActions> }) {
  return (
    <>
      <button className="btn" disabled={actions.busy} onClick={() => void actions.save()}>
        {tr("Uložit obrázek", "Save picture")}
      </button>
      <button className="btn btn-primary" disabled={actions.busy} onClick={() => void actions.copy()}>
        {tr("Kopírovat pro sdílení", "Copy for sharing")}
      </button>
    </>
  );
}

export function ProfileDialog({ onClose, yearly, onRecap }: { onClose: () => void; yearly: number; onRecap: (p: Period) => void }) {
  const instances = useInstances();
  const activeAccount = useActiveAccount();
  const inputs = useInputs();
  const box = useRef<HTMLDivElement>(null);
  const skin = usePlayerSkin(activeAccount);
  const stats = useMemo(() => (inputs ? playStats({ sessions: inputs.sessions, clipTimes: inputs.clipTimes, instances }, null) : null), [inputs, instances]);
  const rows = stats && inputs ? profileRows(stats, { pvp: inputs.pvp, secrets: foundSecrets().length }) : [];
  const actions = usePictureActions(pictureTitle(null), null, rows, () => box.current?.querySelector("canvas") ?? null);
  return (
    <OverFrame>
      <Dialog
        title={tr("Můj profil", "My profile")}
        onClose={onClose}
        wide
        className="profile-dialog"
        footer={
          <>
            <button className="btn btn-ghost" onClick={() => onRecap({ year: yearly })}>{`Zarvo Wrapped ${yearly}`}</button>
            <span className="grow" />
            <PictureButtons actions={actions} />
          </>
        }
      >
        <div className="profile-body">
          <div className="profile-model" ref={box}>
            <PlayerModel skin={skin.url} slim={skin.slim} options={{ width: 220, height: 300, rotate: 0.5, animate: 0.5, zoom: 0.85, dragButton: 0 }} />
            <b>{activeAccount?.username ?? tr("hráč", "player")}</b>
          </div>
          <div className="profile-side">
            {!inputs ? (
              <span className="spinner" aria-label={tr("Načítám", "Loading")} />
            ) : (
              <dl className="profile-grid">
                {rows.map((r) => (
                  <div key={r.label}>
                    <dt>{r.label}</dt>
                    <dd>{r.value}</dd>
                  </div>
                ))}
              </dl>
            )}
            {inputs && inputs.sessions.length === 0 && (
              <p className="muted">
                {tr(
                  "Oblíbený server a další detaily se začnou počítat od téhle verze, jak budeš hrát.",
                  "Your favourite server and other details are counted from this version on, as you play.",
                )}
              </p>
            )}
          </div>
        </div>
      </Dialog>
    </OverFrame>
  );
}

export function RecapDialog({ period, onClose }: { period: Period; onClose: () => void }) {
  const instances = useInstances();
  const inputs = useInputs();
  const [i, setI] = useState(0);
  const extras = { pvp: inputs?.pvp ?? null, secrets: foundSecrets().length };
  const stats = useMemo(() => (inputs ? playStats({ sessions: inputs.sessions, clipTimes: inputs.clipTimes, instances }, period) : null), [inputs, instances, period]);
  const slides = stats ? recapSlides(stats, period, extras) : [];
  const rows = stats ? summaryRows(stats, period, extras) : [];
  const actions = usePictureActions(pictureTitle(period), period, rows, () => null);
  const last = i >= slides.length - 1;
  const slide = slides[Math.min(i, slides.length - 1)];
  return (
    <OverFrame>
      <Dialog
        title={recapTitle(period)}
        onClose={onClose}
        wide
        className="recap-dialog"
        footer={
          slides.length > 0 && (
            <>
              <button className="btn btn-ghost" disabled={i === 0} onClick={() => setI(i - 1)}>
                {tr("Zpět", "Back")}
              </button>
              <span className="recap-count">{`${i + 1} / ${slides.length}`}</span>
              {last ? (
                <PictureButtons actions={actions} />
              ) : (
                <button className="btn btn-primary" onClick={() => setI(i + 1)}>
                  {tr("Dál", "Next")}
                </button>
              )}
            </>
          )
        }
      >
        {!inputs ? (
          <span className="spinner" aria-label={tr("Načítám", "Loading")} />
        ) : !slide ? (
          <p className="muted">{tr("Za tohle období zatím nic nemáme.", "Nothing recorded for this period yet.")}</p>
        ) : (
          <div className="recap-slide" key={slide.key} data-slide={slide.key}>
            <div className="recap-value">{slide.value}</div>
            <p className="recap-text">{slide.text}</p>
            {slide.note && <p className="recap-note muted">{slide.note}</p>}
          </div>
        )}
      </Dialog>
    </OverFrame>
  );
}

export type ProfileView = { recap: Period | null };

/** The profile or a recap; the profile's footer switches to the yearly recap. */
export default function ProfileHost({ view, year, onView, onClose }: { view: ProfileView; year: number; onView: (v: ProfileView) => void; onClose: () => void }) {
  return view.recap ? (
    <RecapDialog key={`${view.recap.year}-${view.recap.month ?? ""}`} period={view.recap} onClose={onClose} />
  ) : (
    <ProfileDialog yearly={year} onClose={onClose} onRecap={(p) => onView({ recap: p })} />
  );
}
