// Saves what an X window shows as a PNG: voskelin-test-screenshot WINDOW_ID OUT.png (DISPLAY
// names the server); with --brightness instead of OUT.png, prints the mean brightness of the
// picture (0 to 255). Tests and scripts/screenshots use it to keep pictures of the page.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The mean of the pixels' luma (Rec. 601), 0 to 255.
static int brightness(GdkPixbuf* picture) {
  const guchar* pixels = gdk_pixbuf_read_pixels(picture);
  int width = gdk_pixbuf_get_width(picture), height = gdk_pixbuf_get_height(picture);
  int stride = gdk_pixbuf_get_rowstride(picture), channels = gdk_pixbuf_get_n_channels(picture);
  double sum = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      sum += 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
    }
  }
  return width * height > 0 ? static_cast<int>(sum / (width * height) + 0.5) : 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: voskelin-test-screenshot WINDOW_ID OUT.png|--brightness\n", stderr);
    return 2;
  }
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("voskelin-test-screenshot: cannot open the display\n", stderr);
    return 1;
  }
  auto id = static_cast<Window>(std::strtoul(argv[1], nullptr, 0));
  GdkWindow* window = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), id);
  if (window == nullptr) {
    std::fprintf(stderr, "voskelin-test-screenshot: no window %s\n", argv[1]);
    return 1;
  }
  // What the screen shows where the window is: the web view paints into surfaces of its own,
  // which a read of the window alone misses.
  int x = 0, y = 0;
  gdk_window_get_origin(window, &x, &y);
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, gdk_window_get_width(window),
                                                  gdk_window_get_height(window));
  GError* error = nullptr;
  if (picture != nullptr && std::strcmp(argv[2], "--brightness") == 0) {
    std::printf("%d\n", brightness(picture));
  } else if (picture == nullptr || !gdk_pixbuf_save(picture, argv[2], "png", &error, nullptr)) {
    std::fprintf(stderr, "voskelin-test-screenshot: %s\n", error != nullptr ? error->message : "cannot read the window");
    return 1;
  }
  g_object_unref(picture);
  g_object_unref(window);
  return 0;
}
