// The accounts page: the active player in 3D, its skin and cape, the skin
// library with its editor, and the list of accounts with adding.
import { useCallback, useEffect, useState } from "react";
import { api } from "../../api";
import { usePrompt } from "../../app/Dialog";
import { Icon } from "../../app/icons";
import { convertFileSrc } from "../../core";
import { tr } from "../../i18n";
import { openDialog } from "../../shell";
import { errText, useAccounts, useActions, useActiveAccount, useSettings } from "../../store";
import type { AccountInfo, Cape } from "../../types";
import { heldViews, PlayerModel } from "../skins/PlayerModel";
import { AddAccount } from "./AddAccount";
import { AccountHead, useFetchedImage } from "./head";
import { accountKindLine, appliedText, asSkinEntries, cleanOfflineName, type SkinEntry } from "./logic";
import "./accounts.css";
import { useAction } from "../../app/useAction";

// Loaded ahead while the library is shown, and awaited before the editor is
// put on the page: a lazy component would show its fallback first and React
// holds a revealed fallback back for a while, which would delay the first frame.
const loadEditor = () => import("../skins/SkinEditor");
type EditorComponent = Awaited<ReturnType<typeof loadEditor>>["default"];
export const EDITOR_OPEN_MARK = "skin-editor-open";

function PlayerCard({ account }: { account: AccountInfo }) {
  const { toast } = useActions();
  const [, attempt] = useAction();
  const skin = useFetchedImage(account.skinUrl);
  const [capes, setCapes] = useState<Cape[]>([]);
  const active = capes.find((c) => c.active) ?? null;
  const capeImg = useFetchedImage(active?.url);
  useEffect(() => {
    let alive = true;
    setCapes([]);
    // Reading capes fails quietly: no cape.
    if (account.kind === "msa")
      api
        .getCapes(account.id)
        .then((c) => alive && setCapes(Array.isArray(c) ? c : []))
        .catch(() => undefined);
    return () => {
      alive = false;
    };
  }, [account.id, account.kind]);

  const choose = async (cape: Cape | null) => {
    await attempt(async () => {
      await api.setCape(account.id, cape?.id ?? null);
      setCapes((cs) => cs.map((c) => ({ ...c, active: c.id === cape?.id })));
      toast(cape ? `Cape: ${cape.alias}` : tr("Cape skryta", "Cape hidden"), "success");
    });
  };

  return (
    <section className="card acc-player">
      <PlayerModel
        skin={skin}
        cape={capeImg}
        slim={account.skinVariant === "SLIM"}
        options={{ width: 260, height: 340, rotate: 0.6, animate: 0.6, zoom: 0.85, dragButton: 0 }}
      />
      <div className="acc-player-name">{account.username}</div>
      {account.kind === "msa" && capes.length > 0 && (
        <div className="ac-row acc-capes" role="group" aria-label="Cape">
          <button className={`ac-chip${!active ? " on" : ""}`} aria-pressed={!active} onClick={() => choose(null)}>
            {tr("Bez cape", "No cape")}
          </button>
          {capes.map((c) => (
            <button key={c.id} className={`ac-chip${c.active ? " on" : ""}`} aria-pressed={c.active} onClick={() => choose(c)}>
              {c.alias}
            </button>
          ))}
        </div>
      )}
    </section>
  );
}

function SkinCard({ account }: { account: AccountInfo }) {
  const { toast, reloadAccounts } = useActions();
  const [, attempt] = useAction();
  const [slim, setSlim] = useState(account.skinVariant === "SLIM");
  const [player, setPlayer] = useState("");
  useEffect(() => setSlim(account.skinVariant === "SLIM"), [account.id, account.skinVariant]);

  const run = async (job: () => Promise<unknown>, done: string) => {
    await attempt(async () => {
      await job();
      toast(done, "success");
    });
    await reloadAccounts().catch(() => undefined);
  };
  const upload = async () => {
    let path: string | string[] | null;
    try {
      path = await openDialog({ filters: [{ name: "PNG", extensions: ["png"] }] });
    } catch (e) {
      toast(errText(e), "error");
      return;
    }
    if (typeof path !== "string") return;
    await run(() => api.uploadSkin(account.id, path, slim ? "slim" : "classic"), tr("Skin změněn", "Skin changed"));
  };
  const byName = async () => {
    const name = player.trim();
    if (name.length < 3) return;
    await run(() => api.skinFromPlayer(account.id, name), tr(`Máš skin hráče ${name}`, `You now wear ${name}'s skin`));
  };

  return (
    <section className="card acc-skin">
      <h2 className="acc-h">{tr("Změnit skin", "Change skin")}</h2>
      {account.kind !== "msa" && (
        <p className="ac-muted">
          {tr(
            "Skin offline účtu uvidíš ty a ostatní hráči s Zarvo Clientem (když jsi přihlášený do přátel). Ostatní klienti ukazují výchozí skin.",
            "You and other players with Zarvo Client (when signed in to friends) see an offline account's skin. Other clients show the default skin.",
          )}
        </p>
      )}
      <div className="ac-row">
        <button className={`ac-chip${!slim ? " on" : ""}`} aria-pressed={!slim} onClick={() => setSlim(false)}>
          {tr("Klasický (Steve)", "Classic (Steve)")}
        </button>
        <button className={`ac-chip${slim ? " on" : ""}`} aria-pressed={slim} onClick={() => setSlim(true)}>
          Slim (Alex)
        </button>
      </div>
      <button className="btn" onClick={upload}>
        {tr("Nahrát .png skin", "Upload a .png skin")}
      </button>
      <label className="acc-field">
        <span>{tr("Skin podle jména hráče", "Skin by player name")}</span>
        <div className="ac-row">
          <input
            className="field"
            value={player}
            maxLength={16}
            onChange={(e) => setPlayer(cleanOfflineName(e.target.value))}
            onKeyDown={(e) => e.key === "Enter" && byName()}
          />
          <button className="btn" disabled={player.trim().length < 3} onClick={byName}>
            {tr("Použít", "Use")}
          </button>
        </div>
      </label>
      {account.skinUrl && (
        <button className="ac-link" onClick={() => run(() => api.resetSkin(account.id), tr("Skin vrácen na výchozí", "Skin restored to the default"))}>
          {tr("Vrátit výchozí skin", "Restore the default skin")}
        </button>
      )}
    </section>
  );
}

/** The 8 × 8 face of a library skin, scaled without smoothing. */
function SkinFace({ file, size = 44 }: { file: string; size?: number }) {
  const k = size / 8;
  return (
    <span
      className="acc-face"
      style={{
        width: size,
        height: size,
        backgroundImage: `url("${convertFileSrc(file).replace(/["\\\n\r]/g, "")}")`,
        backgroundSize: `${64 * k}px ${64 * k}px`,
        backgroundPosition: `${-8 * k}px ${-8 * k}px`,
      }}
      aria-hidden="true"
    />
  );
}

interface EditorOpen {
  id: string | null;
  name: string;
  slim: boolean;
}

function SkinLibrary({ account }: { account: AccountInfo }) {
  const { toast, reloadAccounts } = useActions();
  const [, attempt] = useAction();
  const ask = usePrompt();
  const [entries, setEntries] = useState<SkinEntry[] | null>(null);
  const [editor, setEditor] = useState<{ open: EditorOpen; Editor: EditorComponent } | null>(null);

  const reload = useCallback(async () => {
    try {
      setEntries(asSkinEntries(await api.skinlibList()));
    } catch (e) {
      setEntries((cur) => cur ?? []);
      toast(errText(e), "error");
    }
  }, [toast]);
  useEffect(() => {
    reload();
  }, [reload]);
  // The editor's code is fetched ahead, so opening it only has to draw.
  useEffect(() => {
    loadEditor().catch(() => undefined);
    // Leaving the page with the editor open must not keep the models still.
    return () => {
      heldViews.on = false;
    };
  }, []);

  const change = async (job: () => Promise<unknown>, done?: string) => {
    await attempt(async () => {
      await job();
      if (done) toast(done, "success");
    });
    await reload();
  };
  const fromPc = async () => {
    let path: string | string[] | null;
    try {
      path = await openDialog({ filters: [{ name: "PNG", extensions: ["png"] }] });
    } catch (e) {
      toast(errText(e), "error");
      return;
    }
    if (typeof path !== "string") return;
    await change(() => api.skinlibAddFile(path, "", account.skinVariant === "SLIM" ? "slim" : "classic"), tr("Přidáno do knihovny", "Added to the library"));
  };
  const byName = async () => {
    const player = await ask({
      title: tr("Uložit skin hráče", "Save a player's skin"),
      label: tr("Herní jméno hráče, jehož skin chceš uložit do knihovny.", "The in-game name of the player whose skin you want to keep in the library."),
      placeholder: tr("Jméno hráče", "Player name"),
    });
    if (!player) return;
    await change(() => api.skinlibAddPlayer(player, ""), tr("Přidáno do knihovny", "Added to the library"));
  };
  const rename = async (e: SkinEntry) => {
    const name = await ask({ title: tr("Přejmenovat skin", "Rename skin"), initial: e.name });
    if (!name || name === e.name) return;
    await change(() => api.skinlibRename(e.id, name));
  };
  const apply = async (e: SkinEntry) => {
    try {
      await api.skinlibApply(account.id, e.id);
      await reloadAccounts().catch(() => undefined);
      toast(appliedText(e.name), "success");
    } catch (err) {
      toast(errText(err), "error");
    }
  };
  const openEditor = async (o: EditorOpen) => {
    try {
      performance.clearMarks(EDITOR_OPEN_MARK);
      performance.mark(EDITOR_OPEN_MARK);
    } catch {
      // Only a measurement.
    }
    heldViews.on = true;
    try {
      const { default: Editor } = await loadEditor();
      setEditor({ open: o, Editor });
    } catch (e) {
      heldViews.on = false;
      toast(errText(e), "error");
    }
  };

  return (
    <section className="card acc-lib">
      <h2 className="acc-h">{tr("Knihovna skinů", "Skin library")}</h2>
      <div className="ac-row acc-lib-actions">
        <button className="btn" onClick={() => change(() => api.skinlibAddCurrent(account.id, "Můj skin"), tr("Aktuální skin uložen", "Current skin saved"))}>
          {tr("Uložit aktuální", "Save current")}
        </button>
        <button className="btn" onClick={fromPc}>
          {tr("Z PC", "From PC")}
        </button>
        <button className="btn" onClick={byName}>
          {tr("Podle jména", "By name")}
        </button>
        <button className="btn btn-primary" onClick={() => openEditor({ id: null, name: "Můj skin", slim: false })}>
          {tr("Nakreslit nový", "Draw a new one")}
        </button>
      </div>
      {entries && entries.length === 0 && (
        <p className="ac-muted acc-lib-empty">
          {tr("Zatím prázdné. Ulož si sem skiny a přepínej mezi nimi jedním klikem.", "Empty so far. Keep skins here and switch between them with one click.")}
        </p>
      )}
      {entries && entries.length > 0 && (
        <ul className="acc-lib-list">
          {entries.map((e) => (
            <li key={e.id} className="acc-lib-item" data-skin={e.id}>
              <button className="acc-face-btn" onClick={() => apply(e)} title={tr("Nasadit", "Wear")} aria-label={tr(`Nasadit ${e.name}`, `Wear ${e.name}`)}>
                <SkinFace file={e.file} />
              </button>
              <button className="acc-lib-name" onClick={() => rename(e)} title={tr("Přejmenovat skin", "Rename skin")}>
                {e.name}
              </button>
              <button
                className="icon-btn"
                title={tr("Upravit", "Edit")}
                aria-label={tr("Upravit", "Edit")}
                onClick={() => openEditor({ id: e.id, name: tr(`${e.name} (upravený)`, `${e.name} (edited)`), slim: e.variant === "slim" })}
              >
                <Icon name="sparkle" size={15} />
              </button>
              <button className="icon-btn" title={tr("Smazat", "Delete")} aria-label={tr("Smazat", "Delete")} onClick={() => change(() => api.skinlibRemove(e.id))}>
                <Icon name="close" size={15} />
              </button>
            </li>
          ))}
        </ul>
      )}
      {editor && (
        <editor.Editor
          id={editor.open.id}
          name={editor.open.name}
          slim={editor.open.slim}
          account={account.id}
          onClose={() => {
            heldViews.on = false;
            setEditor(null);
          }}
          onSaved={() => {
            reload();
            reloadAccounts().catch(() => undefined);
            toast(tr("Skin uložen", "Skin saved"), "success");
          }}
        />
      )}
    </section>
  );
}

function AccountRow({ account }: { account: AccountInfo }) {
  const { reloadAccounts } = useActions();
  const settings = useSettings();
  // Switching and removing failures only reach the log, as page errors do.
  const act = (job: () => Promise<unknown>) =>
    job()
      .catch((e) => api.log("error", errText(e)))
      .then(() => reloadAccounts())
      .catch(() => undefined);
  return (
    <li className={`acc-row${account.active ? " active" : ""}`} data-account={account.id}>
      <AccountHead account={account} size={36} />
      <div className="acc-row-text">
        <b>{account.username}</b>
        <span>{accountKindLine(account, !!settings?.streamerMode)}</span>
      </div>
      {account.active ? (
        <span className="acc-active">{tr("Aktivní", "Active")}</span>
      ) : (
        <button className="btn acc-use" onClick={() => act(() => api.setActiveAccount(account.id))}>
          {tr("Použít", "Use")}
        </button>
      )}
      <button
        className="icon-btn acc-remove"
        title={tr(`Odebrat ${account.username}`, `Remove ${account.username}`)}
        aria-label={tr(`Odebrat ${account.username}`, `Remove ${account.username}`)}
        onClick={() => act(() => api.removeAccount(account.id))}
      >
        <Icon name="close" size={15} />
      </button>
    </li>
  );
}

export default function AccountsView() {
  const accounts = useAccounts();
  const activeAccount = useActiveAccount();
  return (
    <div className="acc-page">
      <div className="acc-left">
        {activeAccount ? (
          <>
            <PlayerCard key={`p-${activeAccount.id}`} account={activeAccount} />
            <SkinCard key={`s-${activeAccount.id}`} account={activeAccount} />
            <SkinLibrary key={`l-${activeAccount.id}`} account={activeAccount} />
          </>
        ) : (
          <section className="card acc-none">{tr("Žádný účet", "No account")}</section>
        )}
      </div>
      <div className="acc-right">
        <section className="card">
          <h2 className="acc-h">{tr("Tvoje účty", "Your accounts")}</h2>
          {accounts.length === 0 ? (
            <p className="ac-muted acc-list-empty">{tr("Zatím žádný účet.", "No account yet.")}</p>
          ) : (
            <ul className="acc-list">
              {accounts.map((a) => (
                <AccountRow key={a.id} account={a} />
              ))}
            </ul>
          )}
        </section>
        <section className="card">
          <h2 className="acc-h">{tr("Přidat účet", "Add account")}</h2>
          <AddAccount />
        </section>
      </div>
    </div>
  );
}
