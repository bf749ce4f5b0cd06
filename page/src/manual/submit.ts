// Submitting the manual entry form, safe to retry after an answer that never came.
import { ApiError } from "../api";
import type { PageContext } from "../context";
import { createEntry, messageOf } from "../service";
import { accessToken, entryTimeZone, timeZoneOf } from "../state";
import { loadWorkspace, StaleLoad } from "../workspace/data";
import { forgetPendingEntry, pendingEntryOperationId } from "./pending";

export const manualMessages = {
  noSafeRetry: "Hourglade couldn't prepare a safe retry for this entry.",
  refused: "Entry could not be added.",
  unconfirmed:
    "Hourglade couldn't confirm whether the entry was saved. Retry to reconcile it without creating a duplicate.",
  added: "Manual entry added.",
  listNotRefreshed: "The entry was saved, but today's list could not be refreshed.",
} as const;

export async function submitManualEntry(ctx: PageContext): Promise<void> {
  const { store } = ctx;
  const state = store.getState();
  const token = accessToken(state);
  const { workspaceId, account, manualDraft: draft } = state;
  if (!token || !workspaceId || !account || state.busy) return;
  store.update({ busy: true, errorMessage: null, notice: null });

  const timezone = entryTimeZone(state);
  const projectId = draft.projectId || null;
  let operationId: string;
  try {
    operationId = await pendingEntryOperationId(ctx.storage, {
      ownerId: account.user.id,
      workspaceId,
      description: draft.description,
      date: draft.date,
      startTime: draft.startTime,
      endTime: draft.endTime,
      timezone,
      projectId,
    });
  } catch {
    store.update({ errorMessage: manualMessages.noSafeRetry, busy: false });
    return;
  }

  try {
    await createEntry(token, workspaceId, { operationId, ...draft, timezone, projectId });
  } catch (error) {
    // A refusal below 500 is final; anything else may or may not have created the entry.
    const refused = error instanceof ApiError && error.status < 500;
    if (refused) forgetPendingEntry(ctx.storage, operationId);
    store.update({
      errorMessage: refused ? messageOf(error, manualMessages.refused) : manualMessages.unconfirmed,
      busy: false,
    });
    return;
  }

  forgetPendingEntry(ctx.storage, operationId);
  store.update((current) => ({
    manualDraft: { ...current.manualDraft, description: "" },
    manualFormOpen: false,
    notice: manualMessages.added,
  }));
  try {
    await loadWorkspace(ctx, token, workspaceId, timeZoneOf(store.getState()));
  } catch (error) {
    if (!(error instanceof StaleLoad)) store.update({ errorMessage: manualMessages.listNotRefreshed });
  }
  store.update({ busy: false });
}
