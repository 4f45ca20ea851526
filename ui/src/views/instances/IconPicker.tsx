// The icon picker: the built-in pixel set and the line icons, a tint, and for
// an existing instance a picture file or its latest screenshot.
import { useState } from "react";
import { api } from "../../api";
import { Dialog } from "../../app/Dialog";
import { tr } from "../../i18n";
import { openDialog } from "../../shell";
import { useActions } from "../../store";
import { loadLastPlace } from "../home/caches";
import { FREE_TINT_START, iconBase, iconTint, parseIcon, SIMPLE_ICONS, TINTS, withTint } from "./iconText";
import { InstanceIcon, LineIcon, PixelArtIcon } from "./InstanceIcon";
import { OverFrame } from "./overFrame";
import { PIXEL_ORDER } from "./pixelIcons";
import { useAction } from "../../app/useAction";

type View = "icons" | "colour" | "picture";

export function IconPicker({
  value,
  instanceId,
  template,
  onApply,
  onClose,
}: {
  value: string;
  instanceId?: string;
  template?: string | null;
  onApply: (icon: string) => void;
  onClose: () => void;
}) {
  const { toast } = useActions();
  const [, attempt] = useAction();
  const [icon, setIcon] = useState(value || "mc:diamond");
  const [view, setView] = useState<View>("icons");
  const [free, setFree] = useState(iconTint(value) ?? FREE_TINT_START);
  const [busy, runBusy] = useAction();
  const isPicture = parseIcon(icon).kind === "img";
  const tint = iconTint(icon);
  const base = iconBase(icon);

  const pick = (name: string) => setIcon(isPicture ? name : withTint(name, tint));
  const storePicture = async (path: string) => {
    if (!instanceId) return;
    await runBusy(async () => {
      const inst = await api.setInstanceIcon(instanceId, path);
      if (inst.icon) setIcon(inst.icon);
    });
  };
  const pickFile = async () => {
    await attempt(async () => {
      const path = await openDialog({ filters: [{ name: tr("Obrázek", "Picture"), extensions: ["png", "jpg", "jpeg", "webp", "gif"] }] });
      if (typeof path === "string") await storePicture(path);
    });
  };
  const lastShot = async () => {
    if (!instanceId) return;
    const place = await loadLastPlace(instanceId);
    if (!place?.image) {
      toast(tr("Tahle instance zatím nemá žádný screenshot", "This instance has no screenshot yet"), "info");
      return;
    }
    await storePicture(place.image);
  };

  const tab = (v: View, cs: string, en: string, disabled = false) => (
    <button type="button" role="tab" aria-selected={view === v} className={view === v ? "on" : ""} disabled={disabled} onClick={() => setView(v)}>
      {tr(cs, en)}
    </button>
  );

  return (
    <OverFrame>
      <Dialog
        title={tr("Ikona instance", "Instance icon")}
        onClose={() => !busy && onClose()}
        className="icon-picker"
        footer={
          <>
            <button type="button" className="btn btn-ghost" onClick={onClose} disabled={busy}>
              {tr("Zrušit", "Cancel")}
            </button>
            <button type="button" className="btn btn-primary" onClick={() => onApply(icon)} disabled={busy}>
              {tr("Použít", "Apply")}
            </button>
          </>
        }
      >
        <div className="ip-top">
          <InstanceIcon icon={icon} template={template} box={64} className="ip-preview" />
          <div className="seg" role="tablist">
            {tab("icons", "Ikony", "Icons")}
            {tab("colour", "Barva", "Colour", isPicture)}
            {instanceId && tab("picture", "Obrázek", "Picture")}
          </div>
        </div>
        {view === "icons" && (
          <>
            <div className="ip-head">Minecraft</div>
            <div className="ip-grid" role="listbox" aria-label="Minecraft">
              {PIXEL_ORDER.map((n) => (
                <button type="button" key={n} role="option" aria-selected={base === `mc:${n}`} aria-label={n} title={n} className={base === `mc:${n}` ? "on" : ""} onClick={() => pick(`mc:${n}`)}>
                  <PixelArtIcon name={n} size={25} />
                </button>
              ))}
            </div>
            <div className="ip-head">{tr("Jednoduché", "Simple")}</div>
            <div className="ip-grid" role="listbox" aria-label={tr("Jednoduché", "Simple")}>
              {SIMPLE_ICONS.map((n) => (
                <button type="button" key={n} role="option" aria-selected={base === n} aria-label={n} title={n} className={base === n ? "on" : ""} onClick={() => pick(n)}>
                  <LineIcon name={n} size={22} />
                </button>
              ))}
            </div>
          </>
        )}
        {view === "colour" && !isPicture && (
          <div className="ip-tints">
            <button type="button" className={`ip-tint ip-tint-none${!tint ? " on" : ""}`} aria-pressed={!tint} onClick={() => setIcon(withTint(icon, null))}>
              {tr("Bez barvy", "No colour")}
            </button>
            {TINTS.map((c) => (
              <button type="button" key={c} className={`ip-tint${tint === c ? " on" : ""}`} aria-pressed={tint === c} aria-label={c} title={c} style={{ background: c }} onClick={() => setIcon(withTint(icon, c))} />
            ))}
            <label className="ip-free" title={tr("Vlastní barva", "Custom colour")}>
              <input
                type="color"
                value={free}
                aria-label={tr("Vlastní barva", "Custom colour")}
                onChange={(e) => {
                  setFree(e.target.value);
                  setIcon(withTint(icon, e.target.value));
                }}
              />
            </label>
          </div>
        )}
        {view === "picture" && instanceId && (
          <div className="ip-pictures">
            <button type="button" className="btn" onClick={pickFile} disabled={busy}>
              {tr("Vlastní obrázek", "Custom picture")}
            </button>
            <button type="button" className="btn" onClick={lastShot} disabled={busy}>
              {tr("Poslední screenshot", "Latest screenshot")}
            </button>
          </div>
        )}
      </Dialog>
    </OverFrame>
  );
}
