// The friends who are online, as the home page shows them.
import { PlayerHead } from "../../app/icons";
import { plural, tr } from "../../i18n";
import { useActions, useSettingsPick, useStoreNow } from "../../store";
import { useFetchedImage } from "../accounts/head";
import { friendLine, isPlaying, joinFriend, onServer, shownFriends, useFriends, type Friend } from "./friends";
import { uuidSkinAddress } from "./playerSkin";
import "./profile.css";

export function FriendHead({ uuid, size = 28 }: { uuid: string; size?: number }) {
  const skin = useFetchedImage(uuidSkinAddress(uuid));
  return <PlayerHead skinUrl={skin} size={size} />;
}

export function FriendsCard() {
  const { go } = useActions();
  const now = useStoreNow();
  const { friends } = useFriends();
  const streamer = useSettingsPick((s) => s?.streamerMode === true);
  const shown = shownFriends(friends);
  const online = friends.filter((f) => f.online).length;
  return (
    <section className="card friends-card" aria-label={tr("Kamarádi", "Friends")}>
      <div className="friends-head">
        <h2>{tr("Kamarádi", "Friends")}</h2>
        <button className="btn btn-ghost" onClick={() => go({ page: "friends" })}>
          {online > 0 ? `${online} online` : tr("Všichni", "All")}
        </button>
      </div>
      {shown.length === 0 ? (
        <p className="friends-empty">
          {friends.length > 0 ? tr("Nikdo z kamarádů teď není online.", "None of your friends is online now.") : tr("Přidej si kamarády a hrajte spolu.", "Add friends and play together.")}
        </p>
      ) : (
        shown.map((f: Friend) => (
          <div key={f.uuid} className="friend-row" data-friend={f.uuid}>
            <FriendHead uuid={f.uuid} />
            <div className="friend-text">
              <b>{f.name}</b>
              <span>{friendLine(f, streamer)}</span>
            </div>
            {onServer(f) && (
              <button className="btn" aria-label={`${tr("Připojit", "Join")}: ${f.name}`} onClick={() => joinFriend({ ...now(), streamer }, f)}>
                {tr("Připojit", "Join")}
              </button>
            )}
          </div>
        ))
      )}
    </section>
  );
}

/** "{n} friends playing" with up to three heads; opens the friends page. Nothing while nobody plays. */
export function FriendsPill() {
  const { go } = useActions();
  const { friends } = useFriends();
  const playing = friends.filter(isPlaying);
  if (playing.length === 0) return null;
  const n = playing.length;
  return (
    <button className="friends-pill" onClick={() => go({ page: "friends" })}>
      <span className="friends-pill-heads">
        {playing.slice(0, 3).map((f) => (
          <FriendHead key={f.uuid} uuid={f.uuid} size={22} />
        ))}
      </span>
      {`${n} ${plural(n, ["kamarád hraje", "kamarádi hrají", "kamarádů hraje"], ["friend playing", "friends playing"])}`}
    </button>
  );
}

/** The count for the life design's stats row. */
export function useOnlineFriends(): number {
  return useFriends().friends.filter((f) => f.online).length;
}
