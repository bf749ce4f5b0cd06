// The window's first frame before the page has drawn: the page's background in the system's
// colour scheme with the brand mark, painted by the host. The page here comes from a loopback
// server that takes the connection and never answers, so nothing but the host ever draws.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "desktop_shell_harness.h"
#include "shell/gtk/host_graphics.h"

namespace hourglade::testing {
namespace {

// A loopback port that accepts connections (the kernel's backlog) and never answers them.
class SilentServer {
 public:
  SilentServer() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { close(fd_); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
  return out << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

// The colour the X screen shows at a point of the web view (view coordinates); loop thread.
std::optional<Rgb> screen_colour(gtk::GtkShell& shell, int x, int y) {
  GtkWidget* top = GTK_WIDGET(shell.main_window());
  GdkWindow* window = gtk_widget_get_window(top);
  if (window == nullptr || !gtk_widget_get_mapped(top)) return std::nullopt;
  int wx = 0, wy = 0;
  if (!gtk_widget_translate_coordinates(GTK_WIDGET(shell.web_view()), top, x, y, &wx, &wy)) {
    return std::nullopt;
  }
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(window, wx, wy, 1, 1);
  if (picture == nullptr) return std::nullopt;
  const guchar* p = gdk_pixbuf_get_pixels(picture);
  const Rgb colour{p[0], p[1], p[2]};
  g_object_unref(picture);
  return colour;
}

struct Scheme {
  const char* name;
  const char* gtk_theme;
  Rgb background;
};

class StartPlaceholder : public ::testing::TestWithParam<Scheme> {};

TEST_P(StartPlaceholder, FirstFrameIsThePageBackgroundWithTheBrandMark) {
  const Scheme scheme = GetParam();
  gtk::ScopedEnvironmentVariable theme("GTK_THEME", scheme.gtk_theme);
  SilentServer server;
  AppConfig config = test_config();
  config.development = true;
  config.dev_server_url = server.origin();
  config.app_origin = server.origin();
  ShellHarness harness({}, config);
  harness.run([&](ShellHarness& h) {
    const Rgb volt{0xff, 0x00, 0x66};
    struct Seen {
      Rgb margin, mark;
    };
    // The mark is 30 px high and about 30 px wide, centred above a 17 px text line with a
    // 16 px gap: its blob's left part lies 10 px left of the centre, 10 px above the middle.
    auto look = [&]() -> std::optional<Seen> {
      GtkWidget* view = GTK_WIDGET(h.shell().web_view());
      const int width = gtk_widget_get_allocated_width(view);
      const int height = gtk_widget_get_allocated_height(view);
      const auto margin = screen_colour(h.shell(), 12, height / 2);
      const auto mark = screen_colour(h.shell(), width / 2 - 10, height / 2 - 14);
      if (!margin || !mark) return std::nullopt;
      return Seen{*margin, *mark};
    };
    std::optional<Seen> seen;
    ASSERT_TRUE(h.wait_until([&] {
      seen = look();
      return seen && seen->margin == scheme.background && seen->mark == volt;
    }, 10s)) << scheme.name << ": margin "
             << (seen ? seen->margin : Rgb{-1, -1, -1}) << ", mark "
             << (seen ? seen->mark : Rgb{-1, -1, -1});
    // The page never loaded: nothing else has drawn over the placeholder.
    EXPECT_EQ(h.on_loop([&] {
      const char* uri = webkit_web_view_get_uri(h.shell().web_view());
      return webkit_web_view_is_loading(h.shell().web_view()) && uri != nullptr;
    }), true);
  });
}

// The files mapped into this process, from /proc/self/maps.
std::string mapped_files() {
  std::ifstream maps("/proc/self/maps");
  return {std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>()};
}

// Once the page has drawn, the placeholder goes, and the page is what the window shows. On X11
// the host draws the web process's frames without loading a GL driver of its own.
TEST(StartPlaceholderHandOver, GoesOnceThePageHasDrawn) {
  ASSERT_TRUE(gtk::host_gl_can_stay_off(gtk::current_graphics_environment()))
      << "the desktop tests run on an X11 screen";
  ShellHarness harness;
  harness.run([](ShellHarness& h) {
    ASSERT_TRUE(h.wait_for_page());
    auto layers = [&] {
      int count = 0;
      gtk_container_forall(GTK_CONTAINER(gtk_widget_get_parent(GTK_WIDGET(h.shell().web_view()))),
                           [](GtkWidget*, gpointer n) { ++*static_cast<int*>(n); }, &count);
      return count;
    };
    EXPECT_TRUE(h.wait_until([&] { return layers() == 1; }, 10s));

    h.js("document.body.style.background = 'rgb(10, 200, 30)';"
         "document.body.style.minHeight = '100vh'; return true;");
    const Rgb painted{10, 200, 30};
    std::optional<Rgb> seen;
    EXPECT_TRUE(h.wait_until([&] {
      seen = h.on_loop([&] {
        const int height = gtk_widget_get_allocated_height(GTK_WIDGET(h.shell().web_view()));
        return screen_colour(h.shell(), 12, height / 2);
      });
      return seen == painted;
    }, 10s)) << "the screen shows " << (seen ? *seen : Rgb{-1, -1, -1});

    const std::string maps = mapped_files();
    for (const char* driver : {"libLLVM", "/dri/", "libEGL_mesa", "libGLX_mesa"}) {
      EXPECT_EQ(maps.find(driver), std::string::npos) << driver << " is mapped in the host";
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    ColourSchemes, StartPlaceholder,
    ::testing::Values(Scheme{"light", nullptr, {0xf7, 0xf7, 0xf9}},
                      Scheme{"dark", "Adwaita:dark", {0x03, 0x09, 0x0b}}),
    [](const ::testing::TestParamInfo<Scheme>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace hourglade::testing
