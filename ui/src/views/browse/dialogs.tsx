// The browse page's dialogs, loaded when one first opens: a project's
// details, the manual-download list and Brimkit, the mod assistant.
import { useEffect, useRef, useState } from "react";
import { api } from "../../api";
import { Dialog, Select } from "../../app/Dialog";
import { Icon } from "../../app/icons";
import { Markdown } from "../../app/markdown";
import { plural, tr } from "../../i18n";
import { openUrl } from "../../shell";
import { errText, fmtAgo, fmtNum, LOADER_LABEL, useActions } from "../../store";
import type { Instance } from "../../types";
import { BIcon } from "./icons";
import {
  BOT_LOADERS,
  BOT_VERSIONS,
  botKey,
  botTarget,
  botTurns,
  readBotAnswer,
  readReport,
  webUrl,
  type BotMod,
  type BotMsg,
  type Details,
  type Hit,
  type Kind,
} from "./logic";

const open = (url: string | null | undefined) => {
  const u = webUrl(url);
  if (u) openUrl(u).catch(() => undefined);
};
const modWord = (n: number) => plural(n, ["mod", "mody", "modů"], ["mod", "mods"]);
const dateAgo = (d: string) => {
  const t = Date.parse(d);
  return Number.isFinite(t) ? fmtAgo(t / 1000) : "";
};

export function DetailsDialog({
  hit,
  kind,
  source,
  instance,
  installed,
  busy,
  onInstall,
  onClose,
}: {
  hit: Hit;
  kind: Kind;
  source: string;
  instance: Instance | null;
  installed: boolean;
  busy: boolean;
  onInstall: (version?: string) => void;
  onClose: () => void;
}) {
  const [details, setDetails] = useState<Details | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    let alive = true;
    setDetails(null);
    setError("");
    api
      .projectDetails(source, hit.id, kind, instance?.id ?? null)
      .then((d) => alive && setDetails(d as Details))
      .catch((e) => alive && setError(errText(e)));
    return () => {
      alive = false;
    };
  }, [source, hit.id, kind, instance?.id]);

  const shown = details?.hit ?? hit;
  const versions = (details?.versions ?? []).slice(0, 20);
  const noVersion = !!details && versions.length === 0;
  const isPack = kind === "modpack";
  const mainLabel = isPack ? tr("Vytvořit instanci", "Create instance") : installed ? tr("Přeinstalovat nejnovější", "Reinstall latest") : tr("Nainstalovat", "Install");
  const loader = LOADER_LABEL[instance?.loader ?? ""] ?? instance?.loader ?? "";
  const siteName = source === "curseforge" ? "CurseForge" : "Modrinth";

  return (
    <Dialog
      wide
      className="br-details"
      onClose={onClose}
      title={
        <span className="br-d-title">
          {shown.iconUrl ? <img src={shown.iconUrl} alt="" width={28} height={28} /> : <BIcon name="puzzle" size={22} />}
          {shown.title}
        </span>
      }
      footer={
        <>
          <button className="btn br-site" disabled={!webUrl(shown.url)} onClick={() => open(shown.url)}>
            <BIcon name="external" size={14} />
            {siteName}
          </button>
          <button className="btn btn-primary" disabled={busy || noVersion || !details} aria-busy={busy} onClick={() => onInstall()}>
            {busy && <span className="spinner" aria-hidden="true" />}
            {mainLabel}
          </button>
        </>
      }
    >
      <p className="br-d-by">
        {shown.author && `${tr("od", "by")} ${shown.author} · `}
        {fmtNum(shown.downloads ?? 0)} {tr("stažení", "downloads")}
      </p>
      {error ? (
        <div className="br-callout" role="alert">
          {error}
        </div>
      ) : !details ? (
        <p className="br-d-loading">{tr("Načítám…", "Loading…")}</p>
      ) : (
        <div className="br-d-grid">
          <div className="br-d-body">
            {details.body ? <Markdown text={details.body} html={source === "curseforge"} className="br-md" /> : <p>{shown.description}</p>}
            {details.gallery?.length > 0 && (
              <div className="br-gallery">
                {details.gallery.map((g) => (webUrl(g) ? <img key={g} src={g} alt="" height={120} loading="lazy" /> : null))}
              </div>
            )}
            {(details.warnings ?? []).map((w) => (
              <p key={w} className="br-d-warn">
                {w}
              </p>
            ))}
          </div>
          <div className="br-d-versions">
            <h3>{isPack ? tr("Verze modpacku", "Modpack versions") : tr(`Verze pro ${loader} ${instance?.mcVersion ?? ""}`, `Versions for ${loader} ${instance?.mcVersion ?? ""}`)}</h3>
            {noVersion ? (
              <p className="br-d-none">{tr("Pro tuhle verzi/loader neexistuje žádná verze.", "There is no version for this game version / loader.")}</p>
            ) : (
              <ul>
                {versions.map((v) => (
                  <li key={v.id} className="br-ver">
                    <div className="br-ver-head">
                      <b>{v.versionNumber || v.name}</b>
                      {v.kind !== "release" && <span className={`br-badge ${v.kind === "beta" ? "beta" : "alpha"}`}>{v.kind}</span>}
                    </div>
                    <small>
                      {isPack && `${(v.loaders ?? []).map((l) => LOADER_LABEL[l] ?? l).join(", ")} ${(v.gameVersions ?? []).at(-1) ?? ""} · `}
                      {dateAgo(v.date)}
                    </small>
                    <button className="btn br-ver-btn" disabled={busy} onClick={() => onInstall(v.id)}>
                      {tr("Nainstalovat tuhle verzi", "Install this version")}
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </div>
        </div>
      )}
    </Dialog>
  );
}

export function ManualDialog({ items, onClose }: { items: [string, string][]; onClose: () => void }) {
  return (
    <Dialog
      title={tr("Ruční stažení", "Manual download")}
      onClose={onClose}
      footer={
        <button className="btn" onClick={onClose}>
          {tr("Zavřít", "Close")}
        </button>
      }
    >
      <p className="prompt-label">
        {tr(
          "Autoři těchto modů zakázali stahování mimo CurseForge. Stáhni je v prohlížeči a pak je přetáhni do instance.",
          "The authors of these mods disallow downloads outside CurseForge. Download them in your browser and drag them into the instance.",
        )}
      </p>
      <ul className="br-manual">
        {items.map(([name, url]) => (
          <li key={`${name}\n${url}`}>
            <span>{name}</span>
            <button className="btn" disabled={!webUrl(url)} onClick={() => open(url)}>
              {tr("Otevřít", "Open")}
            </button>
          </li>
        ))}
      </ul>
    </Dialog>
  );
}

const CHIPS: [string, string][] = [
  ["Výkonový balíček pro slabší PC", "Performance pack for a weak PC"],
  ["Hezká grafika se shadery", "Pretty graphics with shaders"],
  ["Vychytávky a QoL mody", "Quality-of-life mods"],
  ["Mody na stavění", "Building mods"],
];

const greeting = (): BotMsg => ({
  role: "assistant",
  local: true,
  content: tr(
    "Ahoj, já jsem Brimkit. Řekni mi, jaký modpack chceš, a já ti poradím mody. Třeba „lehký výkonový balíček pro 1.21.11“ nebo „survival se shadery a minimapou“.",
    'Hey, I\'m Brimkit. Tell me what kind of modpack you want and I\'ll suggest mods. Try "a light performance pack for 1.21.11" or "survival with shaders and a minimap".',
  ),
});

/** Brimkit: opened for an instance it adds to it; otherwise it builds a new one. */
export function Assistant({ instance, onClose }: { instance: Instance | null; onClose: () => void }) {
  const { toast, go, reloadInstances } = useActions();
  const target = botTarget(instance);
  const [mc, setMc] = useState(target.mc);
  const [loader, setLoader] = useState(target.loader);
  const [msgs, setMsgs] = useState<BotMsg[]>(() => [greeting()]);
  const [input, setInput] = useState("");
  const [busy, setBusy] = useState(false);
  const [building, setBuilding] = useState(false);
  const [picked, setPicked] = useState<Map<string, BotMod>>(new Map());
  const chat = useRef<HTMLDivElement>(null);
  const busyRef = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    const el = chat.current;
    el?.scrollTo?.({ top: el.scrollHeight, behavior: "smooth" });
  }, [msgs, busy]);

  const send = async (text: string) => {
    if (!text.trim() || busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setInput("");
    const next: BotMsg[] = [...msgs, { role: "user", content: text }];
    setMsgs(next);
    try {
      const a = readBotAnswer(await api.modbotChat(mc, loader, botTurns(next)));
      if (!alive.current) return;
      setMsgs((cur) => [...cur, { role: "assistant", content: a.reply, mods: a.mods, limited: a.limited }]);
      setPicked((cur) => {
        const m = new Map(cur);
        for (const mod of a.mods) m.set(botKey(mod), mod);
        return m;
      });
    } catch (e) {
      if (!alive.current) return;
      setMsgs((cur) => [...cur, { role: "assistant", local: true, content: tr(`Nepovedlo se se spojit: ${errText(e)}`, `Couldn't reach Brimkit: ${errText(e)}`) }]);
    } finally {
      busyRef.current = false;
      if (alive.current) setBusy(false);
    }
  };

  const toggle = (mod: BotMod) =>
    setPicked((cur) => {
      const m = new Map(cur);
      const k = botKey(mod);
      if (m.has(k)) m.delete(k);
      else m.set(k, mod);
      return m;
    });

  const n = picked.size;
  const act = async () => {
    if (n === 0 || building) return;
    setBuilding(true);
    const slugs = [...picked.keys()];
    try {
      if (instance) {
        // The count is what the installer put in, not what was asked for:
        // entries it skipped must not read as added.
        const report = readReport(await api.modbotAdd(instance.id, slugs));
        const added = report.installed.length;
        toast(tr(`Přidáno do instance: ${added} ${modWord(added)}`, `Added ${added} ${modWord(added)} to the instance`), added > 0 ? "success" : "info");
        onClose();
      } else {
        const made = await api.modbotBuild(mc, loader, "", slugs);
        toast(tr(`Modpack sestaven: ${made.name}`, `Modpack built: ${made.name}`), "success");
        await reloadInstances().catch(() => undefined);
        onClose();
        go({ page: "instance", id: made.id });
      }
    } catch (e) {
      toast(errText(e), "error");
    } finally {
      if (alive.current) setBuilding(false);
    }
  };
  const close = () => {
    if (!building) onClose();
  };

  return (
    <Dialog
      wide
      className="br-bot"
      onClose={close}
      title={
        <span className="br-bot-title">
          <span className="br-bot-badge">
            <BIcon name="sparkles" size={16} />
          </span>
          Brimkit
        </span>
      }
      footer={
        <>
          <span className="br-bot-count">{n > 0 ? `${tr("Vybráno", "Selected")}: ${n} ${modWord(n)}` : tr("Vyber mody z návrhů", "Pick mods from the suggestions")}</span>
          <button className="btn" disabled={building} onClick={close}>
            {tr("Zavřít", "Close")}
          </button>
          <button className="btn btn-primary" disabled={n === 0 || building} aria-busy={building} onClick={() => void act()}>
            {building && <span className="spinner" aria-hidden="true" />}
            {building ? tr("Sestavuju…", "Building…") : instance ? tr(`Přidat (${n})`, `Add (${n})`) : tr(`Sestavit modpack (${n})`, `Build modpack (${n})`)}
          </button>
        </>
      }
    >
      <div className="br-bot-target">
        {instance ? (
          <>
            <span className="br-fixed" aria-disabled="true" title={tr("Verze hry", "Game version")}>
              {mc}
            </span>
            <span className="br-fixed" aria-disabled="true" title={tr("Loader", "Loader")}>
              {LOADER_LABEL[loader] ?? loader}
            </span>
          </>
        ) : (
          <>
            <Select value={mc} options={BOT_VERSIONS.map((v) => ({ value: v, label: v }))} onChange={setMc} label={tr("Verze hry", "Game version")} />
            <Select value={loader} options={BOT_LOADERS.map(([value, label]) => ({ value, label }))} onChange={setLoader} label={tr("Loader", "Loader")} />
          </>
        )}
      </div>
      <div className="br-chat" ref={chat} aria-live="polite">
        {msgs.map((m, i) => (
          <div key={i} className={`br-msg br-msg-${m.role}`}>
            {m.content && <p className="br-bubble">{m.content}</p>}
            {m.limited && <p className="br-limited">{tr("Základní režim bez AI – pořád použitelné.", "Basic mode without AI – still usable.")}</p>}
            {(m.mods ?? []).length > 0 && (
              <div className="br-mods">
                {m.mods!.map((mod) => {
                  const on = picked.has(botKey(mod));
                  return (
                    <button key={botKey(mod)} className={`br-mod${on ? " on" : ""}`} aria-pressed={on} onClick={() => toggle(mod)}>
                      {webUrl(mod.iconUrl) ? <img src={mod.iconUrl} alt="" width={36} height={36} /> : <BIcon name="puzzle" size={22} />}
                      <span className="br-mod-text">
                        <b>{mod.title}</b>
                        <small>
                          <Icon name="download" size={11} /> {fmtNum(mod.downloads)}
                        </small>
                        <span>{mod.reason || mod.description}</span>
                      </span>
                      {on && <Icon name="check" size={16} className="br-mod-check" />}
                    </button>
                  );
                })}
              </div>
            )}
          </div>
        ))}
        {busy && (
          <div className="br-msg br-msg-assistant">
            <p className="br-bubble br-typing" aria-label={tr("Brimkit píše…", "Brimkit is typing…")}>
              <i />
              <i />
              <i />
            </p>
          </div>
        )}
        {msgs.length === 1 && !busy && (
          <div className="br-chips">
            {CHIPS.map(([cs, en]) => (
              <button key={cs} className="chip" onClick={() => void send(tr(cs, en))}>
                {tr(cs, en)}
              </button>
            ))}
          </div>
        )}
      </div>
      <form
        className="br-bot-input"
        onSubmit={(e) => {
          e.preventDefault();
          void send(input);
        }}
      >
        <input className="field" value={input} onChange={(e) => setInput(e.target.value)} placeholder={tr("Napiš, co chceš…", "Say what you want…")} aria-label={tr("Zpráva pro Brimkit", "Message to Brimkit")} />
        <button className="btn btn-primary" type="submit" disabled={busy || !input.trim()} aria-label={tr("Odeslat", "Send")} title={tr("Odeslat", "Send")}>
          <BIcon name="send" size={15} />
        </button>
      </form>
    </Dialog>
  );
}
