/*
 * Builds the JavaScript text that the host injects or evaluates in the web view. The page script
 * posts a __hourglade_call message with an id to its own window; the relay forwards it to the
 * host's handler and posts back a __hourglade_reply with the same id, which settles the waiting
 * promise. Events travel the other way, through the __dispatch entry that the page script defines.
 * The field names must match across these strings.
 */
#include "shell/gtk/bridge_scripts.h"

#include <nlohmann/json.hpp>

namespace hourglade::gtk {

namespace {
void replace_token(std::string& text, std::string_view token, std::string_view value) {
  // The search resumes after the inserted value, so a value that contains the token is not
  // expanded again and the loop ends. A 10-character token at 20 replaced by a 15-character value
  // moves the search to 35. The token must not be empty, since an empty one matches everywhere.
  for (auto at = text.find(token); at != std::string::npos;
       at = text.find(token, at + value.size())) {
    text.replace(at, token.size(), value);
  }
}

// A JavaScript string literal holding `text`: JSON's string form with every character outside
// ASCII escaped, so line and paragraph separators cannot end the literal in any engine.
std::string string_literal(std::string_view text) {
  // Bytes that are not valid UTF-8 become U+FFFD; the library's default handler would throw
  // instead.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string dispatch_event_script(std::string_view event, std::string_view ids_json,
                                  std::string_view payload_json) {
  // The JSON texts are encoded twice: the ids [3,7] go in as the string "[3,7]", which JSON.parse
  // turns back into an array. In a document where the page script defined no bridge, the script
  // does nothing.
  return "(() => { const bridge = window.__HOURGLADE__;"
         " if (bridge && typeof bridge.__dispatch === 'function')"
         " bridge.__dispatch(" +
         string_literal(event) + ", JSON.parse(" + string_literal(ids_json) + "), JSON.parse(" +
         string_literal(payload_json) + ")); })();";
}

std::string relay_script(std::string_view origin_literal) {
  std::string text = R"JS((() => {
  const ORIGIN = __ORIGIN__;
  if (window !== window.top || location.origin !== ORIGIN) return;
  const handler = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.__HANDLER__;
  if (!handler) return;
  const send = (command, args) =>
    handler.postMessage(JSON.stringify({ origin: location.origin, command, args }));

  window.addEventListener('message', (event) => {
    if (event.source !== window || location.origin !== ORIGIN) return;
    const call = event.data && event.data.__hourglade_call;
    if (!call || typeof call.id !== 'number') return;
    const reply = (answer) => window.postMessage({ __hourglade_reply: answer }, '*');
    send(call.command, call.args).then(
      (answer) => reply({ id: call.id, ok: answer.ok, value: answer.value, error: answer.error }),
      (error) => reply({ id: call.id, ok: false, error: String(error && error.message || error) }));
  });

  // Link clicks the page leaves alone go to the system browser: primary button, no
  // Command/Option, on a link that opens a new window (or any link with Control or Shift).
  const LINK_PROTOCOLS = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const start = event.target instanceof Element ? event.target : null;
    const link = start && start.closest('a[href], area[href]');
    if (!link) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let url;
    try { url = new URL(link.href); } catch { return; }
    if (!LINK_PROTOCOLS.includes(url.protocol)) return;
    event.preventDefault();
    send('opener.open_url', { url: url.href }).catch(() => {});
  });
})();)JS";
  // The origin stands bare in the script, so its value must bring its own quotes. The handler name
  // follows a dot and must be a valid JavaScript identifier.
  replace_token(text, "__ORIGIN__", origin_literal);
  replace_token(text, "__HANDLER__", kBridgeHandler);
  return text;
}

std::string page_calls_taken_script() {
  // The random mark ties the wait to this run's own message, so overlapping runs do not end each
  // other. The listener is added before the message is posted and removes itself once the mark
  // arrives.
  return R"JS(const mark = 'taken-' + Math.random().toString(36).slice(2);
await new Promise((done) => {
  const seen = (event) => {
    if (event.source !== window || !event.data || event.data.__hourglade_taken !== mark) return;
    window.removeEventListener('message', seen);
    done();
  };
  window.addEventListener('message', seen);
  window.postMessage({ __hourglade_taken: mark }, '*');
});
return null;)JS";
}

// invoke stores its promise under the id before posting, so the answer finds it. Dispatch calls a
// handler only if both id and event name match, and one that throws is logged without stopping the
// rest. Unlisten drops the handler before telling the host, so it goes quiet at once.
std::string page_api_script(std::string_view origin_literal) {
  std::string text = R"JS((() => {
  const ORIGIN = __ORIGIN__;
  if (window !== window.top || location.origin !== ORIGIN) return;
  let nextCall = 1;
  const pending = new Map();
  const handlers = new Map();

  window.addEventListener('message', (event) => {
    if (event.source !== window) return;
    const answer = event.data && event.data.__hourglade_reply;
    if (!answer || !pending.has(answer.id)) return;
    const { resolve, reject } = pending.get(answer.id);
    pending.delete(answer.id);
    if (answer.ok) resolve(answer.value === undefined ? null : answer.value);
    else reject(new Error(String(answer.error)));
  });

  const invoke = (command, args = {}) => new Promise((resolve, reject) => {
    const id = nextCall++;
    pending.set(id, { resolve, reject });
    window.postMessage({ __hourglade_call: { id, command: String(command), args } }, '*');
  });

  const listen = async (event, handler) => {
    const id = await invoke('event.listen', { event });
    handlers.set(id, { event, handler });
    return async () => {
      handlers.delete(id);
      await invoke('event.unlisten', { event, id });
    };
  };

  const dispatch = (event, ids, payload) => {
    for (const id of ids) {
      const entry = handlers.get(id);
      if (entry && entry.event === event) {
        try { entry.handler({ event, id, payload }); } catch (error) { console.error(error); }
      }
    }
  };

  Object.defineProperty(window, '__HOURGLADE__', {
    value: Object.freeze({ invoke, listen, __dispatch: dispatch }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";
  replace_token(text, "__ORIGIN__", origin_literal);
  return text;
}

}  // namespace hourglade::gtk
