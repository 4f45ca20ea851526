// Everything mounted over the pages for a game's start and end: the launch
// overlay and the crash dialog, each loaded the first time it is needed.
import { lazy, Suspense } from "react";
import { useCrash, useLaunching } from "../store";

const LaunchOverlay = lazy(() => import("./LaunchOverlay"));
const CrashDialog = lazy(() => import("./CrashDialog"));

export function LaunchLayer() {
  const launching = useLaunching();
  const crash = useCrash();
  return (
    <Suspense fallback={null}>
      {launching && <LaunchOverlay />}
      {crash?.crash && <CrashDialog />}
    </Suspense>
  );
}
