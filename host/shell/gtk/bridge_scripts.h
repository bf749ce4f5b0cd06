// The two user scripts of the page bridge, both injected into the top frame only, at document
// start, and both inert unless the document's origin is the app's own.
//
// relay (private script world): the only code that can reach the host's script-message handler.
//   It takes calls that the page's own window posts to itself, forwards them with the caller's
//   origin, and posts the answer back. It also hands qualifying link clicks to the opener.
// page api (the page's world): defines window.__HOURGLADE__ = { invoke, listen } over that
//   relay, and the entry the host calls to deliver events to listeners.
#pragma once

#include <string>
#include <string_view>

namespace hourglade::gtk {

inline constexpr std::string_view kBridgeWorld = "hourglade-bridge";
inline constexpr std::string_view kBridgeHandler = "hourglade";

// origin_literal: the app's origin as a JavaScript string literal (JSON-encoded).
std::string relay_script(std::string_view origin_literal);
std::string page_api_script(std::string_view origin_literal);

// The body the host runs in the page's world to deliver an event; its arguments are `event`
// (string), `ids` (JSON text of the listener ids) and `payload` (JSON text).
inline constexpr std::string_view kDispatchEventBody =
    "const bridge = window.__HOURGLADE__;"
    "if (bridge && typeof bridge.__dispatch === 'function')"
    "  bridge.__dispatch(event, JSON.parse(ids), JSON.parse(payload));";

}  // namespace hourglade::gtk
