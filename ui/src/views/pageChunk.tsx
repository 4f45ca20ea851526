// A page whose code loads on demand, and renders at once when it is here.
//
// React's lazy() suspends the first render of a component even when its
// module loaded long before (it learns that only from the promise's callback),
// so code loaded ahead of time still cost a suspended render. Here the load is
// a promise whose settled state React's `use` reads without waiting: once the
// code is here the page renders in the same pass, and the load can start
// before the page is asked for (at idle, after the first screen).
import { use, type ComponentType, type ReactNode, type ReactPromise } from "react";

/** A promise carrying its outcome the way React's `use` reads it. */
type Tracked<T> = Promise<T> & { status?: "pending" | "fulfilled" | "rejected"; value?: T; reason?: unknown };

export interface PageChunk<P> {
  /** The page: drawn at once when its code is here, else suspends until it is (or throws its failure). */
  View: (props: P) => ReactNode;
  /** Starts the load once; resolves when the code is here or the load failed. */
  load: () => Promise<void>;
  /** The code is here. */
  loaded: () => boolean;
  /** After a failed load: the next render loads the code anew. */
  retry: () => void;
}

export function pageChunk<P extends object>(importer: () => Promise<{ default: ComponentType<P> }>): PageChunk<P> {
  let code: Tracked<ComponentType<P>> | null = null;
  const start = (): Tracked<ComponentType<P>> => {
    if (code) return code;
    const p: Tracked<ComponentType<P>> = importer().then((m) => m.default);
    p.status = "pending";
    p.then(
      (value) => {
        p.status = "fulfilled";
        p.value = value;
      },
      (reason) => {
        p.status = "rejected";
        // Kept until retried: a render that saw the failure must not start the
        // load again by itself, or a load that always fails would never end.
        p.reason = reason;
      },
    );
    return (code = p);
  };
  function View(props: P) {
    const Page = use(start() as ReactPromise<ComponentType<P>>);
    return <Page {...props} />;
  }
  return {
    View,
    load: () => start().then(
      () => undefined,
      () => undefined,
    ),
    loaded: () => code?.status === "fulfilled",
    retry: () => {
      if (code?.status === "rejected") code = null;
    },
  };
}
