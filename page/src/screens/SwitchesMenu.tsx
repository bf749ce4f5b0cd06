import { useEffect, useRef, useState } from "preact/hooks";
import type { HostPort } from "../host";
import { SlidersIcon } from "./icons";

export interface Switches {
  startAtLogin: boolean;
  remindToTrack: boolean;
}

const SWITCHES: { id: string; key: keyof Switches; label: string }[] = [
  { id: "start-at-login", key: "startAtLogin", label: "Start at login" },
  { id: "remind-to-track", key: "remindToTrack", label: "Remind me to track" },
];

export const switchesFailed = "The setting could not be changed.";

/**
 * The host's switches for daily use, for desktops whose panel shows no tray menu: a button in the
 * header that opens two check boxes. They are read from the host each time the menu opens, so a
 * change made in the tray or the desktop's own startup settings shows.
 */
export function SwitchesMenu(props: { host: HostPort }) {
  const [open, setOpen] = useState(false);
  const [switches, setSwitches] = useState<Switches | null>(null);
  const [failed, setFailed] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!open) return;
    setFailed(false);
    props.host
      .invoke("get_daily_switches", {})
      .then((value) => setSwitches(value as Switches))
      .catch(() => setFailed(true));
    const outside = (event: Event) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", outside);
    return () => document.removeEventListener("pointerdown", outside);
  }, [open]);

  const change = (id: string, on: boolean) =>
    props.host
      .invoke("set_daily_switch", { id, on })
      .then((value) => {
        setSwitches(value as Switches);
        setFailed(false);
      })
      .catch(() => setFailed(true));

  return (
    <div
      class="switches-menu"
      ref={root}
      onKeyDown={(event) => {
        if (event.key !== "Escape" || !open) return;
        setOpen(false);
        button.current?.focus();
      }}
    >
      <button
        ref={button}
        type="button"
        class="icon-button"
        title="Settings"
        aria-expanded={open}
        aria-controls="switches-panel"
        onClick={() => setOpen(!open)}
      >
        <SlidersIcon size={16} />
        <span class="sr-only">Settings</span>
      </button>
      {open && (
        <fieldset id="switches-panel" class="switches-panel">
          <legend class="sr-only">Settings</legend>
          {SWITCHES.map((item) => (
            <label key={item.id} class="switch-row">
              <input
                type="checkbox"
                checked={switches?.[item.key] ?? false}
                disabled={switches === null}
                onChange={(event) => void change(item.id, event.currentTarget.checked)}
              />
              {item.label}
            </label>
          ))}
          {failed && (
            <p class="switches-error" role="alert">
              {switchesFailed}
            </p>
          )}
        </fieldset>
      )}
    </div>
  );
}
