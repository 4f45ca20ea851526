// Work that can wait for a moment the page's thread has nothing else to do.

/** Runs `f` when the page's thread has nothing else to do; the returned function cancels it. */
export type Idle = (f: () => void) => () => void;

export const whenIdle: Idle = (f) => {
  // Not every webview has idle callbacks; a short timer after the others comes close.
  if (typeof requestIdleCallback === "function") {
    const id = requestIdleCallback(f, { timeout: 2000 });
    return () => cancelIdleCallback(id);
  }
  const id = setTimeout(f, 50);
  return () => clearTimeout(id);
};
