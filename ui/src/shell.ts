// Thin wrappers of the shell's built-in operations (window, dialogs, paths,
// opener, process, app). Each goes through the same channel as a command
// under the name "plugin:<plugin>|<operation>".
import { invoke, windowLabel } from "./core";

export type WindowOp = "minimize" | "toggle_maximize" | "close" | "start_dragging" | "set_focus" | "show" | "hide";
export const windowOp = (op: WindowOp) => invoke<null>(`plugin:window|${op}`, { label: windowLabel() });

export interface DialogFilter {
  name: string;
  extensions: string[];
}
export interface OpenDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
  /**
   * For background pictures: the program copies the picked file into its data
   * folder and answers with the copy's path, the only one the page may show.
   */
  copyToDataFolder?: boolean;
}
export const openDialog = (options: OpenDialogOptions) =>
  invoke<string | string[] | null>("plugin:dialog|open", { options });
export const saveDialog = (options: { title?: string; defaultPath?: string; filters?: DialogFilter[] }) =>
  invoke<string | null>("plugin:dialog|save", { options });

export const pathJoin = (...paths: string[]) => invoke<string>("plugin:path|join", { paths });
export const appVersion = () => invoke<string>("plugin:app|version");
export const restartApp = () => invoke<null>("plugin:process|restart");

export const openUrl = (url: string) => invoke<null>("plugin:opener|open_url", { url });
export const revealPath = (path: string) => invoke<null>("plugin:opener|reveal_item_in_dir", { path });
/** Opens a path with the desktop's default application, else shows it in the file manager. */
export async function openPath(path: string): Promise<void> {
  try {
    await invoke<null>("plugin:opener|open_path", { path });
  } catch {
    await revealPath(path);
  }
}
