// Wrappers of the back end's commands. The plain ones are generated from the
// command contract (one per command, positional parameters under the
// command's argument keys, absent optional values sent as null); the helpers
// below name the social service's paths on top of them.
import { call, wrappers } from "./contract.gen";

export type * from "./contract.gen";
export { call, COMMANDS, EVENTS } from "./contract.gen";

const opt = <T>(v: T | undefined | null): T | null => (v === undefined ? null : v);

export const api = wrappers.api;
export const clips = wrappers.clips;
export const media = wrappers.media;

export const social = {
  ...wrappers.social,
  me: () => call("social_get", { path: "/me" }),
  friends: () => call("social_get", { path: "/friends" }) as Promise<{ friends: unknown[] }>,
  party: () => call("social_get", { path: "/party" }),
  history: (uuid: string, before?: string | number | null) =>
    call("social_get", {
      path: `/messages/${encodeURIComponent(uuid)}${before != null ? `?before=${encodeURIComponent(String(before))}` : ""}`,
    }),
  partyInvite: (uuid: string) => call("social_post", { path: "/party/invite", body: { uuid } }),
  partyAccept: (id: string) => call("social_post", { path: "/party/accept", body: { id } }),
  partyDecline: (id: string) => call("social_post", { path: "/party/decline", body: { id } }),
  partyLeave: () => call("social_post", { path: "/party/leave", body: {} }),
  partyKick: (uuid: string) => call("social_post", { path: "/party/kick", body: { uuid } }),
  request: (name: string) => call("social_post", { path: "/friends/request", body: { name } }) as Promise<{ status: string }>,
  respond: (uuid: string, accept: boolean) => call("social_post", { path: "/friends/respond", body: { uuid, accept } }),
  remove: (uuid: string) => call("social_post", { path: "/friends/remove", body: { uuid } }),
  send: (to: string, kind: string, body: string, meta?: unknown) =>
    call("social_post", { path: "/messages", body: { to, kind, body, meta: opt(meta) } }),
  saveProfile: (profile: unknown) => call("social_put", { path: "/me", body: profile }),
  announcements: () => call("social_get", { path: "/announcements" }),
  announce: (body: string) => call("social_post", { path: "/announcements", body: { body } }),
  like: (id: string) => call("social_post", { path: `/announcements/${encodeURIComponent(id)}/like`, body: {} }),
  unannounce: (id: string) => call("social_delete", { path: `/announcements/${encodeURIComponent(id)}` }),
};
