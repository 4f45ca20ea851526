import { describe, expect, it } from "vitest";
import { addOwnServer, checkSoundFile, hexField, moveInOrder, ramSliderMax, removeOwnServer, sizeEntry, veltramaConnectError, veltramaLine, SOUND_MAX_BYTES, type OwnServer } from "./logic";

const t = (_cs: string, en: string) => en;

describe("the memory slider's range", () => {
  it.each([
    ["31 GB", 31 * 1024, 29_696],
    ["64 GB", 64 * 1024, 32_768],
    ["4 GB", 4 * 1024, 4096],
    ["8 GB", 8 * 1024, 6144],
    ["unknown (16 GB assumed)", 0, 14_336],
    ["missing", null, 14_336],
  ])("with %s of RAM ends at %i MB", (_name, total, max) => {
    expect(ramSliderMax(total as number | null)).toBe(max);
    expect(max % 512).toBe(0);
  });
});

describe("the accent hex field", () => {
  it.each([
    ["#abc", { save: "#aabbcc" }],
    ["ABC", { save: "#aabbcc" }],
    ["#F0661F", { save: "#f0661f" }],
    ["#12", { invalid: true }],
    ["#12345", { invalid: true }],
    ["#ggg", { invalid: true }],
    ["", { idle: true }],
    ["   ", { idle: true }],
  ])("%j -> %j", (text, out) => expect(hexField(text)).toEqual(out));
});

describe("custom click sounds are checked before they are read", () => {
  it.each([
    [SOUND_MAX_BYTES, "audio/ogg", { ok: true }],
    [SOUND_MAX_BYTES + 1, "audio/ogg", { ok: false, reason: "size" }],
    // Size first: a huge file is refused whatever it claims to be.
    [50_000_000, "text/html", { ok: false, reason: "size" }],
    [1000, "text/html", { ok: false, reason: "type" }],
    [1000, "image/svg+xml", { ok: false, reason: "type" }],
    [1000, "", { ok: false, reason: "type" }],
    [1000, "audio/mpeg", { ok: true }],
  ])("%i bytes of %j", (size, type, out) => expect(checkSoundFile({ size, type })).toEqual(out));
});

describe("small rules of the page", () => {
  it("swaps a sidebar page with its neighbour and leaves the ends alone", () => {
    expect(moveInOrder(["a", "b", "c"], 1, -1)).toEqual(["b", "a", "c"]);
    expect(moveInOrder(["a", "b", "c"], 1, 1)).toEqual(["a", "c", "b"]);
    expect(moveInOrder(["a", "b", "c"], 0, -1)).toEqual(["a", "b", "c"]);
    expect(moveInOrder(["a", "b", "c"], 2, 1)).toEqual(["a", "b", "c"]);
  });
  it.each([
    ["", 1280, 1280],
    ["0", 720, 720],
    ["-5", 720, 720],
    ["1920", 1280, 1920],
    ["abc", 1280, 1280],
  ])("window size %j saves %i -> %i", (text, fallback, out) => expect(sizeEntry(text, fallback)).toBe(out));
  it.each([
    [null, "Veltrama isn't running or has its API turned off"],
    [{ pending: true, available: true }, "Confirm the connection in Veltrama…"],
    [{ connected: true, appVersion: "2.1" }, "Connected · Veltrama 2.1"],
    [{ registered: true, available: true }, "Connecting…"],
    [{ registered: true }, "Veltrama isn't running"],
    [{ available: true }, "Not connected"],
    [{}, "Veltrama isn't running or has its API turned off"],
  ])("music status %j", (s, line) => expect(veltramaLine(s as Record<string, unknown> | null, t)).toBe(line));
  it.each([
    ["user denied", "You declined the connection in Veltrama. You can try again in a moment."],
    ["blocked", "Zarvo Client is blocked in Veltrama. Unblock it in Veltrama: Settings → Connected apps."],
    ["expired", "The request expired. Try again and confirm it in Veltrama."],
    ["connection closed", "connection closed"],
  ])("a connect failure %j", (e, text) => expect(veltramaConnectError(e, t)).toBe(text));
});

describe("own quick-join servers", () => {
  const A: OwnServer = { id: "custom-a", name: "A", address: "a.example.net" };
  const B: OwnServer = { id: "custom-b", name: "B", address: "b.example.net" };
  const now = 1_765_900_000_000;
  it.each([
    ["a trimmed name and address", [], "  Můj server ", " mc.example.net:25565 ", { name: "Můj server", address: "mc.example.net:25565" }],
    ["a name cut to 24 characters", [], "Příliš dlouhé jméno serveru XY", "x.example", { name: "Příliš dlouhé jméno serv", address: "x.example" }],
    ["no name", [A], "", "c.example", { name: "", address: "c.example" }],
    ["a blank address", [], "Jméno", "   ", null],
    ["a fourth server", [A, B, { ...B, id: "custom-c" }], "D", "d.example", null],
  ])("%s", (_n, list, name, address, added) => {
    const out = addOwnServer(list as OwnServer[], name as string, address as string, now);
    if (added === null) return expect(out).toBeNull();
    expect(out!.slice(0, -1)).toEqual(list);
    expect(out!.at(-1)).toEqual({ id: `custom-${now.toString(36)}`, ...added });
  });
  it("two adds in one millisecond get their own ids", () => {
    const one = addOwnServer([], "a", "a.example", now)!;
    const two = addOwnServer(one, "b", "b.example", now)!;
    expect(new Set(two.map((s) => s.id)).size).toBe(2);
  });
  it("removing one drops its instance choice and keeps the others'", () => {
    expect(removeOwnServer([A, B], { "custom-a": "i1", "custom-b": "i2", torvanesmp: "i3" }, "custom-a")).toEqual({
      quickCustom: [B],
      quickServers: { "custom-b": "i2", torvanesmp: "i3" },
    });
  });
});
