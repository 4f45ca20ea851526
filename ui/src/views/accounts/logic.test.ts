import { afterEach, describe, expect, it } from "vitest";
import { setLang } from "../../i18n";
import { accountKindLine, appliedText, asSkinEntries, cleanOfflineName, validOfflineName } from "./logic";

afterEach(() => setLang("cs"));

describe("offline names", () => {
  it.each([
    ["ab-cd!", "abcd"],
    ["Žluťoučký_kůň", "luouk_k"],
    ["a b\tc", "abc"],
    ["ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOP"],
  ])("typing %j keeps %j", (typed, kept) => expect(cleanOfflineName(typed)).toBe(kept));

  it.each([
    ["ab", false],
    ["abc", true],
    ["Player_16_chars_", true],
    ["Player_17_chars__", false],
    ["bad-name", false],
  ])("%j valid: %s", (name, ok) => expect(validOfflineName(name)).toBe(ok));
});

describe("account line", () => {
  const msa = { kind: "msa" as const, uuid: "069a79f4-44e9-4726-a5be-fca90e38aaf5" };
  it.each([
    ["cs", msa, false, "Microsoft účet · 069a79f4…"],
    ["cs", msa, true, "Microsoft účet"],
    ["en", msa, false, "Microsoft account · 069a79f4…"],
    ["cs", { kind: "offline" as const, uuid: "1234567890" }, false, "Offline účet"],
    ["en", { kind: "offline" as const, uuid: "1234567890" }, false, "Offline account"],
  ])("%s %j streamer %s", (lang, a, streamer, want) => {
    setLang(lang);
    expect(accountKindLine(a, streamer)).toBe(want);
  });

  it("names an applied skin with the quotation marks of each language", () => {
    expect(appliedText("Můj skin")).toBe('Skin „Můj skin" nasazen');
    setLang("en");
    expect(appliedText("Můj skin")).toBe('Skin "Můj skin" applied');
  });
});

describe("library answer", () => {
  it("keeps entries with an id and fills what is missing", () => {
    expect(
      asSkinEntries([
        { id: "a", name: "A", variant: "slim", file: "/x/a.png", added: 5 },
        { id: "b" },
        { name: "no id" },
        null,
        "text",
      ]),
    ).toEqual([
      { id: "a", name: "A", variant: "slim", file: "/x/a.png", added: 5 },
      { id: "b", name: "", variant: "classic", file: "", added: 0 },
    ]);
    expect(asSkinEntries({ entries: [] })).toEqual([]);
  });
});
