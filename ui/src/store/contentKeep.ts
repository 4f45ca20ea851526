// The content list the page last read for each instance: the content tab
// draws it the moment it opens and reads the folder anew behind it. A list is
// kept only while nothing said the instance's files changed since it was read
// (an install or update under way, a compatibility fix, a game that ran): an
// instance with such news waits for its fresh read instead.
import { api } from "../api";
import type { ContentItem } from "../types";

export class ContentKeep {
  private lists = new Map<string, { list: ContentItem[]; ticket: number }>();
  /** Per instance: the ticket count when its files last changed. */
  private changes = new Map<string, number>();
  /** The ticket count when every kept list was let go. */
  private forgotten = 0;
  private tickets = 0;

  constructor(private readonly readList: (instance: string) => Promise<ContentItem[]>) {}

  /** The list kept for this instance, or null when there is none to trust. */
  kept(instance: string): ContentItem[] | null {
    return this.lists.get(instance)?.list ?? null;
  }

  /**
   * Reads the instance's list and hands it back. It is kept for the next
   * visit only when no change of the instance's files came in while it was
   * being read (it may predate that change) and no later read was kept first.
   */
  async read(instance: string): Promise<ContentItem[]> {
    const ticket = ++this.tickets;
    const list = await this.readList(instance);
    const changedSince = Math.max(this.changes.get(instance) ?? 0, this.forgotten) >= ticket;
    const held = this.lists.get(instance);
    if (!changedSince && (!held || held.ticket < ticket)) this.lists.set(instance, { list, ticket });
    return list;
  }

  /** The instance's files changed (or are changing): its kept list no longer holds. */
  changed(instance: string): void {
    this.changes.set(instance, ++this.tickets);
    this.lists.delete(instance);
  }

  /** Lets every kept list go, and with it the reads under way. */
  forgetAll(): void {
    this.forgotten = ++this.tickets;
    this.lists.clear();
    this.changes.clear();
  }
}

export const contentKeep = new ContentKeep((instance) => api.listContent(instance));
