#pragma once
// The last page that the window showed and may show, and the way back to it
// once the main frame holds a page that it may not show: an outside server's
// redirect to an address that no navigation decision sees (data:, file:,
// about:blank) replaces the store's page with an empty one, from which the
// page itself can never come back.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/shell/internal.h"

namespace karvo::shell {

class ShownPage {
 public:
  ShownPage() = default;
  ShownPage(const ShownPage&) = delete;
  ShownPage& operator=(const ShownPage&) = delete;
  ~ShownPage();

  // The main frame committed `address`, which the window may show.
  void remember(WebKitWebView* view, const char* address);
  // The page moved within its document to `address`, now in the history's
  // current entry: it is still the page to go back to, there.
  void follow(WebKitWebView* view, const char* address);
  // The load that committed the latest address left an empty page there
  // when it failed: the one before it is the page to go back to.
  void forget_latest();
  // The main frame shows, or is about to show, a page that the window may
  // not show: soon after, it goes back to the remembered page, once however
  // many signs of the same replacement come.
  void go_back(WebKitWebView* view);
  // Soon after, the built-in page takes the main frame's place, whatever it
  // shows: a page that could not load leaves the user a way back.
  void show_built_in_page(WebKitWebView* view);
  // Whether the navigation to `address` now decided is one that this sent
  // the main frame on; each is taken by one decision. WebKit's decision says
  // nothing of who asked, and the built-in page shows only where the
  // launcher itself sends the window (see navigation_guard.cpp).
  bool sent_there(std::string_view address);
  // The launcher sends the main frame to `address`: its first page.
  void load(WebKitWebView* view, const std::string& address);

 private:
  void return_now(WebKitWebView* view);
  void go_to(WebKitWebView* view, WebKitBackForwardListItem* entry);
  void sent(std::string address);

  struct Page {
    std::string address;
    // Its entry in the view's history: going there brings the page back as
    // it was when the engine still keeps it.
    WebKitBackForwardListItem* entry = nullptr;
  };
  static void release(Page& page);

  Page latest_;
  Page before_;
  // A page that sends the window away again as it comes back (its server
  // redirects it), or over and over, is loaded afresh once: what comes back
  // from the history comes with the frames and timers that the page's
  // scripts made since it loaded, one of which may be what sends the window
  // away. Loaded afresh, a page that still does so within the loop window is
  // given up for the built-in page, which never leaves.
  bool returning_ = false;           // the latest return has not shown its page yet
  std::array<gint64, 5> returns_{};  // when the latest returns began
  std::size_t next_return_ = 0;
  gint64 afresh_ = 0;  // when the page was last loaded afresh for looping
  bool pending_ = false;
  bool built_in_ = false;  // the pending return goes to the built-in page
  // Where the launcher sent the main frame lately, until their decisions come.
  std::array<std::string, 4> sent_;
  std::size_t next_sent_ = 0;
};

}  // namespace karvo::shell
