// The companion music app Veltrama: its link status, the granted scopes and
// connecting or disconnecting.
import { useState } from "react";
import { api, media } from "../../api";
import { tr } from "../../i18n";
import { errText, useActions } from "../../store";
import { useVeltramaStatus } from "../../store/veltrama";
import { SCOPES, veltramaConnectError, veltramaLine } from "./logic";
import { Row, Section } from "./parts";

const env = (import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {};
const VELTRAMA_URL = env.VITE_VELTRAMA_URL ?? "";

export function MusicSection() {
  const { toast } = useActions();
  const { status, refresh } = useVeltramaStatus();
  const [connecting, setConnecting] = useState(false);
  const s = (status && typeof status === "object" ? status : null) as Record<string, unknown> | null;
  const scopes = Array.isArray(s?.grantedScopes) ? (s!.grantedScopes as unknown[]).filter((x): x is string => typeof x === "string") : [];
  const connect = async () => {
    setConnecting(true);
    try {
      await api.veltramaConnect();
      toast(tr("Veltrama je připojený", "Veltrama is connected"), "success");
    } catch (e) {
      toast(veltramaConnectError(errText(e), tr), "error");
    }
    setConnecting(false);
    await refresh();
  };
  return (
    <Section id="music">
      <Row label="Veltrama" hint={tr("Přehrávač hudby doporučený pro nejlepší zážitek s Zarvo Clientem", "The music player recommended for the best experience with Zarvo Client")} />
      <p className="set-veltrama-status" data-veltrama-status>
        {veltramaLine(s, tr)}
      </p>
      <p className="set-hint">
        {tr(
          "Po připojení uvidíš v přehrávači launcheru frontu, hledání písniček, playlisty a text písně, který běží s hudbou. Bez připojení launcher ukazuje jen to, co hraje, přes systémové ovládání médií.",
          "Once connected, the launcher's player shows the queue, song search, playlists and lyrics that run with the music. Without it, the launcher only shows what's playing through the system's media controls.",
        )}
      </p>
      {s?.connected === true && scopes.length > 0 && (
        <div className="set-chips">
          {scopes.map((sc) => (
            <span key={sc} className="chip on">
              {SCOPES[sc] ? tr(...SCOPES[sc]) : sc}
            </span>
          ))}
        </div>
      )}
      <div className="set-row-ctl">
        {s?.registered ? (
          <button
            className="btn"
            onClick={async () => {
              await api.veltramaDisconnect().catch(() => undefined);
              toast(tr("Odpojeno od Veltramau", "Disconnected from Veltrama"), "info");
              await refresh();
            }}
          >
            {tr("Odpojit od Veltramau", "Disconnect from Veltrama")}
          </button>
        ) : (
          <button className="btn btn-primary" disabled={connecting || !!s?.pending || !s?.available} onClick={connect}>
            {s?.pending ? tr("Čekám na potvrzení v Veltramau…", "Waiting for confirmation in Veltrama…") : tr("Připojit Veltrama", "Connect Veltrama")}
          </button>
        )}
        <button className="btn" onClick={() => media.openMusicApp().catch((e) => toast(errText(e), "error"))}>
          {tr("Otevřít Veltrama", "Open Veltrama")}
        </button>
        {VELTRAMA_URL && (
          <a className="set-credit" href={VELTRAMA_URL} target="_blank" rel="noreferrer">
            Uses Veltrama
          </a>
        )}
      </div>
    </Section>
  );
}
