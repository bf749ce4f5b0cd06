import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppRoot, ErrorBoundary } from "../../src/AppRoot";
import type { AuthApi, HostPort, Session } from "../../src/auth/flow";
import { clientStorage, CODE_VERIFIER_KEY, MemoryStorage, verifierStore } from "../../src/auth/storage";
import { PRIVACY_URL, SUPPORT_URL, TERMS_URL } from "../../src/config";
import { LegalLinks } from "../../src/screens/LegalLinks";
import { SignInScreen, type SignInScreenProps } from "../../src/screens/SignInScreen";
import { BrandMark, BrandWordmark, GoogleMark } from "../../src/screens/marks";
import { fakeAuth, fakeHost, session } from "./fakes";
import { dayRoutes, fakeService } from "./pageFakes";

let storage: MemoryStorage;
beforeEach(() => {
  storage = new MemoryStorage();
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

function renderSignIn(overrides: Partial<SignInScreenProps> = {}) {
  const auth = fakeAuth(storage);
  const props: SignInScreenProps = {
    authError: null,
    oauthProcessing: false,
    onClearAuthError: vi.fn(),
    onSession: vi.fn(),
    auth: auth as unknown as AuthApi,
    host: fakeHost().host,
    verifier: verifierStore(storage),
    ...overrides,
  };
  const view = render(<SignInScreen {...props} />);
  return { auth, props, view };
}

const googleButton = () => document.querySelector<HTMLButtonElement>(".google-button")!;
const submitButton = () => document.querySelector<HTMLButtonElement>(".primary-button")!;

describe("SignInScreen", () => {
  it("shows the card's parts in order with their classes and texts", () => {
    renderSignIn();
    const shell = document.querySelector("main.login-shell")!;
    expect([...shell.children].map((el) => `${el.tagName.toLowerCase()}.${el.className}`)).toEqual([
      "div.auth-card",
      "nav.legal-links",
    ]);
    const card = shell.querySelector(".auth-card")!;
    expect([...card.children].map((el) => `${el.tagName.toLowerCase()}.${el.getAttribute("class")}`)).toEqual([
      "svg.brand-mark auth-mark",
      "p.login-eyebrow",
      "h1.login-title",
      "p.login-kicker",
      "button.google-button",
      "div.login-divider",
      "form.login-form",
      "p.login-note",
      "p.login-data-note",
    ]);
    expect(card.querySelector(".login-eyebrow")!.textContent).toBe("Sign in");
    expect(card.querySelector(".login-title")!.textContent).toBe("Welcome back");
    expect(card.querySelector(".login-kicker")!.textContent).toBe("Your workday, kept honestly.");
    expect(googleButton().type).toBe("button");
    expect(googleButton().textContent).toBe("Continue with Google");
    expect(googleButton().querySelector("svg.google-icon")).not.toBeNull();
    const divider = card.querySelector(".login-divider")!;
    expect(divider.getAttribute("aria-hidden")).toBe("true");
    expect(divider.querySelector("span")!.textContent).toBe("or");
    expect(card.querySelector(".login-note")!.textContent).toBe(
      "Use the same account as the Hourglade web app. Your refresh token stays in your system keyring.",
    );
    expect(card.querySelector(".login-data-note")!.textContent).toBe(
      "Time you enter, including descriptions and projects, syncs with Hourglade. While a timer started on this computer runs, the app checks system idle duration and sends a bounded idle-seconds value only to stop and backdate that timer. It does not capture screenshots, apps, windows, or keystrokes.",
    );
  });

  it("has the form's fields with their attributes", () => {
    renderSignIn();
    const email = screen.getByLabelText("Email") as HTMLInputElement;
    expect(email).toMatchObject({ type: "text", required: true, autocomplete: "email" });
    expect(email.getAttribute("inputmode")).toBe("email");
    expect(email.placeholder).toMatch(/@example\.(com|org|net)$/);
    const password = screen.getByLabelText("Password") as HTMLInputElement;
    expect(password).toMatchObject({ type: "password", required: true, autocomplete: "current-password" });
    expect(password.placeholder).toBe("\u2022".repeat(8));
    expect(submitButton().type).toBe("submit");
    expect(submitButton().textContent).toBe("Sign in");
    expect(document.querySelector(".form-error")).toBeNull();
  });

  it.each([
    { name: "nothing", authError: null, oauthProcessing: false, google: "Continue with Google", disabled: false },
    { name: "a callback", authError: null, oauthProcessing: true, google: "Finishing Google sign-in…", disabled: true },
    { name: "an auth error", authError: "Boom.", oauthProcessing: false, google: "Continue with Google", disabled: false },
  ])("with $name: Google reads '$google', disabled $disabled", ({ authError, oauthProcessing, google, disabled }) => {
    renderSignIn({ authError, oauthProcessing });
    expect(googleButton().textContent).toBe(google);
    expect(googleButton().disabled).toBe(disabled);
    expect(submitButton().disabled).toBe(disabled);
    expect((screen.getByLabelText("Email") as HTMLInputElement).disabled).toBe(false);
    expect(document.querySelector(".form-error")?.textContent ?? null).toBe(authError);
  });

  it("while a password sign-in runs: Google keeps its text but is disabled, submit reads Signing in…", async () => {
    const pending = deferred<unknown>();
    const { auth, props } = renderSignIn();
    auth.signInWithPassword.mockReturnValue(pending.promise as never);
    fireEvent.input(screen.getByLabelText("Email"), { target: { value: "demo@hourglade.test" } });
    fireEvent.input(screen.getByLabelText("Password"), { target: { value: "pw" } });
    fireEvent.submit(document.querySelector("form")!);
    await waitFor(() => expect(submitButton().textContent).toBe("Signing in…"));
    expect(googleButton().textContent).toBe("Continue with Google");
    expect(googleButton().disabled).toBe(true);
    expect(submitButton().disabled).toBe(true);
    await act(async () => pending.resolve({ data: { session: session("pw") }, error: null }));
    await waitFor(() => expect(submitButton().textContent).toBe("Sign in"));
    expect(props.onSession).toHaveBeenCalledWith(expect.objectContaining({ refresh_token: "pw" }));
    expect(submitButton().textContent).toBe("Sign in");
  });

  it("while Google is opening the button reads Opening Google… and both are disabled", async () => {
    const pending = deferred<unknown>();
    const { auth } = renderSignIn();
    auth.signInWithOAuth.mockReturnValue(pending.promise as never);
    fireEvent.click(googleButton());
    await waitFor(() => expect(googleButton().textContent).toBe("Opening Google…"));
    expect(submitButton().disabled).toBe(true);
    await act(async () => pending.resolve({ data: { url: null }, error: null }));
    await waitFor(() => expect(googleButton().textContent).toBe("Continue with Google"));
    expect(document.querySelector(".form-error")!.textContent).toBe(
      "Google sign-in could not start. Please try again.",
    );
  });

  it("a failed password sign-in shows the service's message and keeps the fields", async () => {
    const { auth } = renderSignIn({ authError: "Old message." });
    auth.signInWithPassword.mockResolvedValue({ data: { session: null }, error: { message: "Invalid login credentials" } });
    fireEvent.input(screen.getByLabelText("Email"), { target: { value: "not-an-address" } });
    fireEvent.input(screen.getByLabelText("Password"), { target: { value: "secret" } });
    fireEvent.submit(document.querySelector("form")!);
    await waitFor(() => expect(document.querySelector(".form-error")!.textContent).toBe("Invalid login credentials"));
    expect(auth.signInWithPassword).toHaveBeenCalledWith({ email: "not-an-address", password: "secret" });
    expect((screen.getByLabelText("Email") as HTMLInputElement).value).toBe("not-an-address");
    expect((screen.getByLabelText("Password") as HTMLInputElement).value).toBe("secret");
  });

  it("its own error wins over the root's, and starting a sign-in clears both", async () => {
    const pending = deferred<unknown>();
    const { auth, props, view } = renderSignIn({ authError: "Root error." });
    auth.signInWithOAuth.mockResolvedValueOnce({ data: { url: null }, error: null });
    fireEvent.click(googleButton());
    await waitFor(() =>
      expect(document.querySelector(".form-error")!.textContent).toBe(
        "Google sign-in could not start. Please try again.",
      ),
    );
    expect(props.onClearAuthError).toHaveBeenCalledTimes(1);
    auth.signInWithPassword.mockReturnValue(pending.promise as never);
    view.rerender(<SignInScreen {...props} authError={null} />);
    fireEvent.submit(document.querySelector("form")!);
    await waitFor(() => expect(document.querySelector(".form-error")).toBeNull());
    expect(props.onClearAuthError).toHaveBeenCalledTimes(2);
  });
});

describe("LegalLinks", () => {
  it("has four buttons separated by hidden middle dots", () => {
    render(<LegalLinks />);
    const nav = screen.getByRole("navigation", { name: "Legal and support" });
    expect(nav.className).toBe("legal-links");
    expect([...nav.children].map((el) => `${el.tagName.toLowerCase()}:${el.textContent}`)).toEqual([
      "button:Privacy",
      "span:·",
      "button:Terms",
      "span:·",
      "button:Support",
      "span:·",
      "button:Font licenses",
    ]);
    for (const span of nav.querySelectorAll("span")) expect(span.getAttribute("aria-hidden")).toBe("true");
    for (const button of nav.querySelectorAll("button")) expect(button.type).toBe("button");
  });

  it.each([
    ["Privacy", PRIVACY_URL],
    ["Terms", TERMS_URL],
    ["Support", SUPPORT_URL],
  ])("%s opens its page in a new window without the host", (label, url) => {
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    render(<LegalLinks />);
    fireEvent.click(screen.getByRole("button", { name: label }));
    expect(open).toHaveBeenCalledWith(url, "_blank", "noopener,noreferrer");
  });

  it("opens the font-licence dialog, which only its close button closes", async () => {
    // The licence texts are page assets of their own, fetched when the dialog opens.
    const served: string[] = [];
    vi.stubGlobal("fetch", async (url: string) => {
      served.push(url);
      const fonts = path.join(path.dirname(fileURLToPath(import.meta.url)), "../../fonts");
      return new Response(readFileSync(path.join(fonts, url.split("/").pop()!), "utf8"));
    });
    render(<LegalLinks />);
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Font licenses" }));
    const dialog = screen.getByRole("dialog", { name: "Open font licenses" });
    expect(dialog.tagName).toBe("SECTION");
    expect(dialog.className).toBe("license-dialog");
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    const backdrop = dialog.parentElement!;
    expect(backdrop.className).toBe("license-backdrop");
    expect(backdrop.getAttribute("role")).toBe("presentation");
    expect(within(dialog).getByText("Third-party notices").className).toBe("eyebrow");
    expect(within(dialog).getAllByRole("heading", { level: 3 }).map((h) => h.textContent)).toEqual([
      "Plus Jakarta Sans",
      "Geist Mono",
    ]);
    await waitFor(() => expect(dialog.querySelector("pre")!.textContent).not.toBe("Loading…"));
    expect(served.map((url) => url.split("/").pop())).toEqual(["PlusJakartaSans-OFL.txt", "GeistMono-OFL.txt"]);
    const texts = [...dialog.querySelectorAll("pre")].map((pre) => pre.textContent!);
    expect(texts[0]).toMatch(/^Copyright 2020 The Plus Jakarta Sans Project Authors/);
    expect(texts[1]).toMatch(/^Copyright 2024 The Geist Project Authors/);
    for (const text of texts) {
      expect(text).toContain("SIL OPEN FONT LICENSE Version 1.1 - 26 February 2007");
      expect(text).toContain("\n\nThis Font Software is licensed under the SIL Open Font License, Version 1.1.");
      expect(text).toContain("DISCLAIMER");
    }

    fireEvent.keyDown(document, { key: "Escape" });
    fireEvent.click(backdrop);
    expect(screen.queryByRole("dialog")).not.toBeNull();
    const close = within(dialog).getByRole("button", { name: "Close font licenses" });
    expect(close.className).toBe("icon-button");
    expect(close.querySelector("svg")!.getAttribute("width")).toBe("16");
    fireEvent.click(close);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("logo components", () => {
  it.each([
    ["BrandMark", BrandMark, "0 0 264 260"],
    ["BrandWordmark", BrandWordmark, "0 0 1240 260"],
  ])("%s is a labelled image with no fill of its own", (_name, Component, viewBox) => {
    const { container } = render(<Component class="brand-mark x" />);
    const svg = container.querySelector("svg")!;
    expect(svg.getAttribute("viewBox")).toBe(viewBox);
    expect(svg.getAttribute("role")).toBe("img");
    expect(svg.getAttribute("aria-label")).toBe("Hourglade");
    expect(svg.getAttribute("fill")).toBe("none");
    expect(svg.getAttribute("class")).toBe("brand-mark x");
    const fills = [...svg.querySelectorAll("path")].map((p) => p.getAttribute("fill"));
    expect(fills.slice(0, 2)).toEqual(["var(--volt)", "#000000"]);
  });

  it("the wordmark's letters take the text colour", () => {
    const { container } = render(<BrandWordmark />);
    expect(container.querySelectorAll("path")[2].getAttribute("fill")).toBe("currentColor");
  });

  it("the Google mark is four coloured shapes hidden from assistive technology", () => {
    const { container } = render(<GoogleMark class="google-icon" />);
    const svg = container.querySelector("svg")!;
    expect(svg.getAttribute("viewBox")).toBe("0 0 24 24");
    expect(svg.getAttribute("aria-hidden")).toBe("true");
    expect([...svg.querySelectorAll("path")].map((p) => p.getAttribute("fill"))).toEqual([
      "#4285F4",
      "#34A853",
      "#FBBC05",
      "#EA4335",
    ]);
  });
});

describe("AppRoot", () => {
  function setup(hostOptions: Parameters<typeof fakeHost>[0] | null) {
    // Once signed in, the main screen loads the account from this stand-in service.
    fakeService(dayRoutes());
    const auth = fakeAuth(storage);
    let notify: (event: string, s: Session | null) => void = () => undefined;
    const unsubscribe = vi.fn();
    auth.onAuthStateChange.mockImplementation(((cb: typeof notify) => {
      notify = cb;
      return { data: { subscription: { unsubscribe } } };
    }) as never);
    const h = hostOptions ? fakeHost(hostOptions) : null;
    const view = render(
      <AppRoot
        auth={auth as unknown as AuthApi}
        host={(h?.host ?? null) as HostPort | null}
        clientStorage={clientStorage(storage)}
        deviceId="dev"
      />,
    );
    return {
      auth,
      h,
      view,
      unsubscribe,
      notify: (s: Session | null) => act(() => notify("EVENT", s)),
      notifyAs: (event: string, s: Session | null) => act(() => notify(event, s)),
    };
  }

  it("shows the start screen until the restore ends", async () => {
    const refresh = deferred<unknown>();
    const { auth } = setup({ token: "saved" });
    auth.refreshSession.mockReturnValue(refresh.promise as never);
    const boot = document.querySelector("main.boot-shell")!;
    expect(boot.textContent).toBe("Restoring Hourglade…");
    expect(boot.querySelector("svg")!.getAttribute("class")).toBe("brand-mark boot-mark");
    await act(async () => refresh.resolve({ data: { session: session("r") }, error: null }));
    await waitFor(() => expect(document.querySelector("main.app-shell")).not.toBeNull());
  });

  it("without the host goes straight to the sign-in screen", async () => {
    setup(null);
    await waitFor(() => expect(document.querySelector("main.login-shell")).not.toBeNull());
  });

  it("saves every notified refresh token with the host and shows the main screen", async () => {
    const { h, notify } = setup({ token: null });
    await waitFor(() => expect(document.querySelector("main.login-shell")).not.toBeNull());
    await notify(session("first"));
    await notify(session("second"));
    const saves = h!.host.invoke.mock.calls.filter((call) => call[0] === "save_refresh_token");
    expect(saves.map((call) => call[1])).toEqual([{ refreshToken: "first" }, { refreshToken: "second" }]);
    expect(document.querySelector("main.app-shell")).not.toBeNull();
    await notify(null);
    expect(document.querySelector("main.login-shell")).not.toBeNull();
    expect((screen.getByLabelText("Email") as HTMLInputElement).value).toBe("");
  });

  it("writes a refresh token once: the same session announced again, as at every showing of the window, writes nothing", async () => {
    const { h, notify } = setup({ token: null });
    h!.fail("save_refresh_token");
    await waitFor(() => expect(document.querySelector("main.login-shell")).not.toBeNull());
    await notify(session("first"));
    await waitFor(() => expect(document.querySelector(".status-banner")).not.toBeNull());
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    await notify(session("first"));
    await notify(session("first"));
    await act(async () => undefined);
    expect(document.querySelector(".status-banner")).toBeNull();
    await notify(session("rotated"));
    const saves = h!.host.invoke.mock.calls.filter((call) => call[0] === "save_refresh_token");
    expect(saves.map((call) => call[1])).toEqual([{ refreshToken: "first" }, { refreshToken: "rotated" }]);
    await waitFor(() => expect(document.querySelector(".start-button:not([disabled])")).not.toBeNull());
  });

  it("a late first notice of no session does not undo a sign-in notified before it", async () => {
    const { notifyAs } = setup({ token: null });
    await waitFor(() => expect(document.querySelector("main.login-shell")).not.toBeNull());
    await notifyAs("SIGNED_IN", session("pw"));
    await notifyAs("INITIAL_SESSION", null);
    expect(document.querySelector("main.app-shell")).not.toBeNull();
    await notifyAs("SIGNED_OUT", null);
    expect(document.querySelector("main.login-shell")).not.toBeNull();
  });

  it("shows the keychain notice when saving the token fails", async () => {
    const { h, notify } = setup({ token: null });
    h!.fail("save_refresh_token");
    await waitFor(() => expect(document.querySelector("main.login-shell")).not.toBeNull());
    await notify(session("first"));
    await waitFor(() =>
      expect(document.querySelector(".status-banner span")!.textContent).toBe(
        "Couldn't save your login to your system keyring, you may need to sign in again next launch.",
      ),
    );
  });

  it("a callback while the sign-in screen shows finishes the sign-in", async () => {
    const exchange = deferred<unknown>();
    const { auth, h } = setup({ token: null });
    await waitFor(() => expect(document.querySelector("main.login-shell")).not.toBeNull());
    storage.setItem(CODE_VERIFIER_KEY, "v");
    auth.exchangeCodeForSession.mockReturnValue(exchange.promise as never);
    await act(async () => h!.pushDeepLink(["com.hourglade.desktop://auth/callback?code=abc"]));
    await waitFor(() => expect(googleButton().textContent).toBe("Finishing Google sign-in…"));
    expect(submitButton().disabled).toBe(true);
    await act(async () => exchange.resolve({ data: { session: session("g") }, error: null }));
    await waitFor(() => expect(document.querySelector("main.app-shell")).not.toBeNull());
  });

  it("an open font-licence dialog goes away when the sign-in completes", async () => {
    const { h } = setup({ token: null });
    await waitFor(() => expect(document.querySelector("main.login-shell")).not.toBeNull());
    fireEvent.click(screen.getByRole("button", { name: "Font licenses" }));
    expect(screen.getByRole("dialog")).not.toBeNull();
    storage.setItem(CODE_VERIFIER_KEY, "v");
    await act(async () => h!.pushDeepLink(["com.hourglade.desktop://auth/callback?code=abc"]));
    await waitFor(() => expect(document.querySelector("main.app-shell")).not.toBeNull());
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("ends the auth and deep-link subscriptions when torn down", async () => {
    const { h, view, unsubscribe } = setup({ token: null });
    await waitFor(() => expect(document.querySelector("main.login-shell")).not.toBeNull());
    expect([unsubscribe, h!.unsubscribe, h!.endRuntimeEvents].map((end) => end.mock.calls.length)).toEqual([0, 0, 0]);
    view.unmount();
    // The auth, deep-link and runtime-event subscriptions, each once.
    expect([unsubscribe, h!.unsubscribe, h!.endRuntimeEvents].map((end) => end.mock.calls.length)).toEqual([1, 1, 1]);
  });
});

describe("keeping the window usable", () => {
  it("the font-licence dialog takes the focus, keeps Tab inside, and gives the focus back when closed", () => {
    vi.stubGlobal("fetch", async () => new Response("licence"));
    render(<LegalLinks />);
    const opener = screen.getByRole("button", { name: "Font licenses" });
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole("dialog", { name: "Open font licenses" });
    expect(document.activeElement).toBe(dialog);
    fireEvent.keyDown(dialog, { key: "Tab" });
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Close font licenses" }));
    fireEvent.keyDown(dialog, { key: "Tab" });
    expect(document.activeElement).toBe(dialog);
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(screen.queryByRole("dialog")).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Close font licenses" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("while the font-licence dialog is open the rest of the page is inert, and live again when it closes", () => {
    vi.stubGlobal("fetch", async () => new Response("licence"));
    render(
      <main>
        <header>
          <button type="button">Sign out</button>
          <div inert>
            <button type="button">Already inert</button>
          </div>
        </header>
        <footer>
          <span>Footer</span>
          <LegalLinks />
        </footer>
      </main>,
    );
    const opener = screen.getByRole("button", { name: "Font licenses" });
    fireEvent.click(opener);
    const dialog = document.querySelector(".license-dialog")!;
    const outside = [...document.querySelectorAll("button")].filter((button) => !dialog.contains(button));
    expect(outside.map((button) => [button.textContent, button.closest("[inert]") !== null])).toEqual([
      ["Sign out", true],
      ["Already inert", true],
      ["Privacy", true],
      ["Terms", true],
      ["Support", true],
      ["Font licenses", true],
    ]);
    expect(dialog.closest("[inert]")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Close font licenses" }));
    expect([...document.querySelectorAll("[inert]")].map((el) => el.textContent)).toEqual(["Already inert"]);
    expect(document.activeElement).toBe(opener);
  });

  it("a screen that fails to render shows a message and a way back instead of a blank window", () => {
    let fail = true;
    function Fragile() {
      if (fail) throw new Error("render failed");
      return <p>recovered</p>;
    }
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    render(
      <ErrorBoundary>
        <Fragile />
      </ErrorBoundary>,
    );
    expect(screen.getByRole("alert").textContent).toBe("Hourglade couldn’t show this screen.");
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(screen.getByText("recovered")).not.toBeNull();
  });
});
