// The process's start before the toolkit's: the host's own environment (process_environment.h),
// then GTK on the display, with the host's OpenGL kept off where it can be (host_graphics.h).
#include <gtk/gtk.h>
#include <jsc/jsc.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "shell/gtk/host_graphics.h"
#include "shell/gtk/shell_impl.h"
#include "shell/gtk/start_trace.h"
#include "shell/process_environment.h"

namespace hourglade::gtk {

namespace {

// JSC_useJIT=0 is meant for the web process, which inherits it. The host's own JavaScriptCore
// runs next to no script, and without its JIT it would switch WebKit's allocator in the host to
// its smallest mode, whose scavenger thread wakes every 5 ms while anything allocates (each frame
// the window draws). Setting the option here, before the host's JavaScriptCore starts, keeps the
// host out of that mode; a value the user set stays theirs.
void keep_the_hosts_own_jit() {
  for (const auto& change : host_environment_changes()) {
    if (change.name == kJitVariable) {
      jsc_options_set_boolean(JSC_OPTIONS_USE_JIT, TRUE);
      return;
    }
  }
}

}  // namespace

void GtkShell::Impl::start_toolkit(int& argc, char**& argv) {
  // Before the toolkit starts its threads.
  prepare_host_environment(automation);
  keep_the_hosts_own_jit();
  trace_start_phase("main");
  host_gl_off = host_gl_can_stay_off(current_graphics_environment());
  {
    std::optional<ScopedEnvironmentVariable> gl_off;
    if (host_gl_off) {
      gdk_set_allowed_backends("x11");
      gl_off.emplace(kGdkGlVariable, kGdkGlOff);
    }
    if (!gtk_init_check(&argc, &argv)) {
      std::fprintf(stderr, "error while building %s: cannot open the display\n",
                   options.config.identity.product_name.c_str());
      std::abort();
    }
  }
  trace_start_phase("gtk-initialised");
}

}  // namespace hourglade::gtk
