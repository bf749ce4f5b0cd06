// Being driven by WebKitWebDriver, for the whole-app tests. Only builds made with
// HOURGLADE_AUTOMATION (the test build) contain it: there the tests have the driver start the
// app with "--automation", the web context accepts the driver's session and the one web view is
// the session's browsing context. Every other build leaves "--automation" on the command line,
// where the application refuses it as an unknown option, and never allows automation.
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace hourglade::gtk {

// Whether this launch is to be driven; removes "--automation" from the arguments when it is.
// Always false in a build without automation.
bool take_automation_flag(int& argc, char** argv);

// Allows automation on the context; called before its web view is made, with
// "is-controlled-by-automation" set. Does nothing in a build without automation.
void allow_automation(WebKitWebContext* context);

// Answers the driver's sessions on the context with `view` as their browsing context. Does
// nothing in a build without automation.
void drive_with(WebKitWebContext* context, WebKitWebView* view);

}  // namespace hourglade::gtk
