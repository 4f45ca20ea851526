// Small pieces on the first screen's path: each waits for the page to be
// ready, then loads its chunk (the party pop-ups, the music card, the
// sidebar's music button).
import { lazy, Suspense } from "react";
import { useReady } from "../../store";

const PartyPopups = lazy(() => import("../friends/PartyPopups"));
const MusicPlayer = lazy(() => import("./MusicPlayer"));
const MusicButtonChunk = lazy(() => import("./bits").then((m) => ({ default: m.MusicButton })));

export function LaterHosts({ ready }: { ready: boolean }) {
  if (!ready) return null;
  return (
    <Suspense fallback={null}>
      <PartyPopups />
      <MusicPlayer />
    </Suspense>
  );
}

/** Holds the button's place until its chunk is in, so the bar is measured with it from the start. */
const MusicButtonPlace = () => <span className="mp-nav" aria-hidden="true" />;

export function MusicButton({ wide }: { wide: boolean }) {
  const ready = useReady();
  if (!ready) return <MusicButtonPlace />;
  return (
    <Suspense fallback={<MusicButtonPlace />}>
      <MusicButtonChunk wide={wide} />
    </Suspense>
  );
}
