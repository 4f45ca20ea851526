// @vitest-environment jsdom
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

interface Tone {
  f: number;
  wave: string;
  peak: number;
}
const tones: Tone[] = [];
class FakeAudio {
  state = "suspended";
  resumed = 0;
  currentTime = 0;
  destination = {};
  createOscillator() {
    const o = {
      type: "",
      frequency: { value: 0 },
      gainNode: null as null | { peak: number },
      connect(g: { peak: number }) {
        o.gainNode = g;
        return g;
      },
      start: () => tones.push({ f: o.frequency.value, wave: o.type, peak: o.gainNode!.peak }),
      stop: () => undefined,
    };
    return o;
  }
  createGain() {
    const g = {
      peak: -1,
      gain: { setValueAtTime: () => undefined, linearRampToValueAtTime: (v: number) => (g.peak = v), exponentialRampToValueAtTime: () => undefined },
      connect: (d: unknown) => d,
    };
    return g;
  }
  resume() {
    this.resumed++;
    this.state = "running";
    return Promise.resolve();
  }
}
vi.stubGlobal("AudioContext", FakeAudio);
vi.stubGlobal("fetch", vi.fn(async () => new Response("null")));
const sounds = await import("./sounds");

beforeAll(() => localStorage.clear());
beforeEach(() => {
  tones.length = 0;
  document.documentElement.classList.remove("snd-off");
});
afterEach(() => sounds.configureSounds(true, 0.5, false, "soft", "", ""));

describe("interface sounds", () => {
  it("the audio context is made once and resumed when suspended", () => {
    const a = sounds.audio() as unknown as FakeAudio;
    expect(a.resumed).toBe(1);
    expect(sounds.audio()).toBe(a);
  });

  it("an event sound plays its notes at gain × volume, never below 0.0002", () => {
    sounds.configureSounds(true, 0.5, false, "soft", "", "");
    sounds.play("error");
    expect(tones).toEqual([
      { f: 196, wave: "triangle", peak: 0.09 },
      { f: 164.8, wave: "triangle", peak: 0.08 },
    ]);
    tones.length = 0;
    sounds.configureSounds(true, 0.001, false, "soft", "", "");
    sounds.play("open");
    expect(tones).toEqual([{ f: 1760, wave: "sine", peak: 0.0002 }]);
  });

  it("snd-off silences event sounds, even forced ones", () => {
    document.documentElement.classList.add("snd-off");
    sounds.play("done", true);
    expect(tones).toEqual([]);
  });

  it.each<[string, boolean, number, boolean, boolean, number[]]>([
    ["click sounds off", true, 0.5, false, false, []],
    ["all sounds off", false, 0.5, true, false, []],
    ["volume 0", true, 0, true, false, []],
    ["snd-off", true, 0.5, true, true, []],
    ["on", true, 0.5, true, false, [880, 1320]],
  ])("click sounds: %s", (_n, on, volume, clicks, sndOff, freqs) => {
    if (sndOff) document.documentElement.classList.add("snd-off");
    sounds.configureSounds(on, volume, clicks, "soft", "", "");
    sounds.playClick("toggle");
    expect(tones.map((t) => t.f)).toEqual(freqs);
  });

  it.each<[string, string, number[]]>([
    ["pop", "click", [520, 780]],
    ["pop", "toggle", [660, 990]],
    ["wood", "toggle", [330, 140]],
    ["retro", "hover", [1760]],
    ["retro", "toggle", [880, 1760]],
  ])("pack %s, %s", (pack, kind, freqs) => {
    sounds.configureSounds(true, 1, true, pack as never, "", "");
    sounds.playClick(kind as never);
    expect(tones.map((t) => t.f)).toEqual(freqs);
  });

  it.each<[string, boolean, number, boolean, boolean, number]>([
    ["sounds off", false, 0.5, false, false, 0],
    ["volume 0", true, 0, false, false, 0],
    ["do-not-disturb", true, 0.5, true, false, 0],
    ["snd-off", true, 0.5, false, true, 0],
    ["default volume", true, 0.5, false, false, 0.06],
    ["quarter volume", true, 0.25, false, false, 0.03],
    ["full volume, capped at the notes' own gain", true, 1, false, false, 0.1],
  ])("the hidden extras' sounds follow the settings: %s", (_n, on, volume, dnd, sndOff, peak) => {
    if (sndOff) document.documentElement.classList.add("snd-off");
    sounds.configureSounds(on, volume, false, "soft", "", "");
    sounds.setDnd(dnd ? -1 : 0);
    sounds.playSecret([{ f: 440, at: 0, len: 0.1, gain: 0.1, wave: "square" }], 0.6);
    sounds.setDnd(0);
    expect(tones.map((t) => t.peak)).toEqual(peak ? [expect.closeTo(peak, 6)] : []);
  });

  it("at start do-not-disturb is restored without calling the back end", () => {
    localStorage.setItem("vq.dnd", String(Date.now() + 60_000));
    const seen = vi.fn();
    const off = sounds.subscribeDnd(seen);
    const before = (fetch as unknown as { mock: { calls: unknown[] } }).mock.calls.length;
    sounds.restoreDnd();
    expect(sounds.dndActive()).toBe(true);
    expect(seen).toHaveBeenCalled();
    localStorage.setItem("vq.dnd", String(Date.now() - 1));
    sounds.restoreDnd();
    expect(localStorage.getItem("vq.dnd")).toBe("0");
    expect((fetch as unknown as { mock: { calls: unknown[] } }).mock.calls.length).toBe(before);
    off();
  });
});
