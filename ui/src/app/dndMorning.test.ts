import { describe, expect, it } from "vitest";
import { dndEndFor } from "../sounds";

// Local times: the page's clock is the user's.
const at = (y: number, m: number, d: number, h: number, min = 0) => new Date(y, m - 1, d, h, min, 0, 0);

describe("do-not-disturb until morning ends at the next 07:00", () => {
  it.each([
    ["06:30 ends the same day", at(2026, 3, 10, 6, 30), at(2026, 3, 10, 7)],
    ["07:30 ends the next day", at(2026, 3, 10, 7, 30), at(2026, 3, 11, 7)],
    ["07:00 sharp ends the next day", at(2026, 3, 10, 7, 0), at(2026, 3, 11, 7)],
    ["00:00 ends the same day", at(2026, 3, 10, 0, 0), at(2026, 3, 10, 7)],
    ["23:59 on the last day of a month", at(2026, 3, 31, 23, 59), at(2026, 4, 1, 7)],
    ["23:00 on New Year's Eve", at(2026, 12, 31, 23, 0), at(2027, 1, 1, 7)],
  ])("%s", (_name, now, end) => expect(dndEndFor("morning", now)).toBe(end.getTime()));

  it("the other modes", () => {
    const now = at(2026, 3, 10, 12);
    expect(dndEndFor("off", now)).toBe(0);
    expect(dndEndFor("always", now)).toBe(-1);
    expect(dndEndFor("hour", now)).toBe(now.getTime() + 3_600_000);
  });
});
