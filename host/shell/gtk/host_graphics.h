#pragma once
// The host process needs no OpenGL or EGL of its own: the web process paints the page without
// hardware acceleration and hands the host finished frames, which GTK draws with cairo. Left
// alone, GDK's X11 backend probes GLX when the display opens and WebKit opens an EGL display
// when its context is made; each loads the Mesa driver and, with it, LLVM (about 20 MiB of the
// host's memory). On X11 both are kept out of the host; the web process keeps its own EGL.
//
// Only on X11: on Wayland the frames may come as GPU buffers that the host draws with GL, so
// nothing is changed there.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace hourglade::gtk {

// The environment that decides which GDK backend opens and whether GL was chosen by the user.
struct GraphicsEnvironment {
  std::optional<std::string> display;          // DISPLAY
  std::optional<std::string> wayland_display;  // WAYLAND_DISPLAY
  std::optional<std::string> gdk_backend;      // GDK_BACKEND
  std::optional<std::string> gdk_gl;           // GDK_GL
};

// True when the display will certainly be X11 and the user has not set GDK's GL option: then
// the host opens X11 only and keeps GL out.
inline bool host_gl_can_stay_off(const GraphicsEnvironment& env) {
  auto set = [](const std::optional<std::string>& value) { return value && !value->empty(); };
  if (set(env.gdk_gl) || !set(env.display)) return false;
  if (set(env.gdk_backend)) return *env.gdk_backend == "x11";
  return !set(env.wayland_display);
}

inline GraphicsEnvironment current_graphics_environment() {
  auto read = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  return {read("DISPLAY"), read("WAYLAND_DISPLAY"), read("GDK_BACKEND"), read("GDK_GL")};
}

// Sets an environment variable (or, with nullptr, removes it) for a scope, and puts back what
// was there: a library reads it once, during the scope, and processes started later do not
// inherit it.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnvironmentVariable() {
    if (saved_) {
      setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// What GDK reads when the display opens: GL off.
inline constexpr const char* kGdkGlVariable = "GDK_GL";
inline constexpr const char* kGdkGlOff = "disable";
// What the EGL loader reads the first time EGL is used: a vendor list with no vendor in it,
// so WebKit's EGL display in the host fails and WebKit draws shared-memory frames instead.
inline constexpr const char* kEglVendorsVariable = "__EGL_VENDOR_LIBRARY_FILENAMES";
inline constexpr const char* kNoEglVendors = "/dev/null";

}  // namespace hourglade::gtk
