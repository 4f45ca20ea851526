import react from "@vitejs/plugin-react";
import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// Chunks named after the page's modules, so the embedded file list stays readable.
function chunkOf(id: string): string | undefined {
  if (/node_modules\/react-dom\//.test(id)) return "react-dom";
  if (/node_modules\/(react|scheduler)\//.test(id)) return "react";
  const m = /\/src\/(core|event|api|i18n|sounds|uiSounds|shell)\.tsx?$/.exec(id);
  if (m) return m[1] === "shell" ? "dist-js" : m[1];
  if (/\/src\/store\//.test(id)) return "store";
  return undefined;
}

export default defineConfig({
  plugins: [react()],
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
