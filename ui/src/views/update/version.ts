import { useEffect, useState } from "react";
import { appVersion } from "../../shell";
import type { Store } from "../../store";

/** The running version as the system info tells it. */
export const system = (s: Pick<Store, "system">) => String((s.system as { version?: unknown } | null)?.version ?? "");

/** The shell's application version, else the system info's. */
export function useAppVersion(fallback: string): string {
  const [v, setV] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    appVersion()
      .then((x) => alive && typeof x === "string" && setV(x))
      .catch(() => undefined);
    return () => {
      alive = false;
    };
  }, []);
  return v ?? fallback;
}
