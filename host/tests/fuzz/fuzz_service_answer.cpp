// A service answer as the runtime reads it: the body bytes become the event's body, the
// clearing rule reads it, and the event is serialised as the shell hands it to the page.
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/runtime_commands.h"
#include "service/service_api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  hourglade::HttpResponse answer;
  answer.status = 200 + data[0] % 4 * 100;  // 200, 300, 400 or 500
  answer.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto outcome = hourglade::answer_outcome(answer);
  for (const char* kind : {"heartbeat", "idle-stop", "shell-stop"}) {
    (void)hourglade::runtime_response_clears_timer(kind, outcome.status, outcome.body);
  }
  nlohmann::ordered_json event;
  event["kind"] = "heartbeat";
  event["status"] = outcome.status;
  event["body"] = outcome.body;
  (void)hourglade::event_payload_text(event);
  return 0;
}
