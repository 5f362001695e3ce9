#include "platform/gtk/prepared_view.h"

#include "platform/gtk/web_window.h"
#include "support/url.h"

namespace tavik::gtk {

void PreparedPage::start(std::string url) {
  *this = {};
  url_ = std::move(url);
}

void PreparedPage::note_load(WebKitLoadEvent event, Instant now) {
  if (event == WEBKIT_LOAD_COMMITTED) committed_at_ = now;
  finished_ = finished_ || event == WEBKIT_LOAD_FINISHED;
}

void PreparedPage::note_paint() { painted_ = painted_ || (!url_.empty() && committed()); }

bool PreparedPage::allows(const std::string& target) const {
  auto site = parse_url(url_), next = parse_url(target);
  return site && next && site->origin() == next->origin();
}

bool PreparedPage::loaded_for(const std::string& url) const { return !url_.empty() && url_ == url && !failed_; }

bool PreparedPage::old_at(Instant now) const { return committed_at_ && now - *committed_at_ > kPreparedPageMaxAge; }

bool PreparedPage::shows(const std::string& url, Instant now) const { return loaded_for(url) && !old_at(now); }

bool PreparedPage::grown_old_for(const std::string& url, Instant now) const { return loaded_for(url) && old_at(now); }

void GtkWebWindow::drop_spare(PageView& spare) {
  disconnect(spare);
  // It lies outside the window's widgets, or beneath the current view: it goes on its own.
  if (spare.view) gtk_widget_destroy(GTK_WIDGET(spare.view));
  spare = {};
}

bool GtkWebWindow::on_our_page() const {
  if (!content_.is_own_page) return false;
  if (!current_.committed_url.empty()) return content_.is_own_page(current_.committed_url);
  const char* loading = webkit_web_view_get_uri(current_.view);
  return loading && content_.is_own_page(loading);
}

void GtkWebWindow::prepare_spare() {
  // Only the launch waits on the dashboard's process; later, our screens hold no second process.
  if (spare_.view || left_ours_ || leaving_.view || !on_our_page()) return;
  auto made = make_view();
  if (!made) return;  // the next page of another site then loads in the current view
  spare_ = std::move(*made);
  if (!prepared_url_.empty()) {
    load_prepared();
    return;
  }
  webkit_web_view_load_uri(spare_.view, "about:blank");
}

void GtkWebWindow::prepare_page(const std::string& url) {
  (void)on_main([url](GtkWebWindow& self) -> PlatformResult<> {
    // Only ahead of the first move from our page: later moves make their view when they come.
    if (self.left_ours_ || self.leaving_.view || !self.stage_ || !self.content_.is_own_page ||
        self.content_.is_own_page(url)) {
      return {};
    }
    if (!self.spare_.prepared.empty()) {
      if (self.spare_.prepared.url() == url) return {};
      self.drop_spare(self.spare_);  // an older address: the Core handed out another since
    }
    self.prepared_url_ = url;
    if (!self.spare_.view) {
      // At once, also while our page still loads: on a busy machine its web process takes a
      // second or more to start, and begun only once our page had loaded, the page had often not
      // even committed when the move came, which then waited for it.
      self.prepare_spare();
    } else if (self.spare_.blank_loaded) {
      self.load_prepared();
    }  // else once its empty page has loaded
    return {};
  });
}

void GtkWebWindow::load_prepared() {
  spare_.prepared.start(std::exchange(prepared_url_, {}));
  gtk_widget_set_can_focus(GTK_WIDGET(spare_.view), FALSE);  // never given the focus while out of sight
  place_beneath(spare_);
  webkit_web_view_load_uri(spare_.view, spare_.prepared.url().c_str());
}

bool GtkWebWindow::reload_prepared(const std::string& url) {
  // Only a page whose load has ended: a reload would cancel a load still going, whose failure and
  // end would then count as the reload's and end the move before the new page came.
  if (!spare_.view || !spare_.prepared.finished() || !spare_.prepared.grown_old_for(url, clock_.steady_now())) {
    return false;
  }
  const char* shown = webkit_web_view_get_uri(spare_.view);
  // Loading the same address again would only move to its fragment: the page reloads instead,
  // which it can only while it still shows that address.
  if (!shown || url != shown) return false;
  PageView next = std::exchange(spare_, {});
  next.prepared = {};
  gtk_widget_set_can_focus(GTK_WIDGET(next.view), TRUE);
  swap_in(std::move(next));
  // Its new page's commit and paint end the move, as for a page loaded on demand.
  webkit_web_view_reload(current_.view);
  return true;
}

void GtkWebWindow::take_prepared() {
  PageView next = std::exchange(spare_, {});
  gtk_widget_set_can_focus(GTK_WIDGET(next.view), TRUE);
  swap_in(std::move(next));
  const PreparedPage& page = current_.prepared;
  // Not committed yet: its load goes on as the current view's, whose commit and paint end the move.
  if (!page.committed()) return;
  const char* uri = webkit_web_view_get_uri(current_.view);
  current_.committed_url = uri ? uri : "";
  if (callbacks_.on_page_load) {
    callbacks_.on_page_load(current_.committed_url, LoadStage::Committed);
    if (page.finished()) callbacks_.on_page_load(current_.committed_url, LoadStage::Finished);
  }
  if (!page.painted() && !page.finished()) return;  // its paint ends the move
  const bool painted = page.painted();
  finish_move();
  if (painted) report_page_paint_after_frame();
}

}  // namespace tavik::gtk
