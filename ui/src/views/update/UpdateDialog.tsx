// The known update: versions, what the install will do for this kind of
// package, the release notes as plain text, and the install's progress.
import { Dialog } from "../../app/Dialog";
import { tr } from "../../i18n";
import { openUrl } from "../../shell";
import { errText, useActions, useSystem, useUpdate, useUpdateProgress } from "../../store";
import { isInstallable, type KnownUpdate } from "../../store/update";
import { system } from "./version";
import "./update.css";

export function kindNote(kind: string | undefined): { text: string; command?: string } | null {
  switch (kind) {
    case "appimage":
      return { text: tr("Launcher stáhne nový AppImage a nahradí jím ten starý. Instance a nastavení zůstanou.", "The launcher downloads the new AppImage and replaces the old one with it. Instances and settings stay.") };
    case "arch":
    case "deb":
      return { text: tr("Launcher stáhne nový balíček a nainstaluje ho. Systém se tě zeptá na heslo.", "The launcher downloads the new package and installs it. The system will ask for your password.") };
    case "aur":
      return { text: tr("Máš launcher z AUR, aktualizuj ho svým AUR pomocníkem:", "You have the launcher from the AUR, update it with your AUR helper:"), command: "yay -Syu zarvo-bin" };
    default:
      return null;
  }
}

export const percent = (p: { done: number; total: number }) => (p.total > 0 ? Math.min(100, Math.round((p.done / p.total) * 100)) : 0);

export default function UpdateDialog({ onClose }: { onClose: () => void }) {
  const { installUpdate, toast } = useActions();
  const u = useUpdate() as KnownUpdate | null;
  const p = useUpdateProgress();
  const sys = useSystem();
  if (!u) return null;
  const installing = p !== null;
  const pct = p ? percent(p) : 0;
  const note = kindNote(u.manual?.kind);
  const installable = isInstallable(u);
  // Nothing may close the dialog while the install runs.
  const close = () => !installing && onClose();
  return (
    <Dialog
      title={`Zarvo Client ${u.version}`}
      onClose={close}
      className="update-dialog"
      footer={
        <>
          <button className="btn btn-ghost" onClick={close} disabled={installing}>
            {tr("Později", "Later")}
          </button>
          {installable ? (
            <button className="btn btn-primary" onClick={() => void installUpdate()} disabled={installing}>
              {tr("Aktualizovat a restartovat", "Update and restart")}
            </button>
          ) : (
            <button className="btn btn-primary" onClick={() => u.manual && openUrl(u.manual.url).catch((e) => toast(errText(e), "error"))}>
              {tr("Otevřít stránku ke stažení", "Open download page")}
            </button>
          )}
        </>
      }
    >
      <p className="update-versions">{tr(`Teď máš ${system({ system: sys })} → ${u.version}`, `You have ${system({ system: sys })} → ${u.version}`)}</p>
      {note && (
        <div className="update-note" data-kind={u.manual?.kind}>
          <p>{note.text}</p>
          {note.command && <code className="update-cmd">{note.command}</code>}
        </div>
      )}
      {u.body && <pre className="update-notes">{u.body}</pre>}
      {installing && (
        <div className="update-progress" role="status">
          <span>{pct >= 100 ? tr("Instaluji a restartuji…", "Installing and restarting…") : tr("Stahuji aktualizaci…", "Downloading update…")}</span>
          <b>{pct} %</b>
          <div className="update-bar">
            <i style={{ width: `${pct}%` }} />
          </div>
        </div>
      )}
    </Dialog>
  );
}
