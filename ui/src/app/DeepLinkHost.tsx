// Takes the launcher's links once the first-run guide is done: the one the
// back end keeps (from the start or a later start) at mount, and again on each
// "deep-link" event. Each link taken is shown once; nothing acts before the
// user's click in its dialog.
import { lazy, Suspense, useEffect, useState } from "react";
import { api } from "../api";
import { listen } from "../event";
import { parseDeepLink, type DeepLink } from "./links";

let seq = 0;
const DeepLinkDialog = lazy(() => import("../views/deeplink/DeepLinkDialog"));

export function DeepLinkHost() {
  const [queue, setQueue] = useState<{ id: number; link: DeepLink }[]>([]);
  useEffect(() => {
    let alive = true;
    const take = () =>
      api
        .takeDeepLink()
        .then((url) => {
          const link = alive ? parseDeepLink(url) : null;
          if (link) setQueue((q) => [...q, { id: ++seq, link }]);
        })
        .catch(() => undefined);
    void take();
    const off = listen("deep-link", () => void take());
    return () => {
      alive = false;
      off.then((u) => u());
    };
  }, []);
  if (queue.length === 0) return null;
  return (
    <Suspense fallback={null}>
      <DeepLinkDialog key={queue[0].id} link={queue[0].link} onDone={() => setQueue((q) => q.slice(1))} />
    </Suspense>
  );
}
