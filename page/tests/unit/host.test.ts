import { afterEach, describe, expect, it, vi } from "vitest";
import type { HostBridge, HostEvent } from "../../src/host";

/** Loads the host modules afresh, with or without a bridge object in the page. */
async function loadWith(bridge: HostBridge | undefined) {
  vi.resetModules();
  window.__HOURGLADE__ = bridge;
  return { host: await import("../../src/host"), external: await import("../../src/external") };
}

function recordingBridge(answers: Record<string, unknown> = {}) {
  const handlers = new Map<string, (event: HostEvent) => void>();
  const unlisten = vi.fn();
  const bridge = {
    invoke: vi.fn(async (command: string, _args?: Record<string, unknown>) => {
      if (command in answers) {
        const answer = answers[command];
        if (answer instanceof Error) throw answer;
        return answer;
      }
      return null;
    }),
    listen: vi.fn(async (event: string, handler: (e: HostEvent) => void) => {
      handlers.set(event, handler);
      return unlisten;
    }),
  };
  const emit = (event: string, payload: unknown) => handlers.get(event)?.({ event, id: 1, payload });
  return { bridge, emit, unlisten };
}

afterEach(() => {
  delete window.__HOURGLADE__;
});

describe("host bridge", () => {
  it.each([
    ["absent", undefined, false],
    ["present", recordingBridge().bridge, true],
    ["without invoke", { listen: vi.fn() } as unknown as HostBridge, false],
  ])("host presence when the bridge is %s", async (_name, bridge, present) => {
    const { host } = await loadWith(bridge);
    expect(host.hasHost).toBe(present);
  });

  it("is decided once when the page loads", async () => {
    const { host } = await loadWith(undefined);
    window.__HOURGLADE__ = recordingBridge().bridge;
    expect(host.hasHost).toBe(false);
    await expect(host.invokeHost("load_refresh_token")).rejects.toThrow();
  });

  it("passes commands and the host's error message through", async () => {
    const { bridge } = recordingBridge({ load_refresh_token: "tok", delete_refresh_token: new Error("Keychain locked") });
    const { host } = await loadWith(bridge);
    await expect(host.invokeHost("load_refresh_token")).resolves.toBe("tok");
    expect(bridge.invoke).toHaveBeenCalledWith("load_refresh_token", {});
    await expect(host.invokeHost("delete_refresh_token")).rejects.toThrow("Keychain locked");
  });

  it.each([
    [["com.hourglade.desktop://auth/callback?code=a"], ["com.hourglade.desktop://auth/callback?code=a"]],
    [null, null],
    ["not a list", null],
    [["a", 5, null, "b"], ["a", "b"]],
  ])("launch URLs %j read as %j", async (answer, urls) => {
    const { host } = await loadWith(recordingBridge({ "deep_link.get_current": answer }).bridge);
    await expect(host.getLaunchUrls()).resolves.toEqual(urls);
  });

  it("hands new deep links to the handler and unsubscribes through the bridge", async () => {
    const { bridge, emit, unlisten } = recordingBridge();
    const { host } = await loadWith(bridge);
    const seen: string[][] = [];
    const stop = await host.onDeepLinkUrls((urls) => seen.push(urls));
    emit("deep-link://new-url", ["x://one"]);
    emit("deep-link://new-url", "not a list");
    expect(seen).toEqual([["x://one"]]);
    stop();
    expect(unlisten).toHaveBeenCalledTimes(1);
  });

  it("openExternal uses the host's opener and reports its failure", async () => {
    const { bridge } = recordingBridge({ "opener.open_url": new Error("URL not allowed") });
    const { external } = await loadWith(bridge);
    const open = vi.spyOn(window, "open");
    await expect(external.openExternal("https://example.test/x")).rejects.toThrow("URL not allowed");
    expect(bridge.invoke).toHaveBeenCalledWith("opener.open_url", { url: "https://example.test/x" });
    expect(open).not.toHaveBeenCalled();
  });
});

describe("endSubscription", () => {
  it("handles the failure of an asynchronous unsubscribe", async () => {
    const { endSubscription } = (await loadWith(undefined)).host;
    const pending = { catch: vi.fn() };
    endSubscription(() => pending as unknown as Promise<void>);
    expect(pending.catch).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["a synchronous unsubscribe", () => undefined],
    [
      "one that throws",
      () => {
        throw new Error("gone");
      },
    ],
  ])("ends %s quietly", async (_name, unsubscribe) => {
    const { endSubscription } = (await loadWith(undefined)).host;
    const spy = vi.fn(unsubscribe);
    expect(() => endSubscription(spy)).not.toThrow();
    expect(spy).toHaveBeenCalledTimes(1);
  });
});
