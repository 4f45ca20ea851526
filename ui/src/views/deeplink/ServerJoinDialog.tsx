// Which instance joins a server: those of the server's game version first,
// marked recommended; the choice is remembered for the server.
import { lazy, Suspense, useState } from "react";
import { Dialog } from "../../app/Dialog";
import { tr } from "../../i18n";
import { useActions, useInstances, useSettings } from "../../store";
import type { Instance } from "../../types";
import { MASK } from "../instances/parts";
import "./join.css";

const NewInstanceDialog = lazy(() => import("../instances/NewInstanceDialog"));

export interface JoinServer {
  id: string;
  name: string;
  address: string;
  version?: string;
  logo?: string;
  accent?: string;
}

export function joinOrder(list: Instance[], version?: string): { inst: Instance; recommended: boolean }[] {
  const rec = (i: Instance) => !!version && i.mcVersion === version;
  return [...list.filter(rec), ...list.filter((i) => !rec(i))].map((inst) => ({ inst, recommended: rec(inst) }));
}

export function ServerJoinDialog({ server, onClose, onPick }: { server: JoinServer; onClose: () => void; onPick: (instanceId: string) => void }) {
  const { saveSettings, reloadInstances } = useActions();
  const instances = useInstances();
  const settings = useSettings();
  const [creating, setCreating] = useState(false);
  const pick = (id: string) => {
    void saveSettings({ quickServers: { ...(settings?.quickServers ?? {}), [server.id]: id } });
    onPick(id);
  };
  return (
    <>
    <Dialog
      title={server.logo ? <img className="join-logo" src={server.logo} alt={server.name} /> : server.name}
      onClose={onClose}
      className="join-dialog"
      footer={
        <button className="btn" onClick={() => setCreating(true)} data-join-new>
          {tr("Vytvořit novou instanci", "Create a new instance")}
        </button>
      }
    >
      <p className="join-text">
        {tr(
          `Vyber instanci, se kterou se budeš připojovat na ${server.name}. Launcher si ji zapamatuje — změnit ji můžeš v Nastavení.`,
          `Pick the instance to join ${server.name} with. The launcher remembers it — you can change it in Settings.`,
        )}
      </p>
      <p className="join-address" data-join-address>
        {settings?.streamerMode === true ? MASK : server.address}
      </p>
      {instances.length === 0 ? (
        <p className="join-empty">{tr("Zatím nemáš žádnou instanci.", "You don't have any instances yet.")}</p>
      ) : (
        <div className="join-list">
          {joinOrder(instances, server.version).map(({ inst, recommended }) => (
            <button key={inst.id} className="join-inst" onClick={() => pick(inst.id)} data-join-instance={inst.id}>
              <b>{inst.name}</b>
              <span>{inst.mcVersion}</span>
              {recommended && <em>{tr("Doporučeno", "Recommended")}</em>}
            </button>
          ))}
        </div>
      )}
    </Dialog>
      {/* Over this dialog: once it closes, the new instance is in the list to pick. */}
      {creating && (
        <Suspense fallback={null}>
          <NewInstanceDialog
            onClose={() => {
              setCreating(false);
              reloadInstances().catch(() => undefined);
            }}
          />
        </Suspense>
      )}
    </>
  );
}
