// Markdown and HTML from catalogues and feeds: sanitised by DOMPurify before
// they reach the page. Links open in the desktop's browser, http/https only.
import DOMPurify from "dompurify";
import { marked } from "marked";
import type { MouseEvent } from "react";
import { openUrl } from "../shell";

// Remote text may style the page over, frame other sites or post forms:
// none of that is needed to read a description. (Objects, embeds and event
// attributes DOMPurify drops on its own.)
const FORBID_TAGS = ["style", "form", "input", "button", "iframe", "script", "frame"];
const FORBID_ATTR = ["style"];

const clean = (html: string) =>
  DOMPurify.sanitize(html, { USE_PROFILES: { html: true }, FORBID_TAGS, FORBID_ATTR, ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|#|\/(?!\/))/i });

export function safeMarkdown(text: string): string {
  return clean(marked.parse(text ?? "", { async: false, gfm: true }) as string);
}

/** HTML bodies (CurseForge) as they come: no Markdown pass, only the sanitiser. */
export function safeHtml(html: string): string {
  return clean(html ?? "");
}

export function Markdown({ text, html, className }: { text: string; html?: boolean; className?: string }) {
  const onClick = (e: MouseEvent<HTMLDivElement>) => {
    const a = (e.target as HTMLElement).closest("a");
    if (!a) return;
    e.preventDefault();
    const href = a.getAttribute("href") ?? "";
    if (/^https?:\/\//i.test(href)) openUrl(href).catch(() => undefined);
  };
  return (
    <div
      className={`md${className ? ` ${className}` : ""}`}
      onClick={onClick}
      dangerouslySetInnerHTML={{ __html: html ? safeHtml(text) : safeMarkdown(text) }}
    />
  );
}
