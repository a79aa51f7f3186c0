/*
 * Keeps the last two pages the main frame committed, each as an address plus a counted reference
 * to its history entry, and brings the view back to one of them from an idle callback. remember
 * shifts the latest page into the one before, follow replaces the latest in place, and
 * forget_latest drops it for the one before. go_back folds repeated requests into a single idle
 * run of return_now, which chooses between the history entry, a fresh load and the built-in page,
 * counting recent returns to spot a loop. Every navigation started here is noted so that
 * sent_there can match it to one decision.
 */
#include "platform/shell/shown_page.h"

#include <utility>

#include "config/settings.h"

namespace karvo::shell {
namespace {

// Ten seconds in microseconds, the unit that g_get_monotonic_time returns.
constexpr gint64 loop_window_us = 10 * G_USEC_PER_SEC;

// The current item is in neither list, so callers test it apart; each GList is a fresh copy whose
// nodes alone are freed here.
bool in_history(WebKitBackForwardList* history, WebKitBackForwardListItem* entry) {
  bool found = false;
  for (GList* list : {webkit_back_forward_list_get_back_list(history),
                      webkit_back_forward_list_get_forward_list(history)}) {
    // No early break, so the second list is freed too once the entry is found in the first.
    found = found || g_list_find(list, entry) != nullptr;
    g_list_free(list);
  }
  return found;
}

}  // namespace

ShownPage::~ShownPage() {
  release(latest_);
  release(before_);
}

// Drops the reference taken in follow; an empty address afterwards reads as no page.
void ShownPage::release(Page& page) {
  if (page.entry) g_object_unref(std::exchange(page.entry, nullptr));
  page.address.clear();
}

void ShownPage::remember(WebKitWebView* view, const char* address) {
  returning_ = false;
  // Released first because the exchange below overwrites before_, whose entry reference would
  // otherwise never be dropped.
  release(before_);
  before_ = std::exchange(latest_, Page{});
  follow(view, address);
}

void ShownPage::follow(WebKitWebView* view, const char* address) {
  release(latest_);
  latest_.address = address ? address : "";
  // The reference keeps the entry object alive after the engine prunes it from history; in_history
  // later tells whether it can still be gone to.
  latest_.entry = webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view));
  if (latest_.entry) g_object_ref(latest_.entry);
}

void ShownPage::forget_latest() {
  release(latest_);
  latest_ = std::exchange(before_, Page{});
}

void ShownPage::show_built_in_page(WebKitWebView* view) {
  built_in_ = true;
  go_back(view);
}

void ShownPage::go_back(WebKitWebView* view) {
  // A request while one is queued does nothing; return_now clears pending_ as it starts.
  if (std::exchange(pending_, true)) return;
  // Not from inside the engine's own signal, which is still placing the page.
  // The view owns this (with its policy state), and the reference keeps both.
  struct Return {
    WebKitWebView* view;
    ShownPage* shown;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        const auto& pending = *static_cast<Return*>(data);
        pending.shown->return_now(pending.view);
        return G_SOURCE_REMOVE;
      },
      new Return{WEBKIT_WEB_VIEW(g_object_ref(view)), this},
      [](gpointer data) {
        auto* pending = static_cast<Return*>(data);
        g_object_unref(pending->view);
        delete pending;
      });
}

void ShownPage::sent(std::string address) {
  // Four slots: a fifth send overwrites the first that has not been matched yet.
  sent_[next_sent_] = std::move(address);
  next_sent_ = (next_sent_ + 1) % sent_.size();
}

bool ShownPage::sent_there(std::string_view address) {
  for (std::string& where : sent_) {
    // A match clears its slot, so one send answers one decision and a repeated address needs a
    // send of its own.
    if (!where.empty() && where == address) {
      where.clear();
      return true;
    }
  }
  return false;
}

void ShownPage::load(WebKitWebView* view, const std::string& address) {
  sent(address);
  webkit_web_view_load_uri(view, address.c_str());
}

void ShownPage::go_to(WebKitWebView* view, WebKitBackForwardListItem* entry) {
  const char* address = webkit_back_forward_list_item_get_uri(entry);
  sent(address ? address : "");
  webkit_web_view_go_to_back_forward_list_item(view, entry);
}

void ShownPage::return_now(WebKitWebView* view) {
  pending_ = false;
  const std::string built_in = std::string(config::page_scheme) + "://localhost/index.html";
  if (std::exchange(built_in_, false)) {
    load(view, built_in);
    return;
  }
  // returns_ keeps the start times of the last five returns; the slot overwritten holds the fifth
  // one back, so a sixth return within ten seconds of it, say at 0, 2, 4, 6, 8 and 9 s, counts as
  // looping, as does any return while the previous one has not committed a page.
  const gint64 now = g_get_monotonic_time();
  const gint64 oldest = std::exchange(returns_[next_return_], now);
  next_return_ = (next_return_ + 1) % returns_.size();
  const bool looping = std::exchange(returning_, true) || (oldest != 0 && now - oldest < loop_window_us);
  // At most one afresh load per loop window: a page still looping within ten seconds of being
  // reloaded falls through to the built-in page below.
  if (looping && !latest_.address.empty() && (afresh_ == 0 || now - afresh_ >= loop_window_us)) {
    afresh_ = now;
    returns_.fill(0);  // the page as its server gives it has a loop window of its own
    load(view, latest_.address);
    return;
  }
  if (latest_.address.empty() || looping) {
    load(view, built_in);
    return;
  }
  WebKitBackForwardList* history = webkit_web_view_get_back_forward_list(view);
  WebKitBackForwardListItem* entry = latest_.entry;
  // The saved entry is used only when it is another entry still in the list; otherwise the address
  // is loaded anew.
  if (entry && entry != webkit_back_forward_list_get_current_item(history) && in_history(history, entry))
    go_to(view, entry);
  else
    load(view, latest_.address);
}

}  // namespace karvo::shell
