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

// The body of an async function that the host runs in the relay's world when the app quits: it
// posts a message of its own to the window and returns once that message is seen, that is once
// the relay has forwarded every call the page posted before it.
std::string page_calls_taken_script();

// The script the host runs in the page's world to deliver an event to the listeners `ids`
// (JSON text of an array) with `payload` (JSON text). Each text reaches the page as a string
// literal that the page parses with JSON.parse, so a key such as "__proto__" in a service's
// answer stays an ordinary property. A plain script, unlike a function call with arguments,
// needs no JavaScript engine in the host to pass them.
std::string dispatch_event_script(std::string_view event, std::string_view ids_json,
                                  std::string_view payload_json);

}  // namespace hourglade::gtk
