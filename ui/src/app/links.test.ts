import { describe, expect, it } from "vitest";
import { parseDeepLink } from "./links";

describe("launcher links", () => {
  it.each([
    ["zarvo://join/play.example.net", { kind: "join", address: "play.example.net" }],
    ["zarvo://join/play.example.net:25565", { kind: "join", address: "play.example.net:25565" }],
    ["ZARVO://JOIN/Play.Example.net", { kind: "join", address: "Play.Example.net" }],
    ["zarvo://join/mc.my-server.cz:1/extra?x=1#y", { kind: "join", address: "mc.my-server.cz:1" }],
    ["zarvo://join/play%2Eexample%2Enet", { kind: "join", address: "play.example.net" }],
    ["zarvo://friend/Kuba", { kind: "friend", name: "Kuba" }],
    ["zarvo://friend/Kuba_2024?ref=discord", { kind: "friend", name: "Kuba_2024" }],
    ["zarvo://friend/abcdefghijklmnop", { kind: "friend", name: "abcdefghijklmnop" }],
  ])("%s is acted on", (url, out) => expect(parseDeepLink(url)).toEqual(out));

  it.each([
    ["no dot", "zarvo://join/localhost"],
    ["six-digit port", "zarvo://join/play.example.net:255655"],
    ["empty port", "zarvo://join/play.example.net:"],
    ["a space after decoding", "zarvo://join/play.example.net%20x"],
    ["a slash smuggled by encoding", "zarvo://join/evil.net%2F..%2Fx"],
    ["a hyphen in a name", "zarvo://friend/Ku-ba"],
    ["17 characters", "zarvo://friend/abcdefghijklmnopq"],
    ["an empty name", "zarvo://friend/"],
    ["broken encoding", "zarvo://friend/%E0%A4%A"],
    ["an unknown form", "zarvo://open/settings"],
    ["another scheme", "https://join/play.example.net"],
    ["no link", null],
    ["not text", 42],
  ])("ignored: %s", (_name, url) => expect(parseDeepLink(url)).toBeNull());
});
