// Appearance and layout: colours, design, backgrounds, sizes, sounds, the
// home page's blocks and the sidebar.
import { useState } from "react";
import { api } from "../../api";
import { Preview } from "../../app/DesignPicker";
import { Select } from "../../app/Dialog";
import { NAV, navLabel } from "../../app/nav";
import { tr } from "../../i18n";
import { openDialog } from "../../shell";
import { play as playSound, playClick } from "../../sounds";
import { ACCENT_PRESETS, DESIGN_CARDS, PALETTES, THEME_PRESETS, errText, normaliseAccent, type MainPage, type UiPrefs, useActions, useInstances, usePrefs, useSettings } from "../../store";
import type { ServerRecord } from "../../types";
import { checkSoundFile, hexField, moveInOrder, readSound } from "./logic";
import { Row, Section, Seg, SIcon, Slider, Switch } from "./parts";

const PICTURES = [{ name: "Obrázky", extensions: ["png", "jpg", "jpeg", "webp", "gif"] }];

export function AppearanceSection() {
  const { saveSettings } = useActions();
  const settings = useSettings();
  const accent = normaliseAccent(settings?.accentColor) ?? "#f0661f";
  const bg = settings?.bgStyle ?? "dark";
  const [hex, setHex] = useState("");
  const state = hexField(hex);
  return (
    <Section id="appearance">
      <Row label={tr("Motiv", "Theme")} />
      <div className="set-chips" role="group" aria-label={tr("Motiv", "Theme")}>
        {THEME_PRESETS.map((t) => {
          const on = accent === normaliseAccent(t.accent) && bg === t.palette;
          return (
            <button key={t.key} className={`set-theme${on ? " on" : ""}`} aria-pressed={on} onClick={() => saveSettings({ accentColor: t.accent, bgStyle: t.palette })} data-theme={t.key}>
              <i style={{ background: `linear-gradient(135deg, ${t.accent}, ${PALETTES[t.palette]?.c.panel3 ?? "#111"})` }} />
              {t.name}
            </button>
          );
        })}
      </div>
      <Row label={tr("Barva launcheru", "Launcher colour")} />
      <div className="set-chips" role="group" aria-label={tr("Barva launcheru", "Launcher colour")}>
        {ACCENT_PRESETS.map((a) => (
          <button
            key={a.color}
            className={`set-swatch${accent === a.color ? " on" : ""}`}
            style={{ background: a.color }}
            aria-pressed={accent === a.color}
            aria-label={tr(a.cs, a.en)}
            title={tr(a.cs, a.en)}
            onClick={() => saveSettings({ accentColor: a.color })}
          />
        ))}
        <input type="color" className="set-color" value={accent} onChange={(e) => saveSettings({ accentColor: e.target.value })} aria-label={tr("Vlastní barva", "Custom colour")} />
        <input
          className={`field set-hex${"invalid" in state ? " bad" : ""}`}
          value={hex}
          maxLength={7}
          placeholder="#f0661f"
          aria-label={tr("Hex kód barvy", "Colour hex code")}
          aria-invalid={"invalid" in state}
          aria-describedby={"invalid" in state ? "set-hex-hint" : undefined}
          onChange={(e) => {
            setHex(e.target.value);
            const r = hexField(e.target.value);
            if ("save" in r) void saveSettings({ accentColor: r.save });
          }}
        />
      </div>
      {"invalid" in state && (
        <p className="set-bad" id="set-hex-hint" role="alert">
          {tr("Neplatný hex kód — použij formát #rrggbb.", "Invalid hex code — use the #rrggbb format.")}
        </p>
      )}
      <Row label={tr("Pozadí", "Background")} hint={tr("OLED černá šetří oči v noci a vypadá nejčistěji na záznamu.", "OLED black is easy on the eyes at night and looks cleanest on a recording.")} />
      <div className="set-chips" role="group" aria-label={tr("Pozadí", "Background")}>
        {Object.entries(PALETTES).map(([k, p]) => (
          <button key={k} className={`chip${bg === k ? " on" : ""}`} aria-pressed={bg === k} onClick={() => saveSettings({ bgStyle: k })} data-palette={k}>
            <i className="set-dot" style={{ background: p.c.panel3 }} />
            {tr(p.cs, p.en)}
          </button>
        ))}
      </div>
      <Row label={tr("Náhled", "Preview")} />
      <div className="set-preview" aria-hidden="true">
        <span className="btn btn-primary">{tr("HRÁT", "PLAY")}</span>
        <span className="chip on">Fabric</span>
        <span className="set-switch">
          <input type="checkbox" checked readOnly tabIndex={-1} />
          <span />
        </span>
        <span className="set-rec">● REC</span>
      </div>
    </Section>
  );
}

function SoundPicker({ kind }: { kind: "customClick" | "customHover" }) {
  const { savePrefs, toast } = useActions();
  return (
    <label className="btn set-file">
      <SIcon name="file" size={14} />
      {kind === "customClick" ? tr("Klik", "Click") : tr("Najetí", "Hover")}
      <input
        type="file"
        accept="audio/*"
        className="sr-only"
        onChange={async (e) => {
          const f = e.target.files?.[0];
          e.target.value = "";
          if (!f) return;
          const check = checkSoundFile(f);
          if (!check.ok) {
            toast(check.reason === "size" ? tr("Zvuk je moc velký (max 300 kB)", "The sound is too big (max 300 kB)") : tr("Tohle není zvukový soubor", "That's not a sound file"), "error");
            return;
          }
          const url = await readSound(f);
          if (!url) return toast(tr("Tohle není zvukový soubor", "That's not a sound file"), "error");
          await savePrefs({ [kind]: url } as Partial<UiPrefs>);
          setTimeout(() => playClick(kind === "customClick" ? "click" : "hover"), 100);
        }}
      />
    </label>
  );
}

export function LayoutSection() {
  const { savePrefs, saveSettings, toast } = useActions();
  const prefs = usePrefs();
  const settings = useSettings();
  const nonClassic = prefs.design !== "classic";
  const pick = async (title: string): Promise<string | null> => {
    try {
      const r = await openDialog({ title, filters: PICTURES, copyToDataFolder: true });
      return typeof r === "string" ? r : null;
    } catch (e) {
      toast(errText(e), "error");
      return null;
    }
  };
  const heroes: [UiPrefs["heroBg"], string, string][] = [
    ["sunset", "Západ slunce", "Sunset"],
    ["panorama", "Panorama", "Panorama"],
    ["drop", "Drop", "Drop"],
    ["shot", "Moje hra", "My game"],
    ["custom", "Vlastní", "Custom"],
  ];
  const chooseHero = async (h: UiPrefs["heroBg"]) => {
    if (h !== "custom" || prefs.heroBgImage) return savePrefs({ heroBg: h });
    const img = await pick(tr("Pozadí za postavou", "Background behind the character"));
    if (img) await savePrefs({ heroBg: "custom", heroBgImage: img });
  };
  const homeBlocks: [string, string, string][] = [
    ["versions", "Verze Minecraftu", "Minecraft versions"],
    ["instances", "Moje instance", "My instances"],
    ["friends", "Kamarádi", "Friends"],
    ["news", "Novinky", "News"],
  ];
  const packs: [UiPrefs["clickPack"], string, string][] = [
    ["soft", "Jemné", "Soft"],
    ["pop", "Pop", "Pop"],
    ["wood", "Dřevo", "Wood"],
    ["retro", "Retro", "Retro"],
    ["custom", "Vlastní", "Custom"],
  ];
  return (
    <Section id="customize">
      <Row label="Design" />
      <div className="set-designs">
        {DESIGN_CARDS.map((c) => (
          <button key={c.key} className={`dp-card set-design${prefs.design === c.key ? " on" : ""}`} aria-pressed={prefs.design === c.key} onClick={() => savePrefs({ design: c.key, designPicked: true })} data-design-card={c.key}>
            <Preview design={c.key} />
            <b>{tr(c.cs, c.en)}</b>
          </button>
        ))}
      </div>
      {nonClassic && (
        <>
          <Row label={tr("Pozadí na Domů", "Home background")}>
            {prefs.heroBg === "custom" && prefs.heroBgImage && (
              <button
                className="btn"
                onClick={async () => {
                  const img = await pick(tr("Pozadí za postavou", "Background behind the character"));
                  if (img) await savePrefs({ heroBg: "custom", heroBgImage: img });
                }}
              >
                {tr("Změnit obrázek", "Change picture")}
              </button>
            )}
          </Row>
          <div className="set-chips" role="group" aria-label={tr("Pozadí na Domů", "Home background")}>
            {heroes.map(([h, cs, en]) => (
              <button key={h} className={`chip${prefs.heroBg === h ? " on" : ""}`} aria-pressed={prefs.heroBg === h} onClick={() => void chooseHero(h)} data-hero={h}>
                {tr(cs, en)}
              </button>
            ))}
          </div>
        </>
      )}
      <Row label={tr("Obrázek na pozadí", "Background picture")}>
        <button
          className="btn"
          onClick={async () => {
            const img = await pick(tr("Obrázek na pozadí", "Background picture"));
            if (img) await savePrefs({ bgImage: img });
          }}
        >
          {tr("Vybrat obrázek", "Choose picture")}
        </button>
        {prefs.bgImage && (
          <button className="btn btn-ghost" onClick={() => savePrefs({ bgImage: "" })}>
            {tr("Odebrat", "Remove")}
          </button>
        )}
      </Row>
      {/* The launcher's background in small: the picture as dimmed and blurred
          behind the window, a panel over it as the glass setting draws one;
          without a picture, the palette's background. */}
      <div className={`set-bgpreview${prefs.bgImage ? " pic" : ""}${prefs.bgImage && prefs.glass ? " glass" : ""}`} aria-hidden="true" data-picture={prefs.bgImage || undefined}>
        {prefs.bgImage && <i className="set-bgpreview-pic" />}
        <span className="set-bgpreview-bar" />
        <span className="set-bgpreview-panel" />
      </div>
      {prefs.bgImage && (
        <>
          <Row label={tr("Ztmavení", "Dimming")}>
            <Slider value={prefs.bgDim} min={0} max={0.9} step={0.05} onCommit={(v) => savePrefs({ bgDim: v })} label={tr("Ztmavení", "Dimming")} format={(v) => `${Math.round(v * 100)} %`} />
          </Row>
          <Row label={tr("Rozmazání", "Blur")}>
            <Slider value={prefs.bgBlur} min={0} max={30} step={1} onCommit={(v) => savePrefs({ bgBlur: v })} label={tr("Rozmazání", "Blur")} format={(v) => `${v} px`} />
          </Row>
          <Row label={tr("Průhledné panely", "See-through panels")}>
            <Switch checked={prefs.glass} onChange={(v) => savePrefs({ glass: v })} label={tr("Průhledné panely", "See-through panels")} />
          </Row>
        </>
      )}
      <Row label={tr("Zaoblení", "Corners")}>
        <Seg value={prefs.radius} onChange={(v) => savePrefs({ radius: v })} label={tr("Zaoblení", "Corners")} options={[["sharp", tr("Ostré", "Sharp")], ["normal", tr("Normální", "Normal")], ["round", tr("Kulaté", "Round")]]} />
      </Row>
      <Row label={tr("Velikost rozhraní", "Interface size")}>
        <Slider value={prefs.scale} min={0.85} max={1.25} step={0.05} onCommit={(v) => savePrefs({ scale: v })} label={tr("Velikost rozhraní", "Interface size")} format={(v) => `${Math.round(v * 100)} %`} />
      </Row>
      <Row label={tr("Písmo", "Font")}>
        <Seg value={prefs.font} onChange={(v) => savePrefs({ font: v })} label={tr("Písmo", "Font")} options={[["inter", "Inter"], ["system", tr("Systémové", "System")], ["rounded", tr("Oblé", "Rounded")], ["mono", "Mono"]]} />
      </Row>
      <Row label={tr("Animace", "Animations")}>
        <Switch checked={prefs.animations} onChange={(v) => savePrefs({ animations: v })} label={tr("Animace", "Animations")} />
      </Row>
      <Row label={tr("Postranní panel", "Sidebar")}>
        <Seg value={prefs.sidebar} onChange={(v) => savePrefs({ sidebar: v })} label={tr("Postranní panel", "Sidebar")} options={[["full", tr("Široký", "Wide")], ["compact", tr("Jen ikony", "Icons only")]]} />
      </Row>
      <Row label={tr("Hustota", "Density")}>
        <Seg value={prefs.density} onChange={(v) => savePrefs({ density: v })} label={tr("Hustota", "Density")} options={[["comfortable", tr("Pohodlná", "Comfortable")], ["compact", tr("Kompaktní", "Compact")]]} />
      </Row>
      <Row label={tr("Zvuky rozhraní", "Interface sounds")}>
        <Switch checked={prefs.sounds} onChange={(v) => savePrefs({ sounds: v })} label={tr("Zvuky rozhraní", "Interface sounds")} />
        <button className="btn" onClick={() => playSound("launch", true)}>
          {tr("Vyzkoušet", "Try")}
        </button>
      </Row>
      {prefs.sounds && (
        <>
          <Row label={tr("Hlasitost", "Volume")}>
            <Slider
              value={prefs.soundVolume}
              min={0}
              max={1}
              step={0.05}
              onCommit={async (v) => {
                await savePrefs({ soundVolume: v });
                playSound("done");
              }}
              label={tr("Hlasitost", "Volume")}
              format={(v) => `${Math.round(v * 100)} %`}
            />
          </Row>
          <Row label={tr("Zvuky kliknutí", "Click sounds")}>
            <Switch checked={prefs.clickSounds} onChange={(v) => savePrefs({ clickSounds: v, clickSoundsSet: true })} label={tr("Zvuky kliknutí", "Click sounds")} />
          </Row>
          {prefs.clickSounds && (
            <>
              <Row label={tr("Zvuk tlačítek", "Button sound")}>
                <Seg
                  value={prefs.clickPack}
                  label={tr("Zvuk tlačítek", "Button sound")}
                  options={packs.map(([k, cs, en]) => [k, tr(cs, en)])}
                  onChange={async (v) => {
                    await savePrefs({ clickPack: v });
                    setTimeout(() => playClick("click"), 50);
                  }}
                />
              </Row>
              {prefs.clickPack === "custom" && (
                <Row label={tr("Vlastní zvuky", "Custom sounds")} hint={tr("Max 300 kB na zvuk.", "At most 300 kB per sound.")}>
                  <SoundPicker kind="customClick" />
                  <SoundPicker kind="customHover" />
                  <button className="icon-btn" onClick={() => savePrefs({ customClick: "", customHover: "" })} aria-label={tr("Smazat vlastní zvuky", "Clear custom sounds")} title={tr("Smazat vlastní zvuky", "Clear custom sounds")}>
                    <SIcon name="trash" />
                  </button>
                </Row>
              )}
            </>
          )}
        </>
      )}
      <Row label={tr("Domovská stránka", "Home page")} />
      <div className="set-chips" role="group" aria-label={tr("Domovská stránka", "Home page")}>
        {homeBlocks.map(([k, cs, en]) => {
          const shown = !prefs.homeHidden.includes(k);
          return (
            <button key={k} className={`chip${shown ? " on" : ""}`} aria-pressed={shown} onClick={() => savePrefs({ homeHidden: shown ? [...prefs.homeHidden, k] : prefs.homeHidden.filter((x) => x !== k) })}>
              {tr(cs, en)}
            </button>
          );
        })}
      </div>
      <Row label={tr("Obrázek updatu na pozadí", "Update art in the background")}>
        <Switch checked={prefs.homeArt} onChange={(v) => savePrefs({ homeArt: v })} label={tr("Obrázek updatu na pozadí", "Update art in the background")} />
      </Row>
      <Row label={tr("Úvodní stránka", "Start page")}>
        <Select value={prefs.startPage} options={NAV.map((n) => ({ value: n.page, label: navLabel(n.label) }))} onChange={(v) => savePrefs({ startPage: v as MainPage })} label={tr("Úvodní stránka", "Start page")} />
      </Row>
      <NavOrder />
      <Shortcuts />
      <Row
        label={tr("Zarvo Mod (menu ve hře)", "Zarvo Mod (in-game menu)")}
        hint={tr(
          "Pravý Shift ve hře: PvP HUD, zoom, freelook, natáčení. Když ho vypneš, launcher ho do žádné instance nedá. Témata menu a HUD layouty najdeš přímo ve hře.",
          "Right Shift in the game: PvP HUD, zoom, freelook, recording. Turned off, the launcher puts it in no instance. Menu themes and HUD layouts are in the game itself.",
        )}
      >
        <Switch checked={settings?.zarvoMod !== false} onChange={(v) => saveSettings({ zarvoMod: v })} label={tr("Zarvo Mod (menu ve hře)", "Zarvo Mod (in-game menu)")} />
      </Row>
    </Section>
  );
}

function NavOrder() {
  const { savePrefs } = useActions();
  const prefs = usePrefs();
  return (
    <>
      <Row label={tr("Levý panel", "Left panel")} />
      <ol className="set-navorder">
        {prefs.navOrder.map((p, i) => {
          const hidden = prefs.navHidden.includes(p);
          const label = navLabel(NAV.find((n) => n.page === p)?.label ?? p);
          return (
            <li key={p} className={hidden ? "dim" : ""} data-nav-row={p}>
              <span>{label}</span>
              <button className="icon-btn" disabled={i === 0} onClick={() => savePrefs({ navOrder: moveInOrder(prefs.navOrder, i, -1) })} aria-label={tr(`${label} nahoru`, `${label} up`)}>
                <SIcon name="up" />
              </button>
              <button className="icon-btn" disabled={i === prefs.navOrder.length - 1} onClick={() => savePrefs({ navOrder: moveInOrder(prefs.navOrder, i, 1) })} aria-label={tr(`${label} dolů`, `${label} down`)}>
                <SIcon name="down" />
              </button>
              <button
                className="icon-btn"
                aria-pressed={!hidden}
                onClick={() => savePrefs({ navHidden: hidden ? prefs.navHidden.filter((x) => x !== p) : [...prefs.navHidden, p] })}
                aria-label={hidden ? tr(`Ukázat ${label}`, `Show ${label}`) : tr(`Schovat ${label}`, `Hide ${label}`)}
              >
                <SIcon name={hidden ? "eyeoff" : "eye"} />
              </button>
            </li>
          );
        })}
      </ol>
    </>
  );
}

function Shortcuts() {
  const { savePrefs } = useActions();
  const prefs = usePrefs();
  const instances = useInstances();
  const [kind, setKind] = useState<"instance" | "server">("instance");
  const [servers, setServers] = useState<ServerRecord[] | null>(null);
  const loadServers = () =>
    api
      .listServers()
      .then(setServers)
      .catch(() => setServers([]));
  const pinned = (k: string, id: string) => prefs.shortcuts.some((s) => s.kind === k && s.id === id);
  const options =
    kind === "instance"
      ? instances.filter((i) => !pinned("instance", i.id)).map((i) => ({ value: i.id, label: i.name }))
      : (servers ?? []).filter((s) => s.instance && !pinned("server", s.id)).map((s) => ({ value: s.id, label: s.name }));
  const nameOf = (s: { kind: string; id: string }) =>
    s.kind === "instance" ? instances.find((i) => i.id === s.id)?.name ?? s.id : servers?.find((x) => x.id === s.id)?.name ?? s.id;
  return (
    <>
      <Row label={tr("Zkratky v panelu", "Sidebar shortcuts")} />
      <ul className="set-shortcuts">
        {prefs.shortcuts.map((s, i) => (
          <li key={`${s.kind}:${s.id}`}>
            <SIcon name={s.kind === "instance" ? "play" : "server"} size={14} />
            <span>{nameOf(s)}</span>
            <button className="icon-btn" onClick={() => savePrefs({ shortcuts: prefs.shortcuts.filter((_, j) => j !== i) })} aria-label={tr(`Odebrat ${nameOf(s)}`, `Remove ${nameOf(s)}`)}>
              <SIcon name="trash" />
            </button>
          </li>
        ))}
      </ul>
      <div className="set-row-ctl set-add">
        <Seg
          value={kind}
          label={tr("Druh zkratky", "Shortcut kind")}
          options={[["instance", "Instance"], ["server", tr("Server", "Server")]]}
          onChange={(k) => {
            setKind(k);
            if (k === "server" && servers === null) void loadServers();
          }}
        />
        {options.length === 0 ? (
          <span className="set-hint">{tr("Není co přidat", "Nothing to add")}</span>
        ) : (
          <Select value="" options={[{ value: "", label: tr("+ Přidat…", "+ Add…") }, ...options]} onChange={(id) => id && savePrefs({ shortcuts: [...prefs.shortcuts, { kind, id }] })} label={tr("+ Přidat…", "+ Add…")} />
        )}
      </div>
    </>
  );
}
