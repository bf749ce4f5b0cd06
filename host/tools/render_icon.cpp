// Renders an SVG into a square PNG of the given size: the themed application icons are drawn
// from the one vector source at build time.
//   render_icon <input.svg> <size> <output.png>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: render_icon <input.svg> <size> <output.png>\n");
    return 2;
  }
  const int size = std::atoi(argv[2]);
  if (size <= 0) {
    std::fprintf(stderr, "render_icon: bad size %s\n", argv[2]);
    return 2;
  }
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(argv[1], size, size, &error);
  if (pixbuf == nullptr ||
      !gdk_pixbuf_save(pixbuf, argv[3], "png", &error, "compression", "9", nullptr)) {
    std::fprintf(stderr, "render_icon: %s\n", error != nullptr ? error->message : "failed");
    if (error != nullptr) g_error_free(error);
    if (pixbuf != nullptr) g_object_unref(pixbuf);
    return 1;
  }
  g_object_unref(pixbuf);
  return 0;
}
