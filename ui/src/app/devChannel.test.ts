import { describe, expect, it } from "vitest";
import { devAllowList, isDevBuild, isDevAccount } from "./devChannel";

const ID = "0123456789abcdef0123456789abcdef";
const allow = devAllowList(`${ID}, not-an-id ,ABCDEF0123456789ABCDEF0123456789`);

describe("who sees the developer channel", () => {
  it("keeps only well-formed ids in the allow-list", () => expect(allow).toEqual([ID]));
  it.each([
    ["a Microsoft account on the list, dashed and upper-case", [{ kind: "msa", uuid: "01234567-89AB-CDEF-0123-456789ABCDEF" }], true],
    ["an offline account with the same id", [{ kind: "offline", uuid: ID }], false],
    ["a Microsoft account not on the list", [{ kind: "msa", uuid: "ffffffffffffffffffffffffffffffff" }], false],
    ["one listed Microsoft account among others", [{ kind: "offline", uuid: ID }, { kind: "msa", uuid: ID }], true],
    ["no accounts", [], false],
  ])("%s", (_n, accounts, yes) => expect(isDevAccount(accounts as { kind: "msa" | "offline"; uuid: string }[], allow)).toBe(yes));
  it("an empty build setting lets nobody in", () => expect(isDevAccount([{ kind: "msa", uuid: ID }], devAllowList(""))).toBe(false));
  it.each([
    ["1.3.0-dev.4", true],
    ["1.3.0", false],
  ])("%s is a developer build: %s", (v, yes) => expect(isDevBuild(v)).toBe(yes));
});
