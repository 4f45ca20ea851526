// Adding an account: Microsoft sign-in by device code, or an offline name.
// Shared by the accounts page and the first-run guide.
import { useEffect, useRef, useState } from "react";
import { api } from "../../api";
import { Icon } from "../../app/icons";
import { tr } from "../../i18n";
import { openUrl } from "../../shell";
import { errText, useActions } from "../../store";
import type { DeviceCode } from "../../types";
import { cleanOfflineName, OFFLINE_NAME_MAX, validOfflineName } from "./logic";

/** `onOfflineForm` hears when the offline form opens and closes (the guide then drops its own "Back"). */
export function AddAccount({ onOfflineForm }: { onOfflineForm?: (open: boolean) => void } = {}) {
  const { reloadAccounts, toast } = useActions();
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [code, setCode] = useState<DeviceCode | null>(null);
  const [offline, setOffline] = useState(false);
  const told = useRef(onOfflineForm);
  told.current = onOfflineForm;
  useEffect(() => told.current?.(offline), [offline]);
  const [name, setName] = useState("");
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const open = (url: string) =>
    openUrl(url).catch((e) => toast(`${tr("Odkaz se nepodařilo otevřít", "The link could not be opened")}: ${errText(e)}`, "error"));

  const signIn = async () => {
    setError("");
    setBusy(true);
    try {
      const info = await api.msLoginStart();
      if (!alive.current) return;
      setCode(info);
      // The code is also shown, so a refused clipboard changes nothing.
      navigator.clipboard?.writeText(info.userCode).catch(() => undefined);
      open(info.verificationUri);
      const account = await api.msLoginPoll(info.deviceCode, info.interval);
      await reloadAccounts().catch(() => undefined);
      toast(tr(`Přihlášen jako ${account.username}`, `Signed in as ${account.username}`), "success");
    } catch (e) {
      if (alive.current) setError(errText(e));
    } finally {
      if (alive.current) {
        setBusy(false);
        setCode(null);
      }
    }
  };

  const cancel = () => {
    api.msLoginCancel().catch((e) => setError(errText(e)));
  };

  const addOffline = async () => {
    if (!validOfflineName(name) || busy) return;
    setError("");
    setBusy(true);
    try {
      await api.addOffline(name);
      await reloadAccounts().catch(() => undefined);
      toast(tr(`Offline účet ${name} přidán`, `Offline account ${name} added`), "success");
      if (alive.current) {
        setOffline(false);
        setName("");
      }
    } catch (e) {
      if (alive.current) setError(errText(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  return (
    <div className="add-account">
      {code ? (
        <div className="signin-wait" data-state="waiting">
          <p>
            {tr(
              "1. V prohlížeči se otevřela stránka Microsoftu. 2. Vlož tento kód (už je ve schránce):",
              "1. A Microsoft page opened in your browser. 2. Enter this code (it is already on your clipboard):",
            )}
          </p>
          <div className="signin-code" data-code>
            {code.userCode}
          </div>
          <p className="signin-status">
            <span className="ac-spin" aria-hidden="true" />
            {tr("Čekám na přihlášení v prohlížeči…", "Waiting for the sign-in in the browser…")}
          </p>
          <div className="ac-row">
            <button className="btn" onClick={() => open(code.verificationUri)}>
              {tr("Otevřít znovu", "Open again")}
            </button>
            <button className="btn" onClick={cancel}>
              {tr("Zrušit", "Cancel")}
            </button>
          </div>
        </div>
      ) : offline ? (
        <div className="offline-form">
          <h3>{tr("Offline účet", "Offline account")}</h3>
          <p className="ac-muted">
            {tr(
              "Bez koupeného Minecraftu: singleplayer, LAN, sdílené světy a servery bez ověření. Přátelé a chat fungují s heslem k Zarvo účtu.",
              "Without owning Minecraft: singleplayer, LAN, shared worlds and servers without verification. Friends and chat work with your Zarvo account password.",
            )}
          </p>
          <input
            className="field"
            value={name}
            maxLength={OFFLINE_NAME_MAX}
            placeholder={tr("Herní jméno (3–16 znaků)", "In-game name (3–16 characters)")}
            aria-label={tr("Herní jméno (3–16 znaků)", "In-game name (3–16 characters)")}
            onChange={(e) => setName(cleanOfflineName(e.target.value))}
            onKeyDown={(e) => e.key === "Enter" && addOffline()}
            autoFocus
          />
          <div className="ac-row">
            <button className="btn btn-primary" disabled={!validOfflineName(name) || busy} onClick={addOffline}>
              {tr("Přidat", "Add")}
            </button>
            <button
              className="btn"
              onClick={() => {
                setOffline(false);
                setError("");
              }}
            >
              {tr("Zpět", "Back")}
            </button>
          </div>
        </div>
      ) : (
        <div className="add-choices">
          <button className="btn btn-primary btn-ms" disabled={busy} onClick={signIn}>
            <Icon name="accounts" size={16} />
            {tr("Přihlásit přes Microsoft", "Sign in with Microsoft")}
          </button>
          <button className="ac-link" disabled={busy} onClick={() => setOffline(true)}>
            {tr("Nemáš koupený Minecraft? Přidat offline účet", "Don't own Minecraft? Add an offline account")}
          </button>
        </div>
      )}
      {error && (
        <div className="ac-error" role="alert">
          {error}
        </div>
      )}
    </div>
  );
}
