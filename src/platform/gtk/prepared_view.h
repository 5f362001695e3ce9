// The page of another site a window loads out of sight, in its spare web view, ahead of a
// navigation it was told is likely (prepare_page: the Core's dashboard once the Core is ready),
// and what the window knows of that page's load. A navigation to exactly that address shows the
// page as it is, at once, but only while its content is recent: a page committed longer ago than
// kPreparedPageMaxAge shows the Core's state of then (an approval added since is missing), so the
// navigation reloads it in its view (whose web process is running already), shown once it has
// painted; one whose address has changed meanwhile is dropped, and the address loads afresh as
// any address the window was not prepared for.
// The window's operations on its spare view (making it, loading the prepared page beneath the
// current view, taking it, reloading it or dropping it) are defined in prepared_view.cpp. Main
// thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <string>

namespace tavik::gtk {

// Beyond this, a prepared page is loaded again before it is shown. The move from the start-up
// screen usually comes well under a second after the page was prepared; an update screen or
// Settings opened meanwhile, or a slow status read, hold it back by far more.
inline constexpr std::chrono::seconds kPreparedPageMaxAge{3};

class PreparedPage {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  bool empty() const { return url_.empty(); }
  const std::string& url() const { return url_; }
  // Its load of url begins.
  void start(std::string url);
  // The spare view's load events and paint reports while it holds this page.
  void note_load(WebKitLoadEvent event, Instant now);
  void note_paint();
  void note_failed() { failed_ = true; }
  // What the spare may load while it holds this page: pages of the prepared page's site only.
  bool allows(const std::string& target) const;
  // A navigation to url may show this page as it is: the address it was prepared for, loaded
  // without failing, and committed within the bound (or still loading, when its answer is yet to
  // come).
  bool shows(const std::string& url, Instant now) const;
  // The address it was prepared for, loaded without failing, but too old to be shown as it is.
  bool grown_old_for(const std::string& url, Instant now) const;

  bool committed() const { return committed_at_.has_value(); }
  bool finished() const { return finished_; }
  bool painted() const { return painted_; }

 private:
  bool loaded_for(const std::string& url) const;
  bool old_at(Instant now) const;

  std::string url_;
  std::optional<Instant> committed_at_;  // of its latest commit: what it shows is as old as that
  bool finished_ = false, painted_ = false, failed_ = false;
};

}  // namespace tavik::gtk
