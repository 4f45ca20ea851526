// The skin editor: paints on a 64 × 64 canvas shown on the 3D player model and
// saves it to the skin library, optionally wearing it at once.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { api } from "../../api";
import { Dialog } from "../../app/Dialog";
import { tr } from "../../i18n";
import { errText } from "../../store";
import {
  History,
  PALETTE,
  PART_NAMES,
  SIZE,
  START_COLOR,
  TOOLS,
  addRecent,
  blankSkin,
  getPx,
  hexToRgba,
  paint,
  rgbaToHex,
  strokeSteps,
  upgradeLegacy,
  type PaintCtx,
  type PartName,
  type Pixels,
  type Tool,
} from "./skin";
import { createPlayerViewer, type PlayerViewer } from "./viewer3d";

export const EDITOR_OPEN_MARK = "skin-editor-open";
export const EDITOR_FRAME_MARK = "skin-editor-first-frame";
export const EDITOR_SHOWN_MARK = "skin-editor-first-shown";

const PART_LABEL: Record<PartName, [string, string]> = {
  head: ["Hlava", "Head"],
  body: ["Tělo", "Body"],
  rightArm: ["P. ruka", "R. arm"],
  leftArm: ["L. ruka", "L. arm"],
  rightLeg: ["P. noha", "R. leg"],
  leftLeg: ["L. noha", "L. leg"],
};
const TURN0 = 0.5;

export interface SkinEditorProps {
  /** Library entry to edit; none for a new blank skin. */
  id: string | null;
  name: string;
  slim: boolean;
  /** The account "Uložit a nasadit" puts the skin on; none hides it. */
  account: string | null;
  onClose: () => void;
  onSaved: () => void;
}

async function readSkin(id: string): Promise<Pixels> {
  const b64 = await api.skinlibRead(id);
  const img = await new Promise<HTMLImageElement>((ok, fail) => {
    const i = new Image();
    i.onload = () => ok(i);
    i.onerror = () => fail(tr("Skin se nepodařilo přečíst.", "The skin could not be read."));
    i.src = `data:image/png;base64,${b64}`;
  });
  const c = document.createElement("canvas");
  c.width = c.height = SIZE;
  const g = c.getContext("2d", { willReadFrequently: true })!;
  g.drawImage(img, 0, 0);
  const px = g.getImageData(0, 0, SIZE, SIZE).data;
  if (img.naturalHeight === 32) upgradeLegacy(px);
  return px;
}

const makeViewer = (canvas: HTMLCanvasElement, slim0: boolean) =>
  createPlayerViewer(canvas, {
    width: 420,
    height: 460,
    fov: 40,
    zoom: 0.85,
    turn: TURN0,
    slim: slim0,
    dragButton: 2,
    wheelZoom: true,
    onFirstFrame: () => {
      try {
        performance.mark(EDITOR_FRAME_MARK);
        if (!performance.getEntriesByName(EDITOR_OPEN_MARK).length) return;
        performance.measure(EDITOR_FRAME_MARK, EDITOR_OPEN_MARK, EDITOR_FRAME_MARK);
        // And once the browser has put that picture on the screen.
        requestAnimationFrame(() =>
          requestAnimationFrame(() => {
            performance.mark(EDITOR_SHOWN_MARK);
            performance.measure(EDITOR_SHOWN_MARK, EDITOR_OPEN_MARK, EDITOR_SHOWN_MARK);
          }),
        );
      } catch {
        // Timing is only a measurement; the editor works without it.
      }
    },
  });

export default function SkinEditor({ id, name: name0, slim: slim0, account, onClose, onSaved }: SkinEditorProps) {
  const skinCanvas = useMemo(() => {
    const c = document.createElement("canvas");
    c.width = c.height = SIZE;
    return c;
  }, []);
  const view = useRef<HTMLCanvasElement>(null);
  const viewer = useRef<PlayerViewer | null>(null);
  const pixels = useRef<Pixels>(blankSkin());
  const history = useRef(new History());
  const [, setVersion] = useState(0);
  const [tool, setTool] = useState<Tool>("pencil");
  const [color, setColor] = useState(START_COLOR);
  const [recent, setRecent] = useState<string[]>([]);
  const [layer, setLayer] = useState<"inner" | "outer">("inner");
  const [hideOuter, setHideOuter] = useState(false);
  const [shown, setShown] = useState<Record<PartName, boolean>>(() => Object.fromEntries(PART_NAMES.map((p) => [p, true])) as Record<PartName, boolean>);
  const [mirror, setMirror] = useState(false);
  const [slim, setSlim] = useState(slim0);
  const [name, setName] = useState(name0);
  const [error, setError] = useState("");
  const [saving, setSaving] = useState(false);
  const [loaded, setLoaded] = useState(false);

  const redraw = useCallback(() => {
    skinCanvas.getContext("2d")!.putImageData(new ImageData(pixels.current.slice(), SIZE, SIZE), 0, 0);
    viewer.current?.refresh();
    setVersion((v) => v + 1);
  }, [skinCanvas]);

  // The model and the picture, drawn before the dialog's first paint.
  useLayoutEffect(() => {
    if (!view.current) return;
    let v: PlayerViewer;
    try {
      v = makeViewer(view.current, slim0);
    } catch (e) {
      // Without WebGL there is nothing to paint on; say so instead of failing the page.
      api.log("error", `skin editor: ${errText(e)}`);
      setError(tr("3D náhled se nepodařilo spustit.", "The 3D view could not start."));
      return;
    }
    viewer.current = v;    skinCanvas.getContext("2d")!.putImageData(new ImageData(pixels.current.slice(), SIZE, SIZE), 0, 0);
    v.setSkin(skinCanvas);
    v.drawNow();
    let alive = true;
    if (id)
      readSkin(id)
        .then((px) => {
          if (!alive) return;
          pixels.current = px;
          redraw();
        })
        .catch((e) => alive && setError(errText(e)))
        .finally(() => alive && setLoaded(true));
    else setLoaded(true);
    return () => {
      alive = false;
      v.dispose();
      viewer.current = null;
    };
    // Opened once per editor; the entry does not change while it is open.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => viewer.current?.setSlim(slim), [slim]);
  useEffect(() => {
    viewer.current?.setVisible((part, outer) => shown[part] && (!outer || layer === "outer" || !hideOuter));
  }, [shown, layer, hideOuter]);
  // The eraser works on the overlay only.
  useEffect(() => {
    if (layer === "inner" && tool === "eraser") setTool("pencil");
  }, [layer, tool]);

  const undo = useCallback(() => {
    const prev = history.current.back(pixels.current);
    if (!prev) return;
    pixels.current = prev;
    redraw();
  }, [redraw]);
  const redo = useCallback(() => {
    const next = history.current.forward(pixels.current);
    if (!next) return;
    pixels.current = next;
    redraw();
  }, [redraw]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const t = e.target as HTMLElement | null;
      if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.isContentEditable)) return;
      if (!e.ctrlKey) return;
      const k = e.key.toLowerCase();
      if (k === "z" && !e.shiftKey) {
        e.preventDefault();
        undo();
      } else if (k === "y" || (k === "z" && e.shiftKey)) {
        e.preventDefault();
        redo();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [undo, redo]);

  const layerFilter = useCallback(
    (part: PartName, outer: boolean) => shown[part] && outer === (layer === "outer"),
    [shown, layer],
  );

  // Pointer: the left button paints, a short right click picks a colour.
  const stroke = useRef<{ ctx: PaintCtx; x: number; y: number; last: number } | null>(null);
  const rightDown = useRef<{ x: number; y: number } | null>(null);

  const pick = (px: [number, number] | null) => {
    if (!px) return;
    const c = getPx(pixels.current, px[0], px[1]);
    if (c[3] === 0) return;
    setColor(rgbaToHex(c));
    setTool("pencil");
  };

  const onPointerDown = (e: React.PointerEvent<HTMLCanvasElement>) => {
    const v = viewer.current;
    if (!v) return;
    if (e.button === 2) {
      rightDown.current = { x: e.clientX, y: e.clientY };
      return;
    }
    if (e.button !== 0) return;
    const hit = v.hit(e.clientX, e.clientY, layerFilter);
    if (tool === "picker") {
      pick(hit);
      return;
    }
    if (!hit) return;
    history.current.record(pixels.current);
    if (tool === "pencil" || tool === "bucket") setRecent((r) => addRecent(r, color));
    const ctx: PaintCtx = { tool, color: hexToRgba(color), slim, mirror, layer, shaded: new Set() };
    paint(pixels.current, hit[0], hit[1], ctx);
    redraw();
    if (tool !== "bucket") {
      stroke.current = { ctx, x: e.clientX, y: e.clientY, last: hit[1] * SIZE + hit[0] };
      e.currentTarget.setPointerCapture?.(e.pointerId);
    }
  };
  const onPointerMove = (e: React.PointerEvent<HTMLCanvasElement>) => {
    const s = stroke.current;
    const v = viewer.current;
    if (!s || !v) return;
    let changed = false;
    for (const [x, y] of strokeSteps(s.x, s.y, e.clientX, e.clientY)) {
      const hit = v.hit(x, y, layerFilter);
      if (!hit) continue;
      const key = hit[1] * SIZE + hit[0];
      if (key === s.last) continue;
      s.last = key;
      changed = paint(pixels.current, hit[0], hit[1], s.ctx) || changed;
    }
    s.x = e.clientX;
    s.y = e.clientY;
    if (changed) redraw();
  };
  const onPointerUp = (e: React.PointerEvent<HTMLCanvasElement>) => {
    stroke.current = null;
    const r = rightDown.current;
    if (e.button === 2 && r) {
      rightDown.current = null;
      if (Math.hypot(e.clientX - r.x, e.clientY - r.y) < 4) pick(viewer.current?.hit(e.clientX, e.clientY, layerFilter) ?? null);
    }
  };

  const camera = (turn: number) => {
    viewer.current?.resetCamera();
    viewer.current?.setTurn(turn);
  };

  const save = async (wear: boolean) => {
    setError("");
    setSaving(true);
    try {
      const png = skinCanvas.toDataURL("image/png").replace(/^data:image\/png;base64,/, "");
      await api.skinlibSave(png, name.trim() || "Skin", slim ? "slim" : "classic", wear ? account : null);
      onSaved();
      onClose();
    } catch (e) {
      setError(errText(e));
      setSaving(false);
    }
  };

  const visibleCount = PART_NAMES.filter((p) => shown[p]).length;
  const canUndo = history.current.undo.length > 0;
  const canRedo = history.current.redo.length > 0;

  return (
    <Dialog
      title={tr("Editor skinu", "Skin editor")}
      onClose={onClose}
      wide
      className="skin-editor"
      footer={
        <>
          {error && (
            <div className="se-error" role="alert">
              {error}
            </div>
          )}
          <button className="btn" onClick={onClose}>
            {tr("Zrušit", "Cancel")}
          </button>
          <button className="btn" disabled={saving || !loaded} onClick={() => save(false)}>
            {tr("Uložit do knihovny", "Save to library")}
          </button>
          {account && (
            <button className="btn btn-primary" disabled={saving || !loaded} onClick={() => save(true)}>
              {tr("Uložit a nasadit", "Save and wear")}
            </button>
          )}
        </>
      }
    >
      <div className="se-wrap" data-loaded={loaded ? "1" : "0"}>
        <div className="se-stage">
          <canvas
            ref={view}
            className="se-view"
            width={420}
            height={460}
            style={{ width: 420, height: 460 }}
            onPointerDown={onPointerDown}
            onPointerMove={onPointerMove}
            onPointerUp={onPointerUp}
            onContextMenu={(e) => e.preventDefault()}
            aria-label={tr("Model hráče", "Player model")}
          />
          <div className="se-cam">
            <button className="ac-chip" onClick={() => camera(0)}>
              {tr("Zepředu", "Front")}
            </button>
            <button className="ac-chip" onClick={() => camera(Math.PI)}>
              {tr("Zezadu", "Back")}
            </button>
            <button className="ac-chip" onClick={() => camera(TURN0)}>
              {tr("Reset", "Reset")}
            </button>
          </div>
          <p className="se-hint">
            {tr(
              "Levé: kreslit · pravé tažení: otočit · kolečko: zoom · pravý klik: barva",
              "Left: paint · right drag: turn · wheel: zoom · right click: colour",
            )}
          </p>
        </div>
        <div className="se-side">
          <div className="se-row se-tools" role="group" aria-label={tr("Nástroje", "Tools")}>
            {TOOLS.map((t) => (
              <button
                key={t.key}
                className={`ac-chip${tool === t.key ? " on" : ""}`}
                aria-pressed={tool === t.key}
                data-tool={t.key}
                disabled={t.key === "eraser" && layer === "inner"}
                onClick={() => setTool(t.key)}
              >
                {tr(t.cs, t.en)}
              </button>
            ))}
          </div>
          <div className="se-row" role="group" aria-label={tr("Vrstva", "Layer")}>
            <button className={`ac-chip${layer === "inner" ? " on" : ""}`} aria-pressed={layer === "inner"} onClick={() => setLayer("inner")}>
              {tr("Základ", "Base")}
            </button>
            <button className={`ac-chip${layer === "outer" ? " on" : ""}`} aria-pressed={layer === "outer"} onClick={() => setLayer("outer")}>
              {tr("Vrchní", "Overlay")}
            </button>
            {layer === "inner" && (
              <button className="ac-chip" onClick={() => setHideOuter((h) => !h)}>
                {hideOuter ? tr("Ukázat vrchní", "Show overlay") : tr("Skrýt vrchní", "Hide overlay")}
              </button>
            )}
          </div>
          <div className="se-row" role="group" aria-label={tr("Části", "Parts")}>
            {PART_NAMES.map((p) => (
              <button
                key={p}
                className={`ac-chip${shown[p] ? " on" : ""}`}
                aria-pressed={shown[p]}
                disabled={shown[p] && visibleCount === 1}
                onClick={() => setShown((s) => ({ ...s, [p]: !s[p] }))}
              >
                {tr(...PART_LABEL[p])}
              </button>
            ))}
          </div>
          <div className="se-row">
            <button className={`ac-chip${mirror ? " on" : ""}`} aria-pressed={mirror} onClick={() => setMirror((m) => !m)}>
              {tr("Zrcadlit", "Mirror")}
            </button>
            <button className={`ac-chip${!slim ? " on" : ""}`} aria-pressed={!slim} onClick={() => setSlim(false)}>
              {tr("Široké ruce", "Wide arms")}
            </button>
            <button className={`ac-chip${slim ? " on" : ""}`} aria-pressed={slim} onClick={() => setSlim(true)}>
              {tr("Úzké ruce", "Slim arms")}
            </button>
          </div>
          <label className="se-name">
            <span>{tr("Název", "Name")}</span>
            <input className="field" value={name} maxLength={40} onChange={(e) => setName(e.target.value.slice(0, 40))} />
          </label>
          <div className="se-colour">
            <input type="color" value={color} onChange={(e) => setColor(e.target.value)} aria-label={tr("Barva", "Colour")} />
            <code>{color}</code>
          </div>
          <div className="se-palette" role="group" aria-label={tr("Paleta", "Palette")}>
            {PALETTE.map((c) => (
              <button key={c} className={`ac-swatch${c === color ? " on" : ""}`} style={{ background: c }} title={c} aria-label={c} onClick={() => setColor(c)} />
            ))}
          </div>
          {recent.length > 0 && (
            <div className="se-recent" role="group" aria-label={tr("Nedávné barvy", "Recent colours")}>
              {recent.map((c) => (
                <button key={c} className={`ac-swatch${c === color ? " on" : ""}`} style={{ background: c }} title={c} aria-label={c} onClick={() => setColor(c)} />
              ))}
            </div>
          )}
          <div className="se-row">
            <button className="btn" disabled={!canUndo} onClick={undo} title="Ctrl+Z">
              {tr("Zpět", "Undo")}
            </button>
            <button className="btn" disabled={!canRedo} onClick={redo} title="Ctrl+Y">
              {tr("Znovu", "Redo")}
            </button>
          </div>
        </div>
      </div>
    </Dialog>
  );
}
