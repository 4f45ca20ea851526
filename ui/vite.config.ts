import react from "@vitejs/plugin-react";
import { availableParallelism } from "node:os";
import { resolve } from "node:path";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// Chunks named after the page's modules, so the embedded file list stays readable.
function chunkOf(id: string): string | undefined {
  if (/node_modules\/react-dom\//.test(id)) return "react-dom";
  if (/node_modules\/(react|scheduler)\//.test(id)) return "react";
  const m = /\/src\/(core|event|api|i18n|sounds|uiSounds|shell)\.tsx?$/.exec(id);
  if (m) return m[1] === "shell" ? "dist-js" : m[1];
  if (/\/src\/api\//.test(id)) return "api";
  // The music card's state loads with the card, after the first screen.
  if (/\/src\/store\/(media|veltrama)\.ts$/.test(id)) return undefined;
  if (/\/src\/store\//.test(id)) return "store";
  return undefined;
}

/**
 * The faces the static splash in index.html draws with (Inter 800 for the
 * name, 400 for the Czech label), fetched with the page: the webview holds
 * the splash's first paint while a font its text needs is still loading, and
 * without these it learns of them only once the stylesheet is laid out.
 *
 * The launcher's own chunks are not module-preloaded: fetched and parsed
 * beside the splash they held its first paint back (about 30 ms) and the
 * launcher's first render too; the entry imports them after that paint, all
 * at once through the build's preload list, so they come in one round.
 */
function preloadSplashFonts(faces: string[]): Plugin {
  return {
    name: "zarvo-preload-splash-fonts",
    enforce: "post",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        if (!ctx.bundle || !ctx.filename.endsWith("index.html")) return html;
        const files = Object.keys(ctx.bundle);
        const links = faces.map((face) => {
          const named = new RegExp(`^assets/${face}-[\\w-]{8}\\.woff2$`);
          const file = files.find((f) => named.test(f));
          if (!file) throw new Error(`the splash's font face ${face} is not in the build`);
          return `<link rel="preload" as="font" type="font/woff2" crossorigin href="/${file}">`;
        });
        // Ahead of the scripts and the stylesheet: requested first, they are here first.
        const at = html.indexOf('<script type="module"');
        if (at < 0) throw new Error("index.html has no entry script");
        const indent = html.slice(html.lastIndexOf("\n", at) + 1, at);
        return html.slice(0, at) + links.map((l) => l + "\n" + indent).join("") + html.slice(at);
      },
    },
  };
}

/**
 * Font faces the page embeds: the Latin and Latin Extended (Czech) subsets,
 * as WOFF2 only (the webview reads it; the WOFF copies the font packages list
 * for old browsers would only double the embedded fonts). The faces keep
 * their unicode ranges, so a face is fetched only when text needs it.
 */
function latinWoff2Fonts(): Plugin {
  return {
    name: "zarvo-latin-woff2-fonts",
    enforce: "pre",
    transform(code, id) {
      if (!/@fontsource\/[^?]+\.css($|\?)/.test(id)) return null;
      const kept = code.replace(/(\/\*[^*]*\*\/\s*)?@font-face\s*{[^}]*}/g, (face) =>
        /-latin(-ext)?-\d+-normal\.woff2/.test(face) ? face : "",
      );
      return { code: kept.replace(/,\s*url\([^)]*\.woff\)\s*format\(['"]woff['"]\)/g, ""), map: null };
    },
  };
}

export default defineConfig({
  plugins: [react(), latinWoff2Fonts(), preloadSplashFonts(["inter-latin-800-normal", "inter-latin-400-normal", "inter-latin-ext-400-normal"])],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1500,
    rollupOptions: {
      input: { main: resolve(import.meta.dirname, "index.html"), overlay: resolve(import.meta.dirname, "overlay.html") },
      output: { manualChunks: chunkOf },
    },
  },
  server: { port: 1420, strictPort: true, host: "localhost" },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
    // CI runs these cold beside a sanitizer build: the default 5 s per test
    // failed tests that take 0.1 s on a quiet machine.
    testTimeout: 30_000,
    // Each test file starts a worker that must answer within vitest's fixed
    // 60 s; beside a sanitizer build, seven at once (the default here) starved
    // one another and the main process that serves their modules, and starts
    // timed out. Four finish the suite sooner there, and no start fails.
    maxWorkers: Math.max(1, Math.min(4, availableParallelism() - 1)),
  },
});
