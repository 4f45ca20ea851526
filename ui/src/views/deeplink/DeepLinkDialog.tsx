// What a launcher link asks for, shown as text and done only on the user's
// click: adding a friend, or joining a server with an instance.
import { useState } from "react";
import { social } from "../../api";
import { Dialog } from "../../app/Dialog";
import type { DeepLink } from "../../app/links";
import { tr } from "../../i18n";
import { errText, useActions } from "../../store";
import { FEATURED } from "../home/servers";
import { uuidSkinAddress } from "../home/playerSkin";
import { useFetchedImage } from "../accounts/head";
import { PlayerHead } from "../../app/icons";
import { ServerJoinDialog, type JoinServer } from "./ServerJoinDialog";

/** The server a join link names: a featured one by its address, else the link's own. */
export function serverForLink(address: string): JoinServer {
  const f = FEATURED.find((s) => s.address && s.address.toLowerCase() === address.toLowerCase());
  if (f) return { id: f.id, name: f.name, address: f.address, version: f.version, logo: f.logo };
  return { id: `link:${address.toLowerCase()}`, name: address, address, accent: "#e5703a" };
}

function NameHead({ name }: { name: string }) {
  // Heads by name come from the same avatar service as by uuid.
  const skin = useFetchedImage(uuidSkinAddress(name));
  return <PlayerHead skinUrl={skin} size={48} />;
}

function FriendLinkDialog({ name, onDone }: { name: string; onDone: () => void }) {
  const { toast, go } = useActions();
  const [busy, setBusy] = useState(false);
  const send = async () => {
    setBusy(true);
    try {
      const r = await social.request(name);
      toast(r?.status === "friends" ? tr(`${name} je teď tvůj přítel`, `${name} is your friend now`) : tr(`Žádost poslána: ${name}`, `Request sent: ${name}`), "success");
      go({ page: "friends" });
      onDone();
    } catch (e) {
      toast(errText(e), "error");
      setBusy(false);
    }
  };
  return (
    <Dialog
      title={tr("Přidat do přátel", "Add friend")}
      onClose={onDone}
      className="deeplink-dialog"
      footer={
        <>
          <button className="btn btn-ghost" onClick={onDone}>
            {tr("Zrušit", "Cancel")}
          </button>
          <button className="btn btn-primary" onClick={send} disabled={busy}>
            {tr("Poslat žádost", "Send request")}
          </button>
        </>
      }
    >
      <div className="deeplink-friend" data-link-friend={name}>
        <NameHead name={name} />
        <p>{tr(`Poslat žádost o přátelství hráči ${name}?`, `Send a friend request to ${name}?`)}</p>
      </div>
    </Dialog>
  );
}

export default function DeepLinkDialog({ link, onDone }: { link: DeepLink; onDone: () => void }) {
  const { play } = useActions();
  if (link.kind === "friend") return <FriendLinkDialog name={link.name} onDone={onDone} />;
  const server = serverForLink(link.address);
  return (
    <ServerJoinDialog
      server={server}
      onClose={onDone}
      onPick={(id) => {
        onDone();
        void play(id, server.address);
      }}
    />
  );
}
