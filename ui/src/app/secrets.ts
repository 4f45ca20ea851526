// Ten hidden surprises. Found ones are kept in local storage (vq.secrets).
// Every effect builds its own elements with text only; nothing from outside
// is ever inserted as markup.
import { listen } from "../event";
import { tr } from "../i18n";
import { play, playSecret, secretSoundAudible, soundConfig, type Note } from "../sounds";
import { applyAccent, applyAppearance, type ToastKind } from "../store";

export const SECRET_NICKNAMES = { quorvil: "Quorvil", sprenkat: "Sprenkat" };

export const SECRETS: { name: string; cs: string; en: string; hcs: string; hen: string }[] = [
  { name: "logo", cs: "Tajný zvuk při startu", en: "Secret startup sound", hcs: "Logo vydrží hodně klikání…", hen: "The logo can take a lot of clicking…" },
  { name: "konami", cs: "Creeper za zády", en: "Creeper behind you", hcs: "Staré herní kódy pořád fungují. ↑↑…", hen: "Old cheat codes still work. ↑↑…" },
  { name: "quorvil", cs: SECRET_NICKNAMES.quorvil, en: SECRET_NICKNAMES.quorvil, hcs: "Jedna ovce v Minecraftu má hodně barev.", hen: "One sheep in Minecraft has many colours." },
  { name: "sprenkat", cs: SECRET_NICKNAMES.sprenkat, en: SECRET_NICKNAMES.sprenkat, hcs: "Někteří moby chodí vzhůru nohama.", hen: "Some mobs walk upside down." },
  { name: "herobrine", cs: "Herobrine", en: "Herobrine", hcs: "Prý byl odstraněn. Zkus napsat jeho jméno.", hen: "Supposedly removed. Try typing his name." },
  { name: "disco", cs: "Disko", en: "Disco", hcs: "Obal písničky má rád rytmus.", hen: "The song cover likes a beat." },
  { name: "diamonds", cs: "Diamantový déšť", en: "Diamond rain", hcs: "Hledej ty nejcennější rudy.", hen: "Search for the most precious ore." },
  { name: "speedrun", cs: "Speedrunner", en: "Speedrunner", hcs: "Speedrunneři drží Shift.", hen: "Speedrunners hold Shift." },
  { name: "clipwall", cs: "Přímo do zdi", en: "Straight into the wall", hcs: "Klipy poslouchají víc, než si myslíš.", hen: "Clips listen to more than you think." },
  { name: "vuzoza", cs: "Como se dice", en: "Como se dice", hcs: "Launcher taky poslouchá. Jak se to řekne…?", hen: "The launcher listens too. How do you say…?" },
];
const KEY = "vq.secrets";
const EGG_SOUND = "vq.egg.sound";

// ---- hooks into the page ----
type Toaster = (text: string, kind?: ToastKind, icon?: string) => void;
let toaster: Toaster = () => undefined;
type LookSettings = { accentColor?: unknown; bgStyle?: unknown; ui?: unknown };
let lookSettings: () => LookSettings | null = () => null;
export function connectSecrets(t: Toaster, settings: () => LookSettings | null): void {
  toaster = t;
  lookSettings = settings;
}
const paletteKey = () => {
  const b = lookSettings()?.bgStyle;
  return typeof b === "string" ? b : "void";
};

// ---- found list ----
const subs = new Set<() => void>();
let cache: string[] | null = null;
export function foundSecrets(): string[] {
  if (cache) return cache;
  try {
    const v = JSON.parse(localStorage.getItem(KEY) ?? "[]");
    cache = Array.isArray(v) ? v.filter((x) => typeof x === "string") : [];
  } catch {
    cache = [];
  }
  return cache;
}
export function subscribeSecrets(f: () => void): () => void {
  subs.add(f);
  return () => subs.delete(f);
}
export function markFound(name: string): void {
  const info = SECRETS.find((s) => s.name === name);
  if (!info || foundSecrets().includes(name)) return;
  cache = [...foundSecrets(), name];
  try {
    localStorage.setItem(KEY, JSON.stringify(cache));
  } catch {
    /* the list still holds for this page's life */
  }
  subs.forEach((f) => f());
  const n = cache.length;
  setTimeout(() => {
    play("achievement", true);
    toaster(tr(`Tajemství nalezeno (${n}/10): ${info.cs}`, `Secret found (${n}/10): ${info.en}`), "success", "trophy");
  }, 600);
}

// ---- small effect helpers ----
function layer(cls: string, ms: number): HTMLDivElement {
  const el = document.createElement("div");
  el.className = `egg ${cls}`;
  document.body.appendChild(el);
  setTimeout(() => el.remove(), ms);
  return el;
}
const CONFETTI = ["#f0661f", "#facc15", "#22c55e", "#3b82f6", "#ec4899", "#a78bfa", "#ffffff"];
export function confetti(count: number, x = window.innerWidth / 2, y = window.innerHeight / 3): void {
  const box = layer("egg-confetti", 2600);
  for (let i = 0; i < count; i++) {
    const p = document.createElement("i");
    const ang = Math.random() * Math.PI * 2;
    const dist = 120 + Math.random() * 260;
    p.style.left = `${x}px`;
    p.style.top = `${y}px`;
    p.style.background = CONFETTI[i % CONFETTI.length];
    p.style.setProperty("--dx", `${Math.cos(ang) * dist}px`);
    p.style.setProperty("--dy", `${Math.sin(ang) * dist * 0.6 + 320}px`);
    p.style.setProperty("--rot", `${Math.round(Math.random() * 720 - 360)}deg`);
    p.style.animationDelay = `${Math.random() * 120}ms`;
    box.appendChild(p);
  }
}
const tone = (f: number, len = 0.08, gain = 0.08, wave: Note["wave"] = "triangle") => playSecret([{ f, at: 0, len, gain, wave }], 0.6);
export function burstSound(): void {
  playSecret(
    [523, 659, 784, 1046, 1318, 1568].map((f, i) => ({ f, at: i * 0.05, len: 0.35, gain: 0.12, wave: "square" as const })),
    0.6,
  );
}
const fallingSound = () =>
  playSecret([880, 660, 494, 370].map((f, i) => ({ f, at: i * 0.08, len: 0.25, gain: 0.1, wave: "triangle" as const })), 0.6);

// ---- logo ----
let logoClicks = 0;
let logoLast = 0;
export function secretLogoClick(el: HTMLElement): void {
  const now = Date.now();
  logoClicks = now - logoLast <= 1600 ? logoClicks + 1 : 1;
  logoLast = now;
  el.style.setProperty("--ring", String(Math.min(1, logoClicks / 10)));
  el.classList.toggle("shake", logoClicks >= 7);
  tone(420 + 70 * logoClicks);
  clearTimeout((el as unknown as { _t?: number })._t);
  (el as unknown as { _t?: number })._t = window.setTimeout(() => {
    el.style.setProperty("--ring", "0");
    el.classList.remove("shake");
  }, 1600);
  if (logoClicks < 10) return;
  logoClicks = 0;
  el.style.setProperty("--ring", "0");
  el.classList.remove("shake");
  const on = localStorage.getItem(EGG_SOUND) !== "1";
  localStorage.setItem(EGG_SOUND, on ? "1" : "0");
  if (on) {
    burstSound();
    const r = el.getBoundingClientRect();
    confetti(40, r.left + r.width / 2, r.top + r.height / 2);
    const ring = layer("egg-shock", 900);
    ring.style.left = `${r.left + r.width / 2}px`;
    ring.style.top = `${r.top + r.height / 2}px`;
    toaster(tr("Tajný zvuk zapnutý – zazní při každém startu", "Secret sound on – it plays at every start"), "success");
    markFound("logo");
  } else {
    fallingSound();
    toaster(tr("Tajný zvuk vypnutý", "Secret sound off"));
  }
}
/** At start, with the secret sound on: once audio is allowed. */
export function startupEgg(): void {
  if (localStorage.getItem(EGG_SOUND) !== "1" || !secretSoundAudible()) return;
  const ctx = typeof AudioContext !== "undefined" ? new AudioContext() : null;
  const allowed = ctx?.state === "running";
  ctx?.close().catch(() => undefined);
  if (allowed) burstSound();
  else document.addEventListener("pointerdown", () => burstSound(), { once: true, capture: true });
}

// ---- konami ----
function creeper(): void {
  const c = layer("egg-creeper", 2600);
  const face = document.createElement("div");
  face.className = "creeper-face";
  for (let i = 0; i < 64; i++) face.appendChild(document.createElement("i"));
  c.appendChild(face);
  playSecret(
    Array.from({ length: 15 }, (_, i) => ({ f: 300 - i * 8, at: i * 0.1, len: 0.09, gain: 0.05, wave: "square" as const })),
    0.6,
  );
  setTimeout(() => {
    layer("egg-flash", 700);
    playSecret([{ f: 60, at: 0, len: 0.6, gain: 0.3, wave: "square" }, { f: 90, at: 0.02, len: 0.5, gain: 0.2, wave: "triangle" }], 0.8);
    confetti(60);
    markFound("konami");
  }, 1500);
}

// ---- quorvil: cycling accent ----
let hueTimer: number | null = null;
function hslHex(h: number): string {
  const f = (n: number) => {
    const k = (n + h / 30) % 12;
    const v = 0.55 - 0.45 * Math.max(-1, Math.min(k - 3, 9 - k, 1));
    return Math.round(v * 255).toString(16).padStart(2, "0");
  };
  return `#${f(0)}${f(8)}${f(4)}`;
}
function toggleRainbow(): void {
  const name = SECRET_NICKNAMES.quorvil;
  if (hueTimer !== null) {
    clearInterval(hueTimer);
    hueTimer = null;
    // The whole look again: a design's own palette sits on top of the colours.
    applyAppearance(lookSettings() ?? {});
    toaster(tr(`${name} odešel`, `${name} left`));
    return;
  }
  let hue = 0;
  hueTimer = window.setInterval(() => {
    hue = (hue + 4) % 360;
    applyAccent(hslHex(hue), paletteKey());
  }, 80);
  toaster(tr(`${name} je tady`, `${name} is here`));
  markFound("quorvil");
}

function flip(): void {
  document.documentElement.classList.add("egg-flip");
  setTimeout(() => document.documentElement.classList.remove("egg-flip"), 4000);
  markFound("sprenkat");
}

function herobrine(): void {
  const h = layer("egg-herobrine", 3200);
  const eyes = document.createElement("div");
  eyes.className = "hb-eyes";
  eyes.append(document.createElement("i"), document.createElement("i"));
  const t = document.createElement("div");
  t.className = "hb-text";
  t.textContent = tr("Herobrine byl odstraněn.", "Removed Herobrine.");
  h.append(eyes, t);
  markFound("herobrine");
}

// ---- disco (the music player's cover) ----
let discoClicks: number[] = [];
let discoOn = false;
export function discoCoverClick(): void {
  const now = Date.now();
  discoClicks = [...discoClicks.filter((t) => now - t <= 1500), now];
  if (discoClicks.length < 5 || discoOn) return;
  discoClicks = [];
  discoOn = true;
  const root = document.documentElement;
  let hue = 0;
  const beat = window.setInterval(() => {
    hue = (hue + 47) % 360;
    root.style.setProperty("--disco-hue", `${hue}deg`);
    tone(hue % 2 ? 110 : 165, 0.06, 0.12, "square");
  }, 250);
  root.classList.add("egg-disco");
  toaster(tr("Disko!", "Disco!"));
  markFound("disco");
  setTimeout(() => {
    clearInterval(beat);
    root.classList.remove("egg-disco");
    root.style.removeProperty("--disco-hue");
    discoOn = false;
  }, 10_000);
}

// ---- diamonds (the search palette) ----
export function paletteSecretWord(text: string): boolean {
  if (!["diamond", "diamonds", "diamant", "diamanty"].includes(text.trim().toLowerCase())) return false;
  const box = layer("egg-diamonds", 4200);
  for (let i = 0; i < 60; i++) {
    const d = document.createElement("i");
    d.style.left = `${Math.random() * 100}%`;
    d.style.animationDelay = `${Math.random() * 1400}ms`;
    d.style.animationDuration = `${1600 + Math.random() * 1400}ms`;
    box.appendChild(d);
  }
  toaster(tr("Našel jsi diamanty!", "You found diamonds!"), "success", "diamond");
  markFound("diamonds");
  return true;
}

// ---- speedrun (the classic home's play button) ----
let runTimer: { el: HTMLDivElement; iv: number } | null = null;
export function speedrunClick(version: string): void {
  if (runTimer) {
    clearInterval(runTimer.iv);
    const el = runTimer.el;
    runTimer = null;
    el.classList.add("stopped");
    setTimeout(() => el.remove(), 2500);
    return;
  }
  const el = document.createElement("div");
  el.className = "egg egg-speedrun";
  document.body.appendChild(el);
  [0, 1, 2].forEach((i) => setTimeout(() => tone(i === 2 ? 1320 : 880, 0.12, 0.12, "square"), i * 600));
  const iv = window.setTimeout(() => {
    const start = performance.now();
    const tick = () => {
      const ms = Math.floor(performance.now() - start);
      const mm = String(Math.floor(ms / 60000)).padStart(2, "0");
      const ss = String(Math.floor((ms % 60000) / 1000)).padStart(2, "0");
      el.textContent = `⏱ ${mm}:${ss}.${String(ms % 1000).padStart(3, "0")} Any% · ${version} Fabric`;
    };
    tick();
    if (runTimer) runTimer.iv = window.setInterval(tick, 31);
  }, 1800);
  runTimer = { el, iv };
  markFound("speedrun");
}

// ---- back-end secrets ----
let vuzozaOn = false;
function vuzoza(): void {
  if (vuzozaOn) return;
  vuzozaOn = true;
  const box = layer("egg-vuzoza", 11_300);
  const video = document.createElement("video");
  video.src = "/secrets/vuzoza.mp4";
  video.autoplay = true;
  video.playsInline = true;
  video.muted = !secretSoundAudible();
  video.volume = soundConfig().volume;
  const logos = [0, 1].map(() => {
    const img = document.createElement("img");
    img.src = "/secrets/zarvo.png";
    img.alt = "";
    return img;
  });
  const movers = [video, ...logos].map((el, i) => ({ el, x: 60 + i * 180, y: 80 + i * 90, vx: 3.2 - i * 0.9, vy: 2.4 + i * 0.7 }));
  box.append(video, ...logos);
  video.play().catch(() => {
    video.remove();
    movers.shift();
    if (!secretSoundAudible()) return;
    const a = new Audio("/secrets/vuzoza.mp3");
    a.volume = soundConfig().volume;
    a.play().catch(() => undefined);
  });
  document.documentElement.classList.add("egg-sway");
  let raf = 0;
  const step = () => {
    for (const m of movers) {
      const w = m.el.offsetWidth || 120, h = m.el.offsetHeight || 120;
      m.x += m.vx;
      m.y += m.vy;
      if (m.x < 0 || m.x + w > window.innerWidth) m.vx = -m.vx;
      if (m.y < 0 || m.y + h > window.innerHeight) m.vy = -m.vy;
      m.el.style.transform = `translate(${m.x}px, ${m.y}px)`;
    }
    raf = requestAnimationFrame(step);
  };
  raf = requestAnimationFrame(step);
  setTimeout(() => {
    cancelAnimationFrame(raf);
    document.documentElement.classList.remove("egg-sway");
    vuzozaOn = false;
  }, 11_300);
}

// ---- key triggers ----
const KONAMI = ["ArrowUp", "ArrowUp", "ArrowDown", "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowLeft", "ArrowRight", "b", "a"];
export function typingTarget(t: EventTarget | null): boolean {
  const el = t as HTMLElement | null;
  if (!el || !el.tagName) return false;
  return el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.tagName === "SELECT" || el.isContentEditable === true;
}
/** Which typed word, if any, the newest 12 characters end with. */
export function typedWord(buffer: string): "quorvil" | "sprenkat" | "herobrine" | null {
  const b = buffer.slice(-12).toLowerCase();
  if (b.endsWith(SECRET_NICKNAMES.quorvil.toLowerCase())) return "quorvil";
  if (b.endsWith(SECRET_NICKNAMES.sprenkat.toLowerCase())) return "sprenkat";
  if (b.endsWith("herobrine")) return "herobrine";
  return null;
}

let started = false;
export function startSecrets(): () => void {
  if (started) return () => undefined;
  started = true;
  let keys: string[] = [];
  let typed = "";
  const onKey = (e: KeyboardEvent) => {
    if (typingTarget(e.target)) return;
    const k = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    keys = [...keys, k].slice(-KONAMI.length);
    if (keys.join(",") === KONAMI.join(",")) {
      keys = [];
      creeper();
    }
    if (e.key.length !== 1) return;
    typed = (typed + e.key).slice(-12);
    const w = typedWord(typed);
    if (!w) return;
    typed = "";
    if (w === "quorvil") toggleRainbow();
    else if (w === "sprenkat") flip();
    else herobrine();
  };
  window.addEventListener("keydown", onKey);
  const un = listen<string>("secret-found", (e) => {
    const name = e.payload;
    if (name === "clipwall") {
      burstSound();
      toaster(tr("Klip letí přímo do zdi!", "Clip flying straight into the wall!"), "success");
    } else if (name === "vuzoza") vuzoza();
    markFound(String(name));
  });
  return () => {
    window.removeEventListener("keydown", onKey);
    un.then((f) => f());
    started = false;
  };
}
