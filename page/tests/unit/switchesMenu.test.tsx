// The header's settings menu: read from the host each time it opens, changed through the host,
// operable from the keyboard.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { afterEach, describe, expect, it } from "vitest";
import { SwitchesMenu, switchesFailed } from "../../src/screens/SwitchesMenu";
import { recordingHost } from "./pageFakes";

afterEach(cleanup);

function hostWith(state: { startAtLogin: boolean; remindToTrack: boolean }, failSet = false) {
  const recording = recordingHost();
  recording.invoke.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
    if (command === "get_daily_switches") return { ...state };
    if (command === "set_daily_switch") {
      if (failSet) throw new Error("Settings are unavailable");
      if (args?.id === "start-at-login") state.startAtLogin = args.on as boolean;
      if (args?.id === "remind-to-track") state.remindToTrack = args.on as boolean;
      return { ...state };
    }
    return null;
  });
  return { ...recording, state };
}

const open = () => fireEvent.click(screen.getByRole("button", { name: "Settings" }));
const box = (name: string) => screen.getByRole("checkbox", { name }) as HTMLInputElement;

describe("the header's settings menu", () => {
  it("reads the switches each time it opens and changes them through the host", async () => {
    const host = hostWith({ startAtLogin: false, remindToTrack: true });
    render(<SwitchesMenu host={host.host} />);
    expect(screen.queryByRole("checkbox")).toBeNull();
    open();
    expect(screen.getByRole("button", { name: "Settings" }).getAttribute("aria-expanded")).toBe("true");
    await waitFor(() => expect(box("Remind me to track").checked).toBe(true));
    expect(box("Start at login").checked).toBe(false);

    fireEvent.click(box("Start at login"));
    await waitFor(() => expect(box("Start at login").checked).toBe(true));
    expect(host.invoke).toHaveBeenCalledWith("set_daily_switch", { id: "start-at-login", on: true });

    // Changed elsewhere (the tray, the desktop's startup settings) while the menu was closed.
    open();
    host.state.startAtLogin = false;
    open();
    await waitFor(() => expect(box("Start at login").checked).toBe(false));
    expect(host.commands().filter((c) => c === "get_daily_switches")).toHaveLength(2);
  });

  it("keeps the switch as the host has it and says so when a change fails", async () => {
    const host = hostWith({ startAtLogin: false, remindToTrack: false }, true);
    render(<SwitchesMenu host={host.host} />);
    open();
    await waitFor(() => expect(box("Start at login").disabled).toBe(false));
    fireEvent.click(box("Start at login"));
    await screen.findByText(switchesFailed);
    expect(screen.getByRole("alert").textContent).toBe(switchesFailed);
  });

  it("closes with Escape and gives the focus back to its button", async () => {
    const host = hostWith({ startAtLogin: false, remindToTrack: false });
    render(<SwitchesMenu host={host.host} />);
    open();
    await waitFor(() => expect(box("Start at login").disabled).toBe(false));
    box("Start at login").focus();
    fireEvent.keyDown(box("Start at login"), { key: "Escape" });
    expect(screen.queryByRole("checkbox")).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Settings" }));
  });
});
