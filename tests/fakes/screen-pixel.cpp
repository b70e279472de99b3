// screen-pixel <x> <y>: prints the colour of one pixel of the X screen as "r g b", for tests
// that look at what a window drew.

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c) != 0) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const auto x = static_cast<int16_t>(std::atoi(argv[1]));
  const auto y = static_cast<int16_t>(std::atoi(argv[2]));
  xcb_get_image_reply_t* image = xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, x, y, 1, 1, ~0U), nullptr);
  if (image == nullptr || xcb_get_image_data_length(image) < 3) return 1;
  // A 24-bit screen keeps pixels as B, G, R, pad.
  const uint8_t* p = xcb_get_image_data(image);
  std::printf("%d %d %d\n", p[2], p[1], p[0]);
  std::free(image);
  xcb_disconnect(c);
  return 0;
}
