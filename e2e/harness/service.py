"""The local reference service on a fresh data directory with its request log, and the API as
another device of the same user sees it."""

import datetime
import json
import os
import signal
import sqlite3
import ssl
import subprocess
import urllib.error
import urllib.parse
import urllib.request
import uuid

from .processes import end_process
from .waiting import wait_until

# The origin a local build of the app talks to (the build's default deployment constants).
PORT = 47820
ORIGIN = f"https://localhost:{PORT}"
DEMO_EMAIL = "demo@hourglade.test"


class LocalService:
    def __init__(self, binary, data_dir, log_dir, public_key, extra_args=()):
        self.data_dir = data_dir
        self.public_key = public_key
        self.request_log = os.path.join(log_dir, "service-requests.jsonl")
        self.password = "e2e-" + uuid.uuid4().hex[:16]
        self._out = open(os.path.join(log_dir, "service.log"), "ab")
        self.process = subprocess.Popen(
            [binary, "--port", str(PORT), "--data-dir", data_dir, "--fresh",
             "--demo-password", self.password, "--request-log", self.request_log,
             *extra_args],
            stdout=subprocess.PIPE, stderr=self._out)
        wait_until("the local service to listen", self._listening, limit=20)
        self.ca_file = os.path.join(data_dir, "ca.pem")
        self._tls = ssl.create_default_context(cafile=self.ca_file)

    def _listening(self):
        if self.process.poll() is not None:
            raise RuntimeError(f"the local service ended with {self.process.returncode}")
        line = self.process.stdout.readline().decode()
        self._out.write(line.encode())
        return line.startswith("listening on ")

    def pause(self):
        """Unreachable in the worst way: connections are accepted but never answered."""
        self.process.send_signal(signal.SIGSTOP)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def stop(self):
        if self.process.poll() is None:
            self.resume()
        end_process(self.process)
        self.process.stdout.close()
        self._out.close()

    def set_role(self, workspace_name, role):
        """The demo user's role in a workspace changes, as its owner can change it on the web.
        Written into the service's database, which the service reads for every request."""
        with sqlite3.connect(os.path.join(self.data_dir, "hourglade.db"), timeout=10) as db:
            changed = db.execute(
                "UPDATE memberships SET role = ? WHERE workspace_id IN "
                "(SELECT id FROM workspaces WHERE name = ?)", (role, workspace_name)).rowcount
        assert changed == 1, (workspace_name, changed)

    def clock_moved_on(self, seconds):
        """The service's clock moves on by `seconds` at once, as it goes on while this machine
        sleeps: the running timers' start and last heartbeat move that far into the past, which
        is all of the service's state that the passing of time acts on here (the lease)."""
        shift_ms = int(seconds * 1000)
        with sqlite3.connect(os.path.join(self.data_dir, "hourglade.db"), timeout=10) as db:
            db.execute("UPDATE timers SET started_at_ms = started_at_ms - ?, "
                       "last_heartbeat_ms = last_heartbeat_ms - ? WHERE ended_at_ms IS NULL",
                       (shift_ms, shift_ms))
        db.close()

    # --- What the service received --------------------------------------------------------

    def requests(self, path=None, method=None):
        """Logged requests, oldest first, optionally only those to `path` (exact) by `method`."""
        try:
            with open(self.request_log, encoding="utf-8") as log:
                entries = [json.loads(line) for line in log if line.strip()]
        except FileNotFoundError:
            return []
        return [e for e in entries if (path is None or e["path"] == path)
                and (method is None or e["method"] == method)]

    # --- The API as another device ----------------------------------------------------------

    def call(self, method, path, body=None, token=None, headers=None, query=""):
        """One request; gives (status, parsed body)."""
        all_headers = {"Content-Type": "application/json", **(headers or {})}
        if token:
            all_headers["Authorization"] = "Bearer " + token
        if path.startswith("/auth/"):
            all_headers["apikey"] = self.public_key
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(ORIGIN + path + query, data=data, method=method,
                                         headers=all_headers)
        try:
            with urllib.request.urlopen(request, context=self._tls, timeout=10) as answer:
                return answer.status, json.loads(answer.read() or b"null")
        except urllib.error.HTTPError as failure:
            return failure.code, json.loads(failure.read() or b"null")

    def sign_in(self):
        """The demo user's access token, from a sign-in of its own."""
        status, body = self.call("POST", "/auth/v1/token",
                                 {"email": DEMO_EMAIL, "password": self.password},
                                 query="?grant_type=password")
        assert status == 200, (status, body)
        return body["access_token"]


class OtherDevice:
    """The demo user on another computer, using the service API directly."""

    def __init__(self, service):
        self.service = service
        self.token = service.sign_in()
        self.device_id = "e2e-other-device"

    def call(self, method, path, body=None):
        return self.service.call(method, path, body, token=self.token,
                                 headers={"X-Hourglade-Device-Id": self.device_id})

    def session(self):
        status, body = self.call("GET", "/api/v1/session")
        assert status == 200, (status, body)
        return body["data"]

    def running_timer(self):
        status, body = self.call("GET", "/api/v1/timer")
        assert status == 200, (status, body)
        return body["data"]

    def start_timer(self, workspace_id, description=None, project_id=None):
        status, body = self.call("POST", "/api/v1/timer/start", {
            "operationId": str(uuid.uuid4()), "workspaceId": workspace_id, "platform": "web",
            "projectId": project_id, "description": description})
        assert status == 201, (status, body)
        return body["data"]["timer"]

    def stop_timer(self, timer_id):
        status, body = self.call("POST", "/api/v1/timer/stop", {
            "operationId": str(uuid.uuid4()), "timerId": timer_id, "reason": "user"})
        assert status == 200, (status, body)
        return body["data"]

    def catalog(self, workspace_id):
        status, body = self.call("GET", f"/api/v1/workspaces/{workspace_id}/catalog")
        assert status == 200, (status, body)
        return body["data"]

    def entries(self, workspace_id):
        """The workspace's entries from yesterday to tomorrow (so today's in any time zone)."""
        today = datetime.date.today()
        query = urllib.parse.urlencode({"from": str(today - datetime.timedelta(days=1)),
                                        "to": str(today + datetime.timedelta(days=1)),
                                        "timezone": "UTC"})
        status, body = self.service.call("GET", f"/api/v1/workspaces/{workspace_id}/entries",
                                         token=self.token, query="?" + query)
        assert status == 200, (status, body)
        return body["data"]["entries"]
