/* clip-text: prints the text on the desktop's clipboard (CLIPBOARD, not the primary
 * selection), as another program pasting would get it; exits 1 when there is none. */

#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 2;
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (text == NULL) return 1;
  fwrite(text, 1, strlen(text), stdout);
  g_free(text);
  return 0;
}
