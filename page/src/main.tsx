import { render } from "preact";
import { AppRoot } from "./AppRoot";
import { authStorage, createAuthClient } from "./auth/client";
import type { AuthApi, HostPort } from "./auth/flow";
import { verifierStore } from "./auth/storage";
import { loadDeviceId } from "./device";
import { getLaunchUrls, hasHost, invokeHost, onDeepLinkUrls, openUrlWithHost } from "./host";
import "../styles/app.css";

const host: HostPort | null = hasHost
  ? { invoke: invokeHost, getLaunchUrls, onDeepLinkUrls, openUrl: openUrlWithHost }
  : null;

render(
  <AppRoot
    auth={createAuthClient() as unknown as AuthApi}
    host={host}
    verifier={verifierStore(authStorage)}
    deviceId={loadDeviceId()}
  />,
  document.getElementById("root")!,
);
