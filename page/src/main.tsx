import { render } from "preact";
import { AppRoot } from "./AppRoot";
import { authStorage, createAuthClient } from "./auth/client";
import type { AuthApi } from "./auth/flow";
import { clientStorage } from "./auth/storage";
import { loadDeviceId, pageStorage } from "./device";
import { hostPort } from "./host";
import "../styles/app.css";

const storage = pageStorage();

render(
  <AppRoot
    auth={createAuthClient() as unknown as AuthApi}
    host={hostPort()}
    clientStorage={clientStorage(authStorage)}
    deviceId={loadDeviceId(storage)}
    storage={storage}
  />,
  document.getElementById("root")!,
);
