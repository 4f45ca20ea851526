// The log window's page (opened with ?window=logs). Its view of the log is
// built by the logs module; this is its frame.
import { tr } from "./i18n";

export default function LogsWindow() {
  return (
    <div className="logswin">
      <header className="logswin-head">
        <h1>{tr("Logy", "Logs")}</h1>
      </header>
    </div>
  );
}
