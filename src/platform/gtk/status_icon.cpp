/*
 * Wraps one GtkStatusIcon and passes its signals on to the owner's handlers, skipping a handler
 * that is not set. The constructor connects the signals with this object's address as their data,
 * and the destructor disconnects them by the same address.
 */
#include "platform/gtk/status_icon.h"

namespace tavik::gtk {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

StatusIcon::StatusIcon(GdkPixbuf* image, const std::string& tooltip, StatusIconHandlers handlers)
    : icon_(GObjectPtr<GtkStatusIcon>::adopt(gtk_status_icon_new_from_pixbuf(image))), handlers_(std::move(handlers)) {
  gtk_status_icon_set_tooltip_text(icon_.get(), tooltip.c_str());
  g_signal_connect(icon_.get(), "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                     auto* self = static_cast<StatusIcon*>(data);
                     if (self->handlers_.activate) self->handlers_.activate();
                   }),
                   this);
  g_signal_connect(icon_.get(), "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                     auto* self = static_cast<StatusIcon*>(data);
                     if (!self->handlers_.popup) return;
                     // GTK returns a copy of the event, or null when there is none; it is freed
                     // after the call, so the handler must not keep the pointer.
                     GdkEvent* current = gtk_get_current_event();
                     self->handlers_.popup(current);
                     if (current) gdk_event_free(current);
                   }),
                   this);
  g_signal_connect(icon_.get(), "notify::embedded", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                     auto* self = static_cast<StatusIcon*>(data);
                     if (self->handlers_.embedded_changed) self->handlers_.embedded_changed();
                   }),
                   this);
}

StatusIcon::~StatusIcon() {
  // Disconnecting comes first so that hiding the icon cannot call handlers on an object being
  // destroyed.
  g_signal_handlers_disconnect_by_data(icon_.get(), this);
  gtk_status_icon_set_visible(icon_.get(), FALSE);
}

void StatusIcon::set_visible(bool visible) {
  // The tray calls this again from its embedded_changed handler, so an unchanged state is left
  // alone.
  if (static_cast<bool>(gtk_status_icon_get_visible(icon_.get())) != visible) {
    gtk_status_icon_set_visible(icon_.get(), visible);
  }
}

void StatusIcon::set_tooltip(const std::string& text) { gtk_status_icon_set_tooltip_text(icon_.get(), text.c_str()); }

bool StatusIcon::embedded() const {
  // A hidden icon counts as not embedded, whatever GTK reports about its embedding.
  return gtk_status_icon_get_visible(icon_.get()) && gtk_status_icon_is_embedded(icon_.get());
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace tavik::gtk
