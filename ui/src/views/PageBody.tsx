// The content of the pages built so far, each loaded when first shown.
import { lazy, Suspense } from "react";
import type { NavEntry } from "../store";

const HomeView = lazy(() => import("./home/HomeView"));
const InstancesView = lazy(() => import("./instances/InstancesView"));
const AccountsView = lazy(() => import("./accounts/AccountsView"));
const InstanceView = lazy(() => import("./instance/InstanceView"));

export function PageBody({ entry }: { entry: NavEntry }) {
  const view =
    entry.page === "home" ? (
      <HomeView />
    ) : entry.page === "instances" ? (
      <InstancesView />
    ) : entry.page === "instance" ? (
      <InstanceView />
    ) : entry.page === "accounts" ? (
      <AccountsView />
    ) : null;
  return view && <Suspense fallback={null}>{view}</Suspense>;
}
