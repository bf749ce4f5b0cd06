#include "shell/gtk/automation.h"

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "build_constants.h"

namespace hourglade::gtk {

#if HOURGLADE_AUTOMATION

namespace {

constexpr std::string_view kAutomationFlag = "--automation";

// The driver asks for a browsing context at the start of its session: the app has exactly one,
// the main window's view, so that is the one it gets.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer view) {
  return WEBKIT_WEB_VIEW(view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(build::kProductName).c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), view);
}

}  // namespace

bool take_automation_flag(int& argc, char** argv) {
  bool found = false;
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && argv[i] != nullptr && kAutomationFlag == argv[i]) {
      found = true;
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  return found;
}

void allow_automation(WebKitWebContext* context) {
  webkit_web_context_set_automation_allowed(context, TRUE);
}

void drive_with(WebKitWebContext* context, WebKitWebView* view) {
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
}

#else

bool take_automation_flag(int&, char**) { return false; }

void allow_automation(WebKitWebContext*) {}

void drive_with(WebKitWebContext*, WebKitWebView*) {}

#endif

}  // namespace hourglade::gtk
