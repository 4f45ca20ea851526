// The home page in its four designs: classic around one optimised game
// version per release; life, forge and arcade around the last played instance.
import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { api } from "../../api";
import { convertFileSrc } from "../../core";
import { speedrunClick } from "../../app/secrets";
import { Icon } from "../../app/icons";
import { plural, tr } from "../../i18n";
import { errText, fmtAgo, fmtDuration, LOADER_LABEL, type Store, useAccounts, useActions, useActiveAccount, useInstances, useIsRunning, usePrefs, useReady, useRunning, useSettings, useTaskProgress } from "../../store";
import { sharedClipsList } from "../../store/clipsPrefetch";
import type { Instance, LastPlace } from "../../types";
import "../instances/instances.css";
import { gridKeys, NewInstanceHost } from "../instances/InstancesView";
import { byPlayThenName } from "../instances/listing";
import { InstanceIcon } from "../instances/InstanceIcon";
import { InstanceCard, MASK, NewInstanceCard, PlayStopButton, ProgressBar } from "../instances/parts";
import { artPicture, useLastPlace, useVersionArt } from "./caches";
import { byRecentPlay, HOME_VERSIONS, homeVersion, isManaged, loaderColour, managedFor } from "./homeLogic";
import "./home.css";
import { FEATURED, pingFeatured, type Featured, type Ping } from "./servers";
import { AccountHead } from "../accounts/head";
import { Menu, type MenuItem } from "../../app/Menu";
import { PlayerModel } from "../skins/PlayerModel";
import { FriendsCard, FriendsPill, useOnlineFriends } from "./FriendsCard";
import { MusicSpot } from "../music/bits";
import { usePlayerSkin } from "./playerSkin";
import { firstMonthlyNotice, monthYear, recapOffers, type Period } from "./stats";
import { useAction } from "../../app/useAction";

const Profile = lazy(() => import("./Profile"));
const ServerJoinDialog = lazy(() => import("../deeplink/ServerJoinDialog").then((m) => ({ default: m.ServerJoinDialog })));

export default function HomeView() {
  const { toast } = useActions();
  const prefs = usePrefs();
  const ready = useReady();
  const [dialog, setDialog] = useState(false);
  const withProfile = prefs.design !== "classic";
  // The month's recap is announced once per month, even across restarts; not
  // before the settings are read, so it comes in the user's language and design.
  useEffect(() => {
    const m = recapOffers(new Date()).monthly;
    if (!ready || !withProfile || !m) return;
    let store: Storage | null = null;
    try {
      store = window.localStorage;
    } catch {
      return;
    }
    if (firstMonthlyNotice(m, store))
      toast(tr(`Tvůj ${monthYear(m)} v Zarvou je připravený, najdeš ho na Domů`, `Your ${monthYear(m)} in Zarvo is ready, you'll find it on Home`), "info");
  }, [ready, withProfile, toast]);
  const open = () => setDialog(true);
  const body =
    prefs.design === "life" ? <LifeHome onNew={open} /> : prefs.design === "forge" ? <ForgeHome onNew={open} /> : prefs.design === "arcade" ? <ArcadeHome onNew={open} /> : <ClassicHome onNew={open} />;
  return (
    <div className={`home home-${prefs.design}`} data-design={prefs.design}>
      {body}
      <NewInstanceHost open={dialog} onClose={() => setDialog(false)} />
    </div>
  );
}

const placeText = (p: LastPlace | null, streamer: boolean) => (p ? (p.kind === "server" && streamer ? MASK : p.name) : null);
const loaderOf = (i: Instance) => LOADER_LABEL[i.loader] ?? i.loader;
const stopGame = (s: Pick<Store, "toast">, id: string) => api.kill(id).catch((e) => s.toast(errText(e), "error"));

// ---- shared pieces ----

function ServerCard({ s, banner }: { s: Featured; banner?: boolean }) {
  const { play, go } = useActions();
  const settings = useSettings();
  const instances = useInstances();
  const [ping, setPing] = useState<Ping | null | undefined>(undefined);
  const streamer = settings?.streamerMode === true;
  useEffect(() => {
    let alive = true;
    pingFeatured(s).then((p) => alive && setPing(p));
    return () => {
      alive = false;
    };
  }, [s]);
  const [asking, setAsking] = useState(false);
  const remembered = settings?.quickServers?.[s.id];
  const rememberedHere = remembered && instances.some((i) => i.id === remembered) ? remembered : undefined;
  const join = () => {
    if (!s.address) go({ page: "servers" });
    else if (rememberedHere) void play(rememberedHere, s.address);
    else setAsking(true);
  };
  const status =
    ping === undefined
      ? "…"
      : ping
        ? banner
          ? `${ping.online ?? 0} ${plural(ping.online ?? 0, ["hráč", "hráči", "hráčů"], ["player", "players"])} online`
          : `● ${ping.pingMs ?? "?"} ms · ${ping.online ?? 0}/${ping.max ?? 0}`
        : "offline";
  return (
    <div className={`srv-card${banner ? " srv-banner" : ""}`} style={{ "--srv": s.accent } as React.CSSProperties}>
      <img className="srv-logo" src={s.logo} alt="" />
      <div className="srv-text">
        <div className="srv-name">{s.name}</div>
        {!banner && <div className="srv-addr">{streamer ? MASK : s.address || "—"}</div>}
        <div className={`srv-status${ping ? " on" : ""}`}>{status}</div>
      </div>
      <button className="btn srv-join" onClick={join} aria-label={`${tr("Připojit", "Join")}: ${s.name}`}>
        {tr("Připojit", "Join")}
      </button>
      {asking && (
        <Suspense fallback={null}>
          <ServerJoinDialog
            server={{ id: s.id, name: s.name, address: s.address, version: s.version, logo: s.logo, accent: s.accent }}
            onClose={() => setAsking(false)}
            onPick={(id) => {
              setAsking(false);
              void play(id, s.address);
            }}
          />
        </Suspense>
      )}
    </div>
  );
}

function ServerList({ banner }: { banner?: boolean }) {
  return (
    <div className="srv-list">
      {FEATURED.map((s) => (
        <ServerCard key={s.id} s={s} banner={banner} />
      ))}
    </div>
  );
}

const DEFAULT_STAGE = "/bg/sunset.webp";

/** The stage instance's picture, as the user chose it for the home background. */
function StageBackground({ inst, place }: { inst: Instance | null; place: LastPlace | null }) {
  const prefs = usePrefs();
  const art = useVersionArt();
  const [pano, setPano] = useState<string[] | null>(null);
  const version = inst?.mcVersion;
  useEffect(() => {
    if (prefs.heroBg !== "panorama" || !version) return;
    let alive = true;
    api
      .titlePanorama(version)
      .then((l) => alive && setPano(l.length ? l : null))
      .catch(() => alive && setPano(null));
    return () => {
      alive = false;
    };
  }, [prefs.heroBg, version]);
  let pics: string[] = [];
  if (prefs.heroBg === "panorama" && pano) pics = [...pano, pano[0]];
  else if (prefs.heroBg === "drop") pics = [artPicture(version ? art[version] : undefined, true) ?? ""].filter(Boolean);
  else if (prefs.heroBg === "shot" && place?.image) pics = [place.image];
  else if (prefs.heroBg === "custom" && prefs.heroBgImage) pics = [convertFileSrc(prefs.heroBgImage)];
  // Whatever is missing (no instance, no art, no screenshot), the stage keeps a background of its own.
  if (!pics.length) pics = [DEFAULT_STAGE];
  return (
    <div className={`stage-bg${pics.length > 1 ? " strip" : ""}`} aria-hidden="true">
      {pics.map((p, i) => (
        <img key={i} src={p} alt="" />
      ))}
    </div>
  );
}

function BigPlay({ inst, onNew }: { inst: Instance | null; onNew: () => void }) {
  const actions = useActions();
  const running = useIsRunning(inst?.id);
  const busy = !!useTaskProgress(inst?.id);
  if (!inst)
    return (
      <button className="btn btn-primary big-play" onClick={onNew}>
        {tr("NOVÁ INSTANCE", "NEW INSTANCE")}
      </button>
    );
  return running ? (
    <button className="btn btn-danger big-play" onClick={() => stopGame(actions, inst.id)}>
      {tr("ZASTAVIT", "STOP")}
    </button>
  ) : (
    <button className="btn btn-primary big-play" disabled={busy} onClick={() => void actions.play(inst.id)}>
      {busy ? <span className="spinner" aria-hidden="true" /> : <Icon name="play" size={18} />}
      {tr("HRÁT", "PLAY")}
    </button>
  );
}

/** "My profile" and the recaps on offer today. */
function ProfileButtons() {
  const [view, setView] = useState<{ recap: Period | null } | null>(null);
  const offers = recapOffers(new Date());
  const year = offers.yearly?.year ?? new Date().getFullYear();
  return (
    <div className="profile-btns">
      <button className="btn" onClick={() => setView({ recap: null })}>
        {tr("Můj profil", "My profile")}
      </button>
      {offers.monthly && (
        <button className="btn" onClick={() => setView({ recap: offers.monthly })}>
          {tr(`Tvůj ${monthYear(offers.monthly)}`, `Your ${monthYear(offers.monthly)}`)}
        </button>
      )}
      {offers.yearly && (
        <button className="btn" onClick={() => setView({ recap: offers.yearly })}>
          {`Zarvo Wrapped ${offers.yearly.year}`}
        </button>
      )}
      {view && (
        <Suspense fallback={null}>
          <Profile view={view} year={year} onView={setView} onClose={() => setView(null)} />
        </Suspense>
      )}
    </div>
  );
}

// ---- classic ----

function Confetti() {
  return (
    <div className="confetti" aria-hidden="true">
      {Array.from({ length: 26 }, (_, i) => (
        <i key={i} style={{ "--a": `${(i / 26) * 360}deg`, "--d": `${60 + ((i * 37) % 60)}px`, "--c": ["#f0661f", "#facc15", "#22c55e", "#38bdf8", "#e11d48"][i % 5] } as React.CSSProperties} />
      ))}
    </div>
  );
}

function ClassicHome({ onNew }: { onNew: () => void }) {
  const actions = useActions();
  const { savePrefs, play, toast, reloadInstances, go } = actions;
  const prefs = usePrefs();
  const instances = useInstances();
  const running = useRunning();
  const settings = useSettings();
  const version = homeVersion(prefs.homeVersion);
  const art = useVersionArt();
  const managed = managedFor(instances, version);
  const isRunning = !!managed && running.includes(managed.id);
  const managedTask = useTaskProgress(managed?.id);
  const place = useLastPlace(managed?.id, isRunning);
  const [creating, setCreating] = useState(false);
  const [confetti, setConfetti] = useState(0);
  const wasRunning = useRef(isRunning);
  const scroller = useRef<HTMLDivElement>(null);
  const streamer = settings?.streamerMode === true;
  const hidden = (k: string) => prefs.homeHidden.includes(k);
  const bg = prefs.homeArt ? artPicture(art[version], true) : null;

  useEffect(() => {
    if (isRunning && !wasRunning.current) setConfetti((n) => n + 1);
    wasRunning.current = isRunning;
  }, [isRunning]);

  // The art behind the page dims as the page scrolls.
  useEffect(() => {
    const content = scroller.current?.closest(".content");
    if (!content || !bg) return;
    const onScroll = () => {
      const el = scroller.current;
      if (!el) return;
      const top = content.scrollTop;
      el.style.setProperty("--hs", String(Math.min(1, top / 500)));
      el.classList.toggle("dim", top >= 160);
    };
    content.addEventListener("scroll", onScroll, { passive: true });
    return () => content.removeEventListener("scroll", onScroll);
  }, [bg]);

  const busy = creating || !!managedTask;
  const playClick = async (e: React.MouseEvent) => {
    if (e.shiftKey) {
      speedrunClick(version);
      return;
    }
    if (managed && isRunning) return void stopGame(actions, managed.id);
    if (managed) return void play(managed.id);
    toast(tr(`Připravuji Minecraft ${version} s Zarvo optimalizacemi…`, `Preparing Minecraft ${version} with Zarvo optimisations…`), "info");
    setCreating(true);
    try {
      const inst = await api.createInstance({ name: `Zarvo ${version}`, icon: "zap", group: "Zarvo", mcVersion: version, loader: "fabric", loaderVersion: "" }, [], true);
      await reloadInstances().catch(() => undefined);
      setCreating(false);
      // The game starts all the same; what the optimisation could not install is named.
      if (inst.problems.length) toast(tr(`Minecraft ${version} je připravený, ale něco se nepodařilo: `, `Minecraft ${version} is ready, but some things failed: `) + inst.problems.join("; "), "error");
      await play(inst.id);
    } catch (err) {
      setCreating(false);
      toast(errText(err), "error");
    }
  };
  const cont = placeText(place, streamer);
  const others = byPlayThenName(instances.filter((i) => !isManaged(i))).slice(0, 7);

  return (
    <div className="classic" ref={scroller}>
      {bg && (
        <div className="classic-art" aria-hidden="true">
          <img src={bg} alt="" />
        </div>
      )}
      <div className="classic-main">
        <section className="classic-hero">
          <FriendsPill />
          <h2 className="classic-title">{`${version} Fabric`}</h2>
          <p className="classic-sub">{art[version]?.name ?? tr("Minecraft s Zarvo optimalizacemi", "Minecraft with Zarvo optimisations")}</p>
          {managedTask && <ProgressBar p={managedTask} />}
          <div className="classic-actions">
            <div className="confetti-host">
              <button className={`btn ${isRunning ? "btn-danger" : "btn-primary"} big-play`} disabled={busy && !isRunning} onClick={playClick}>
                {isRunning ? tr("ZASTAVIT", "STOP") : busy ? (managed ? tr("SPOUŠTÍM", "STARTING") : tr("PŘIPRAVUJI", "PREPARING")) : tr("HRÁT", "PLAY")}
              </button>
              {confetti > 0 && <Confetti key={confetti} />}
            </div>
            <button
              className="icon-btn classic-gear"
              disabled={!managed}
              title={managed ? tr("Nastavení instance", "Instance settings") : tr("Instance vznikne při prvním spuštění", "The instance is created on first launch")}
              aria-label={managed ? tr("Nastavení instance", "Instance settings") : tr("Instance vznikne při prvním spuštění", "The instance is created on first launch")}
              onClick={() => managed && go({ page: "instance", id: managed.id })}
            >
              <Icon name="settings" size={18} />
            </button>
          </div>
          {managed && cont && !isRunning && (
            <button className="btn btn-ghost classic-continue" onClick={() => void play(managed.id, place!.kind === "server" ? place!.name : `world:${place!.name}`)}>
              {tr(`Pokračovat: ${cont}`, `Continue: ${cont}`)}
            </button>
          )}
        </section>

        {!hidden("versions") && (
          <div className="version-tiles" role="radiogroup" aria-label={tr("Verze", "Versions")}>
            {HOME_VERSIONS.map((v) => {
              const pic = artPicture(art[v], false);
              return (
                <button key={v} role="radio" aria-checked={v === version} className={`version-tile${v === version ? " on" : ""}`} onClick={() => savePrefs({ homeVersion: v })}>
                  {pic && <img src={pic} alt="" />}
                  <span>{`${v} Fabric`}</span>
                </button>
              );
            })}
            <button className="version-tile more" onClick={() => go({ page: "instances" })}>
              <span>{tr("Další", "More")}</span>
            </button>
          </div>
        )}

        {!hidden("instances") && (
          <section className="home-sec">
            <div className="home-sec-head">
              <h2>{tr("Tvoje instance", "Your instances")}</h2>
              <button className="btn btn-ghost" onClick={() => go({ page: "instances" })}>
                {tr("Zobrazit vše", "Show all")}
              </button>
            </div>
            <div className="inst-grid" onKeyDown={gridKeys}>
              {others.map((i) => (
                <InstanceCard key={i.id} inst={i} />
              ))}
              <NewInstanceCard onOpen={onNew} />
            </div>
          </section>
        )}
      </div>
      <aside className="classic-side">
        {!hidden("friends") && <FriendsCard />}
        <MusicSpot />
        {!hidden("news") && (
          <section className="card news-card">
            <span className="tag">0.7.6</span>
            <h2>{tr("Now Playing ve hře", "Now Playing in game")}</h2>
            <ul>
              <li>{tr("Písnička se ve hře zobrazí i když se obal nenačte", "The song shows in game even when the cover fails to load")}</li>
              <li>{tr("Rychlejší odpověď launcheru pro HUD", "Faster launcher answers for the HUD")}</li>
            </ul>
          </section>
        )}
        <section>
          <h2 className="side-head">{tr("Servery", "Servers")}</h2>
          <ServerList />
        </section>
      </aside>
    </div>
  );
}

// ---- life ----

function LifeHome({ onNew }: { onNew: () => void }) {
  const { go } = useActions();
  const instances = useInstances();
  const running = useRunning();
  const activeAccount = useActiveAccount();
  const sorted = byRecentPlay(instances);
  const friendsOnline = useOnlineFriends();
  const skin = usePlayerSkin(activeAccount);
  const stage = sorted[0] ?? null;
  const place = useLastPlace(stage?.id, !!stage && running.includes(stage.id));
  const [clipCount, setClipCount] = useState<number | null>(null);
  useEffect(() => {
    let alive = true;
    loadClipCount().then((n) => alive && setClipCount(n));
    return () => {
      alive = false;
    };
  }, []);
  const total = instances.reduce((s, i) => s + (i.playtimeSecs ?? 0), 0);
  const clips = clipCount ?? 0;
  const stats: { key: string; v: string; label: string; go: () => void }[] = [
    { key: "time", v: fmtDuration(total), label: tr("odehráno celkem", "played in total"), go: () => go({ page: "instances" }) },
    { key: "clips", v: String(clips), label: plural(clips, ["klip", "klipy", "klipů"], ["clip", "clips"]), go: () => go({ page: "clips" }) },
    { key: "instances", v: String(instances.length), label: plural(instances.length, ["instance", "instance", "instancí"], ["instance", "instances"]), go: () => go({ page: "instances" }) },
    { key: "friends", v: String(friendsOnline), label: plural(friendsOnline, ["kamarád online", "kamarádi online", "kamarádů online"], ["friend online", "friends online"]), go: () => go({ page: "friends" }) },
  ];
  return (
    <div className="life">
      <div className="life-main">
        {/* The greeting itself is the page's heading; the head and the profile sit under it. */}
        <div className="life-greet">
          {activeAccount && <AccountHead account={activeAccount} size={36} />}
          <ProfileButtons />
        </div>
        <section className="life-stage">
          <StageBackground inst={stage} place={place} />
          {stage && (
            <div className="life-tag">
              <InstanceIcon icon={stage.icon} template={stage.template} box={28} />
              <span className="life-tag-name" title={stage.name}>
                {stage.name}
              </span>
              <span className="life-tag-sub">{`${loaderOf(stage)} ${stage.mcVersion}`}</span>
            </div>
          )}
          {activeAccount && (
            <PlayerModel
              className="life-player"
              skin={skin.url}
              slim={skin.slim}
              options={{ width: 180, height: 240, rotate: 0, animate: 0.6, turn: -0.4, zoom: 0.8, dragButton: 0, wheelZoom: false }}
            />
          )}
          <div className="life-stage-actions">
            <AccountSwitcher />
            <button className="btn" onClick={() => go({ page: "accounts" })}>
              {tr("Skiny", "Skins")}
            </button>
            <button className="btn" onClick={() => go({ page: "settings", tab: "appearance" })}>
              {tr("Vzhled", "Appearance")}
            </button>
          </div>
        </section>
        <div className="life-stats">
          {stats.map((s) => (
            <button key={s.key} className="life-stat" onClick={s.go}>
              <b>{s.v}</b>
              <span>{s.label}</span>
            </button>
          ))}
        </div>
        <section className="life-rows">
          {sorted.length === 0 ? (
            <button className="life-empty" onClick={onNew}>
              <span className="inst-card-plus" aria-hidden="true">
                +
              </span>
              <span>{tr("Vytvoř svou první instanci", "Create your first instance")}</span>
            </button>
          ) : (
            sorted.slice(0, 4).map((i) => {
              const on = running.includes(i.id);
              return (
                <div key={i.id} className="life-row" style={{ "--lc": loaderColour(i.loader) } as React.CSSProperties}>
                  <InstanceIcon icon={i.icon} template={i.template} box={36} />
                  <button className="life-row-name" onClick={() => go({ page: "instance", id: i.id })}>
                    <b title={i.name}>{i.name}</b>
                    <span>
                      <i className="life-loader">{loaderOf(i)}</i> {i.mcVersion} · {i.lastPlayed ? fmtAgo(i.lastPlayed) : tr("nehráno", "not played")}
                    </span>
                  </button>
                  {on && (
                    <button className="btn" aria-label={`Log: ${i.name}`} onClick={() => go({ page: "instance", id: i.id, tab: "log" })}>
                      Log
                    </button>
                  )}
                  <PlayStopButton inst={i} named />
                  <button className="icon-btn" aria-label={`${tr("Nastavení", "Settings")}: ${i.name}`} onClick={() => go({ page: "instance", id: i.id, tab: "settings" })}>
                    <Icon name="settings" size={16} />
                  </button>
                </div>
              );
            })
          )}
        </section>
      </div>
      <aside className="life-side">
        <ServerList banner />
        <button className="btn btn-ghost" onClick={() => go({ page: "servers" })}>
          {tr("Další servery", "More servers")}
        </button>
        <FriendsCard />
        <MusicSpot />
        <div className="life-side-btns">
          <button className="btn" onClick={() => go({ page: "instances" })}>
            {tr("Instance", "Instances")}
          </button>
          <button className="btn" onClick={() => go({ page: "browse" })}>
            {tr("Přidat mody", "Add mods")}
          </button>
        </div>
      </aside>
    </div>
  );
}

/** The accounts as a menu: choosing another makes it the active one. */
function AccountSwitcher() {
  const { reloadAccounts, go } = useActions();
  const [, attempt] = useAction();
  const accounts = useAccounts();
  const activeAccount = useActiveAccount();
  const choose = async (id: string) => {
    if (id === activeAccount?.id) return;
    await attempt(async () => {
      await api.setActiveAccount(id);
      await reloadAccounts();
    });
  };
  const items: MenuItem[] = [
    ...accounts.map((a) => ({ key: a.id, label: a.username, checked: a.active, onSelect: () => void choose(a.id) })),
    { key: "add", label: tr("Přidat účet", "Add account"), onSelect: () => go({ page: "accounts" }) },
    { key: "skins", label: tr("Skiny", "Skins"), onSelect: () => go({ page: "accounts" }) },
  ];
  return <Menu className="acct-switch" label={tr("Účty", "Accounts")} items={items} />;
}

/** The clip count, shared by the views for 60 seconds; a failure counts as none. */
function loadClipCount(): Promise<number> {
  return sharedClipsList().then((l) => l.length, () => 0);
}

// ---- forge ----

function placeLine(p: LastPlace | null, streamer: boolean): string {
  if (!p) return "";
  const name = placeText(p, streamer);
  return p.kind === "server" ? tr(`Server „${name}“ · `, `Server “${name}” · `) : tr(`Svět „${name}“ · `, `World “${name}” · `);
}

function ForgeHome({ onNew }: { onNew: () => void }) {
  const { go } = useActions();
  const instances = useInstances();
  const running = useRunning();
  const settings = useSettings();
  const sorted = byRecentPlay(instances);
  const stage = sorted[0] ?? null;
  const place = useLastPlace(stage?.id, !!stage && running.includes(stage.id));
  const streamer = settings?.streamerMode === true;
  return (
    <div className="forge">
      <section className="forge-stage">
        <StageBackground inst={stage} place={place} />
        {stage ? (
          <div className="forge-stage-text">
            <div className="stage-kicker">{tr("Pokračovat", "Continue")}</div>
            <h2 className="stage-name" title={stage.name}>
              {stage.name}
            </h2>
            <p className="stage-line">
              {placeLine(place, streamer)}
              {stage.lastPlayed ? fmtAgo(stage.lastPlayed) : tr("ještě nehráno", "not played yet")}
            </p>
            <div className="stage-actions">
              <BigPlay inst={stage} onNew={onNew} />
              <button className="chip" onClick={() => go({ page: "instance", id: stage.id })}>{`${loaderOf(stage)} ${stage.mcVersion}`}</button>
            </div>
            <p className="stage-time">{tr(`${fmtDuration(stage.playtimeSecs ?? 0)} odehráno`, `${fmtDuration(stage.playtimeSecs ?? 0)} played`)}</p>
          </div>
        ) : (
          <div className="forge-stage-text">
            <h2 className="stage-name">{tr("Vítej v Zarvou", "Welcome to Zarvo")}</h2>
            <p className="stage-line">{tr("Vytvoř si první instanci a hraj.", "Create your first instance and play.")}</p>
            <div className="stage-actions">
              <BigPlay inst={null} onNew={onNew} />
            </div>
          </div>
        )}
      </section>
      <ProfileButtons />
      <div className="forge-below">
        <section className="home-sec">
          <h2>{tr("Instance", "Instances")}</h2>
          <div className="inst-grid" onKeyDown={gridKeys}>
            {sorted.slice(0, 3).map((i) => (
              <InstanceCard key={i.id} inst={i} />
            ))}
            <NewInstanceCard onOpen={onNew} />
          </div>
        </section>
        <aside className="forge-side">
          <FriendsCard />
          <MusicSpot />
          <ServerList banner />
        </aside>
      </div>
    </div>
  );
}

// ---- arcade ----

function ArcadeHome({ onNew }: { onNew: () => void }) {
  const { go } = useActions();
  const instances = useInstances();
  const running = useRunning();
  const settings = useSettings();
  const sorted = byRecentPlay(instances);
  const stage = sorted[0] ?? null;
  const place = useLastPlace(stage?.id, !!stage && running.includes(stage.id));
  const streamer = settings?.streamerMode === true;
  const where = placeText(place, streamer);
  const line = stage
    ? [`${loaderOf(stage)} ${stage.mcVersion}`, where ? tr(`„${where}“`, `“${where}”`) : null, stage.lastPlayed ? fmtAgo(stage.lastPlayed) : tr("ještě nehráno", "not played yet")]
        .filter(Boolean)
        .join(" · ")
    : null;
  return (
    <div className="arcade">
      <section className="arcade-stage">
        <StageBackground inst={stage} place={place} />
        <div className="arcade-stage-text">
          <div className="stage-kicker">{stage?.lastPlayed ? tr("Pokračovat", "Continue") : tr("Začni hrát", "Start playing")}</div>
          <h2 className="stage-name" title={stage?.name}>
            {stage?.name ?? "Zarvo"}
          </h2>
          {line && <p className="stage-line">{line}</p>}
          <div className="stage-actions">
            <BigPlay inst={stage} onNew={onNew} />
            <button className="btn" onClick={() => go({ page: "instances" })}>
              {tr("Instance", "Instances")}
            </button>
          </div>
        </div>
      </section>
      <section className="home-sec arcade-shelf">
        <ProfileButtons />
        <h2>{tr("Tvoje instance", "Your instances")}</h2>
        <div className="arcade-tiles" onKeyDown={gridKeys}>
          {sorted.slice(0, 4).map((i) => (
            <div key={i.id} className="arcade-tile inst-card" data-instance={i.id}>
              <button className="inst-card-open" aria-label={i.name} onClick={() => go({ page: "instance", id: i.id })} />
              <InstanceIcon icon={i.icon} template={i.template} box={48} />
              <b title={i.name}>{i.name}</b>
              <span>{`${loaderOf(i)} ${i.mcVersion}`}</span>
            </div>
          ))}
          <NewInstanceCard onOpen={onNew} />
        </div>
        <MusicSpot />
      </section>
    </div>
  );
}
