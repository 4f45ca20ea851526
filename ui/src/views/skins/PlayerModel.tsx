// A 3D player in a box of the page: loads the viewer on first use and shows
// the skin and cape given as picture addresses (data URLs from fetch_image).
import { useEffect, useRef, useState } from "react";
import { tr } from "../../i18n";
import type { PlayerViewer, ViewerOptions } from "./viewer3d";

export const loadViewer = () => import("./viewer3d");

/** While on, the page's 3D views stop drawing: a dialog with its own model covers them. */
export const heldViews = { on: false };

export function loadImage(src: string): Promise<HTMLImageElement> {
  return new Promise((ok, fail) => {
    const img = new Image();
    img.onload = () => ok(img);
    img.onerror = () => fail(new Error("image"));
    img.src = src;
  });
}

export function PlayerModel({
  skin,
  cape,
  slim,
  options,
  className,
}: {
  skin: string | null;
  cape?: string | null;
  slim: boolean;
  options: Omit<ViewerOptions, "slim">;
  className?: string;
}) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [viewer, setViewer] = useState<PlayerViewer | null>(null);
  const [failed, setFailed] = useState(false);
  const optsRef = useRef(options);

  useEffect(() => {
    let alive = true;
    let v: PlayerViewer | null = null;
    loadViewer()
      .then((m) => {
        if (!alive || !canvas.current) return;
        v = m.createPlayerViewer(canvas.current, { ...optsRef.current, slim, isPaused: () => heldViews.on });
        setViewer(v);
      })
      .catch(() => alive && setFailed(true));
    return () => {
      alive = false;
      v?.dispose();
    };
    // The viewer lives as long as the box; skin, model and cape follow below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => viewer?.setSlim(slim), [viewer, slim]);
  useEffect(() => {
    if (!viewer) return;
    let alive = true;
    // A missing or broken skin shows the default player, as every head of the page does.
    const fallback = () => import("./skin").then((s) => {
      const c = document.createElement("canvas");
      c.width = c.height = 64;
      c.getContext("2d")!.putImageData(new ImageData(s.defaultSkin(slim), 64, 64), 0, 0);
      if (alive) viewer.setSkin(c);
    });
    if (!skin) fallback();
    else loadImage(skin).then((img) => alive && viewer.setSkin(img), fallback);
    return () => {
      alive = false;
    };
  }, [viewer, skin, slim]);
  useEffect(() => {
    if (!viewer) return;
    let alive = true;
    if (!cape) viewer.setCape(null);
    else loadImage(cape).then((img) => alive && viewer.setCape(img), () => alive && viewer.setCape(null));
    return () => {
      alive = false;
    };
  }, [viewer, cape]);

  return (
    <div className={`player-model${className ? ` ${className}` : ""}`} style={{ width: options.width, height: options.height }}>
      <canvas ref={canvas} width={options.width} height={options.height} style={{ width: options.width, height: options.height }} data-ready={viewer ? "1" : "0"} />
      {failed && <div className="player-model-fail">{tr("3D náhled se nepodařilo spustit.", "The 3D view could not start.")}</div>}
    </div>
  );
}
