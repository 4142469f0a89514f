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
//
// Positions are of the client area; the window manager adds its frame. The
// program prints "up" on standard output once its windows are mapped and
// runs until it is killed.
#include <gtk/gtk.h>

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

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "second") == 0) {
    gtk_init(&argc, &argv);
    GtkWidget* win = window_at(nullptr, "", 300, 200, 300, 200);
    gtk_widget_show_all(win);
    g_timeout_add(300, announce, nullptr);
    gtk_main();
    return 0;
  }
  GtkApplication* app = gtk_application_new("app.kelvo.WindowFixture", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), nullptr);
  char* args[] = {argv[0], nullptr};
  return g_application_run(G_APPLICATION(app), 1, args);
}
