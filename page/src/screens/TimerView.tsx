import { Fragment } from "preact";
import { useCallback } from "preact/hooks";
import type { Clock, ClockState } from "../clock";
import { formatClock, formatElapsed, formatMinutes } from "../format";
import type { Entry, Timer } from "../service";
import {
  canEdit,
  currentWorkspace,
  elapsedMs,
  projectsById,
  recentWork,
  stripeColor,
  timerWorkspaceMatches,
  timeZoneOf,
} from "../state";
import { useStore } from "../store";
import { finishReminderText, reuseRecentWork, startTimer, stopTimer } from "../timer/actions";
import { focusFirst } from "./focus";
import { ProjectOptions } from "./ProjectOptions";
import type { MainScreenProps } from "./props";
import { ChevronDownIcon, CrossIcon, PlayIcon, StopIcon } from "./icons";

const START = ".start-button";
const STOP = ".stop-button";
const WORK = ".work-description input";

/**
 * The running time; the only part of the page that re-renders with every tick of the clock. Its
 * box is as wide as its characters (`--clock-chars`, which changes only when the hours gain a
 * digit), so a tick lays out and repaints this text alone, not the page around it.
 */
function RunningTime(props: { clock: Clock; timer: Timer; clockOffsetMs: number }) {
  const { clock, timer, clockOffsetMs } = props;
  const select = useCallback(
    (clockState: ClockState) => formatElapsed(elapsedMs(timer, clockState.nowMs, clockOffsetMs)),
    [timer, clockOffsetMs],
  );
  const text = useStore(clock, select);
  return (
    // A timer role keeps the ticking seconds out of the polite announcements. Each second gets a
    // text node of its own (the keyed fragment): when a text node's characters change in place,
    // WebKit wakes its display link and keeps it ticking for a third of a second, at a cost of
    // about as much as the frame; a new node costs no more than its own layout.
    <strong role="timer" class="running-time" style={{ "--clock-chars": text.length }}>
      <span>
        <Fragment key={text}>{text}</Fragment>
      </span>
    </strong>
  );
}

/** The sub-minute hint; it re-renders only when it appears or goes. */
function SubMinuteHint(props: { clock: Clock; timer: Timer; clockOffsetMs: number }) {
  const { clock, timer, clockOffsetMs } = props;
  const select = useCallback(
    (clockState: ClockState) => {
      const elapsed = elapsedMs(timer, clockState.nowMs, clockOffsetMs);
      return elapsed > 0 && elapsed < 60_000;
    },
    [timer, clockOffsetMs],
  );
  if (!useStore(clock, select)) return null;
  return <p class="sub-minute-hint">Under a minute won’t be saved as an entry yet, keep going.</p>;
}

function RecentWork({ ctx, entries, projects }: Pick<MainScreenProps, "ctx"> & { entries: Entry[]; projects: ReturnType<typeof projectsById> }) {
  return (
    <div class="recent-work">
      <div class="recent-work-heading">
        <span>Recent work</span>
        {entries.length > 0 && <span>Use again</span>}
      </div>
      {entries.length > 0 ? (
        entries.map((entry) => (
          <button
            key={entry.id}
            type="button"
            class="recent-work-item"
            onClick={() => {
              reuseRecentWork(ctx, entry);
              focusFirst([START, WORK]);
            }}
          >
            <span class="recent-work-stripe" style={{ background: stripeColor(entry.projectId, projects) }} />
            <span class="recent-work-copy">
              <strong>{entry.description || "Untitled entry"}</strong>
              <span>{(entry.projectId && projects.get(entry.projectId)?.name) || "No project"}</span>
            </span>
            <span class="recent-work-duration">{formatMinutes(entry.durationMinutes)}</span>
          </button>
        ))
      ) : (
        <p class="recent-work-empty">Completed entries will appear here for a one-click restart.</p>
      )}
    </div>
  );
}

export function TimerView({ ctx, state, clock }: MainScreenProps) {
  const { timer, busy } = state;
  const editable = canEdit(state);
  const projects = projectsById(state.catalog);
  const timeZone = timeZoneOf(state);
  const viewer = currentWorkspace(state)?.role === "viewer";

  const start = async () => {
    await startTimer(ctx);
    focusFirst([STOP, START, WORK]);
  };
  const stop = async (force: boolean) => {
    await stopTimer(ctx, force);
    focusFirst([START, WORK, STOP, ".reminder-close"]);
  };

  let action;
  if (viewer) {
    action = <p class="viewer-note">Viewer access is read-only in this workspace.</p>;
  } else if (timer) {
    action = (
      <button type="button" class="stop-button" disabled={busy || !timerWorkspaceMatches(state)} onClick={() => void stop(false)}>
        <StopIcon size={15} />
        {busy ? "Stopping…" : "Stop and save"}
      </button>
    );
  } else {
    action = (
      <button type="button" class="start-button" disabled={busy || state.loading || !editable} onClick={() => void start()}>
        <PlayIcon size={16} />
        {busy ? "Starting…" : "Start this work"}
      </button>
    );
  }

  let introText = "Name the work, place it, then start. The clock follows your decision.";
  if (timer) {
    introText = `Started at ${formatClock(timer.startedAt, timeZone)}`;
    if (timer.projectId) introText += ` · ${projects.get(timer.projectId)?.name ?? "Project"}`;
  }

  return (
    <>
      <section class="work-stage">
        <div class="work-intro">
          <span class="work-kicker">{timer ? "Current session" : "Start with intent"}</span>
          <h1>{timer ? "Stay with the work." : "Track your day"}</h1>
          <p>{introText}</p>
        </div>
        <section class={timer ? "work-card work-card-running" : "work-card"} aria-label="Timer details">
          {timer && (
            <div class="running-strip" aria-live="polite">
              <div>
                <span>Tracking now</span>
                <RunningTime clock={clock} timer={timer} clockOffsetMs={state.clockOffsetMs} />
              </div>
              <span class="running-pulse" aria-hidden="true" />
            </div>
          )}
          <div class="work-fields">
            <label class="work-description">
              <span>Work</span>
              <input
                type="text"
                maxLength={500}
                placeholder="What are you doing?"
                value={state.descriptionDraft}
                disabled={!editable}
                onInput={(event) => ctx.store.update({ descriptionDraft: event.currentTarget.value })}
              />
            </label>
            <label>
              <span>Project</span>
              <div class="select-wrap">
                <select
                  value={state.projectDraft}
                  disabled={!editable}
                  onChange={(event) => ctx.store.update({ projectDraft: event.currentTarget.value })}
                >
                  <ProjectOptions projects={state.catalog?.projects} />
                </select>
                <ChevronDownIcon size={15} />
              </div>
            </label>
          </div>
          {!timer && editable && <RecentWork ctx={ctx} entries={recentWork(state.entries)} projects={projects} />}
          {timer && <SubMinuteHint clock={clock} timer={timer} clockOffsetMs={state.clockOffsetMs} />}
          {action}
        </section>
      </section>
      {state.finishReminderOpen && timer && (
        <aside class="finish-reminder" aria-live="polite">
          <button
            type="button"
            class="reminder-close"
            aria-label="Close reminder"
            onClick={() => {
              ctx.store.update({ finishReminderOpen: false });
              focusFirst([STOP, WORK]);
            }}
          >
            <CrossIcon size={14} />
          </button>
          <strong>Finish the entry?</strong>
          <p>{finishReminderText(state.descriptionDraft, state.projectDraft)} You can add them above or stop anyway.</p>
          <button type="button" class="text-button" onClick={() => void stop(true)}>
            Stop anyway
          </button>
        </aside>
      )}
    </>
  );
}
