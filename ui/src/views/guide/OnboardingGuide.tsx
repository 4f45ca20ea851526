// The first-run guide: language, accent colour and data folder, then an account.
import { useId, useRef, useState } from "react";
import { useModalFocus } from "../../app/Dialog";
import { ZarvoMark } from "../../app/icons";
import { tr } from "../../i18n";
import { openDialog } from "../../shell";
import { ACCENT_PRESETS, useActions, useActiveAccount, useSettings } from "../../store";
import { AddAccount } from "../accounts/AddAccount";
import "../accounts/accounts.css";
import { useAction } from "../../app/useAction";

export default function OnboardingGuide() {
  const { saveSettings } = useActions();
  const [, attempt] = useAction();
  const settings = useSettings();
  const activeAccount = useActiveAccount();
  const [step, setStep] = useState(1);
  const [offlineForm, setOfflineForm] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  useModalFocus(box);
  if (!settings) return null;

  const pickFolder = async () => {
    await attempt(async () => {
      const dir = await openDialog({ directory: true, defaultPath: settings.dataDir });
      // Only the setting changes: nothing is moved.
      if (typeof dir === "string" && dir) await saveSettings({ dataDir: dir });
    });
  };
  const finish = () => saveSettings({ onboarded: true });

  return (
    <div className="modal-back guide-back">
      <div className="modal guide" role="dialog" aria-modal="true" aria-labelledby={titleId} ref={box} tabIndex={-1} data-step={step}>
        <div className="guide-steps" aria-hidden="true">
          <i className={step === 1 ? "on" : ""} />
          <i className={step === 2 ? "on" : ""} />
        </div>
        {step === 1 ? (
          <div className="guide-body">
            <div className="guide-hero">
              <ZarvoMark size={48} />
              <div>
                <h2 id={titleId}>{tr("Vítej v Zarvo Client", "Welcome to Zarvo Client")}</h2>
                <p className="ac-muted">{tr("Launcher pro natáčení — čistý, rychlý, s maximem FPS.", "A launcher for recording — clean, fast, with maximum FPS.")}</p>
              </div>
            </div>
            <div className="guide-field">
              <span className="guide-label">Jazyk / Language</span>
              <div className="ac-row" role="group" aria-label="Jazyk / Language">
                {[
                  ["cs", "Čeština"],
                  ["en", "English"],
                ].map(([code, label]) => (
                  <button key={code} className={`ac-chip${settings.language === code ? " on" : ""}`} aria-pressed={settings.language === code} onClick={() => saveSettings({ language: code })}>
                    {label}
                  </button>
                ))}
              </div>
            </div>
            <div className="guide-field">
              <span className="guide-label">{tr("Barva launcheru (později i vlastní hex v Nastavení)", "Launcher colour (later also your own hex in Settings)")}</span>
              <div className="guide-accents" role="group" aria-label={tr("Barva launcheru", "Launcher colour")}>
                {ACCENT_PRESETS.map((p) => (
                  <button
                    key={p.color}
                    className={`guide-accent${settings.accentColor.toLowerCase() === p.color ? " on" : ""}`}
                    style={{ background: p.color }}
                    title={tr(p.cs, p.en)}
                    aria-label={tr(p.cs, p.en)}
                    aria-pressed={settings.accentColor.toLowerCase() === p.color}
                    onClick={() => saveSettings({ accentColor: p.color })}
                  />
                ))}
              </div>
            </div>
            <div className="guide-field">
              <span className="guide-label">{tr("Kam ukládat hru, mody a světy", "Where to keep the game, mods and worlds")}</span>
              <div className="ac-row">
                <input className="field guide-dir" value={settings.dataDir} readOnly aria-label={tr("Kam ukládat hru, mody a světy", "Where to keep the game, mods and worlds")} />
                <button className="btn" onClick={pickFolder}>
                  {tr("Změnit", "Change")}
                </button>
              </div>
              <p className="ac-muted guide-hint">
                {tr(
                  "Počítej s pár GB na každou verzi. Pokud máš málo místa na systémovém disku, vyber jiný.",
                  "Count on a few GB for each version. If your system disk is short on space, pick another one.",
                )}
              </p>
            </div>
            <div className="guide-foot">
              <button className="btn btn-primary" onClick={() => setStep(2)}>
                {tr("Pokračovat", "Continue")}
              </button>
            </div>
          </div>
        ) : (
          <div className="guide-body">
            <h2 id={titleId}>{tr("Přidej účet", "Add an account")}</h2>
            <p className="ac-muted">{tr("Přihlas se svým Microsoft účtem, se kterým hraješ Minecraft.", "Sign in with the Microsoft account you play Minecraft with.")}</p>
            <AddAccount onOfflineForm={setOfflineForm} />
            {activeAccount && (
              <p className="guide-ready">{tr(`Účet ${activeAccount.username} je připravený.`, `Account ${activeAccount.username} is ready.`)}</p>
            )}
            <div className="guide-foot">
              {/* The offline form has its own "Back" (to the sign-in); two of them would mean two things. */}
              {!offlineForm && (
                <button className="btn" onClick={() => setStep(1)}>
                  {tr("Zpět", "Back")}
                </button>
              )}
              <button className="btn btn-primary" onClick={finish}>
                {activeAccount ? tr("Hotovo", "Done") : tr("Přeskočit", "Skip")}
              </button>
            </div>
          </div>
        )}
      </div>
    </div>
  );
}
