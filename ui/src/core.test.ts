import { describe, expect, it } from "vitest";
import { readAnswer } from "./core";

describe("readAnswer", () => {
  it.each<[number, string, unknown]>([
    [200, '{"a":1}', { a: 1 }],
    [200, "null", null],
    [200, "", null],
    [200, '"text"', "text"],
    [200, "[1,2]", [1, 2]],
  ])("%s %s -> value", async (status, body, value) => {
    await expect(readAnswer(status, body)).resolves.toEqual(value);
  });
  it.each<[number, string, string]>([
    [400, '"Command foo not found"', "Command foo not found"],
    [400, "not json", "HTTP 400: not json"],
    [400, '{"x":1}', 'HTTP 400: {"x":1}'],
    [500, "", "HTTP 500"],
    [502, '"gateway"', "gateway"],
  ])("%s %s -> rejects with %s", async (status, body, text) => {
    await expect(readAnswer(status, body)).rejects.toBe(text);
  });
  it("a 200 with a body that is not JSON is an error", async () => {
    await expect(readAnswer(200, "<html>")).rejects.toThrow(/invalid answer/);
  });
});
