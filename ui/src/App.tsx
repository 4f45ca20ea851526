// The frame of the launcher: title bar, sidebar, the current page and
// everything mounted over the pages.
import { lazy, Suspense, useEffect } from "react";
import { DesignPicker } from "./app/DesignPicker";
import { PromptProvider } from "./app/Dialog";
import { PageHost } from "./app/Pages";
import { connectSecrets, startSecrets, startupEgg } from "./app/secrets";
import { NarrowTips, Sidebar } from "./app/Sidebar";
import { Splash } from "./app/Splash";
import { TitleBar } from "./app/TitleBar";
import { PaletteHost } from "./app/PaletteHost";
import { DeepLinkHost } from "./app/DeepLinkHost";
import { Toasts } from "./app/Toasts";
import { sidebarWide, useWindowWidth } from "./app/useWindow";
import { LaunchLayer } from "./launch";
import { LaterHosts } from "./views/music/hosts";
import { useActions, usePrefs, useReady, useSettingsPick, useStoreNow } from "./store";

const OnboardingGuide = lazy(() => import("./views/guide/OnboardingGuide"));

export * from "./app/Dialog";
export { Markdown, safeMarkdown } from "./app/markdown";
export { NAV, NAV_COLOR } from "./app/nav";
export { pageCodeHere } from "./views/PageBody";
export { SecretsCard } from "./app/SecretsCard";
export { discoCoverClick, paletteSecretWord, speedrunClick, markFound } from "./app/secrets";

export default function App() {
  const prefs = usePrefs();
  const onboarded = useSettingsPick((s) => s?.onboarded);
  const ready = useReady();
  const { toast } = useActions();
  const now = useStoreNow();
  const width = useWindowWidth();
  const top = prefs.design === "arcade";
  const wide = sidebarWide(prefs.design, prefs.sidebar, width);

  useEffect(() => {
    connectSecrets(toast, () => now().settings);
  });
  useEffect(() => startSecrets(), []);
  useEffect(() => {
    if (ready) startupEgg();
  }, [ready]);

  return (
    <PromptProvider>
      <div className={`app${top ? " layout-top" : " layout-side"}`} data-ready={ready ? "1" : "0"}>
        <div className="app-bg" aria-hidden="true" />
        <TitleBar />
        <div className="app-body">
          <Sidebar wide={wide} top={top} width={width} />
          <main className="content">
            <PageHost />
          </main>
        </div>
        <LaunchLayer />
        <Toasts />
        <LaterHosts ready={ready} />
        <NarrowTips />
        {ready && onboarded === false && (
          <Suspense fallback={null}>
            <OnboardingGuide />
          </Suspense>
        )}
        {ready && onboarded === true && !prefs.designPicked && <DesignPicker />}
        {ready && <PaletteHost />}
        {ready && onboarded === true && <DeepLinkHost />}
        <Splash ready={ready} />
      </div>
    </PromptProvider>
  );
}

// The maker's logo and its game server's logo, used by the pages that show them.
export { default as pemadelLogo } from "./assets/pemadel.png";
export { default as torvaneSmpLogo } from "./assets/torvanesmp.png";
