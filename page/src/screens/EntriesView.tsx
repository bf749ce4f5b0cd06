import { useEffect, useRef } from "preact/hooks";
import { formatClock, formatMinutes } from "../format";
import { submitManualEntry } from "../manual/submit";
import { canEdit, projectsById, stripeColor, timeZoneOf, trackedMinutes, type ManualDraft } from "../state";
import { ACTIVE_TAB, focusFirst } from "./focus";
import { ProjectOptions } from "./ProjectOptions";
import type { MainScreenProps } from "./props";
import { ClockIcon, PlusIcon } from "./icons";

const ADD = ".add-button";

function ManualForm({ ctx, state }: MainScreenProps) {
  const draft = state.manualDraft;
  const description = useRef<HTMLInputElement>(null);
  useEffect(() => description.current?.focus(), []);
  const set = (field: keyof ManualDraft) => (event: { currentTarget: HTMLInputElement | HTMLSelectElement }) =>
    ctx.store.update((current) => ({ manualDraft: { ...current.manualDraft, [field]: event.currentTarget.value } }));

  return (
    <form
      class="manual-form"
      onSubmit={async (event) => {
        event.preventDefault();
        await submitManualEntry(ctx);
        focusFirst([ADD, ".manual-form .small-primary", ACTIVE_TAB]);
      }}
    >
      <label class="wide-field">
        <span>Description</span>
        <input ref={description} type="text" required maxLength={500} value={draft.description} onInput={set("description")} />
      </label>
      <label>
        <span>Date</span>
        <input type="date" required value={draft.date} onInput={set("date")} />
      </label>
      <div class="time-fields">
        <label>
          <span>Start</span>
          <input type="time" required value={draft.startTime} onInput={set("startTime")} />
        </label>
        <label>
          <span>End</span>
          <input type="time" required value={draft.endTime} onInput={set("endTime")} />
        </label>
      </div>
      <label class="wide-field">
        <span>Project</span>
        <select value={draft.projectId} onChange={set("projectId")}>
          <ProjectOptions projects={state.catalog?.projects} />
        </select>
      </label>
      <div class="manual-actions wide-field">
        <button
          type="button"
          class="text-button"
          onClick={() => {
            ctx.store.update({ manualFormOpen: false });
            focusFirst([ADD, ACTIVE_TAB]);
          }}
        >
          Cancel
        </button>
        <button type="submit" class="small-primary" disabled={state.busy}>
          Add entry
        </button>
      </div>
    </form>
  );
}

export function EntriesView(props: MainScreenProps) {
  const { ctx, state } = props;
  const projects = projectsById(state.catalog);
  const timeZone = timeZoneOf(state);
  const total = trackedMinutes(state.entries);

  return (
    <section class="today-section">
      <div class="section-heading">
        <div>
          <span class="eyebrow">Today</span>
          <h2>Your entries</h2>
        </div>
        <div class="section-heading-actions">
          {total > 0 && (
            <span class="today-total">
              Tracked <strong>{formatMinutes(total)}</strong>
            </span>
          )}
          {canEdit(state) && (
            <button
              type="button"
              class="add-button"
              aria-expanded={state.manualFormOpen}
              onClick={() => ctx.store.update((current) => ({ manualFormOpen: !current.manualFormOpen }))}
            >
              <PlusIcon size={14} /> Add
            </button>
          )}
        </div>
      </div>
      {state.manualFormOpen && <ManualForm {...props} />}
      <div class="entry-list">
        {state.entries.length === 0 && !state.loading ? (
          <div class="empty-entries">
            <ClockIcon size={18} />
            No completed time yet today.
          </div>
        ) : (
          state.entries.map((entry) => {
            const project = entry.projectId ? projects.get(entry.projectId) : undefined;
            return (
              <article key={entry.id} class="entry-row">
                <span class="project-stripe" style={{ background: stripeColor(entry.projectId, projects) }} />
                <div class="entry-main">
                  <strong>{entry.description || "Untitled entry"}</strong>
                  <span>
                    {formatClock(entry.startAt, timeZone)}–{formatClock(entry.endAt, timeZone)}
                    {project && ` · ${project.name}`}
                  </span>
                </div>
                <span class="entry-duration">{formatMinutes(entry.durationMinutes)}</span>
              </article>
            );
          })
        )}
      </div>
    </section>
  );
}
