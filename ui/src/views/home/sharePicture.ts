// The 1200 × 630 picture of the profile or a recap, for the clipboard or a file.
import type { Row } from "./stats";

export const PICTURE_W = 1200;
export const PICTURE_H = 630;

const env = (import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {};
/** The maker's address in the picture's corner; a setting of the build. */
export const PICTURE_FOOTER = env.VITE_SHARE_FOOTER ?? "";

export interface PictureInput {
  title: string;
  player: string;
  rows: Row[];
  /** The player model's current picture (profile only). */
  model?: CanvasImageSource | null;
}

function load(src: string): Promise<HTMLImageElement | null> {
  return new Promise((ok) => {
    const img = new Image();
    img.onload = () => ok(img);
    // A missing picture leaves its place empty; the rest is still drawn.
    img.onerror = () => ok(null);
    img.src = src;
  });
}

/** Draws the picture; the fonts are awaited first so the text is in the page's face. */
export async function drawSharePicture(input: PictureInput, canvas: HTMLCanvasElement = document.createElement("canvas")): Promise<HTMLCanvasElement> {
  await document.fonts?.ready;
  await Promise.all(["800 22px 'Inter Tight'", "800 56px 'Inter Tight'", "600 20px 'Inter Tight'"].map((f) => document.fonts?.load(f).catch(() => undefined)));
  const [bg, logo] = await Promise.all([load("/bg/sunset.webp"), load("/secrets/zarvo.png")]);
  canvas.width = PICTURE_W;
  canvas.height = PICTURE_H;
  const g = canvas.getContext("2d");
  if (!g) throw new Error("canvas");
  g.fillStyle = "#0b0a10";
  g.fillRect(0, 0, PICTURE_W, PICTURE_H);
  if (bg) {
    // Cover the left 470 pixels, keeping the picture's proportions.
    const scale = Math.max(470 / bg.naturalWidth, PICTURE_H / bg.naturalHeight);
    const w = bg.naturalWidth * scale;
    const h = bg.naturalHeight * scale;
    g.save();
    g.beginPath();
    g.rect(0, 0, 470, PICTURE_H);
    g.clip();
    g.drawImage(bg, (470 - w) / 2, (PICTURE_H - h) / 2, w, h);
    g.restore();
    const fade = g.createLinearGradient(330, 0, 470, 0);
    fade.addColorStop(0, "rgba(11,10,16,0)");
    fade.addColorStop(1, "#0b0a10");
    g.fillStyle = fade;
    g.fillRect(330, 0, 140, PICTURE_H);
  }
  if (input.model) g.drawImage(input.model, 75, 90, 320, 436);
  if (logo) g.drawImage(logo, 520, 48, 44, 44);
  const font = (weight: number, px: number) => `${weight} ${px}px 'Inter Tight', Inter, sans-serif`;
  g.textBaseline = "alphabetic";
  g.fillStyle = "#f0661f";
  g.font = font(800, 22);
  g.fillText(input.title.toUpperCase(), 578, 80, 600);
  g.fillStyle = "#eef0f3";
  g.font = font(800, 56);
  g.fillText(input.player, 520, 165, 660);
  input.rows.slice(0, 6).forEach((r, i) => {
    const y = 235 + i * 64;
    g.fillStyle = "#8b919c";
    g.font = font(600, 20);
    g.fillText(r.label, 520, y, 300);
    g.fillStyle = "#eef0f3";
    g.font = font(800, 30);
    g.fillText(r.value, 520, y + 36, 640);
  });
  if (PICTURE_FOOTER) {
    g.fillStyle = "#55555c";
    g.font = font(600, 16);
    g.fillText(PICTURE_FOOTER, 1020, 600, 170);
  }
  return canvas;
}

export function pictureBlob(c: HTMLCanvasElement): Promise<Blob> {
  return new Promise((ok, fail) => c.toBlob((b) => (b ? ok(b) : fail(new Error("png"))), "image/png"));
}
