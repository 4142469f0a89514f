// window_fixture_main.cpp: known windows for the window-service tests.
//
//   window-fixture main     a GtkApplication ("app.kelvo.WindowFixture"):
//     "Fixture main"   400 x 300 at (100, 100), a button "Press me"
//     "Small"           60 x 60  at (700, 100)  (under the 80-point limit)
//     "Clear"          200 x 200 at (700, 300), opacity 0
//     "Fixture dialog" 240 x 160 at (150, 450), a dialog of "Fixture main"
//     "Above"          200 x 200 at (950, 100), kept above (another layer)
//   window-fixture second   plain GTK, no application id:
//     ""               300 x 200 at (300, 200), no title, overlapping "Fixture main"
//   window-fixture look     a GtkApplication ("app.kelvo.LookFixture") for looks:
//     "Look controls"  600 x 520 at (60, 60): a large label "QUARTERLY REPORT",
//                      a label "Account", an entry "Email" holding
//                      "ada@example.com", a password entry holding "hunter2"
//                      with the placeholder "Password", buttons "Send" and
//                      "Archive" (insensitive), a check button "Remember me"
//                      (checked), and a 200 x 100 scrolled list of buttons
//                      "Row 1" .. "Row 20", 40 points apart
//     "Look document"  300 x 200 at (700, 60), whose accessible object is a
//                      document at "https://example.com/report?id=7"
//     "Hole 30", "Hole 25"  398 x 299 (a 400 x 320 frame under openbox) at
//                      (700, 320) and (1150, 320), each holding one empty box
//                      of 240 x 160 and 200 x 160 points
//     "Big"            2998 x 1979 (a 3000 x 2000 frame) at (200, 280)
//     "Minimised"      200 x 200, minimised
//     SIGUSR1 opens "Look dialog", a dialog of "Look controls", and prints
//     "dialog" once it is shown
//   window-fixture many     plain GTK, for the look benchmark:
//     "Many"           a grid of 2,000 controls (40 columns, 50 rows of 30 x 20
//                      points; buttons and labels taking turns) at (20, 20),
//                      named "C0" .. "C1999" for accessibility but showing no
//                      text, so that the look's text recognition stays short
//                      and the walk is what the benchmark sees
//   window-fixture act      plain GTK, for acts:
//     "Act controls"   400 x 300 at (1700, 400): a button "Send", a label
//                      "Account" (no action of its own) in a box that takes
//                      clicks, and a 200 x 80 scrolled list: a row of a
//                      button "Top" and a label "Heading", then buttons
//                      "Item 1" .. "Item 10", 40 points apart; prints
//                      "clicked <name>" when a button or the label's box is
//                      clicked; below the list, 200-point-wide entries "Name"
//                      holding "old name" and "Code", which upper-cases
//                      what is typed into it; a label "Note" at (20, 280)
//                      and a 170 x 34 entry "Memo" that never takes the
//                      focus at (220, 266)
//     and, beside "Code", a 170 x 30 field "Sketch" at (220, 180) that keeps
//     the characters typed into it but whose value cannot be read (its
//     accessible object has no text interface)
//     SIGUSR1 scrolls the list 26 points down (the label "Heading" out of
//     sight, "Top" nearly so, both by less than an act's drift limit) and
//     prints "scrolled"; SIGWINCH moves "Note" 30 and "Memo" 35 points down
//     (past the window's bottom edge, wholly out of sight) and prints "moved"; SIGUSR2 prints "Name <its text>"; SIGHUP prints
//     "Sketch <its text>"
//   window-fixture bare     plain GTK (run it without the accessibility bridge):
//     "Unmatched"      400 x 200 at (1700, 60), a large label "NO TREE HERE"
//
// Positions are of the client area; the window manager adds its frame. The
// program prints "up" on standard output once its windows are mapped and
// runs until it is killed.
#include <gtk/gtk-a11y.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include <cstdio>
#include <cstring>

namespace {

GtkWidget* window_at(GtkApplication* app, const char* title, int x, int y, int w, int h) {
  GtkWidget* win = app ? gtk_application_window_new(app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), title);
  gtk_window_set_default_size(GTK_WINDOW(win), w, h);
  gtk_widget_set_size_request(win, w, h);
  gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
  gtk_window_move(GTK_WINDOW(win), x, y);
  return win;
}

gboolean announce(gpointer) {
  std::puts("up");
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

// The look fixture's "up": once its delay has passed and "Minimised" is
// minimised, whichever comes last.
int look_waits = 2;
gboolean announce_when_ready(gpointer) {
  if (--look_waits == 0) announce(nullptr);
  return G_SOURCE_REMOVE;
}
gboolean announce_once_minimised(GtkWidget* window, GdkEventWindowState* event, gpointer) {
  if ((event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0) {
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(announce_once_minimised), nullptr);
    announce_when_ready(nullptr);
  }
  return FALSE;
}

// A window whose accessible object is also a document with an address.
struct DocAccessible {
  GtkWindowAccessible parent;
};
struct DocAccessibleClass {
  GtkWindowAccessibleClass parent_class;
};
const gchar* doc_attribute(AtkDocument*, const gchar* name) {
  return g_strcmp0(name, "DocURL") == 0 ? "https://example.com/report?id=7" : nullptr;
}
void doc_interface_init(AtkDocumentIface* iface) { iface->get_document_attribute_value = doc_attribute; }
G_DEFINE_TYPE_WITH_CODE(DocAccessible, doc_accessible, GTK_TYPE_WINDOW_ACCESSIBLE,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_DOCUMENT, doc_interface_init))
void doc_accessible_init(DocAccessible*) {}
void doc_accessible_class_init(DocAccessibleClass*) {}

struct DocWindow {
  GtkApplicationWindow parent;
};
struct DocWindowClass {
  GtkApplicationWindowClass parent_class;
};
G_DEFINE_TYPE(DocWindow, doc_window, GTK_TYPE_APPLICATION_WINDOW)
void doc_window_init(DocWindow*) {}
void doc_window_class_init(DocWindowClass* k) {
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(k), doc_accessible_get_type());
}

GtkWidget* big_label(const char* text) {
  GtkWidget* label = gtk_label_new(nullptr);
  char* markup = g_markup_printf_escaped("<span font_desc='Sans Bold 30'>%s</span>", text);
  gtk_label_set_markup(GTK_LABEL(label), markup);
  g_free(markup);
  return label;
}

// A window holding one empty box of w x h at (20, 20).
GtkWidget* hole_window(GtkApplication* app, const char* title, int x, int w, int h) {
  GtkWidget* win = window_at(app, title, x, 320, 398, 299);
  GtkWidget* fixed = gtk_fixed_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_size_request(box, w, h);
  gtk_fixed_put(GTK_FIXED(fixed), box, 20, 20);
  gtk_container_add(GTK_CONTAINER(win), fixed);
  return win;
}

// Prints the line `text` (a one-shot timer's callback).
gboolean say(gpointer text) {
  std::puts(static_cast<const char*>(text));
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

gboolean open_dialog(gpointer data) {
  auto* app = static_cast<GtkApplication*>(data);
  auto* parent = GTK_WINDOW(g_object_get_data(G_OBJECT(app), "controls"));
  GtkWidget* dialog = gtk_dialog_new_with_buttons("Look dialog", parent, GTK_DIALOG_DESTROY_WITH_PARENT, "OK",
                                                  GTK_RESPONSE_OK, nullptr);
  gtk_window_move(GTK_WINDOW(dialog), 200, 200);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  g_timeout_add(500, say, const_cast<char*>("dialog"));
  return G_SOURCE_CONTINUE;
}

void activate_look(GtkApplication* app, gpointer) {
  GtkWidget* controls = window_at(app, "Look controls", 60, 60, 600, 520);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_add(GTK_CONTAINER(column), big_label("QUARTERLY REPORT"));
  gtk_container_add(GTK_CONTAINER(column), gtk_label_new("Account"));
  GtkWidget* email = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(email), "ada@example.com");
  atk_object_set_name(gtk_widget_get_accessible(email), "Email");
  gtk_container_add(GTK_CONTAINER(column), email);
  GtkWidget* password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  gtk_entry_set_text(GTK_ENTRY(password), "hunter2");
  gtk_entry_set_placeholder_text(GTK_ENTRY(password), "Password");
  gtk_container_add(GTK_CONTAINER(column), password);
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_container_add(GTK_CONTAINER(buttons), gtk_button_new_with_label("Send"));
  GtkWidget* archive = gtk_button_new_with_label("Archive");
  gtk_widget_set_sensitive(archive, FALSE);
  gtk_container_add(GTK_CONTAINER(buttons), archive);
  gtk_container_add(GTK_CONTAINER(column), buttons);
  GtkWidget* remember = gtk_check_button_new_with_label("Remember me");
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(remember), TRUE);
  gtk_container_add(GTK_CONTAINER(column), remember);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_set_size_request(scroller, 200, 100);
  gtk_widget_set_halign(scroller, GTK_ALIGN_START);
  GtkWidget* rows = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  for (int i = 1; i <= 20; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "Row %d", i);
    GtkWidget* row = gtk_button_new_with_label(name);
    gtk_widget_set_size_request(row, -1, 40);
    gtk_container_add(GTK_CONTAINER(rows), row);
  }
  gtk_container_add(GTK_CONTAINER(scroller), rows);
  gtk_container_add(GTK_CONTAINER(column), scroller);
  gtk_container_add(GTK_CONTAINER(controls), column);
  gtk_widget_show_all(controls);

  GtkWidget* doc = GTK_WIDGET(g_object_new(doc_window_get_type(), "application", app, nullptr));
  gtk_window_set_title(GTK_WINDOW(doc), "Look document");
  gtk_widget_set_size_request(doc, 300, 200);
  gtk_window_set_resizable(GTK_WINDOW(doc), FALSE);
  gtk_window_move(GTK_WINDOW(doc), 700, 60);
  gtk_container_add(GTK_CONTAINER(doc), gtk_label_new("Report"));
  gtk_widget_show_all(doc);

  gtk_widget_show_all(hole_window(app, "Hole 30", 700, 240, 160));
  gtk_widget_show_all(hole_window(app, "Hole 25", 1150, 200, 160));

  GtkWidget* big = window_at(app, "Big", 200, 280, 2998, 1979);
  gtk_container_add(GTK_CONTAINER(big), gtk_label_new("A big window"));
  gtk_widget_show_all(big);

  GtkWidget* minimised = window_at(app, "Minimised", 1700, 400, 200, 200);
  // "up" waits for the window manager to have minimised it (a loaded
  // machine's can take longer than the announcement's delay), so that the
  // window list never still shows it.
  g_signal_connect(minimised, "window-state-event", G_CALLBACK(announce_once_minimised), nullptr);
  gtk_widget_show_all(minimised);
  gtk_window_iconify(GTK_WINDOW(minimised));

  gtk_window_present(GTK_WINDOW(controls));
  g_object_set_data(G_OBJECT(app), "controls", controls);
  g_unix_signal_add(SIGUSR1, open_dialog, app);
  g_timeout_add(600, announce_when_ready, nullptr);
}

void activate(GtkApplication* app, gpointer) {
  GtkWidget* main_window = window_at(app, "Fixture main", 100, 100, 400, 300);
  gtk_container_add(GTK_CONTAINER(main_window), gtk_button_new_with_label("Press me"));
  gtk_widget_show_all(main_window);

  gtk_widget_show_all(window_at(app, "Small", 700, 100, 60, 60));

  GtkWidget* clear = window_at(app, "Clear", 700, 300, 200, 200);
  gtk_widget_show_all(clear);
  gtk_widget_set_opacity(clear, 0.0);  // a realised toplevel: _NET_WM_WINDOW_OPACITY 0

  GtkWidget* dialog = window_at(app, "Fixture dialog", 150, 450, 240, 160);
  gtk_window_set_type_hint(GTK_WINDOW(dialog), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(main_window));
  gtk_container_add(GTK_CONTAINER(dialog), gtk_label_new("A dialog"));
  gtk_widget_show_all(dialog);

  GtkWidget* above = window_at(app, "Above", 950, 100, 200, 200);
  gtk_window_set_keep_above(GTK_WINDOW(above), TRUE);
  gtk_widget_show_all(above);

  g_timeout_add(300, announce, nullptr);
}

}  // namespace

void clicked(GtkWidget*, gpointer name) {
  std::printf("clicked %s\n", static_cast<const char*>(name));
  std::fflush(stdout);
}

// One line per click: a second click soon after the first also comes as a
// double-click event, which is not another click.
gboolean box_pressed(GtkWidget* box, GdkEvent* event, gpointer name) {
  if (event->type == GDK_BUTTON_PRESS) clicked(box, name);
  return TRUE;
}

GtkWidget* clicking_button(const char* label) {
  GtkWidget* b = gtk_button_new_with_label(label);
  g_signal_connect(b, "clicked", G_CALLBACK(clicked), const_cast<char*>(label));
  return b;
}

gboolean scroll_down(gpointer scroller) {
  GtkAdjustment* a = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
  gtk_adjustment_set_value(a, 26);
  g_timeout_add(500, say, const_cast<char*>("scrolled"));
  return G_SOURCE_CONTINUE;
}

gboolean upper_case(gpointer entry) {
  gchar* up = g_utf8_strup(gtk_entry_get_text(GTK_ENTRY(entry)), -1);
  if (std::strcmp(up, gtk_entry_get_text(GTK_ENTRY(entry))) != 0) {
    gtk_entry_set_text(GTK_ENTRY(entry), up);
    gtk_editable_set_position(GTK_EDITABLE(entry), -1);
  }
  g_free(up);
  return G_SOURCE_REMOVE;
}

void code_changed(GtkEditable* entry, gpointer) { g_idle_add(upper_case, entry); }

GtkWidget* named_entry(const char* name, const char* text) {
  GtkWidget* e = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(e), text);
  gtk_widget_set_size_request(e, 200, -1);
  gtk_widget_set_halign(e, GTK_ALIGN_START);
  atk_object_set_name(gtk_widget_get_accessible(e), name);
  return e;
}

gboolean print_name(gpointer entry) {
  std::printf("Name %s\n", gtk_entry_get_text(GTK_ENTRY(entry)));
  std::fflush(stdout);
  return G_SOURCE_CONTINUE;
}

gboolean move_note(gpointer note) {
  GtkLayout* layout = GTK_LAYOUT(gtk_widget_get_parent(GTK_WIDGET(note)));
  gtk_layout_move(layout, GTK_WIDGET(note), 20, 310);
  gtk_layout_move(layout, GTK_WIDGET(g_object_get_data(G_OBJECT(note), "memo")), 220, 301);
  g_timeout_add(500, say, const_cast<char*>("moved"));
  return G_SOURCE_CONTINUE;
}

// A field that is no entry: a drawing area that takes the focus and keeps
// the characters of the keys it gets; its accessible object, a plain
// widget's with the entry's role, offers no text to read.
gboolean sketch_key(GtkWidget* area, GdkEventKey* event, gpointer) {
  const gunichar c = gdk_keyval_to_unicode(event->keyval);
  if (c == 0) return FALSE;
  g_string_append_unichar(static_cast<GString*>(g_object_get_data(G_OBJECT(area), "text")), c);
  return TRUE;
}

gboolean sketch_pressed(GtkWidget* area, GdkEvent*, gpointer) {
  gtk_widget_grab_focus(area);
  return TRUE;
}

GtkWidget* sketch_field() {
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, 170, 30);
  gtk_widget_set_can_focus(area, TRUE);
  gtk_widget_add_events(area, GDK_KEY_PRESS_MASK | GDK_BUTTON_PRESS_MASK);
  g_object_set_data_full(G_OBJECT(area), "text", g_string_new(""),
                         [](gpointer t) { g_string_free(static_cast<GString*>(t), TRUE); });
  g_signal_connect(area, "key-press-event", G_CALLBACK(sketch_key), nullptr);
  g_signal_connect(area, "button-press-event", G_CALLBACK(sketch_pressed), nullptr);
  AtkObject* accessible = gtk_widget_get_accessible(area);
  atk_object_set_role(accessible, ATK_ROLE_ENTRY);
  atk_object_set_name(accessible, "Sketch");
  return area;
}

gboolean print_sketch(gpointer area) {
  std::printf("Sketch %s\n", static_cast<GString*>(g_object_get_data(G_OBJECT(area), "text"))->str);
  std::fflush(stdout);
  return G_SOURCE_CONTINUE;
}

void act_window() {
  GtkWidget* win = window_at(nullptr, "Act controls", 1700, 400, 400, 300);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_add(GTK_CONTAINER(column), clicking_button("Send"));
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("Account"));
  g_signal_connect(box, "button-press-event", G_CALLBACK(box_pressed), const_cast<char*>("Account"));
  gtk_container_add(GTK_CONTAINER(column), box);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_set_size_request(scroller, 200, 80);
  gtk_widget_set_halign(scroller, GTK_ALIGN_START);
  GtkWidget* rows = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* first = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_container_add(GTK_CONTAINER(first), clicking_button("Top"));
  gtk_container_add(GTK_CONTAINER(first), gtk_label_new("Heading"));
  gtk_container_add(GTK_CONTAINER(rows), first);
  static const char* const kItems[] = {"Item 1", "Item 2", "Item 3", "Item 4", "Item 5",
                                       "Item 6", "Item 7", "Item 8", "Item 9", "Item 10"};
  for (const char* name : kItems) {
    GtkWidget* row = clicking_button(name);
    gtk_widget_set_size_request(row, -1, 40);
    gtk_container_add(GTK_CONTAINER(rows), row);
  }
  gtk_container_add(GTK_CONTAINER(scroller), rows);
  gtk_container_add(GTK_CONTAINER(column), scroller);
  GtkWidget* name = named_entry("Name", "old name");
  gtk_container_add(GTK_CONTAINER(column), name);
  GtkWidget* code = named_entry("Code", "");
  g_signal_connect(code, "changed", G_CALLBACK(code_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(column), code);
  // A layout asks for no more room than it is given, so a child moved past
  // its edge is cut off by the window.
  GtkWidget* layout = gtk_layout_new(nullptr, nullptr);
  gtk_layout_put(GTK_LAYOUT(layout), column, 0, 0);
  GtkWidget* note = gtk_label_new("Note");
  gtk_layout_put(GTK_LAYOUT(layout), note, 20, 280);
  GtkWidget* memo = named_entry("Memo", "");
  gtk_widget_set_size_request(memo, 170, 34);
  gtk_entry_set_width_chars(GTK_ENTRY(memo), 4);
  gtk_widget_set_can_focus(memo, FALSE);
  gtk_layout_put(GTK_LAYOUT(layout), memo, 220, 266);
  GtkWidget* sketch = sketch_field();
  gtk_layout_put(GTK_LAYOUT(layout), sketch, 220, 180);
  gtk_widget_set_size_request(column, 400, -1);
  gtk_container_add(GTK_CONTAINER(win), layout);
  gtk_widget_show_all(win);
  g_unix_signal_add(SIGUSR1, scroll_down, scroller);
  g_unix_signal_add(SIGUSR2, print_name, name);
  g_unix_signal_add(SIGHUP, print_sketch, sketch);
  g_object_set_data(G_OBJECT(note), "memo", memo);
  g_unix_signal_add(SIGWINCH, move_note, note);
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "act") == 0) {
    gtk_init(&argc, &argv);
    act_window();
    g_timeout_add(300, announce, nullptr);
    gtk_main();
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "second") == 0) {
    gtk_init(&argc, &argv);
    GtkWidget* win = window_at(nullptr, "", 300, 200, 300, 200);
    gtk_widget_show_all(win);
    g_timeout_add(300, announce, nullptr);
    gtk_main();
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "many") == 0) {
    gtk_init(&argc, &argv);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "Many");
    gtk_window_move(GTK_WINDOW(win), 20, 20);
    GtkWidget* grid = gtk_grid_new();
    for (int i = 0; i < 2000; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "C%d", i);
      GtkWidget* control = i % 2 ? gtk_label_new("") : gtk_button_new();
      gtk_widget_set_size_request(control, 30, 20);
      atk_object_set_name(gtk_widget_get_accessible(control), name);
      gtk_grid_attach(GTK_GRID(grid), control, i % 40, i / 40, 1, 1);
    }
    gtk_container_add(GTK_CONTAINER(win), grid);
    gtk_widget_show_all(win);
    g_timeout_add(300, announce, nullptr);
    gtk_main();
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "bare") == 0) {
    gtk_init(&argc, &argv);
    GtkWidget* win = window_at(nullptr, "Unmatched", 1700, 60, 400, 200);
    gtk_container_add(GTK_CONTAINER(win), big_label("NO TREE HERE"));
    gtk_widget_show_all(win);
    g_timeout_add(300, announce, nullptr);
    gtk_main();
    return 0;
  }
  const bool look = argc > 1 && std::strcmp(argv[1], "look") == 0;
  GtkApplication* app = gtk_application_new(look ? "app.kelvo.LookFixture" : "app.kelvo.WindowFixture",
                                            G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", look ? G_CALLBACK(activate_look) : G_CALLBACK(activate), nullptr);
  char* args[] = {argv[0], nullptr};
  return g_application_run(G_APPLICATION(app), 1, args);
}
