// The featured servers of the home page. Their addresses are settings of the
// build (VITE_ variables at build time), by default the maker's own hosts.
import { api } from "../../api";
import pemadelLogo from "../../assets/pemadel.png";
import torvaneLogo from "../../assets/torvanesmp.png";

export interface Featured {
  id: string;
  name: string;
  logo: string;
  wordmarkHeight?: number;
  version?: string;
  accent: string;
  address: string;
  fallback?: string;
}

const env = (import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {};

export const FEATURED: Featured[] = [
  {
    id: "torvanesmp",
    name: "Torvane SMP",
    logo: torvaneLogo,
    wordmarkHeight: 24,
    version: "1.21.11",
    accent: "#e11d38",
    address: env.VITE_TORVANE_SMP_ADDRESS ?? "torvane.zarvo.cz",
    fallback: env.VITE_TORVANE_SMP_FALLBACK ?? "mc.torvane.cz",
  },
  { id: "pemadel", name: "Pemadel", logo: pemadelLogo, accent: "#38bdf8", address: env.VITE_PEMADEL_ADDRESS ?? "play.pemadel.cz" },
];

export interface Ping {
  pingMs?: number;
  online?: number;
  max?: number;
}

const pings = new Map<string, Promise<Ping | null>>();

/** The address, then the fallback; a failure of both is offline (null). */
export function pingFeatured(s: Featured): Promise<Ping | null> {
  let p = pings.get(s.id);
  if (!p) {
    const one = async (addr?: string): Promise<Ping | null> => {
      if (!addr) return null;
      return api.pingServer(addr).then((r) => (r && typeof r === "object" ? (r as Ping) : null)).catch(() => null);
    };
    p = one(s.address).then((r) => r ?? one(s.fallback));
    pings.set(s.id, p);
  }
  return p;
}
