import { describe, expect, it } from "vitest";
import { setLang } from "../i18n";
import { fixedItems, indeterminate, stepLine } from "./launchText";

const P = (label: string, done: number, total: number) => ({ task: "a", label, done, total });

describe("launch overlay step line", () => {
  it.each([
    [undefined, "Připravuji…", true],
    [P("", 0, 0), "Připravuji…", true],
    [P("Spouštím", 0, 1), "Spouštím…", true],
    [P("Knihovny", 1, 1), "Knihovny…", false],
    [P("Knihovny", 3, 40), "Knihovny… 3 / 40", false],
    [P("Assety", 0, 100_000), "Assety… 0 / 100000", false],
    [P("Java", 5 * 1048576 + 600_000, 180 * 1048576), "Java… 6 / 180 MB", false],
  ])("%o shows %j", (p, want, ind) => {
    setLang("cs");
    expect(stepLine(p)).toBe(want);
    expect(indeterminate(p)).toBe(ind);
  });

  it("speaks English and reads the fixed items of a repair answer", () => {
    setLang("en");
    expect(stepLine(undefined)).toBe("Preparing…");
    setLang("cs");
    expect(fixedItems({ fixed: ["a.jar", { title: "Sodium" }] })).toEqual(["a.jar", "Sodium"]);
    expect(fixedItems({ fixed: [] })).toEqual([]);
    expect(fixedItems(null)).toEqual([]);
  });
});
