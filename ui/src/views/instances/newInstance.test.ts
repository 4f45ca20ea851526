import { describe, expect, it } from "vitest";
import type { GameVersion } from "../../types";
import { createArgs, keepVersion, lunarFolderProfile, lunarImportable, offeredVersions, setOptimize, showLoaderHint, togglePreset, vanillaBlocked, type Choice } from "./newInstance";

const V = (id: string, kind = "release"): GameVersion => ({ id, kind, releaseTime: "" });
const versions = [V("26.4-snap", "snapshot"), V("26.3"), V("26.2"), V("1.21.11"), V("1.21.8"), V("1.8.9"), V("b1.7", "old_beta")];
const base: Choice = { presets: [], loader: "vanilla", version: "26.3", optimize: true };

describe("new-instance choices", () => {
  it("pvp18 stands alone on 1.8.9 forge; another preset drops it for fabric on the newest release", () => {
    let c = togglePreset({ ...base, presets: ["cinematic", "smp"], loader: "fabric" }, "pvp18", versions);
    expect(c).toMatchObject({ presets: ["pvp18"], version: "1.8.9", loader: "forge" });
    c = togglePreset(c, "cinematic", versions);
    expect(c).toMatchObject({ presets: ["cinematic"], version: "26.3", loader: "fabric" });
  });

  it.each([
    // [start loader, had pvp18, want loader]
    ["vanilla", false, "fabric"],
    ["quilt", false, "quilt"],
    ["forge", false, "forge"],
    ["forge", true, "fabric"],
    ["neoforge", true, "neoforge"],
  ])("choosing a preset from %s (pvp18 before: %s) gives %s", (loader, had, want) => {
    const c = togglePreset({ ...base, loader, presets: had ? ["pvp18"] : [], version: "1.8.9" }, "smp", versions);
    expect(c.loader).toBe(want);
    expect(c.version).toBe(had ? "26.3" : "1.8.9");
  });

  it("toggles a chosen preset off and keeps the others", () => {
    expect(togglePreset({ ...base, presets: ["cinematic", "pvp"] }, "cinematic", versions).presets).toEqual(["pvp"]);
  });

  it("turning the optimisation on leaves vanilla for fabric, and vanilla is blocked with mods", () => {
    expect(setOptimize({ ...base, optimize: false }, true).loader).toBe("fabric");
    expect(setOptimize({ ...base, loader: "forge", optimize: false }, true).loader).toBe("forge");
    expect(vanillaBlocked({ ...base, optimize: true })).toBe(true);
    expect(vanillaBlocked({ ...base, optimize: false })).toBe(false);
    expect(vanillaBlocked({ ...base, optimize: false, presets: ["smp"] })).toBe(true);
  });

  it("offers only companion-mod versions under a mod preset and every release without", () => {
    const cine = { ...base, presets: ["cinematic"], loader: "fabric", version: "1.21.8" };
    expect(offeredVersions(cine, versions, false)).toEqual({ list: [V("26.3"), V("26.2"), V("1.21.11")], modOnly: true });
    expect(keepVersion(cine, versions, false)).toBe("26.3");
    expect(keepVersion({ ...cine, version: "1.21.11" }, versions, false)).toBe("1.21.11");
    const none = { ...cine, presets: [] };
    expect(offeredVersions(none, versions, false).list.map((v) => v.id)).toEqual(["26.3", "26.2", "1.21.11", "1.21.8", "1.8.9"]);
    expect(offeredVersions(none, versions, true).list).toHaveLength(versions.length);
    // pvp18 alone is not a companion-mod preset: 1.8.9 stays offered.
    expect(offeredVersions({ ...none, presets: ["pvp18"] }, versions, false).modOnly).toBe(false);
  });

  it.each([
    [{ presets: ["smp"], loader: "forge", optimize: false }, true],
    [{ presets: [], loader: "neoforge", optimize: true }, true],
    [{ presets: ["smp"], loader: "quilt", optimize: true }, false],
    [{ presets: ["pvp18"], loader: "forge", optimize: false }, false],
    [{ presets: [], loader: "forge", optimize: false }, false],
  ])("loader hint for %o is %s", (c, want) => {
    expect(showLoaderHint({ ...base, ...c })).toBe(want);
  });

  it.each([
    ["presets in table order", { presets: ["smp", "cinematic"], loader: "fabric", optimize: true }, "", null, { name: "Cinematic + Survival SMP 26.3", icon: "film", packs: ["cinematic", "smp"], optimize: true }],
    ["optimisation only", { presets: [], loader: "fabric", optimize: true }, "  ", null, { name: "Max FPS 26.3", icon: "zap", packs: [], optimize: true }],
    ["plain loader", { presets: [], loader: "quilt", optimize: false }, "", null, { name: "Quilt 26.3", icon: "box", packs: [], optimize: false }],
    ["vanilla sends no packs and no optimisation", { presets: [], loader: "vanilla", optimize: false }, " Můj svět ", "mc:heart@#22c55e", { name: "Můj svět", icon: "mc:heart@#22c55e", packs: [], optimize: false }],
  ])("create arguments: %s", (_, c, name, icon, want) => {
    const a = createArgs({ ...base, ...c }, name, icon, "0.16.9");
    expect({ name: a.instance.name, icon: a.instance.icon, packs: a.packs, optimize: a.optimize }).toEqual(want);
    expect(a.instance.loaderVersion).toBe(c.loader === "vanilla" ? "" : "0.16.9");
  });

  it("reads a chosen Lunar mods folder and refuses versions without Fabric mods", () => {
    expect(lunarFolderProfile("/home/u/.lunarclient/profiles/pvp/1.8.9/mods")).toEqual({ name: "pvp / 1.8.9 / mods", mcVersion: "1.8.9" });
    expect(lunarFolderProfile("/x/26.1.2/mods").mcVersion).toBe("26.1.2");
    expect(lunarFolderProfile("/x/mods").mcVersion).toBeNull();
    expect([lunarImportable("1.8.9"), lunarImportable("1.15.2"), lunarImportable("1.16.5"), lunarImportable("1.21.11"), lunarImportable("26.1")]).toEqual([false, false, true, true, true]);
  });
});
