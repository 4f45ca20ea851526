import react from "@vitejs/plugin-react";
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
  if (/\/src\/store\//.test(id)) return "store";
  return undefined;
}

/**
 * The main window's chunks are loaded by dynamic imports of the entry; listing
 * them as module preloads in the page lets the webview fetch them alongside
 * the entry instead of after it has run.
 */
function preloadWindowChunks(names: string[]): Plugin {
  return {
    name: "zarvo-preload-window-chunks",
    enforce: "post",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        if (!ctx.bundle || !ctx.filename.endsWith("index.html")) return html;
        const have = new Set([...html.matchAll(/href="\/([^"]+)"/g)].map((m) => m[1]));
        const files = Object.values(ctx.bundle)
          .filter((c) => c.type === "chunk" && names.includes(c.name) && !have.has(c.fileName))
          .map((c) => c.fileName)
          .sort();
        return {
          html,
          tags: files.map((f) => ({ tag: "link", attrs: { rel: "modulepreload", crossorigin: true, href: `/${f}` }, injectTo: "head" as const })),
        };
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
  plugins: [react(), latinWoff2Fonts(), preloadWindowChunks(["App", "icons", "store", "react-dom", "client", "i18n", "sounds", "uiSounds", "core", "dist-js"])],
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
  },
});
