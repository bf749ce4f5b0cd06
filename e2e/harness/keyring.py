"""The app's saved login as the host keeps it in the Secret Service of the session."""

import gi

gi.require_version("Secret", "1")
from gi.repository import Secret  # noqa: E402

LOGIN_ATTRIBUTES = {"service": "com.hourglade.desktop", "account": "supabase-refresh-token"}
LOGIN_SCHEMA = Secret.Schema.new("com.hourglade.desktop", Secret.SchemaFlags.DONT_MATCH_NAME, {
    "service": Secret.SchemaAttributeType.STRING, "account": Secret.SchemaAttributeType.STRING})


def login_is_saved():
    """Whether the keyring holds a refresh token for the app (the token itself is not kept)."""
    return Secret.password_lookup_sync(LOGIN_SCHEMA, LOGIN_ATTRIBUTES, None) is not None


def forget_login():
    Secret.password_clear_sync(LOGIN_SCHEMA, LOGIN_ATTRIBUTES, None)
