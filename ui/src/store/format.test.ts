import { afterEach, describe, expect, it } from "vitest";
import { plural, setLang } from "../i18n";
import { errText, fmtAgo, fmtDuration, fmtNum, fmtSize, ZARVO_MOD_VERSIONS } from "./format";

afterEach(() => setLang("cs"));

describe("fmtDuration", () => {
  it.each([
    [0, "0 s"],
    [59, "59 s"],
    [60, "1 min"],
    [3599, "59 min"],
    [3600, "1 h 0 min"],
    [3 * 3600 + 25 * 60 + 7, "3 h 25 min"],
  ])("%s s -> %s", (s, out) => expect(fmtDuration(s)).toBe(out));
});

describe("fmtAgo", () => {
  const now = Date.UTC(2025, 5, 15, 12, 0, 0);
  const ago = (secs: number) => now / 1000 - secs;
  it.each([
    ["cs", 0, "nikdy"],
    ["en", 0, "never"],
    ["cs", ago(30), "právě teď"],
    ["en", ago(30), "just now"],
    ["cs", ago(5 * 60), "před 5 min"],
    ["en", ago(5 * 60), "5 min ago"],
    ["cs", ago(3 * 3600), "před 3 h"],
    ["en", ago(23 * 3600), "23 h ago"],
    ["cs", ago(30 * 3600), "včera"],
    ["en", ago(47 * 3600), "yesterday"],
    ["cs", ago(4 * 86400), "před 4 dny"],
    ["en", ago(29 * 86400), "29 days ago"],
  ])("%s %s -> %s", (lang, ts, out) => {
    setLang(lang);
    expect(fmtAgo(ts, now)).toBe(out);
  });
  it("gives the local date from 30 days on, per language", () => {
    const ts = ago(40 * 86400);
    setLang("cs");
    expect(fmtAgo(ts, now)).toBe(new Date(ts * 1000).toLocaleDateString("cs-CZ"));
    setLang("en");
    expect(fmtAgo(ts, now)).toBe(new Date(ts * 1000).toLocaleDateString("en-GB"));
  });
});

describe("fmtSize", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [1024 * 1024 - 1, "1024 KB"],
    [1024 * 1024, "1.0 MB"],
    [5.25 * 1024 * 1024, "5.3 MB"],
    [1024 ** 3, "1.00 GB"],
    [2.5 * 1024 ** 3, "2.50 GB"],
  ])("%s -> %s", (n, out) => {
    setLang("en");
    expect(fmtSize(n)).toBe(out);
  });
  it("writes the decimal comma in Czech", () => {
    setLang("cs");
    expect(fmtSize(1.4 * 1024 ** 3)).toBe("1,40 GB");
    expect(fmtSize(5.25 * 1024 * 1024)).toBe("5,3 MB");
    expect(fmtSize(1536)).toBe("2 KB");
  });
});

describe("fmtNum", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [1000, "1.0k"],
    [1234, "1.2k"],
    [9999, "10.0k"],
    [12345, "12k"],
    [999_999, "1000k"],
    [1_000_000, "1.0M"],
    [2_345_678, "2.3M"],
  ])("%s -> %s", (n, out) => {
    setLang("en");
    expect(fmtNum(n)).toBe(out);
  });
  it("writes the decimal comma in Czech and no digit grouping", () => {
    setLang("cs");
    expect(fmtNum(1234)).toBe("1,2k");
    expect(fmtNum(2_345_678)).toBe("2,3M");
    expect(fmtNum(999_999)).toBe("1000k");
  });
});

describe("errText", () => {
  it.each<[unknown, string]>([
    ["Command foo not found", "Command foo not found"],
    [new Error("boom"), "boom"],
    [{ message: "from object" }, "from object"],
    [{ code: 3 }, '{"code":3}'],
    [42, "42"],
    [null, "null"],
    [undefined, "undefined"],
  ])("%j -> %s", (e, out) => expect(errText(e)).toBe(out));
});

describe("ZARVO_MOD_VERSIONS", () => {
  it.each([
    ["1.21.9", true],
    ["1.21.10", true],
    ["1.21.11", true],
    ["26.1", true],
    ["26.3.2", true],
    ["1.21.8", false],
    ["1.21.12", false],
    ["1.21", false],
    ["26.4", false],
    ["26.1.x", false],
  ])("%s -> %s", (v, ok) => expect(ZARVO_MOD_VERSIONS.test(v)).toBe(ok));
});

describe("plural", () => {
  const W = (n: number) => plural(n, ["instance", "instance", "instancí"], ["instance", "instances"]);
  it.each([
    ["cs", 0, "instancí"],
    ["cs", 1, "instance"],
    ["cs", 2, "instance"],
    ["cs", 4, "instance"],
    ["cs", 5, "instancí"],
    ["cs", 11, "instancí"],
    ["cs", 12, "instancí"],
    ["cs", 14, "instancí"],
    ["cs", 21, "instancí"],
    ["cs", 22, "instancí"],
    ["cs", 102, "instancí"],
    ["cs", 1.5, "instancí"],
    ["cs", -1, "instancí"],
    ["en", 0, "instances"],
    ["en", 1, "instance"],
    ["en", 2, "instances"],
  ])("%s %s -> %s", (lang, n, want) => {
    setLang(lang);
    expect(W(n)).toBe(want);
  });
});
