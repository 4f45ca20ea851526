// The settings card listing the hidden surprises found so far.
import { useSyncExternalStore } from "react";
import { tr } from "../i18n";
import { Icon } from "./icons";
import { SECRETS, foundSecrets, subscribeSecrets } from "./secrets";

export function SecretsCard() {
  const found = useSyncExternalStore(subscribeSecrets, foundSecrets);
  const n = SECRETS.filter((s) => found.includes(s.name)).length;
  return (
    <div className="card secrets-card">
      <div className="card-head">
        <Icon name="trophy" size={18} />
        <b>{tr("Nalezená tajemství", "Secrets found")}</b>
        <span className="secrets-count">{n}/10</span>
      </div>
      <div className="bar">
        <span style={{ width: `${n * 10}%` }} />
      </div>
      <ul className="secrets-list">
        {SECRETS.map((s) => {
          const got = found.includes(s.name);
          return (
            <li key={s.name} className={got ? "got" : "locked"}>
              <Icon name={got ? "trophy" : "lock"} size={14} />
              <span>{got ? tr(s.cs, s.en) : tr(s.hcs, s.hen)}</span>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
