// The content of the pages built so far, each loaded when first shown.
import { lazy, Suspense } from "react";
import type { NavEntry } from "../store";

const HomeView = lazy(() => import("./home/HomeView"));
const InstancesView = lazy(() => import("./instances/InstancesView"));
const AccountsView = lazy(() => import("./accounts/AccountsView"));
const InstanceView = lazy(() => import("./instance/InstanceView"));
const BrowseView = lazy(() => import("./browse/BrowseView"));
const RecordingView = lazy(() => import("./recording/RecordingView"));
const ClipsView = lazy(() => import("./clips/ClipsView"));
const SettingsView = lazy(() => import("./settings/SettingsView"));
const FriendsView = lazy(() => import("./friends/FriendsView"));

export function PageBody({ entry }: { entry: NavEntry }) {
  const view =
    entry.page === "home" ? (
      <HomeView />
    ) : entry.page === "instances" ? (
      <InstancesView />
    ) : entry.page === "instance" ? (
      <InstanceView />
    ) : entry.page === "browse" ? (
      <BrowseView />
    ) : entry.page === "accounts" ? (
      <AccountsView />
    ) : entry.page === "recording" ? (
      <RecordingView />
    ) : entry.page === "clips" ? (
      <ClipsView />
    ) : entry.page === "settings" ? (
      <SettingsView section={entry.tab} />
    ) : entry.page === "friends" ? (
      <FriendsView />
    ) : null;
  return view && <Suspense fallback={null}>{view}</Suspense>;
}
