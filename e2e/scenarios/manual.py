"""A manual entry whose first submission fails without a clear answer, retried by the user."""

import json

from harness.registry import scenario
from harness.user import entry_rows, open_tab, sign_in_with_password
from harness.waiting import wait_until

UNCONFIRMED = ("Hourglade couldn't confirm whether the entry was saved. Retry to reconcile it "
               "without creating a duplicate.")
ENTRIES_ROUTE = "POST /api/v1/workspaces/*"
PENDING_KEY = "hourglade.desktop.pending-manual-entry"  # the page's store of unconfirmed entries

# How the first submission fails, and the status the service logged for it.
FIRST_SUBMISSION_FAILURES = {
    # Saved, then the connection dropped before the answer: the page cannot know it was saved.
    "answer_lost": ("drop-after", 201),
    "service_unavailable": ("status=503", 503),
}


def pending_operations(window):
    text = window.execute("return localStorage.getItem(arguments[0])", PENDING_KEY)
    return json.loads(text) if text else {}


def manual_entry_retry(world, first_status):
    other = world.other_device()
    workspace = other.session()["workspaces"][0]
    window = world.start_app()
    sign_in_with_password(world, window)
    open_tab(window, "Entries")
    window.click(window.button("Add"))
    window.type_into(window.wait_for(".manual-form .wide-field input"), "Planning the sprint")
    window.click(window.button("Add entry"))
    window.wait_for_text(UNCONFIRMED)
    pending = list(pending_operations(window).values())
    assert len(pending) == 1, pending

    window.click(window.button("Add entry"))  # the user retries
    window.wait_for_text("Manual entry added.")
    path = f"/api/v1/workspaces/{workspace['id']}/entries"
    posts = world.service.requests(path, "POST")
    assert [r["status"] for r in posts] == [first_status, 201], posts
    # Both submissions carry the one operation id (a fault answered before the service read
    # the request leaves its body out of the log).
    sent = [r["body"]["operationId"] for r in posts if r["body"] is not None]
    assert sent and set(sent) == set(pending), (sent, pending)
    assert pending_operations(window) == {}
    saved = [e for e in other.entries(workspace["id"]) if e["description"] == "Planning the sprint"]
    assert len(saved) == 1, saved
    wait_until("the entry once in the window",
               lambda: [r[0] for r in entry_rows(window)].count("Planning the sprint") == 1)


def _register(case, action, first_status):
    def run(world):
        manual_entry_retry(world, first_status)
    run.__name__ = f"manual_entry_retried_after_{case}_exists_once"
    scenario(limit=60, service_args=("--fault", f"{ENTRIES_ROUTE}:{action},times=1"))(run)


for _case, (_action, _status) in FIRST_SUBMISSION_FAILURES.items():
    _register(_case, _action, _status)
