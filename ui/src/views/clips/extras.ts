// What the clips page opens on demand: the editor, sharing and publishing, the
// feed and the recorder's settings. One chunk, loaded the first time any of
// them opens.
export { ClipEditor } from "./ClipEditor";
export { PublishDialog, ShareDialog } from "./ShareDialog";
export { ClipsFeed, readFeed, type FeedClip } from "./ClipsFeed";
export { ClipsSettingsDialog } from "./ClipsSettingsDialog";
