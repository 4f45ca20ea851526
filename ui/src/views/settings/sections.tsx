// Quick join, general, performance, integrations, secrets and about.
import { useEffect, useState } from "react";
import { api } from "../../api";
import { Dialog, Select } from "../../app/Dialog";
import { SecretsCard } from "../../app/SecretsCard";
import { plural, tr } from "../../i18n";
import { openDialog, openPath, pathJoin } from "../../shell";
import { errText, fmtSize, useActions, useInstances, useMoving, usePrefs, useSettings, useSystem, useTaskProgress } from "../../store";
import { FEATURED } from "../home/servers";
import { addOwnServer, gb, QUICK_CUSTOM_MAX, QUICK_NAME_MAX, ramSliderMax, RAM_MIN_MB, RAM_STEP_MB, removeOwnServer, sizeEntry } from "./logic";
import { Row, Section, Seg, SIcon, Slider, Switch } from "./parts";

const env = (import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {};
const CF_CONSOLE_URL = env.VITE_CF_CONSOLE_URL ?? "https://console.curseforge.com/";
const LOW_SPACE = 10 * 1024 ** 3;

export function QuickSection() {
  const { saveSettings, savePrefs } = useActions();
  const settings = useSettings();
  const prefs = usePrefs();
  const instances = useInstances();
  const streamer = settings?.streamerMode === true;
  const quick = settings?.quickServers ?? {};
  const options = [{ value: "", label: tr("Zeptat se při kliknutí", "Ask when clicked") }, ...instances.map((i) => ({ value: i.id, label: `${i.name} — ${i.mcVersion}` }))];
  const choose = (id: string, v: string) => {
    const next = { ...quick };
    if (v) next[id] = v;
    else delete next[id];
    void saveSettings({ quickServers: next });
  };
  const select = (id: string, name: string) => (
    <Select value={quick[id] ?? ""} options={options} label={tr(`Instance pro ${name}`, `Instance for ${name}`)} onChange={(v) => choose(id, v)} />
  );
  return (
    <Section id="quick">
      {FEATURED.map((s) => {
        const hidden = prefs.quickHidden.includes(s.id);
        return (
          <div key={s.id} className="set-quick" data-quick={s.id}>
            <img src={s.logo} alt="" className="set-quick-logo" />
            <div className="set-quick-text">
              <b>{s.name}</b>
              <span>{streamer ? "••••••" : s.address}</span>
            </div>
            <Switch
              checked={!hidden}
              onChange={(v) => savePrefs({ quickHidden: v ? prefs.quickHidden.filter((x) => x !== s.id) : [...prefs.quickHidden, s.id] })}
              label={tr(`Zobrazit tlačítko v horní liště: ${s.name}`, `Show the button in the top bar: ${s.name}`)}
            />
            {hidden ? <span className="set-hint">{tr("Schováno", "Hidden")}</span> : select(s.id, s.name)}
          </div>
        );
      })}
      {prefs.quickCustom.map((s) => {
        const name = s.name || s.address;
        return (
          <div key={s.id} className="set-quick" data-quick={s.id}>
            <SIcon name="server" size={22} />
            <div className="set-quick-text">
              <b>{name}</b>
              <span>{streamer ? "••••••" : s.address}</span>
            </div>
            {select(s.id, name)}
            <button
              className="btn btn-ghost"
              // The instance chosen for it goes with it, in the same save.
              onClick={() => {
                const r = removeOwnServer(prefs.quickCustom, quick, s.id);
                void saveSettings({ quickServers: r.quickServers, ui: { ...prefs, quickCustom: r.quickCustom } });
              }}
            >
              {tr("Odebrat z horní lišty", "Remove from the top bar")}
            </button>
          </div>
        );
      })}
      {prefs.quickCustom.length < QUICK_CUSTOM_MAX && <AddOwnServer />}
    </Section>
  );
}

function AddOwnServer() {
  const { savePrefs } = useActions();
  const prefs = usePrefs();
  const [name, setName] = useState("");
  const [address, setAddress] = useState("");
  const add = () => {
    const next = addOwnServer(prefs.quickCustom, name, address, Date.now());
    if (!next) return;
    void savePrefs({ quickCustom: next });
    setName("");
    setAddress("");
  };
  return (
    <form
      className="set-quick-add"
      data-quick-add
      onSubmit={(e) => {
        e.preventDefault();
        add();
      }}
    >
      <span className="set-label">{tr(`Vlastní server (nejvýš ${QUICK_CUSTOM_MAX})`, `Your own server (at most ${QUICK_CUSTOM_MAX})`)}</span>
      <input className="field" value={name} maxLength={QUICK_NAME_MAX} onChange={(e) => setName(e.target.value)} placeholder={tr("Můj server", "My server")} aria-label={tr("Název", "Name")} />
      <input className="field" value={address} onChange={(e) => setAddress(e.target.value)} placeholder="mc.example.net" aria-label={tr("Adresa", "Address")} spellCheck={false} />
      <button className="btn" type="submit" disabled={!address.trim()}>
        <SIcon name="plus" />
        {tr("Přidat", "Add")}
      </button>
    </form>
  );
}

function DataFolder() {
  const { toast } = useActions();
  const settings = useSettings();
  const moving = useMoving();
  const task = useTaskProgress("move-data");
  const dir = settings?.dataDir ?? "";
  const [free, setFree] = useState<number | null>(null);
  useEffect(() => {
    let alive = true;
    if (dir)
      api
        .freeSpace(dir)
        .then((n) => alive && setFree(typeof n === "number" ? n : null))
        .catch(() => alive && setFree(null));
    return () => {
      alive = false;
    };
  }, [dir]);
  return (
    <>
      <Row label={tr("Složka s daty", "Data folder")} hint={<code className="set-path">{dir}</code>}>
        <button className="icon-btn" onClick={() => openPath(dir).catch((e) => toast(errText(e), "error"))} aria-label={tr("Otevřít složku", "Open folder")} title={tr("Otevřít složku", "Open folder")}>
          <SIcon name="folder" />
        </button>
        <button
          className="btn"
          title={tr("Log launcheru (to samé, co vypisuje terminál)", "The launcher's log (the same the terminal shows)")}
          onClick={() =>
            api
              .logPath()
              .then((p) => openPath(p))
              .catch((e) => toast(errText(e), "error"))
          }
        >
          Log
        </button>
        <MoveButton />
      </Row>
      {free !== null && (
        <p className={`set-free${free < LOW_SPACE ? " low" : ""}`}>
          {tr(`Volné místo na disku: ${fmtSize(free)}`, `Free disk space: ${fmtSize(free)}`)}
          {free < LOW_SPACE && tr(" — málo místa, přesuň data na jiný disk", " — low on space, move your data to another disk")}
        </p>
      )}
      {(moving || task) && (
        <div className="set-move" role="status" data-move-progress>
          <span className="spin" aria-hidden="true" />
          {task?.label || tr("Přesouvám data", "Moving data")}
        </div>
      )}
    </>
  );
}

/** "Přesunout data": the chosen folder plus "ZarvoClient" becomes the data folder. */
export function MoveButton({ onDone }: { onDone?: () => void }) {
  const { moveDataDir, toast } = useActions();
  const settings = useSettings();
  const moving = useMoving();
  const start = async () => {
    try {
      const picked = await openDialog({ directory: true, defaultPath: settings?.dataDir, title: tr("Přesunout data", "Move data") });
      if (typeof picked !== "string") return;
      onDone?.();
      await moveDataDir(await pathJoin(picked, "ZarvoClient"));
    } catch (e) {
      toast(errText(e), "error");
    }
  };
  return (
    <button className="btn" onClick={start} disabled={moving} aria-busy={moving} data-move-data>
      {moving && <span className="spin" aria-hidden="true" />}
      {tr("Přesunout data", "Move data")}
    </button>
  );
}

export function GeneralSection() {
  const { saveSettings } = useActions();
  const settings = useSettings();
  if (!settings) return <Section id="general">{null}</Section>;
  return (
    <Section id="general">
      <Row label={tr("Jazyk", "Language")}>
        <Seg value={settings.language === "en" ? "en" : "cs"} label={tr("Jazyk", "Language")} onChange={(v) => saveSettings({ language: v })} options={[["cs", "Čeština"], ["en", "English"]]} />
      </Row>
      <Row label={tr("Po spuštění hry", "After the game starts")} hint={tr("Schovaný launcher nebere výkon hře. Po zavření hry se sám ukáže.", "A hidden launcher takes no performance from the game. It comes back when the game closes.")}>
        <Seg
          value={settings.onLaunch}
          label={tr("Po spuštění hry", "After the game starts")}
          onChange={(v) => saveSettings({ onLaunch: v })}
          options={[["hide", tr("Schovat launcher", "Hide the launcher")], ["keep", tr("Nechat otevřený", "Keep it open")], ["close", tr("Zavřít launcher", "Close the launcher")]]}
        />
      </Row>
      <DataFolder />
      <Row
        label={tr("Otevřít okno s logy při spuštění hry", "Open the log window when the game starts")}
        hint={tr("Samostatné okno s živým logem hry (jako Lunar Client) – hodí se na druhý monitor nebo při ladění pádů.", "A separate window with the game's live log (like Lunar Client) – handy on a second monitor or when chasing crashes.")}
      >
        <Switch checked={settings.logWindowOnLaunch} onChange={(v) => saveSettings({ logWindowOnLaunch: v })} label={tr("Otevřít okno s logy při spuštění hry", "Open the log window when the game starts")} />
      </Row>
      <Row label={tr("Zálohovat světy po zavření hry", "Back up worlds after the game closes")} hint={tr("Po každém hraní se světy instance uloží do zálohy (zabírá místo).", "After each session the instance's worlds are backed up (takes space).")}>
        <Switch checked={settings.backupOnExit} onChange={(v) => saveSettings({ backupOnExit: v })} label={tr("Zálohovat světy po zavření hry", "Back up worlds after the game closes")} />
      </Row>
    </Section>
  );
}

interface Hardware {
  cpu?: string;
  threads?: number;
  gpus?: string[];
  totalRamMb?: number;
}

export function PerformanceSection() {
  const { saveSettings } = useActions();
  const settings = useSettings();
  const system = useSystem();
  const [hw, setHw] = useState<Hardware | null>(null);
  useEffect(() => {
    let alive = true;
    api
      .hardwareInfo()
      .then((h) => alive && h && typeof h === "object" && setHw(h as Hardware))
      .catch(() => undefined);
    return () => {
      alive = false;
    };
  }, []);
  if (!settings) return <Section id="performance">{null}</Section>;
  const total = system?.totalRamMb ?? 0;
  const recommended = system?.recommendedRamMb || 4096;
  const max = ramSliderMax(total);
  return (
    <Section id="performance">
      <Row label={tr("Tvůj počítač", "Your computer")} />
      <div className="set-tiles">
        <div className="set-tile">
          <small>{tr("Procesor", "Processor")}</small>
          <b>{hw?.cpu ?? "—"}</b>
          {hw?.threads ? <span>{`${hw.threads} ${plural(hw.threads, ["vlákno", "vlákna", "vláken"], ["thread", "threads"])}`}</span> : null}
        </div>
        <div className="set-tile">
          <small>{tr("Grafika", "Graphics")}</small>
          <b>{hw?.gpus?.length ? hw.gpus.join(", ") : "—"}</b>
        </div>
        <div className="set-tile">
          <small>RAM</small>
          <b>{total ? `${gb(total)} GB` : "—"}</b>
          <span>{tr(`hře doporučeno ${gb(recommended)} GB`, `${gb(recommended)} GB recommended for the game`)}</span>
        </div>
      </div>
      {settings.ramMb !== recommended && (
        <button className="btn" onClick={() => saveSettings({ ramMb: recommended, gc: "auto" })}>
          {tr(`Použít doporučené (${gb(recommended)} GB RAM)`, `Use recommended (${gb(recommended)} GB RAM)`)}
        </button>
      )}
      {hw?.threads && hw.threads <= 8 ? (
        <p className="set-note">
          {tr(
            `Máš ${hw.threads} ${plural(hw.threads, ["vlákno", "vlákna", "vláken"], ["", ""])} procesoru. Nejvíc FPS ti vezme Distant Horizons — na hraní zapni u instance Lehký režim a v OBS nahrávej přes NVENC (grafika), ne x264 (procesor).`,
            `You have ${hw.threads} processor ${plural(hw.threads, ["", "", ""], ["thread", "threads"])}. Distant Horizons costs the most FPS — turn on Light mode for the instance when playing and record in OBS with NVENC (graphics), not x264 (processor).`,
          )}
        </p>
      ) : null}
      <Row label="Garbage collector" hint={tr("ZGC skoro úplně odstraní záseky při úklidu paměti (doporučuje ho i Distant Horizons). Funguje na Minecraftu 1.20.5+.", "ZGC almost removes the stutters of memory clean-up (Distant Horizons recommends it too). Works on Minecraft 1.20.5+.")}>
        <Seg value={settings.gc || "auto"} label="Garbage collector" onChange={(v) => saveSettings({ gc: v })} options={[["auto", tr("Automaticky (doporučeno)", "Automatic (recommended)")], ["zgc", tr("ZGC (plynulost)", "ZGC (smoothness)")], ["g1", tr("G1 (klasický)", "G1 (classic)")]]} />
      </Row>
      <Row
        label={tr(`Výchozí paměť (RAM): ${gb(settings.ramMb)} GB`, `Default memory (RAM): ${gb(settings.ramMb)} GB`)}
        hint={tr(
          `PC má ${total ? gb(total) : "?"} GB, doporučeno ${gb(recommended)} GB. Moc RAM = delší záseky při úklidu paměti.`,
          `The PC has ${total ? gb(total) : "?"} GB, ${gb(recommended)} GB recommended. Too much RAM = longer stutters during memory clean-up.`,
        )}
      >
        <Slider live value={Math.min(settings.ramMb, max)} min={RAM_MIN_MB} max={max} step={RAM_STEP_MB} onCommit={(v) => saveSettings({ ramMb: v })} label={tr("Výchozí paměť (RAM)", "Default memory (RAM)")} format={(v) => `${gb(v)} GB`} />
      </Row>
      <Row label={tr("Vyšší priorita hry", "Higher game priority")}>
        <Switch checked={settings.highPriority} onChange={(v) => saveSettings({ highPriority: v })} label={tr("Vyšší priorita hry", "Higher game priority")} />
      </Row>
      <Row label={tr("Výchozí rozlišení okna", "Default window size")}>
        <input className="field set-num" type="number" min={0} defaultValue={settings.width} aria-label={tr("Šířka", "Width")} onBlur={(e) => saveSettings({ width: sizeEntry(e.target.value, 1280) })} />
        <span aria-hidden="true">×</span>
        <input className="field set-num" type="number" min={0} defaultValue={settings.height} aria-label={tr("Výška", "Height")} onBlur={(e) => saveSettings({ height: sizeEntry(e.target.value, 720) })} />
      </Row>
      <label className="set-field">
        <span>{tr("Extra JVM argumenty (všechny instance)", "Extra JVM arguments (all instances)")}</span>
        <input className="field" defaultValue={settings.jvmArgs} onBlur={(e) => e.target.value !== settings.jvmArgs && saveSettings({ jvmArgs: e.target.value })} />
        <small>{tr("Launcher už používá optimalizované flagy. Měň jen když víš, co děláš.", "The launcher already uses tuned flags. Change them only if you know what you're doing.")}</small>
      </label>
      <label className="set-field">
        <span>{tr("Wrapper příkaz (všechny instance)", "Wrapper command (all instances)")}</span>
        <input className="field" placeholder="prime-run" defaultValue={settings.wrapperCommand} onBlur={(e) => e.target.value !== settings.wrapperCommand && saveSettings({ wrapperCommand: e.target.value })} />
        <small>{tr("Před příkaz můžeš dát proměnné, např. „DRI_PRIME=1 gamemoderun“.", "Variables may come before the command, e.g. “DRI_PRIME=1 gamemoderun”.")}</small>
      </label>
    </Section>
  );
}

export function IntegrationsSection() {
  const { saveSettings, toast } = useActions();
  const settings = useSettings();
  const [key, setKey] = useState(settings?.curseforgeKey ?? "");
  const [show, setShow] = useState(false);
  if (!settings) return <Section id="integrations">{null}</Section>;
  const changed = key.trim() !== settings.curseforgeKey;
  return (
    <Section id="integrations">
      <Row
        label={tr("CurseForge API klíč", "CurseForge API key")}
        hint={
          <>
            {tr("Vlastní klíč získáš v ", "You get your own key in the ")}
            <a href={CF_CONSOLE_URL} target="_blank" rel="noreferrer">
              {tr("konzoli pro vývojáře", "developer console")}
            </a>
            . {tr("Zarvo Client má klíč zabudovaný — sem vlož jen vlastní, pokud ho chceš použít místo něj.", "Zarvo Client has a key built in — put your own here only if you want to use it instead.")}
          </>
        }
      />
      <div className="set-key">
        {/* Masked, never logged or toasted: the key is the user's secret. */}
        <input className="field" type={show ? "text" : "password"} autoComplete="off" spellCheck={false} value={key} onChange={(e) => setKey(e.target.value)} aria-label={tr("CurseForge API klíč", "CurseForge API key")} data-cf-key />
        <button className="icon-btn" onClick={() => setShow(!show)} aria-pressed={show} aria-label={show ? tr("Skrýt klíč", "Hide key") : tr("Ukázat klíč", "Show key")}>
          <SIcon name={show ? "eyeoff" : "eye"} />
        </button>
        {changed && (
          <button
            className="btn btn-primary"
            onClick={async () => {
              await saveSettings({ curseforgeKey: key.trim() });
              setKey(key.trim());
              toast(tr("Uloženo", "Saved"), "success");
            }}
          >
            {tr("Uložit", "Save")}
          </button>
        )}
      </div>
      <Row label={tr("Discord status", "Discord status")} hint={tr("Ukáže na Discordu „Hraje Zarvo Client“, verzi a co zrovna hraješ.", "Shows “Playing Zarvo Client” on Discord, the version and what you're playing.")}>
        <Switch checked={settings.discordRpc} onChange={(v) => saveSettings({ discordRpc: v })} label="Discord status" />
      </Row>
    </Section>
  );
}

export function SecretsSection() {
  return (
    <Section id="secrets">
      <SecretsCard />
    </Section>
  );
}

export function AboutSection() {
  const { checkUpdate, saveSettings } = useActions();
  const system = useSystem();
  const instances = useInstances();
  const [checking, setChecking] = useState(false);
  const [warn, setWarn] = useState(false);
  return (
    <Section id="about">
      <p className="set-about-name">Zarvo Client {system?.version ?? ""}</p>
      <p className="set-hint">{tr("Launcher pro natáčení. Mody z Modrinthu a CurseForge, Java z Eclipse Temurin.", "A launcher for recording. Mods from Modrinth and CurseForge, Java from Eclipse Temurin.")}</p>
      <div className="set-row-ctl">
        <button
          className="btn"
          disabled={checking}
          onClick={async () => {
            setChecking(true);
            await checkUpdate(true);
            setChecking(false);
          }}
        >
          {tr("Zkontrolovat aktualizace", "Check for updates")}
        </button>
        {/* The guide's folder step re-points the data folder without moving
            anything: with instances present that would hide them all. */}
        <button className="btn" onClick={() => (instances.length > 0 ? setWarn(true) : void saveSettings({ onboarded: false }))}>
          {tr("Průvodce nastavením", "Setup guide")}
        </button>
      </div>
      {warn && (
        <Dialog
          title={tr("Průvodce nastavením", "Setup guide")}
          onClose={() => setWarn(false)}
          footer={
            <>
              <button className="btn btn-ghost" onClick={() => setWarn(false)}>
                {tr("Zrušit", "Cancel")}
              </button>
              <MoveButton onDone={() => setWarn(false)} />
            </>
          }
        >
          <p role="alert">
            {tr(
              "Průvodce by znovu vybral složku s daty bez přesunu a tvoje instance by v launcheru zmizely. Složku s daty změníš bezpečně tlačítkem „Přesunout data“.",
              "The guide would pick the data folder again without moving anything, and your instances would disappear from the launcher. Change the data folder safely with “Move data”.",
            )}
          </p>
        </Dialog>
      )}
    </Section>
  );
}
