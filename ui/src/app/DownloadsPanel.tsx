// The downloads pill's place in the title bar: nothing until the list first
// has an entry, then its pop-up's module loads.
import { lazy, Suspense } from "react";
import { useDownloads } from "../store";

const DownloadsList = lazy(() => import("./DownloadsList"));

export function DownloadsPanel() {
  const downloads = useDownloads();
  if (downloads.length === 0) return null;
  return (
    <Suspense fallback={null}>
      <DownloadsList />
    </Suspense>
  );
}
