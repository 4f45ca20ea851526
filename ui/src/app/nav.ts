import { tr } from "../i18n";
import type { MainPage } from "../store/prefs";
import type { Page } from "../store/logic";

/** The seven main pages with their icon and Czech label. */
export const NAV: { page: MainPage; icon: string; label: string }[] = [
  { page: "home", icon: "home", label: "Domů" },
  { page: "instances", icon: "instances", label: "Instance" },
  { page: "browse", icon: "browse", label: "Mody" },
  { page: "recording", icon: "recording", label: "Natáčení" },
  { page: "servers", icon: "servers", label: "Servery" },
  { page: "friends", icon: "friends", label: "Přátelé" },
  { page: "clips", icon: "clips", label: "Klipy" },
];

export const NAV_COLOR: Record<MainPage, string> = {
  home: "#ff7a2f",
  instances: "#22d3ee",
  browse: "#a78bfa",
  recording: "#fb7185",
  servers: "#60a5fa",
  friends: "#4ade80",
  clips: "#f87171",
};

const EN: Record<string, string> = {
  Domů: "Home",
  Instance: "Instances",
  Mody: "Mods",
  Natáčení: "Recording",
  Servery: "Servers",
  Přátelé: "Friends",
  Klipy: "Clips",
  Nastavení: "Settings",
};
export const navLabel = (cs: string) => tr(cs, EN[cs] ?? cs);

/** Title of every page of the navigation. */
export function pageTitle(page: Page): string {
  switch (page) {
    case "home":
      return tr("Domů", "Home");
    case "instances":
      return tr("Instance", "Instances");
    case "instance":
      return tr("Instance", "Instance");
    case "browse":
      return tr("Mody a modpacky", "Mods and modpacks");
    case "recording":
      return tr("Natáčení", "Recording");
    case "clips":
      return tr("Klipy", "Clips");
    case "friends":
      return tr("Přátelé", "Friends");
    case "servers":
      return tr("Servery", "Servers");
    case "settings":
      return tr("Nastavení", "Settings");
    case "accounts":
      return tr("Účty a skiny", "Accounts and skins");
  }
}

/** Sidebar sections: heading and the main pages they hold. */
export const SECTIONS: { cs: string; en: string; pages: MainPage[]; music?: boolean }[] = [
  { cs: "", en: "", pages: ["home"] },
  { cs: "Hra", en: "Play", pages: ["instances", "browse", "servers"] },
  { cs: "Tvorba", en: "Create", pages: ["recording", "clips"] },
  { cs: "Komunita", en: "Community", pages: ["friends"], music: true },
];
