import { useStore } from "../store";
import type { Toast, ToastKind } from "../store/logic";
import { toastLifetime } from "../store/logic";
import { Icon, PixelIcon, hasPixelIcon } from "./icons";

export const KIND_ICON: Record<ToastKind, string> = { info: "bell", success: "check", error: "alert" };

export function ToastIcon({ t }: { t: Pick<Toast, "kind" | "icon" | "img"> }) {
  if (t.img) return <img className="toast-img" src={t.img} alt="" />;
  if (hasPixelIcon(t.icon)) return <PixelIcon name={t.icon!} size={22} />;
  return <Icon name={KIND_ICON[t.kind]} size={18} />;
}

export function Toasts() {
  const { toasts, dismissToast } = useStore();
  return (
    <div className="toasts" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className={`toast toast-${t.kind}`} data-kind={t.kind} onClick={() => dismissToast(t.id)}>
          <div className="toast-icon">
            <ToastIcon t={t} />
          </div>
          <div className="toast-text">{t.text}</div>
          <div className="toast-bar" style={{ animationDuration: `${toastLifetime(t.kind)}ms` }} />
        </div>
      ))}
    </div>
  );
}
