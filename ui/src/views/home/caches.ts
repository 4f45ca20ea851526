// Page-life caches the home and instance views share: the version art (one
// fetch per page life) and each instance's last place (fetched once, again
// when the instance stops running).
import { useEffect, useRef, useState } from "react";
import { api } from "../../api";
import type { LastPlace, VersionArt } from "../../types";

let artLoad: Promise<Record<string, VersionArt>> | null = null;
let artValue: Record<string, VersionArt> | null = null;

/** A failure counts as an empty map, for the rest of the page's life. */
export function loadVersionArt(): Promise<Record<string, VersionArt>> {
  artLoad ??= api
    .versionArt()
    .then((m) => (m && typeof m === "object" ? (m as Record<string, VersionArt>) : {}))
    .catch(() => ({}))
    .then((m) => (artValue = m));
  return artLoad;
}

export function useVersionArt(): Record<string, VersionArt> {
  const [art, setArt] = useState<Record<string, VersionArt>>(artValue ?? {});
  useEffect(() => {
    let alive = true;
    loadVersionArt().then((m) => alive && setArt(m));
    return () => {
      alive = false;
    };
  }, []);
  return art;
}

/** The picture of a version: the large one where a large picture is wanted. */
export function artPicture(a: VersionArt | undefined, large: boolean): string | null {
  if (!a) return null;
  return (large ? a.hd || a.wide || a.image : a.image) || null;
}

const places = new Map<string, Promise<LastPlace | null>>();
const placeValues = new Map<string, LastPlace | null>();

export function loadLastPlace(id: string, fresh = false): Promise<LastPlace | null> {
  if (fresh) places.delete(id);
  let p = places.get(id);
  if (!p) {
    p = api
      .lastPlace(id)
      .catch(() => null)
      .then((v) => {
        placeValues.set(id, v ?? null);
        return v ?? null;
      });
    places.set(id, p);
  }
  return p;
}

/** The last place of an instance, fetched again when it stops running. */
export function useLastPlace(id: string | null | undefined, running: boolean): LastPlace | null {
  const [place, setPlace] = useState<LastPlace | null>(id ? (placeValues.get(id) ?? null) : null);
  const wasRunning = useRef(running);
  useEffect(() => {
    if (!id) {
      setPlace(null);
      return;
    }
    const fresh = wasRunning.current && !running;
    wasRunning.current = running;
    let alive = true;
    loadLastPlace(id, fresh).then((p) => alive && setPlace(p));
    return () => {
      alive = false;
    };
  }, [id, running]);
  return place;
}
