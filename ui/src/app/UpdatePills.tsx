// The title bar's update pill and, for allow-listed accounts, the developer
// pill; their dialogs load when opened.
import { lazy, Suspense, useState } from "react";
import { tr } from "../i18n";
import { useAccounts, useUpdate } from "../store";
import type { KnownUpdate } from "../store/update";
import { isDevAccount } from "./devChannel";
import { Icon } from "./icons";

const UpdateDialog = lazy(() => import("../views/update/UpdateDialog"));
const DevChannelDialog = lazy(() => import("../views/update/DevChannelDialog"));

export function UpdatePills() {
  const update = useUpdate();
  const accounts = useAccounts();
  const [open, setOpen] = useState<"update" | "dev" | null>(null);
  const u = update as KnownUpdate | null;
  const dev = isDevAccount(accounts);
  return (
    <>
      {u && (
        <button
          className="tb-pill tb-update"
          onClick={() => setOpen("update")}
          data-update-pill
          title={tr(`Aktualizace ${u.version}`, `Update ${u.version}`)}
          aria-label={tr(`Aktualizace ${u.version}`, `Update ${u.version}`)}
        >
          <Icon name="download" size={14} />
          <span className="tb-pill-text">{tr(`Aktualizace ${u.version}`, `Update ${u.version}`)}</span>
        </button>
      )}
      {dev && (
        <button className="tb-pill tb-dev" onClick={() => setOpen("dev")} title="Dev build" data-dev-pill>
          <Icon name="sparkle" size={14} /> Dev
        </button>
      )}
      <Suspense fallback={null}>
        {open === "update" && u && <UpdateDialog onClose={() => setOpen(null)} />}
        {open === "dev" && <DevChannelDialog onClose={() => setOpen(null)} />}
      </Suspense>
    </>
  );
}
