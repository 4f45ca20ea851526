// One language for the whole page; every text is written as a Czech/English
// pair where it is used.
let lang = "cs";

export function setLang(code: string | null | undefined): void {
  lang = typeof code === "string" ? code : "cs";
  if (typeof document !== "undefined") document.documentElement.lang = isEn() ? "en" : "cs";
}
export const getLang = () => lang;
export const isEn = () => lang === "en";
export const tr = (cs: string, en: string) => (isEn() ? en : cs);
export const locale = () => (isEn() ? "en-GB" : "cs-CZ");
