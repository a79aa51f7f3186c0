#include "platform/shell/main_frame_load.h"

#include <utility>

namespace karvo::shell {

void MainFrameLoad::started() {
  gone_out_ = false;
  own_ = false;
  committed_ = false;
  sent_back_ = false;
  provisional_ = true;
  ++number_;
}

void MainFrameLoad::committed(WebKitWebView* view, const char* address, bool may_show) {
  committed_ = true;
  provisional_ = false;
  // A load that went to the desktop never replaces the page; its server's
  // redirect to where no decision looks does, with an empty page.
  sent_back_ = gone_out_ || !may_show;
  if (sent_back_)
    go_back(view);
  else
    shown_.remember(view, address);
}

void MainFrameLoad::moved_within(WebKitWebView* view, const char* address, bool may_show) {
  // A new document's address comes before its commit, and the history's
  // current entry still holds the page before it: only the page itself,
  // once shown, moves its entry.
  if (provisional_ || !may_show || !address) return;
  WebKitBackForwardListItem* current =
      webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view));
  if (current && g_strcmp0(webkit_back_forward_list_item_get_uri(current), address) == 0)
    shown_.follow(view, address);
}

MainFrameLoad::Failure MainFrameLoad::failed(WebKitWebView* view, bool may_show) {
  provisional_ = false;
  const bool went_out = std::exchange(gone_out_, false);
  // WebKit follows a redirect to an address it will not fetch (data:, file:,
  // about:blank) without asking, and the page is empty by the time that
  // fails at that address. A load that ends at an address the window may
  // show (a cancel, a network error, the page's own later navigation taking
  // its place) leaves the page as it was.
  if (std::exchange(committed_, false) && (went_out || !may_show)) {
    if (!std::exchange(sent_back_, true)) {
      if (!went_out) shown_.forget_latest();  // its commit was remembered
      go_back(view);
    }
    return Failure::returned;
  }
  return went_out ? Failure::gone_out : Failure::other;
}

void MainFrameLoad::go_back(WebKitWebView* view) {
  ++number_;  // no stop of the load left: it would drop the way back
  shown_.go_back(view);
}

void MainFrameLoad::show_built_in_page(WebKitWebView* view) {
  ++number_;
  shown_.show_built_in_page(view);
}

}  // namespace karvo::shell
