// After a crash: what the game said, and the ways out of it.
import { useLayoutEffect, useRef, useState } from "react";
import { api } from "../api";
import { Dialog } from "../app/Dialog";
import { Icon } from "../app/icons";
import { tr } from "../i18n";
import { openPath } from "../shell";
import { errText, useActions, useCrash, useInstances } from "../store";
import { fixedItems } from "./launchText";
import { useAction } from "../app/useAction";

export default function CrashDialog() {
  const { clearCrash, toast, go, play } = useActions();
  const [, attempt] = useAction();
  const crash = useCrash();
  const instances = useInstances();
  const [busy, setBusy] = useState(false);
  const logBox = useRef<HTMLPreElement>(null);
  // The exception is at the end of the excerpt: that is what the user must see first.
  useLayoutEffect(() => {
    const el = logBox.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [crash]);
  if (!crash?.crash) return null;
  const info = crash.crash;
  const inst = instances.find((i) => i.id === crash.instance);
  const name = inst?.name ?? crash.instance;
  const fixable = inst?.loader === "fabric" || inst?.loader === "quilt";
  const close = () => !busy && clearCrash();

  const copyLog = async () => {
    await attempt(async () => {
      const lines = await api.logs(crash.instance);
      await navigator.clipboard.writeText(lines.join("\n"));
      toast(tr("Log zkopírován", "Log copied"), "success");
    });
  };
  const again = () => {
    clearCrash();
    void play(crash.instance);
  };
  const repair = async () => {
    setBusy(true);
    try {
      const fixed = fixedItems(await api.repairCrash(crash.instance));
      setBusy(false);
      if (fixed.length) {
        toast(`${tr("Opraveno", "Fixed")}:\n${fixed.join("\n")}`, "success");
        again();
      } else {
        toast(tr("Automatická oprava nic nenašla. Zkus vypnout podezřelý mod v záložce Obsah.", "The automatic fix found nothing. Try turning off the suspected mod in the Content tab."), "error");
      }
    } catch (e) {
      setBusy(false);
      toast(errText(e), "error");
    }
  };

  return (
    <Dialog
      wide
      className="crash-dlg"
      onClose={close}
      title={
        <span className="crash-title">
          <Icon name="alert" size={18} />
          {info.title}
        </span>
      }
      footer={
        <>
          <button className="btn" onClick={copyLog} disabled={busy}>
            {tr("Kopírovat log", "Copy log")}
          </button>
          {info.crashFile && (
            <button className="btn" onClick={() => openPath(info.crashFile!).catch((e) => toast(errText(e), "error"))} disabled={busy}>
              {tr("Záznam o pádu", "Crash report")}
            </button>
          )}
          <button
            className="btn"
            disabled={busy}
            onClick={() => {
              clearCrash();
              go({ page: "instance", id: crash.instance, tab: "content" });
            }}
          >
            {tr("Upravit mody", "Edit mods")}
          </button>
          {fixable ? (
            <button className="btn btn-primary" onClick={repair} disabled={busy} aria-busy={busy}>
              {busy && <span className="spinner" aria-hidden="true" />}
              {tr("Automaticky opravit", "Fix automatically")}
            </button>
          ) : (
            <button className="btn btn-primary" onClick={again} disabled={busy}>
              {tr("Zkusit znovu", "Try again")}
            </button>
          )}
        </>
      }
    >
      <p className="crash-detail">{info.detail}</p>
      {info.suspect && <p className="crash-suspect">{tr(`Podezřelý mod: ${info.suspect}`, `Suspected mod: ${info.suspect}`)}</p>}
      {info.excerpt.length > 0 && (
        // Focusable, so the keys scroll it.
        <pre ref={logBox} className="logbox crash-log" tabIndex={0} role="log" aria-label={tr("Log hry", "Game log")}>
          {info.excerpt.join("\n")}
        </pre>
      )}
      <p className="crash-meta">
        {tr(
          `${name} · kód ukončení ${crash.code ?? "?"} · běželo ${crash.seconds} s`,
          `${name} · exit code ${crash.code ?? "?"} · ran ${crash.seconds} s`,
        )}
      </p>
    </Dialog>
  );
}
