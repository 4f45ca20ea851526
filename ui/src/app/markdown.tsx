// Markdown from catalogues and feeds: converted by marked, then sanitised by
// DOMPurify before it reaches the page. Links open in the desktop's browser.
import DOMPurify from "dompurify";
import { marked } from "marked";
import type { MouseEvent } from "react";
import { openUrl } from "../shell";

export function safeMarkdown(text: string): string {
  const html = marked.parse(text ?? "", { async: false, gfm: true }) as string;
  return DOMPurify.sanitize(html, { USE_PROFILES: { html: true }, FORBID_TAGS: ["style", "form", "input", "button"] });
}

export function Markdown({ text, className }: { text: string; className?: string }) {
  const onClick = (e: MouseEvent<HTMLDivElement>) => {
    const a = (e.target as HTMLElement).closest("a");
    if (!a) return;
    e.preventDefault();
    const href = a.getAttribute("href") ?? "";
    if (/^https?:\/\//i.test(href)) openUrl(href).catch(() => undefined);
  };
  return <div className={`md${className ? ` ${className}` : ""}`} onClick={onClick} dangerouslySetInnerHTML={{ __html: safeMarkdown(text) }} />;
}
