// The search palette: one field over whatever is open, results in groups,
// arrow keys to move, Enter to open, Shift+Enter to play an instance.
import { memo, useEffect, useMemo, useRef, useState } from "react";
import { social } from "../../api";
import { useModalFocus } from "../../app/Dialog";
import { Icon } from "../../app/icons";
import { paletteSecretWord } from "../../app/secrets";
import { isEn, tr } from "../../i18n";
import { play as playSound } from "../../sounds";
import { useActions, useInstances } from "../../store";
import { readFriends } from "../home/friends";
import { loaderHint, paletteIndex, searchIndex, type PaletteFriend, type PaletteItem } from "./logic";
import "./palette.css";

const GROUPS: Record<PaletteItem["group"], [string, string]> = {
  instances: ["Instance", "Instances"],
  pages: ["Stránky", "Pages"],
  friends: ["Přátelé", "Friends"],
  search: ["Hledat", "Search"],
};

export default function SearchPalette({ onClose }: { onClose: () => void }) {
  const { go, play } = useActions();
  const instances = useInstances();
  const [text, setText] = useState("");
  const [sel, setSel] = useState(0);
  const [friends, setFriends] = useState<PaletteFriend[]>([]);
  const box = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  useModalFocus(box);

  useEffect(() => {
    playSound("open");
    let alive = true;
    social
      .friends()
      .then((r) => alive && setFriends(readFriends(r)))
      .catch(() => undefined);
    return () => {
      alive = false;
    };
  }, []);

  // A keystroke only compares against an index folded once, and draws again
  // only the rows that changed. The list is drawn with the key itself: drawn
  // as a deferred render it cost a second frame per key, more work in all.
  const index = useMemo(() => paletteIndex(instances, friends), [instances, friends]);
  const en = isEn();
  const items = useMemo(() => searchIndex(index, text, en), [index, text, en]);
  const at = Math.min(sel, Math.max(0, items.length - 1));
  useEffect(() => {
    list.current?.querySelector<HTMLElement>(`[data-i="${at}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [at]);

  const run = (it: PaletteItem, shift: boolean) => {
    onClose();
    switch (it.group) {
      case "instances":
        if (shift) void play(it.inst.id);
        else go({ page: "instance", id: it.inst.id });
        return;
      case "pages":
        go(it.page.to);
        return;
      case "friends":
        go({ page: "friends" });
        return;
      case "search":
        go(it.kind === "mods" ? { page: "browse", q: it.text } : { page: "browse", tab: "modpack", q: it.text });
    }
  };
  // One handler object for every row, so a row that did not change is not drawn again.
  const actRef = useRef<RowActions>({ hover: () => undefined, pick: () => undefined });
  actRef.current = { hover: (i) => i !== at && setSel(i), pick: run };
  const [act] = useState<RowActions>(() => ({ hover: (i) => actRef.current.hover(i), pick: (it, shift) => actRef.current.pick(it, shift) }));

  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === "ArrowDown") {
      e.preventDefault();
      setSel(items.length ? (at + 1) % items.length : 0);
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setSel(items.length ? (at - 1 + items.length) % items.length : 0);
    } else if (e.key === "Enter") {
      e.preventDefault();
      if (paletteSecretWord(text)) return onClose();
      if (items[at]) run(items[at], e.shiftKey);
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onClose();
    }
  };

  let last = "";
  return (
    <div className="modal-back palette-back" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="palette" role="dialog" aria-modal="true" aria-label={tr("Hledat", "Search")} ref={box} tabIndex={-1} onKeyDown={onKey}>
        <div className="palette-field">
          <Icon name="search" size={17} />
          <input
            autoFocus
            value={text}
            onChange={(e) => {
              setText(e.target.value);
              setSel(0);
            }}
            placeholder={tr("Hledej instance, stránky, kamarády nebo mody…", "Search instances, pages, friends or mods…")}
            aria-label={tr("Hledat", "Search")}
            role="combobox"
            aria-expanded="true"
            aria-controls="palette-list"
            aria-activedescendant={items[at] ? `pal-${at}` : undefined}
          />
        </div>
        <div className="palette-list" id="palette-list" role="listbox" ref={list} aria-label={tr("Výsledky", "Results")} data-query={text}>
          {items.length === 0 && <div className="palette-empty">{tr("Nic nenalezeno", "Nothing found")}</div>}
          {items.map((it, i) => {
            const head = it.group !== last ? tr(...GROUPS[it.group]) : null;
            last = it.group;
            return <PaletteRow key={it.key} it={it} i={i} selected={i === at} head={head} en={en} act={act} />;
          })}
        </div>
        <div className="palette-foot" aria-hidden="true">
          <span>
            <kbd>↑</kbd>
            <kbd>↓</kbd> {tr("vybrat", "select")}
          </span>
          <span>
            <kbd>Enter</kbd> {tr("otevřít", "open")}
          </span>
          <span>
            <kbd>Shift</kbd>+<kbd>Enter</kbd> {tr("spustit instanci", "play instance")}
          </span>
        </div>
      </div>
    </div>
  );
}

interface RowActions {
  hover: (i: number) => void;
  pick: (it: PaletteItem, shift: boolean) => void;
}

function label(it: PaletteItem): [string, string] {
  switch (it.group) {
    case "instances":
      return [it.inst.name, loaderHint(it.inst)];
    case "pages":
      return [tr(it.page.cs, it.page.en), ""];
    case "friends":
      return [it.friend.name, it.friend.online ? "online" : "offline"];
    case "search":
      return [it.kind === "mods" ? tr(`Hledat mody: „${it.text}“`, `Search mods: “${it.text}”`) : tr(`Hledat modpacky: „${it.text}“`, `Search modpacks: “${it.text}”`), ""];
  }
}
const icon = (it: PaletteItem) => (it.group === "instances" ? "instances" : it.group === "pages" ? "chevron" : it.group === "friends" ? "friends" : "search");

// `en` is part of the props so that a change of language draws the rows again.
const PaletteRow = memo(function PaletteRow({ it, i, selected, head, act }: { it: PaletteItem; i: number; selected: boolean; head: string | null; en: boolean; act: RowActions }) {
  const [name, hint] = label(it);
  return (
    <div role="presentation">
      {head && (
        <div className="palette-group" role="presentation">
          {head}
        </div>
      )}
      <div
        id={`pal-${i}`}
        data-i={i}
        role="option"
        aria-selected={selected}
        className={`palette-item${selected ? " sel" : ""}`}
        data-group={it.group}
        onMouseMove={() => act.hover(i)}
        onClick={(e) => act.pick(it, e.shiftKey)}
      >
        <Icon name={icon(it)} size={15} />
        <span className="palette-name" title={name}>
          {name}
        </span>
        {hint && <span className="palette-hint">{hint}</span>}
      </div>
    </div>
  );
});
