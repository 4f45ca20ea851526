// An account's head and pictures fetched by the back end, for any page that
// shows accounts (no 3D here, so importing this costs almost nothing).
import { useEffect, useState } from "react";
import { api } from "../../api";
import { PlayerHead } from "../../app/icons";
import type { AccountInfo } from "../../types";

// Pictures from the back end's image fetch, kept per address for the page's life.
const images = new Map<string, Promise<string | null>>();
export function fetchedImage(url: string): Promise<string | null> {
  let p = images.get(url);
  if (!p) {
    p = api.fetchImage(url).then(
      (d) => d || null,
      () => {
        // A failure shows the default and is asked again next time.
        images.delete(url);
        return null;
      },
    );
    images.set(url, p);
  }
  return p;
}
export function useFetchedImage(url: string | null | undefined): string | null {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    setSrc(null);
    if (url) fetchedImage(url).then((d) => alive && setSrc(d));
    return () => {
      alive = false;
    };
  }, [url]);
  return src;
}

/** An account's head: the face of its skin with the hat over it, else the default head. */
export function AccountHead({ account, size = 32 }: { account: AccountInfo; size?: number }) {
  const skin = useFetchedImage(account.skinUrl);
  return <PlayerHead skinUrl={skin} size={size} />;
}
