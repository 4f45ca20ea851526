// The developer channel for allow-listed accounts: the newest developer build
// and, on a developer build, the way back to stable.
import { useEffect, useState } from "react";
import { api } from "../../api";
import { Dialog } from "../../app/Dialog";
import { isDevBuild } from "../../app/devChannel";
import { tr } from "../../i18n";
import { useActions, useSystem, useUpdateProgress } from "../../store";
import { percent } from "./UpdateDialog";
import { system, useAppVersion } from "./version";
import "./update.css";

interface Offer {
  version: string;
  notes: string;
}
const readOffer = (v: unknown): Offer | null =>
  v && typeof v === "object" && typeof (v as Offer).version === "string"
    ? { version: (v as Offer).version, notes: typeof (v as Offer).notes === "string" ? (v as Offer).notes : "" }
    : null;

export default function DevChannelDialog({ onClose }: { onClose: () => void }) {
  const { installChannel } = useActions();
  const version = useAppVersion(system({ system: useSystem() }));
  const dev = isDevBuild(version);
  const [offers, setOffers] = useState<{ dev: Offer | null; stable: Offer | null } | null>(null);
  const [channel, setChannel] = useState<"dev" | "stable" | null>(null);
  const p = useUpdateProgress();
  const installing = p !== null;

  useEffect(() => {
    let alive = true;
    const ask = (c: string) => api.channelCheck(c).then(readOffer, () => null);
    Promise.all([ask("dev"), ask("stable")]).then(([d, s]) => alive && setOffers({ dev: d, stable: s }));
    return () => {
      alive = false;
    };
  }, []);

  const install = (c: "dev" | "stable") => {
    setChannel(c);
    void installChannel(c);
  };
  const close = () => !installing && onClose();
  const pct = p ? percent(p) : 0;
  const progress = (c: "dev" | "stable") =>
    installing && channel === c ? (
      <div className="update-progress" role="status">
        <span>{p && p.total > 0 && p.done >= p.total ? tr("Instaluji a restartuji…", "Installing and restarting…") : tr("Stahuji…", "Downloading…")}</span>
        <b>{pct} %</b>
        <div className="update-bar">
          <i style={{ width: `${pct}%` }} />
        </div>
      </div>
    ) : null;
  return (
    <Dialog title="Dev build" onClose={close} className="update-dialog dev-dialog">
      <p className="update-versions">{dev ? tr(`Teď máš ${version} (dev build)`, `You have ${version} (dev build)`) : tr(`Teď máš ${version} (stable)`, `You have ${version} (stable)`)}</p>
      <p className="dev-only">{tr("Tohle tlačítko vidí jen tvůj Microsoft účet.", "Only your Microsoft account sees this button.")}</p>
      <section className="dev-card" data-channel="dev">
        <h3>{tr("Nejnovější dev build", "Latest dev build")}</h3>
        {!offers ? (
          <p>{tr("Hledám…", "Checking…")}</p>
        ) : offers.dev ? (
          <>
            <b className="dev-version">{offers.dev.version}</b>
            {offers.dev.notes && <pre className="update-notes">{offers.dev.notes}</pre>}
            <button className="btn btn-primary" onClick={() => install("dev")} disabled={installing}>
              {tr("Nainstalovat a restartovat", "Install and restart")}
            </button>
          </>
        ) : (
          <p>{tr("Nic nového", "Nothing new")}</p>
        )}
        {progress("dev")}
      </section>
      {dev && (
        <section className="dev-card" data-channel="stable">
          <h3>{tr("Zpět na stable", "Back to stable")}</h3>
          {offers?.stable && <b className="dev-version">{offers.stable.version}</b>}
          <button className="btn" onClick={() => install("stable")} disabled={installing || !offers?.stable}>
            {tr("Nainstalovat stable", "Install stable")}
          </button>
          {progress("stable")}
        </section>
      )}
    </Dialog>
  );
}
