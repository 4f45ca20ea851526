// One language for the whole page; every text is written as a Czech/English
// pair where it is used.
let lang = "cs";

/** Where the static splash (public/start/first-paint.js) reads the language before the settings are. */
export const LANG_KEY = "vq.lang";

export function setLang(code: string | null | undefined): void {
  lang = typeof code === "string" ? code : "cs";
  if (typeof document !== "undefined") document.documentElement.lang = isEn() ? "en" : "cs";
  try {
    globalThis.localStorage?.setItem(LANG_KEY, isEn() ? "en" : "cs");
  } catch {
    // Without storage the splash stays Czech for its moment.
  }
}
export const getLang = () => lang;
export const isEn = () => lang === "en";
export const tr = (cs: string, en: string) => (isEn() ? en : cs);
export const locale = () => (isEn() ? "en-GB" : "cs-CZ");

/**
 * The form of a counted word for n: Czech one (1), few (2–4) and many (0, 5
 * and on, fractions), English one (1) and other.
 */
export function plural(n: number, cs: [string, string, string], en: [string, string]): string {
  if (isEn()) return n === 1 ? en[0] : en[1];
  return n === 1 ? cs[0] : Number.isInteger(n) && n >= 2 && n <= 4 ? cs[1] : cs[2];
}
