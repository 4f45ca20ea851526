// One action of a view at a time: a busy flag while it runs, and its failure
// shown once as a toast in the user's language (the store logs it).
import { useCallback, useState } from "react";
import { errText, useActions } from "../store";

export type RunAction = (work: () => Promise<unknown>) => Promise<boolean>;

/**
 * `[busy, run]`: `run(work)` sets `busy` while `work` runs and toasts its
 * failure; it answers whether the work succeeded, so a caller can go on
 * only then.
 */
export function useAction(): [boolean, RunAction] {
  const { toast } = useActions();
  const [busy, setBusy] = useState(false);
  const run = useCallback<RunAction>(
    async (work) => {
      setBusy(true);
      try {
        await work();
        return true;
      } catch (e) {
        toast(errText(e), "error");
        return false;
      } finally {
        setBusy(false);
      }
    },
    [toast],
  );
  return [busy, run];
}
