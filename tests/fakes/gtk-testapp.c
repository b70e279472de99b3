/* gtk-testapp: a small GTK 3 window with one of each common control, for the desktop engine's
 * tests. Every control has an accessible name, so tests find it on the accessibility bus.
 *
 * Each change of state is written as one JSON object to the file named by GTK_TESTAPP_STATE
 * (temp file + rename, so a reader never sees half of it). Tests judge an action by the app's
 * own state rather than by what the accessibility bus claims. The file is first written once
 * the window is shown, so its appearance means the app is ready.
 *
 * Members: status ("Activated <row>" once a tree row is activated), name, subscribed, color,
 * amount, expanded (names of expanded tree rows), selected (the tree's selected row), item (the
 * list's selected item), list_scroll (the list's vertical scroll position), dialog ("open",
 * "ok", "cancel" or ""), notes, focus (accessible name of the focused control).
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Holds every widget that writeState reads; the single global `app` is shared by the builders, the
   signal handlers and writeState. `dialog` always points at a string literal ("", "open", "ok" or
   "cancel"), and `ready` stays FALSE until the window has been shown. */
typedef struct {
  GtkWidget* window;
  GtkWidget* status;
  GtkWidget* name;
  GtkWidget* subscribe;
  GtkWidget* color;
  GtkWidget* amount;
  GtkWidget* food;
  GtkWidget* items;
  GtkAdjustment* itemsScroll;
  GtkTextBuffer* notes;
  const char* dialog;
  gboolean ready;
} App;

/* Static storage starts zeroed, so `ready` is FALSE and every pointer is NULL until main builds
   the widgets. */
static App app;

/* The ATK name set here is what tests search for on the accessibility bus, and what selectedItem
   and focusedName read back into the state. */
static void setName(GtkWidget* widget, const char* name) {
  atk_object_set_name(gtk_widget_get_accessible(widget), name);
}

static void appendJsonString(GString* out, const char* text) {
  g_string_append_c(out, '"');
  /* Reading the text as unsigned bytes keeps bytes of 0x80 and above from comparing as negative,
     so they are copied rather than escaped by the `< 0x20` test. */
  for (const unsigned char* p = (const unsigned char*)(text ? text : ""); *p; ++p) {
    switch (*p) {
      case '"':
        g_string_append(out, "\\\"");
        break;
      case '\\':
        g_string_append(out, "\\\\");
        break;
      case '\n':
        g_string_append(out, "\\n");
        break;
      case '\r':
        g_string_append(out, "\\r");
        break;
      case '\t':
        g_string_append(out, "\\t");
        break;
      default:
        if (*p < 0x20)
          g_string_append_printf(out, "\\u%04x", *p);
        else
          g_string_append_c(out, (char)*p);
    }
  }
  g_string_append_c(out, '"');
}

/* gtk_tree_model_foreach calls this for every row, parents before their children; returning FALSE
   keeps the walk going. Only expanded rows add their column-0 name, so with just Fruits expanded
   writeState gets ["Fruits"]. */
static gboolean collectExpanded(GtkTreeModel* model, GtkTreePath* path, GtkTreeIter* iter,
                                gpointer data) {
  GString* out = data;
  if (gtk_tree_view_row_expanded(GTK_TREE_VIEW(app.food), path)) {
    gchar* name = NULL;
    gtk_tree_model_get(model, iter, 0, &name, -1);
    /* writeState appends "[" just before the walk, so the first name follows it directly and each
       later name gets a leading comma. */
    if (out->str[out->len - 1] != '[') g_string_append_c(out, ',');
    appendJsonString(out, name);
    g_free(name);
  }
  return FALSE;
}

/* Returns a newly allocated copy of the selected row's name, which the caller frees. It returns
   NULL when no row is selected, and appendJsonString writes that as "". */
static gchar* selectedFood(void) {
  GtkTreeModel* model = NULL;
  GtkTreeIter iter;
  gchar* name = NULL;
  if (gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(app.food)), &model,
                                      &iter))
    gtk_tree_model_get(model, &iter, 0, &name, -1);
  return name;
}

/* Returns the row's ATK name, which itemList set to its label ("Item 7"). ATK owns that string, so
   the caller does not free it. */
static const char* selectedItem(void) {
  GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(app.items));
  if (row == NULL) return "";
  return atk_object_get_name(gtk_widget_get_accessible(GTK_WIDGET(row)));
}

/* Gives "" both when nothing in the window has focus and when the focused widget has no accessible
   name. */
static const char* focusedName(void) {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(app.window));
  if (focus == NULL) return "";
  const char* name = atk_object_get_name(gtk_widget_get_accessible(focus));
  return name ? name : "";
}

/* Builds the whole object in memory, writes it to "<path>.tmp" and renames it over the path, so a
   reader sees either the old file or the new one. Every handler calls this after its change, so
   the file always holds the latest state. */
static void writeState(void) {
  const char* path = g_getenv("GTK_TESTAPP_STATE");
  /* Signals fired while widgets are being built (such as the colour combo's initial selection)
     arrive before `ready` is set and are dropped here. That is why the file's first appearance
     means the window is up. */
  if (path == NULL || *path == '\0' || !app.ready) return;

  GString* out = g_string_new("{\"status\":");
  appendJsonString(out, gtk_label_get_text(GTK_LABEL(app.status)));
  g_string_append(out, ",\"name\":");
  appendJsonString(out, gtk_entry_get_text(GTK_ENTRY(app.name)));
  g_string_append_printf(
      out, ",\"subscribed\":%s",
      gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(app.subscribe)) ? "true" : "false");
  g_string_append(out, ",\"color\":");
  gchar* color = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(app.color));
  appendJsonString(out, color);
  g_free(color);
  g_string_append_printf(out, ",\"amount\":%d",
                         gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(app.amount)));
  g_string_append(out, ",\"expanded\":[");
  gtk_tree_model_foreach(gtk_tree_view_get_model(GTK_TREE_VIEW(app.food)), collectExpanded, out);
  g_string_append(out, "],\"selected\":");
  gchar* food = selectedFood();
  appendJsonString(out, food);
  g_free(food);
  g_string_append(out, ",\"item\":");
  appendJsonString(out, selectedItem());
  /* The adjustment holds a double; %.0f writes it as whole pixels, with no fraction. */
  g_string_append_printf(out, ",\"list_scroll\":%.0f", gtk_adjustment_get_value(app.itemsScroll));
  g_string_append(out, ",\"dialog\":");
  appendJsonString(out, app.dialog);
  g_string_append(out, ",\"notes\":");
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(app.notes, &start, &end);
  gchar* notes = gtk_text_buffer_get_text(app.notes, &start, &end, FALSE);
  appendJsonString(out, notes);
  g_free(notes);
  g_string_append(out, ",\"focus\":");
  appendJsonString(out, focusedName());
  /* The newline ends the object as one line of text. */
  g_string_append(out, "}\n");

  gchar* tmp = g_strdup_printf("%s.tmp", path);
  FILE* f = fopen(tmp, "w");
  if (f != NULL) {
    /* `ok` holds only when every byte was written and the close succeeded. Otherwise the temp file
       is left in place and the previous state file stays as it was. */
    gboolean ok = fwrite(out->str, 1, out->len, f) == out->len;
    ok = fclose(f) == 0 && ok;
    /* The temp file sits beside the target, in the same directory, so rename(2) replaces the
       target in one step. */
    if (ok) rename(tmp, path);
  }
  g_free(tmp);
  g_string_free(out, TRUE);
}

/* Signal handlers of every shape, all of which just record the new state. */
static void changed0(void) { writeState(); }

static void sayHello(void) {
  gtk_label_set_text(GTK_LABEL(app.status), "Hello!");
  writeState();
}

/* The tree's row-activated handler. If the path still resolves, column 0 gives the name
   (activating Banana sets "Activated Banana"); otherwise the name stays NULL and the status
   becomes "Activated ". */
static void rowActivated(GtkTreeView* view, GtkTreePath* path) {
  GtkTreeModel* model = gtk_tree_view_get_model(view);
  GtkTreeIter iter;
  gchar* name = NULL;
  if (gtk_tree_model_get_iter(model, &iter, path)) gtk_tree_model_get(model, &iter, 0, &name, -1);
  gchar* status = g_strdup_printf("Activated %s", name ? name : "");
  gtk_label_set_text(GTK_LABEL(app.status), status);
  g_free(status);
  g_free(name);
  writeState();
}

/* Any response other than OK records "cancel", including the dialog being closed from its window
   frame. The dialog is destroyed before the state is written. */
static void dialogResponse(GtkDialog* dialog, gint response) {
  app.dialog = response == GTK_RESPONSE_OK ? "ok" : "cancel";
  gtk_widget_destroy(GTK_WIDGET(dialog));
  writeState();
}

/* Shows a modal dialog over the main window with Cancel and OK buttons. It records "open" only
   after gtk_widget_show_all, and dialogResponse later replaces that with the outcome. */
static void openDialog(void) {
  GtkWidget* dialog = gtk_dialog_new_with_buttons(
      "Confirm", GTK_WINDOW(app.window), GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT,
      "Cancel", GTK_RESPONSE_CANCEL, "OK", GTK_RESPONSE_OK, NULL);
  GtkWidget* label = gtk_label_new("Do you want to go on?");
  gtk_container_set_border_width(GTK_CONTAINER(label), 12);
  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), label);
  g_signal_connect(dialog, "response", G_CALLBACK(dialogResponse), NULL);
  gtk_widget_show_all(dialog);
  app.dialog = "open";
  writeState();
}

/* Builds a File menu holding "Open Dialog" and "Quit". Quit stops the main loop directly, just as
   destroying the window does. */
static GtkWidget* menuBar(void) {
  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* file = gtk_menu_item_new_with_label("File");
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = gtk_menu_item_new_with_label("Open Dialog\xE2\x80\xA6");
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
  g_signal_connect(open, "activate", G_CALLBACK(openDialog), NULL);
  g_signal_connect(quit, "activate", G_CALLBACK(gtk_main_quit), NULL);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(file), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), file);
  return bar;
}

/* Fills a one-column store with Fruits (Apple, Banana) and Vegetables (Carrot). Each group row is
   padded with NULL, so the inner loop stops at the first NULL or after two children. Expanding,
   collapsing and changing the selection each rewrite the state. */
static GtkWidget* foodTree(void) {
  GtkTreeStore* store = gtk_tree_store_new(1, G_TYPE_STRING);
  GtkTreeIter parent, child;
  const char* groups[][3] = {{"Fruits", "Apple", "Banana"}, {"Vegetables", "Carrot", NULL}};
  for (size_t g = 0; g < G_N_ELEMENTS(groups); ++g) {
    gtk_tree_store_insert_with_values(store, &parent, NULL, -1, 0, groups[g][0], -1);
    for (size_t i = 1; i < 3 && groups[g][i] != NULL; ++i)
      gtk_tree_store_insert_with_values(store, &child, &parent, -1, 0, groups[g][i], -1);
  }
  app.food = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  /* The tree view keeps its own reference to the store, so dropping this one leaves the view as
     the store's owner. */
  g_object_unref(store);
  gtk_tree_view_insert_column_with_attributes(GTK_TREE_VIEW(app.food), -1, "Food",
                                              gtk_cell_renderer_text_new(), "text", 0, NULL);
  setName(app.food, "Food");
  g_signal_connect(app.food, "row-activated", G_CALLBACK(rowActivated), NULL);
  g_signal_connect(app.food, "row-expanded", G_CALLBACK(changed0), NULL);
  g_signal_connect(app.food, "row-collapsed", G_CALLBACK(changed0), NULL);
  g_signal_connect(gtk_tree_view_get_selection(GTK_TREE_VIEW(app.food)), "changed",
                   G_CALLBACK(changed0), NULL);
  GtkWidget* scroll = gtk_scrolled_window_new(NULL, NULL);
  gtk_widget_set_size_request(scroll, 200, 160);
  gtk_container_add(GTK_CONTAINER(scroll), app.food);
  return scroll;
}

/* Adds 50 rows, "Item 1" to "Item 50", each with its label as its accessible name. The fixed
   160-pixel height with an always-shown vertical bar makes the list overflow, so list_scroll can
   move. Selection changes and scrolling both rewrite the state. */
static GtkWidget* itemList(void) {
  app.items = gtk_list_box_new();
  setName(app.items, "Items");
  for (int i = 1; i <= 50; ++i) {
    gchar* text = g_strdup_printf("Item %d", i);
    GtkWidget* row = gtk_list_box_row_new();
    gtk_container_add(GTK_CONTAINER(row), gtk_label_new(text));
    setName(row, text);
    gtk_list_box_insert(GTK_LIST_BOX(app.items), row, -1);
    g_free(text);
  }
  g_signal_connect(app.items, "selected-rows-changed", G_CALLBACK(changed0), NULL);
  GtkWidget* scroll = gtk_scrolled_window_new(NULL, NULL);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_ALWAYS);
  gtk_widget_set_size_request(scroll, 200, 160);
  gtk_container_add(GTK_CONTAINER(scroll), app.items);
  /* writeState reads list_scroll from this adjustment, and its value-changed signal records each
     scroll. */
  app.itemsScroll = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll));
  g_signal_connect(app.itemsScroll, "value-changed", G_CALLBACK(changed0), NULL);
  return scroll;
}

/* The buffer's changed signal fires on every edit, so each typed character rewrites the state with
   the full notes text. */
static GtkWidget* notesView(void) {
  GtkWidget* view = gtk_text_view_new();
  setName(view, "Notes");
  app.notes = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  g_signal_connect(app.notes, "changed", G_CALLBACK(changed0), NULL);
  GtkWidget* scroll = gtk_scrolled_window_new(NULL, NULL);
  gtk_widget_set_size_request(scroll, -1, 80);
  gtk_container_add(GTK_CONTAINER(scroll), view);
  return scroll;
}

/* Lays out grid rows: 0 holds the hello button and status label, 1 Name, 2 the Subscribe check
   spanning both columns, 3 Color, and 4 Amount. */
static GtkWidget* controls(void) {
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 4);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 8);

  GtkWidget* hello = gtk_button_new_with_label("Say Hello");
  g_signal_connect(hello, "clicked", G_CALLBACK(sayHello), NULL);
  app.status = gtk_label_new("Ready");
  setName(app.status, "Status");
  gtk_grid_attach(GTK_GRID(grid), hello, 0, 0, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), app.status, 1, 0, 1, 1);

  app.name = gtk_entry_new();
  setName(app.name, "Name");
  g_signal_connect(app.name, "changed", G_CALLBACK(changed0), NULL);
  gtk_grid_attach(GTK_GRID(grid), gtk_label_new("Name"), 0, 1, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), app.name, 1, 1, 1, 1);

  app.subscribe = gtk_check_button_new_with_label("Subscribe");
  g_signal_connect(app.subscribe, "toggled", G_CALLBACK(changed0), NULL);
  gtk_grid_attach(GTK_GRID(grid), app.subscribe, 0, 2, 2, 1);

  app.color = gtk_combo_box_text_new();
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(app.color), "Red");
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(app.color), "Green");
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(app.color), "Blue");
  /* Red starts selected. The changed signal this fires comes before `ready`, so nothing is written
     for it. */
  gtk_combo_box_set_active(GTK_COMBO_BOX(app.color), 0);
  setName(app.color, "Color");
  g_signal_connect(app.color, "changed", G_CALLBACK(changed0), NULL);
  gtk_grid_attach(GTK_GRID(grid), gtk_label_new("Color"), 0, 3, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), app.color, 1, 3, 1, 1);

  /* Takes whole steps from 0 to 100, and writeState reads the value back as an int. */
  app.amount = gtk_spin_button_new_with_range(0, 100, 1);
  setName(app.amount, "Amount");
  g_signal_connect(app.amount, "value-changed", G_CALLBACK(changed0), NULL);
  gtk_grid_attach(GTK_GRID(grid), gtk_label_new("Amount"), 0, 4, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), app.amount, 1, 4, 1, 1);
  return grid;
}

/* Builds the window, shows it, marks the app ready and writes the first state. It then runs the
   main loop until the window is destroyed or Quit is chosen. */
int main(int argc, char** argv) {
  g_set_prgname("gtk-testapp");
  gtk_init(&argc, &argv);

  /* The dialog starts as "", so the first state reports "dialog":"". */
  app.dialog = "";
  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(app.window), "Test App");
  gtk_window_set_default_size(GTK_WINDOW(app.window), 640, 480);
  g_signal_connect(app.window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  /* Connected after the default handler, so the window has already stored its new focus widget
     when focusedName runs. */
  g_signal_connect_after(app.window, "set-focus", G_CALLBACK(changed0), NULL);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_box_pack_start(GTK_BOX(box), menuBar(), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), controls(), FALSE, FALSE, 0);
  GtkWidget* lists = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_box_pack_start(GTK_BOX(lists), foodTree(), TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(lists), itemList(), TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), lists, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), notesView(), FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(app.window), box);
  gtk_widget_show_all(app.window);

  /* Set only after gtk_widget_show_all, so the first state file is written once the window has
     been shown. */
  app.ready = TRUE;
  writeState();
  gtk_main();
  return 0;
}
