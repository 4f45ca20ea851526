// The servers page: the player's saved servers with their live status, and the
// discovery list of public servers, each joined with one click.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api } from "../../api";
import { Dialog } from "../../app/Dialog";
import { Icon } from "../../app/icons";
import { tr } from "../../i18n";
import { errText, LOADER_LABEL, useActions, useInstances, useSettings } from "../../store";
import type { Instance } from "../../types";
import {
  ADDRESS_EXAMPLE,
  describe,
  fillPercent,
  fmtCount,
  joinInstance,
  MASK,
  motdSpans,
  pingPool,
  playersText,
  readDiscover,
  readPing,
  readSaved,
  savedWith,
  shareLink,
  TAG_CHIPS,
  tagLabel,
  visibleServers,
  type DiscoverList,
  type DiscoverServer,
  type Ping,
  type Pings,
  type SavedServer,
} from "./logic";
import "./servers.css";
import { useAction } from "../../app/useAction";

/** At most this many pings of the discovery list are outstanding. */
export const DISCOVER_PINGS = 6;

const ping = (address: string): Promise<Ping | null> => api.pingServer(address).then(readPing);

/** The message of the day as text runs; never markup. */
export function Motd({ text }: { text: string }) {
  return (
    <span className="srvp-motd" data-motd>
      {motdSpans(text).map((s, i) => (
        <span key={i} style={{ color: s.color, fontWeight: s.bold ? 700 : 400 }}>
          {s.text}
        </span>
      ))}
    </span>
  );
}

function ServerIcon({ icon }: { icon: string | null | undefined }) {
  return icon ? <img className="srvp-icon" src={icon} alt="" /> : <span className="srvp-icon srvp-icon-none"><Icon name="servers" size={26} /></span>;
}

function useJoin() {
  const { play, toast } = useActions();
  const instances = useInstances();
  return (address: string, instanceId?: string) => {
    const inst = joinInstance(instances, instanceId);
    if (!inst) {
      toast(tr("Nejdřív si vytvoř instanci", "Create an instance first"), "error");
      return;
    }
    void play(inst.id, address);
  };
}

export default function ServersView() {
  const instances = useInstances();
  const settings = useSettings();
  const [saved, setSaved] = useState<SavedServer[] | null>(null);
  const [pings, setPings] = useState<Pings>({});
  const [tab, setTab] = useState<"mine" | "discover" | null>(null);
  const [editing, setEditing] = useState<SavedServer | "new" | null>(null);
  const gen = useRef(0);
  const streamer = settings?.streamerMode === true;

  const load = useCallback(async () => {
    const mine = ++gen.current;
    let list: SavedServer[] = [];
    try {
      list = readSaved(await api.listServers());
    } catch {
      list = [];
    }
    if (mine !== gen.current) return;
    setSaved(list);
    setTab((t) => t ?? (list.length > 0 ? "mine" : "discover"));
    setPings(Object.fromEntries(list.map((s) => [s.id, undefined])));
  }, []);
  useEffect(() => {
    void load();
    return () => {
      gen.current++;
    };
  }, [load]);
  // Once the cards are drawn: the pings fill them in as they come.
  useEffect(() => {
    if (!saved) return;
    const mine = gen.current;
    for (const s of saved) {
      ping(s.address)
        .catch(() => null)
        .then((p) => mine === gen.current && setPings((all) => ({ ...all, [s.id]: p })));
    }
  }, [saved]);

  return (
    <div className="srvp" data-servers-page>
      <p className="srvp-sub">{tr("Připojení jedním klikem s vybranou instancí", "One-click join with the chosen instance")}</p>
      <div className="srvp-head">
        <div className="seg srvp-tabs" role="tablist">
          <button role="tab" aria-selected={tab === "mine"} className={tab === "mine" ? "on" : ""} onClick={() => setTab("mine")} data-tab="mine">
            {tr("Moje servery", "My servers")}
          </button>
          <button role="tab" aria-selected={tab === "discover"} className={tab === "discover" ? "on" : ""} onClick={() => setTab("discover")} data-tab="discover">
            {tr("Objevit servery", "Discover servers")}
          </button>
        </div>
        <div className="srvp-actions">
          <button className="btn" onClick={() => void load()} data-refresh>
            {tr("Obnovit", "Refresh")}
          </button>
          <button className="btn btn-primary" onClick={() => setEditing("new")} data-add-server>
            {tr("Přidat server", "Add server")}
          </button>
        </div>
      </div>
      {tab === "mine" && saved && (
        saved.length === 0 ? (
          <div className="srvp-empty" data-servers-empty>
            <h2>{tr("Žádné servery", "No servers")}</h2>
            <p>{tr("Přidej si oblíbené servery — uvidíš počet hráčů a připojíš se jedním klikem.", "Add your favourite servers — you'll see the player count and join with one click.")}</p>
            <div className="srvp-empty-actions">
              <button className="btn" onClick={() => setTab("discover")}>
                {tr("Objevit servery", "Discover servers")}
              </button>
              <button className="btn btn-primary" onClick={() => setEditing("new")}>
                {tr("Přidat server", "Add server")}
              </button>
            </div>
          </div>
        ) : (
          <ul className="srvp-grid">
            {saved.map((s) => (
              <SavedCard key={s.id} s={s} ping={pings[s.id]} instances={instances} streamer={streamer} onEdit={() => setEditing(s)} onChanged={load} />
            ))}
          </ul>
        )
      )}
      {tab === "discover" && <DiscoverTab saved={saved ?? []} streamer={streamer} onSaved={load} />}
      {editing && <ServerEditor server={editing === "new" ? null : editing} onClose={() => setEditing(null)} onSaved={load} />}
    </div>
  );
}

function SavedCard({ s, ping: p, instances, streamer, onEdit, onChanged }: { s: SavedServer; ping: Ping | null | undefined; instances: Instance[]; streamer: boolean; onEdit: () => void; onChanged: () => Promise<void> }) {
  const { toast } = useActions();
  const [, attempt] = useAction();
  const join = useJoin();
  const name = s.name || s.address;
  const inst = instances.find((i) => i.id === s.instance);
  const copy = async () => {
    await attempt(async () => {
      await navigator.clipboard.writeText(shareLink(s.address));
      toast(tr("Odkaz zkopírovaný, vlož ho na Discord", "Link copied, paste it on Discord"), "success");
    });
  };
  const remove = async () => {
    await attempt(async () => {
      await api.removeServer(s.id);
    });
    await onChanged();
  };
  return (
    <li className="srvp-card" data-server={s.id}>
      {p?.icon && <img className="srvp-card-bg" src={p.icon} alt="" aria-hidden />}
      <div className="srvp-card-top">
        <ServerIcon icon={p?.icon} />
        <div className="srvp-card-text">
          <div className="srvp-name">
            <span>{name}</span>
            {s.pinned && <span className="srvp-pin" title={tr("Připnuto", "Pinned")}><Icon name="pin" size={13} /></span>}
          </div>
          <div className="srvp-addr" data-address>{streamer ? MASK : s.address}</div>
        </div>
        <span className={`srvp-ping${p ? " on" : ""}`} data-ping>{p === undefined ? "…" : p ? `${p.pingMs} ms` : "offline"}</span>
      </div>
      <div className="srvp-motd-line">
        {p === undefined ? tr("Pinguji…", "Pinging…") : p && p.motd ? <Motd text={p.motd} /> : p ? "" : tr("Server je offline nebo neodpovídá", "The server is offline or not responding")}
      </div>
      <div className="srvp-bar" aria-hidden>
        <span style={{ width: `${fillPercent(p)}%` }} />
      </div>
      <div className="srvp-meta">
        <span data-players>{playersText(p)}</span>
        <span className="srvp-inst">{inst ? inst.name : tr("První instance", "First instance")}</span>
      </div>
      <div className="srvp-card-actions">
        <button className="btn btn-ghost srvp-icon-btn" onClick={() => void copy()} title={tr("Zkopírovat odkaz na server (na Discordu s náhledem a tlačítkem Hrát)", "Copy a link to the server (on Discord with a preview and a Play button)")} aria-label={tr("Zkopírovat odkaz na server (na Discordu s náhledem a tlačítkem Hrát)", "Copy a link to the server (on Discord with a preview and a Play button)")}>
          <Icon name="download" size={15} style={{ transform: "rotate(180deg)" }} />
        </button>
        <button className="btn btn-ghost" onClick={onEdit} data-edit>
          {tr("Upravit", "Edit")}
        </button>
        <button className="btn btn-ghost" onClick={() => void remove()} data-remove>
          {tr("Odebrat", "Remove")}
        </button>
        <button className="btn btn-primary" onClick={() => join(s.address, s.instance)} data-join aria-label={`${tr("Připojit", "Join")}: ${name}`}>
          {tr("Připojit", "Join")}
        </button>
      </div>
    </li>
  );
}

export const instanceLabel = (i: Instance) => `${i.name} — ${LOADER_LABEL[i.loader] ?? i.loader} ${i.mcVersion}`;

function ServerEditor({ server, onClose, onSaved }: { server: SavedServer | null; onClose: () => void; onSaved: () => Promise<void> }) {
  const { toast } = useActions();
  const instances = useInstances();
  const [name, setName] = useState(server?.name ?? "");
  const [address, setAddress] = useState(server?.address ?? "");
  const [instance, setInstance] = useState(() => joinInstance(instances, server?.instance)?.id ?? "");
  const [pinned, setPinned] = useState(server ? server.pinned : true);
  const [busy, setBusy] = useState(false);
  const save = async () => {
    setBusy(true);
    try {
      await api.saveServer({ id: server?.id ?? "", name, address, instance, pinned });
      await onSaved();
      onClose();
    } catch (e) {
      toast(errText(e), "error");
      setBusy(false);
    }
  };
  return (
    <Dialog
      title={server ? tr("Upravit server", "Edit server") : tr("Přidat server", "Add server")}
      onClose={onClose}
      className="srvp-editor"
      footer={
        <>
          <button className="btn btn-ghost" onClick={onClose}>
            {tr("Zrušit", "Cancel")}
          </button>
          <button className="btn btn-primary" onClick={() => void save()} disabled={busy || address.trim() === ""} data-save-server>
            {tr("Uložit", "Save")}
          </button>
        </>
      }
    >
      <form
        className="srvp-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (address.trim() !== "" && !busy) void save();
        }}
      >
        <label>
          {tr("Název", "Name")}
          <input className="field" value={name} placeholder={tr("Můj server", "My server")} onChange={(e) => setName(e.target.value)} data-server-name autoFocus />
        </label>
        <label>
          {tr("Adresa", "Address")}
          <input className="field" value={address} placeholder={ADDRESS_EXAMPLE} onChange={(e) => setAddress(e.target.value)} data-server-address spellCheck={false} />
        </label>
        <label>
          {tr("Spouštět s instancí", "Launch with instance")}
          <select className="field" value={instance} onChange={(e) => setInstance(e.target.value)} data-server-instance>
            {instances.map((i) => (
              <option key={i.id} value={i.id}>
                {instanceLabel(i)}
              </option>
            ))}
          </select>
        </label>
        <label className="srvp-check">
          <input type="checkbox" checked={pinned} onChange={(e) => setPinned(e.target.checked)} data-server-pinned />
          {tr("Připnout na hlavní stránku", "Pin to the home page")}
        </label>
        <button type="submit" hidden />
      </form>
    </Dialog>
  );
}

function DiscoverTab({ saved, streamer, onSaved }: { saved: SavedServer[]; streamer: boolean; onSaved: () => Promise<void> }) {
  const { toast } = useActions();
  const [, attempt] = useAction();
  const instances = useInstances();
  const join = useJoin();
  const [list, setList] = useState<DiscoverList | null>(null);
  const [pings, setPings] = useState<Pings>({});
  const [tag, setTag] = useState("all");
  const [search, setSearch] = useState("");

  useEffect(() => {
    let alive = true;
    api
      .discoverServers()
      .then((raw) => readDiscover(raw))
      .catch(() => readDiscover(null))
      .then((l) => {
        if (!alive) return;
        setList(l);
        const addresses = [...new Set([...l.featured, ...l.servers].map((s) => s.address))];
        void pingPool(addresses, DISCOVER_PINGS, ping, (a, p) => setPings((all) => ({ ...all, [a]: p })), () => alive);
      });
    return () => {
      alive = false;
    };
  }, []);

  const add = async (s: DiscoverServer, pinned: boolean) => {
    await attempt(async () => {
      await api.saveServer({ id: "", name: s.name, address: s.address, instance: instances[0]?.id ?? "", pinned });
      toast(tr(`${s.name} přidán do tvých serverů`, `${s.name} added to your servers`), "success");
      await onSaved();
    });
  };
  const label = (p: Ping | null | undefined) => (p === undefined ? "…" : p ? tr(`${fmtCount(p.online)} online`, `${fmtCount(p.online)} online`) : "offline");
  const shown = useMemo(() => (list ? visibleServers(list.servers, tag, search, pings) : []), [list, tag, search, pings]);

  if (!list) return <p className="srvp-loading">{tr("Načítám servery…", "Loading servers…")}</p>;
  return (
    <div className="srvp-discover" data-discover>
      {list.featured.length > 0 && (
        <ul className="srvp-featured">
          {list.featured.map((s) => {
            const p = pings[s.address];
            const mine = savedWith(saved, s.address);
            return (
              <li key={s.address} className="srvp-feat" style={s.accent ? ({ "--srv": s.accent } as React.CSSProperties) : undefined} data-featured={s.address}>
                <span className="srvp-ours">{tr("Od nás", "Ours")}</span>
                <ServerIcon icon={s.icon || p?.icon} />
                <div className="srvp-card-text">
                  <div className="srvp-name">{s.name}</div>
                  <div className="srvp-addr" data-address>{streamer ? MASK : s.address}</div>
                  <div className={`srvp-ping${p ? " on" : ""}`} data-ping>{label(p)}</div>
                  <p className="srvp-desc">{describe(s)}</p>
                </div>
                <div className="srvp-card-actions">
                  {s.web && (
                    <a className="btn btn-ghost" href={s.web} target="_blank" rel="noreferrer">
                      Web
                    </a>
                  )}
                  {mine ? (
                    <span className="srvp-have"><Icon name="check" size={14} /> {tr("V tvých serverech", "In your servers")}</span>
                  ) : (
                    <button className="btn" onClick={() => void add(s, true)} data-add>
                      {tr("Přidat", "Add")}
                    </button>
                  )}
                  <button className="btn btn-primary" onClick={() => join(s.address, mine?.instance)} data-join>
                    {tr("Hrát", "Play")}
                  </button>
                </div>
              </li>
            );
          })}
        </ul>
      )}
      <div className="srvp-filters">
        <div className="srvp-chips" role="group" aria-label={tr("Kategorie", "Categories")}>
          {TAG_CHIPS.map((c) => (
            <button key={c.value} className={`srvp-chip${tag === c.value ? " on" : ""}`} aria-pressed={tag === c.value} onClick={() => setTag(c.value)} data-chip={c.value}>
              {tr(c.cs, c.en)}
            </button>
          ))}
        </div>
        <input className="field srvp-search" type="search" value={search} placeholder={tr("Hledat server…", "Search servers…")} aria-label={tr("Hledat server…", "Search servers…")} onChange={(e) => setSearch(e.target.value)} data-search />
      </div>
      {shown.length === 0 ? (
        <p className="srvp-none">{tr("Nic jsme nenašli.", "Nothing found.")}</p>
      ) : (
        <ul className="srvp-list" data-discover-list>
          {shown.map((s) => {
            const p = pings[s.address];
            const mine = savedWith(saved, s.address);
            return (
              <li key={s.address} className="srvp-row" data-discovered={s.address}>
                {p?.icon && <img className="srvp-card-bg" src={p.icon} alt="" aria-hidden />}
                <ServerIcon icon={p?.icon} />
                <div className="srvp-card-text">
                  <div className="srvp-name">
                    {s.name} <span className="srvp-addr">{streamer ? MASK : s.address}</span>
                  </div>
                  <div className="srvp-motd-line">{p && p.motd ? <Motd text={p.motd} /> : describe(s)}</div>
                  {p && p.motd && <p className="srvp-desc">{describe(s)}</p>}
                  <div className="srvp-tags">
                    {s.tags.slice(0, 3).map((t) => (
                      <span key={t} className="srvp-tag">{tagLabel(t)}</span>
                    ))}
                  </div>
                </div>
                <span className={`srvp-ping${p ? " on" : ""}`} data-ping>{label(p)}</span>
                <div className="srvp-card-actions">
                  {mine ? (
                    <span className="srvp-have" title={tr("V tvých serverech", "In your servers")}><Icon name="check" size={14} /> {tr("V tvých serverech", "In your servers")}</span>
                  ) : (
                    <button className="btn" onClick={() => void add(s, false)} data-add>
                      {tr("Přidat do mých serverů", "Add to my servers")}
                    </button>
                  )}
                  <button className="btn btn-primary" onClick={() => join(s.address, mine?.instance)} data-join>
                    {tr("Připojit", "Join")}
                  </button>
                </div>
              </li>
            );
          })}
        </ul>
      )}
      <p className="srvp-foot">
        {tr(
          "Seznam vybíráme ručně a ověřujeme, že servery běží. Za obsah cizích serverů neručíme.",
          "We pick the list by hand and check that the servers are up. We're not responsible for other servers' content.",
        )}
      </p>
    </div>
  );
}
