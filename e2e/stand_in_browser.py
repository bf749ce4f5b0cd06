#!/usr/bin/python3
"""The system browser of the test desktop: the handler of https links in the test's own
XDG_DATA_HOME. Given the local service's authorize page it does what the user does in a real
browser: opens the page, presses "Continue as the demo user" and follows the answer's redirect,
which for the app's callback scheme means asking the desktop to open that link, so the app is
launched a second time with it. Every URL it was given is appended to HOURGLADE_E2E_BROWSER_LOG."""

import html.parser
import os
import ssl
import sys
import urllib.error
import urllib.parse
import urllib.request

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio  # noqa: E402

CONTINUE = "Continue as the demo user"


class Form(html.parser.HTMLParser):
    """The page's form: its action, hidden fields and the pressed button's name and value."""

    def __init__(self):
        super().__init__()
        self.action = None
        self.fields = {}
        self._button = None
        self.pressed = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.action = a.get("action")
        elif tag == "input" and a.get("type") == "hidden":
            self.fields[a.get("name")] = a.get("value", "")
        elif tag == "button":
            self._button = (a.get("name"), a.get("value", ""))

    def handle_data(self, data):
        if self._button and data.strip() == CONTINUE:
            self.pressed = self._button

    def handle_endtag(self, tag):
        if tag == "button":
            self._button = None


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def main(url):
    with open(os.environ["HOURGLADE_E2E_BROWSER_LOG"], "a", encoding="utf-8") as log:
        log.write(url + "\n")
    ca = os.path.join(os.environ["XDG_DATA_HOME"], "hourglade-local", "ca.pem")
    tls = ssl.create_default_context(cafile=ca)
    with urllib.request.urlopen(url, context=tls, timeout=10) as page:
        form = Form()
        form.feed(page.read().decode())
    if form.action is None or form.pressed is None:
        sys.exit(f"no {CONTINUE!r} button on {url}")
    fields = dict(form.fields)
    fields[form.pressed[0]] = form.pressed[1]
    opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=tls), NoRedirect)
    request = urllib.request.Request(urllib.parse.urljoin(url, form.action),
                                     data=urllib.parse.urlencode(fields).encode(), method="POST")
    try:
        opener.open(request, timeout=10)
        sys.exit("the authorize page did not redirect")
    except urllib.error.HTTPError as answer:
        location = answer.headers.get("Location")
    if not location:
        sys.exit("the authorize page redirected nowhere")
    # A link of another scheme goes to that scheme's handler: the app.
    Gio.AppInfo.launch_default_for_uri(location, None)


if __name__ == "__main__":
    main(sys.argv[1])
