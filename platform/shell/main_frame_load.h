#pragma once
// The main frame's loads as WebKit reports them, one after another, and what
// each means for the page that the window shows: a load that went to the
// desktop must never replace the page, and a load that leaves the main frame
// on a page the window may not show sends the window back to the page it
// showed (see shown_page.h). Nothing else does: a load that a later one
// superseded, a move within the document (pushState, replaceState, a new
// fragment) and a reload are the store's own ordinary use.
//
// Which addresses the window may show is not this type's to say: each event
// comes with the verdict of the navigation policy.
#include "platform/shell/internal.h"
#include "platform/shell/shown_page.h"

namespace karvo::shell {

class MainFrameLoad {
 public:
  // A new load of the main frame began.
  void started();
  // The load in progress is the top document's own departure (its links,
  // its scripts, the user's clicks on them): where the window refuses to
  // follow its server, the address opens as the page's own departure does,
  // never behind the frames' (see outward_opener.h).
  void began_as_own() { own_ = true; }
  bool own() const { return own_; }
  // The load's main resource is an address that the window may not show: it
  // went to the desktop, and it must never replace the page.
  void go_out() { gone_out_ = true; }
  bool gone_out() const { return gone_out_; }
  // The load replaced the page with `address`; the window goes back from it
  // when it went to the desktop or the window may not show it.
  void committed(WebKitWebView* view, const char* address, bool may_show);
  // The page moved within its document to `address`: the page to go back to
  // moves with it.
  void moved_within(WebKitWebView* view, const char* address, bool may_show);

  enum class Failure {
    returned,  // the failure left the page empty, or where it may not be: the window went back
    gone_out,  // the load went to the desktop; the page stays as it was
    other,     // anything else: a cancel, a refusal, the network
  };
  // The load failed at `address`.
  Failure failed(WebKitWebView* view, bool may_show);

  // The main frame goes back to the page the window showed, whatever its load.
  void go_back(WebKitWebView* view);
  // The main frame's page could not load: the built-in page takes its place.
  void show_built_in_page(WebKitWebView* view);
  // Counts the loads begun or left: what waited for one load sees that it is over.
  unsigned number() const { return number_; }
  // The launcher sends the main frame to its first page, `address`.
  void load_first(WebKitWebView* view, const std::string& address) { shown_.load(view, address); }
  // Whether a navigation to `address` now decided is one that the launcher
  // sent the main frame on: its first page, the way back, the built-in page
  // (see shown_page.h).
  bool sent_there(std::string_view address) { return shown_.sent_there(address); }

 private:
  bool gone_out_ = false;
  bool own_ = false;
  bool committed_ = false;    // the load in progress replaced the page
  bool sent_back_ = false;    // and the window goes back from it
  bool provisional_ = false;  // begun and not yet committed: the history still holds the page before
  unsigned number_ = 0;
  ShownPage shown_;
};

}  // namespace karvo::shell
