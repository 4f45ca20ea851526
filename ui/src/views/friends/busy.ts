import { useState } from "react";
import { errText, useActions } from "../../store";

/**
 * One action of a dialog or form at a time: `busy` while it runs, its failure
 * toasted in the user's language.
 */
export function useBusyAction(): [boolean, (work: () => Promise<void>) => Promise<void>] {
  const { toast } = useActions();
  const [busy, setBusy] = useState(false);
  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } catch (e) {
      toast(errText(e), "error");
    } finally {
      setBusy(false);
    }
  };
  return [busy, run];
}
