// Social notices: friends coming online or starting to play, messages and
// friend requests while the Friends page is closed, and the unread count its
// sidebar button shows. One listener and one status poll, started and stopped
// by the store.
import { useEffect, useRef, useSyncExternalStore } from "react";
import type { ToastKind } from "./logic";

export const STATUS_POLL_MS = 5000;

// ---- unread count ----
let unread = 0;
const subs = new Set<() => void>();
const publish = (n: number) => {
  unread = n;
  subs.forEach((f) => f());
};
const subscribe = (f: () => void) => {
  subs.add(f);
  return () => subs.delete(f);
};
/** Messages and requests that came while the Friends page was closed. */
export const useUnread = (): number => useSyncExternalStore(subscribe, () => unread);
export const markFriendsRead = (): void => publish(0);
export const unreadCount = () => unread;

type Toaster = (text: string, kind?: ToastKind, icon?: string, img?: string) => void;

/**
 * The store's social listener: while `ready`, one "social-event" subscription
 * and one 5 s `social_status` poll (their code loads then); stopped with the store.
 */
export function useSocialNotices(ready: boolean, friendsOpen: boolean, toast: Toaster, pollMs = STATUS_POLL_MS): void {
  const openRef = useRef(friendsOpen);
  openRef.current = friendsOpen;
  const toastRef = useRef(toast);
  toastRef.current = toast;
  useEffect(() => {
    if (friendsOpen) markFriendsRead();
  }, [friendsOpen]);
  useEffect(() => {
    if (!ready) return;
    let alive = true;
    let stop: (() => void) | null = null;
    import("../app/socialNotices").then((m) => {
      if (!alive) return;
      stop = m.startSocialNotices({
        toast: (...a) => toastRef.current(...a),
        friendsOpen: () => openRef.current,
        raise: () => publish(unread + 1),
        pollMs,
      });
    });
    return () => {
      alive = false;
      stop?.();
    };
  }, [ready, pollMs]);
}
