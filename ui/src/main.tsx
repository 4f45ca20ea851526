// Entry script of the main window and the log window.
// Fonts the designs name (Latin and Latin Extended faces, see vite.config.ts);
// a face is fetched the first time text needs it.
import "@fontsource/inter/400.css";
import "@fontsource/inter/600.css";
import "@fontsource/inter/700.css";
import "@fontsource/inter/800.css";
import "@fontsource/inter-tight/400.css";
import "@fontsource/inter-tight/600.css";
import "@fontsource/inter-tight/800.css";
import "@fontsource/barlow/400.css";
import "@fontsource/barlow/600.css";
import "@fontsource/barlow-condensed/700.css";
import "@fontsource/barlow-condensed/800.css";
import "./main.css";
import "./event"; // window.__ZARVO__ must exist before anything listens
import { api } from "./api";

const params = new URLSearchParams(location.search);
const root = document.documentElement;

if ((/Linux/i.test(navigator.userAgent) && !/Android/i.test(navigator.userAgent)) || params.has("lowfx")) root.classList.add("lowfx");

document.addEventListener("contextmenu", (e) => {
  const t = e.target as Element | null;
  if (t?.closest?.("input, textarea, .md, .logbox")) return;
  e.preventDefault();
});
window.addEventListener("keydown", (e) => {
  if (e.key === "F5" || ((e.ctrlKey || e.metaKey) && (e.key === "r" || e.key === "R"))) e.preventDefault();
});
window.addEventListener("error", (e) => {
  api.log("error", `${e.message} @ ${e.filename}:${e.lineno}`);
});
window.addEventListener("unhandledrejection", (e) => {
  const r = e.reason;
  api.log("error", `unhandled: ${typeof r === "string" ? r : r instanceof Error ? r.message : JSON.stringify(r)}`);
});

async function start() {
  const mount = document.getElementById("root")!;
  if (params.get("window") === "logs") {
    root.classList.add("logswin-root");
    document.getElementById("splash")?.remove();
    const [{ createRoot }, { default: LogsWindow }, { setLang }] = await Promise.all([
      import("react-dom/client"),
      import("./LogsWindow"),
      import("./i18n"),
    ]);
    try {
      setLang((await api.getSettings()).language);
    } catch {
      /* Czech stays */
    }
    createRoot(mount).render(<LogsWindow />);
    return;
  }
  // The splash on screen first (two frames), then the launcher's script: its
  // evaluation and first render are one long task that would otherwise hold
  // the splash's first frame back. A window not drawn (minimised at once) runs
  // no frames, so a short timer lets the launcher start there too.
  await new Promise((done) => {
    requestAnimationFrame(() => requestAnimationFrame(done));
    setTimeout(done, 150);
  });
  const [{ createRoot }, { default: App, pageCodeHere }, { StoreProvider }, { initUiSounds }] = await Promise.all([
    import("react-dom/client"),
    import("./App"),
    import("./store"),
    import("./uiSounds"),
  ]);
  initUiSounds();
  createRoot(mount).render(
    <StoreProvider pageReady={pageCodeHere}>
      <App />
    </StoreProvider>,
  );
}
start();
